#include "db/option_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "db/error.h"
#include "db/messages.h"
#include "db/printable.h"

namespace db {

namespace {

namespace fs = std::filesystem;

// Far above any settings file, far below what could fill the memory.
constexpr std::size_t kLargestFile = 1000000;
// The client library reads a line in pieces of 4 KB: a longer one would be
// read as two lines, one of them not the one checked.
constexpr std::size_t kLongestLine = 4000;

bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string trimEnd(std::string s) {
  while (!s.empty() && space(s.back())) s.pop_back();
  return s;
}

// Whether the library reads `path` in an `!includedir`: it skips a file it
// cannot open.
bool openable(const std::string& path) { return static_cast<bool>(std::ifstream(path, std::ios::binary)); }

// The readable *.cnf files of `folder`, as `!includedir` reads them; none
// (`error` set) when the folder cannot be listed. The library takes the
// folder's order and skips what it cannot read; sorted, the checks see one order.
std::optional<std::vector<std::string>> cnfFiles(const std::string& folder, std::error_code& error) {
  std::vector<std::string> names;
  for (fs::directory_iterator d(folder, error), end; !error && d != end; d.increment(error)) {
    const std::string n = d->path().filename().string();
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".cnf") == 0) names.push_back(n);
  }
  if (error) return std::nullopt;
  std::sort(names.begin(), names.end());
  std::vector<std::string> files;
  for (const auto& n : names) {
    const std::string file = (fs::path(folder) / n).string();  // as the system writes it, in messages
    std::error_code ec;
    const fs::file_type type = fs::status(file, ec).type();
    // Not opened to find out: a FIFO would block. The reading refuses it.
    if (type != fs::file_type::regular || openable(file)) files.push_back(file);
  }
  return files;
}

// The value after '=' as the library stores it: spaces trimmed, one pair of
// quotes dropped, backslash escapes read. No '#' comment is cut off.
std::string readValue(const std::string& raw) {
  std::size_t from = 0, to = raw.size();
  while (from < to && space(raw[from])) ++from;
  while (to > from && space(raw[to - 1])) --to;
  if (from < to && (raw[from] == '\'' || raw[from] == '"')) {
    ++from;
    if (to > from && (raw[to - 1] == '\'' || raw[to - 1] == '"')) --to;
  }
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (raw[i] != '\\' || i + 1 == to) {
      out += raw[i];
      continue;
    }
    switch (const char c = raw[++i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 's': out += ' '; break;
      case '"':
      case '\'':
      case '\\': out += c; break;
      default: out += '\\'; out += c;
    }
  }
  return out;
}

class Reader {
 public:
  OptionFile result;

  void readFile(const std::string& path, const std::string& where) {
    std::error_code ec;
    if (fs::status(path, ec).type() == fs::file_type::directory) {
      result.problems.push_back(where + ": " + std::string(msg::kIsAFolder));
      return;
    }
    // Read once, and whole: what is checked is what the library is given.
    platform::FileContent content = platform::readRegularFile(path, kLargestFile);
    using R = platform::FileContent::Result;
    if (content.result != R::Read) {
      const std::string why = content.result == R::Missing      ? std::string(msg::kMissing)
                              : content.result == R::NotRegular ? std::string(msg::kNotARegularFile)
                              : content.result == R::TooBig     ? msg::tooBig(kLargestFile)
                              : content.reason.empty()          ? std::string(msg::kNotReadable)
                                                                : printable(content.reason);
      result.problems.push_back(where + ": " + why);
      return;
    }
    std::string canonical = fs::weakly_canonical(path, ec).string();
    // A link to no path (an in-memory file) has no canonical form: its own name.
    if (ec) canonical = path;
    if (std::find(open_.begin(), open_.end(), canonical) != open_.end()) {
      result.problems.push_back(where + ": " + msg::includesItself(printable(path)));
      return;
    }
    open_.push_back(canonical);
    result.files.push_back(path);
    readLines(path, content.bytes);
    open_.pop_back();
  }

