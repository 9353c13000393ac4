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

bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string trimEnd(std::string s) {
  while (!s.empty() && space(s.back())) s.pop_back();
  return s;
}

// Why `path` cannot be read as a file, or nothing when it can.
std::optional<std::string> unreadable(const std::string& path) {
  std::error_code error;
  const fs::file_status st = fs::status(path, error);
  if (st.type() == fs::file_type::not_found) return std::string(msg::kMissing);
  if (error) return error.message();
  if (st.type() == fs::file_type::directory) return std::string(msg::kIsAFolder);
  if (!std::ifstream(path, std::ios::binary)) return std::string(msg::kNotReadable);
  return std::nullopt;
}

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
    if (!unreadable(file)) files.push_back(file);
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
    if (const auto why = unreadable(path)) {
      result.problems.push_back(where + ": " + *why);
      return;
    }
    std::error_code ec;
    std::string canonical = fs::weakly_canonical(path, ec).string();
    // A link to no path (an in-memory file) has no canonical form: its own name.
    if (ec) canonical = path;
    if (std::find(open_.begin(), open_.end(), canonical) != open_.end()) {
      result.problems.push_back(where + ": " + msg::includesItself(printable(path)));
      return;
    }
    open_.push_back(canonical);
    result.files.push_back(path);
    readLines(path);
    open_.pop_back();
  }

 private:
  void readLines(const std::string& path) {
    std::ifstream in(path);
    const std::string shown = printable(path);
    std::string line, group;
    bool escaped = false, inGroup = false;
    for (int number = 1; std::getline(in, line); ++number) {
      std::size_t at = 0;
      while (at < line.size() && space(line[at])) ++at;
      const std::string rest = trimEnd(line.substr(at));
      const std::string here = msg::settingsLine(shown, number);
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
        if (result.groups.insert(group).second) result.groupOrder.push_back(group);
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