 private:
  void readLines(const std::string& path, const std::string& text) {
    const std::string shown = printable(path);
    std::string line, group;
    bool escaped = false, inGroup = false;
    std::size_t from = 0;
    for (int number = 1; from < text.size(); ++number) {
      std::size_t end = text.find('\n', from);
      if (end == std::string::npos) end = text.size();
      line = text.substr(from, end - from);
      from = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string here = msg::settingsLine(shown, number);
      if (line.find('\0') != std::string::npos) {
        result.problems.push_back(here + ": " + std::string(msg::kNulByte));
        continue;
      }
      if (line.size() > kLongestLine) {
        result.problems.push_back(here + ": " + msg::lineTooLong(kLongestLine));
        continue;
      }
      std::size_t at = 0;
      while (at < line.size() && space(line[at])) ++at;
      const std::string rest = trimEnd(line.substr(at));
      // The library skips a line that opens with a quote.
      if (!escaped && !rest.empty() && (rest[0] == '"' || rest[0] == '\'')) continue;
      if (!rest.empty() && rest[0] == '!') {
        include(rest.substr(1), here);
        continue;
      }
      if (rest.empty() || rest[0] == '#' || rest[0] == ';') continue;
      escaped = rest[0] == '\\';
      if (rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
          result.problems.push_back(here + ": " + std::string(msg::kUnclosedGroup));
          continue;
        }
        group = trimEnd(rest.substr(1, close - 1));
        inGroup = true;
        if (result.groups.insert(group).second) {
          result.groupOrder.push_back(group);
          result.groupPlace.emplace_back(path, number);
        }
        continue;
      }
      if (!inGroup) result.problems.push_back(here + ": " + std::string(msg::kOutsideAGroup));
      OptionFile::Entry e{path, number, group, {}, {}, rest};
      const auto eq = rest.find('=');
      e.key = trimEnd(rest.substr(0, eq));
      std::replace(e.key.begin(), e.key.end(), '_', '-');
      if (eq != std::string::npos) e.value = readValue(rest.substr(eq + 1));
      result.entries.push_back(std::move(e));
    }
  }

  // `directive` is what follows '!': the library wants one space before the
  // path and keeps any further leading space in it.
  void include(const std::string& directive, const std::string& here) {
    const auto sp = directive.find(' ');
    if (sp == std::string::npos) return;
    const std::string name = directive.substr(0, sp), target = directive.substr(sp + 1);
    const std::string where = here + ": !" + name + " " + printable(target);
    if (name == "include") {
      readFile(target, where);
    } else if (name == "includedir") {
      std::error_code error;
      const auto files = cnfFiles(target, error);
      if (!files) {
        result.problems.push_back(
            where + ": " +
            (error == std::errc::no_such_file_or_directory ? std::string(msg::kMissing) : error.message()));
        return;
      }
      for (const auto& file : *files) readFile(file, where);
    }
  }

  std::vector<std::string> open_;  // the chain of includes being read
};

}  // namespace

OptionFile readOptionFile(const std::string& path) {
  Reader r;
  std::error_code error;
  if (fs::status(path, error).type() == fs::file_type::not_found) {
    // Most likely a first run: say where the file goes and what to start from.
    r.result.problems.push_back(msg::settingsFile(printable(path)) + ": " + std::string(msg::kMissing) + "; " +
                                msg::whereSettingsGo());
    return std::move(r.result);
  }
  r.readFile(path, msg::settingsFile(printable(path)));
  return std::move(r.result);
}

std::string optionsFor(const OptionFile& f, const std::string& group,
                       const std::set<std::pair<std::string, int>>& dropped) {
  const std::vector<std::string> read = groupsReadFor(group);
  std::string out = "[" + group + "]\n";
  for (const OptionFile::Entry& e : f.entries)
    if (std::find(read.begin(), read.end(), e.group) != read.end() && !dropped.count({e.file, e.line}))
      out += e.text + '\n';
  return out;
}

OptionText::OptionText(const std::string& text) try : file_(text) {
} catch (const std::runtime_error& e) {
  throw Error(std::string(msg::kCopyingSettings) + ": " + e.what());
}

std::vector<std::string> groupsReadFor(const std::string& group) {
  return {"client", "client-server", "client-mariadb", group};
}

}  // namespace db
