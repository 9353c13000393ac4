#include "db/branches.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "db/error.h"
#include "db/messages.h"
#include "db/option_file.h"
#include "db/printable.h"

namespace db {
namespace {

constexpr std::string_view kPrefix = "filial-";

// The first letter upper-case: ASCII, and the accented letters of Latin-1
// (à to þ but ÷), which Portuguese names start with.
std::string capitalized(std::string s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (!s.empty() && b(0) < 0x80) {
    s[0] = static_cast<char>(std::toupper(b(0)));
  } else if (s.size() >= 2 && b(0) == 0xC3 && b(1) >= 0xA0 && b(1) <= 0xBE && b(1) != 0xB7) {
    // In UTF-8 á is C3 A1 and Á is C3 81, so only the second byte changes, by 0x20.
    s[1] = static_cast<char>(b(1) - 0x20);
  }
  return s;
}

// The base letters of U+00C0 to U+00DF, and of U+00E0 to U+00FF 32 further
// on, by their distance from the first; null for × and ÷, which stay.
// clang-format off
constexpr const char* kBaseLetters[32] = {
    "a", "a", "a", "a", "a", "a", "ae", "c",       // À Á Â Ã Ä Å Æ Ç
    "e", "e", "e", "e", "i", "i", "i",  "i",       // È É Ê Ë Ì Í Î Ï
    "d", "n", "o", "o", "o", "o", "o",  nullptr,   // Ð Ñ Ò Ó Ô Õ Ö ×
    "o", "u", "u", "u", "u", "y", "th", "ss"};     // Ø Ù Ú Û Ü Ý Þ ß
// clang-format on

bool separator(char c) { return c == '-' || c == '_' || c == ' '; }

// The group's own last `nome` that is not blank (the reader trims spaces);
// none without one. Printable: the name lands in every message.
std::optional<std::string> nameLine(const OptionFile& f, const std::string& group) {
  std::optional<std::string> name;
  for (const OptionFile::Entry& e : f.entries)
    if (e.group == group && e.key == kNameKey && e.value && !e.value->empty()) name = printable(*e.value);
  return name;
}

// Levenshtein distance, for the nearest spelling of a group.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

constexpr std::string_view kFixedGroups[] = {"central", "juazeiro", "client", "client-server", "client-mariadb"};

bool nameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool validGroup(const std::string& g) {
  if (std::find(std::begin(kFixedGroups), std::end(kFixedGroups), g) != std::end(kFixedGroups)) return true;
  return g.size() > kPrefix.size() && g.compare(0, kPrefix.size(), kPrefix) == 0 &&
         std::all_of(g.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()), g.end(), nameCharacter);
}

// What a misspelled group most likely meant, as a group; empty when there
// is no guess.
std::string nearestGroup(const std::string& group) {
  std::string f = folded(group);
  std::erase_if(f, [](char c) { return !nameCharacter(c); });
  for (std::string_view fixed : kFixedGroups)
    if (f == fixed || distance(f, fixed) <= 2) return std::string(fixed);
  const std::size_t dash = f.find('-');
  const std::string head = f.substr(0, dash), tail = dash == std::string::npos ? "" : f.substr(dash + 1);
  if (distance(head, "filial") <= 2) return tail.empty() ? "" : std::string(kPrefix) + tail;
  // A branch's name alone, as [petrolina] for [filial-petrolina].
  return f.empty() ? "" : std::string(kPrefix) + f;
}

std::string suffix(const std::string& group) {
  return group.compare(0, kPrefix.size(), kPrefix) == 0 ? group.substr(kPrefix.size()) : group;
}
std::string suffix(const Branch& b) { return suffix(b.group); }

// The branch of `group` ([juazeiro] or [filial-…]): its own `nome`, else
// the rest of the group's name, first letter upper-case.
Branch branchOf(const OptionFile& f, const std::string& group) {
  return {group, nameLine(f, group).value_or(printable(capitalized(suffix(group))))};
}

}  // namespace

std::string upper(std::string s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      s[i] = static_cast<char>(std::toupper(c));
    } else if (c == 0xC3 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0xA0 && d <= 0xBE && d != 0xB7) s[i + 1] = static_cast<char>(d - 0x20);
      ++i;
    }
  }
  return s;
}

std::string folded(std::string_view s) {
  std::string out;
  bool pendingSeparator = false;
  const auto put = [&](std::string_view piece) {
    if (pendingSeparator && !out.empty()) out += '-';
    pendingSeparator = false;
    out += piece;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (separator(s[i])) {
      pendingSeparator = true;
    } else if (c < 0x80) {
      const char lower = static_cast<char>(std::tolower(c));
      put(std::string_view(&lower, 1));
    } else if (const auto d = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
               c == 0xC3 && d >= 0x80 && d <= 0xBF && kBaseLetters[d & 0x1F]) {
      put(d == 0xBF ? "y" : kBaseLetters[d & 0x1F]);  // ÿ, where ß would be
      ++i;
    } else {
      put(s.substr(i, 1));
    }
  }
  return out;
}

std::vector<Branch> branchesIn(const std::string& settingsPath) {
  const OptionFile f = readOptionFile(settingsPath);
  std::vector<Branch> branches{branchOf(f, "juazeiro")};
  for (const std::string& group : f.groupOrder) {
    if (group.size() <= kPrefix.size() || group.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    Branch b = branchOf(f, group);
    const bool taken = std::any_of(branches.begin(), branches.end(),
                                   [&](const Branch& o) { return folded(o.name) == folded(b.name); });
    if (!taken) branches.push_back(std::move(b));
  }
  return branches;
}

void checkGroups(const OptionFile& f) {
  const auto at = [&](std::size_t i) {
    return msg::settingsLine(printable(f.groupPlace[i].first), f.groupPlace[i].second);
  };
  for (std::size_t i = 0; i < f.groupOrder.size(); ++i) {
    const std::string& g = f.groupOrder[i];
    if (validGroup(g)) continue;
    throw Error(at(i) + ": " + msg::unknownGroup(printable(g), nearestGroup(g)));
  }
  // Every branch with the names --branch finds it by, folded.
  struct Named {
    Branch branch;
    std::size_t place;
    std::vector<std::string> keys;
  };
  std::vector<Named> named;
  for (std::size_t i = 0; i < f.groupOrder.size(); ++i) {
    const std::string& g = f.groupOrder[i];
    if (g != "juazeiro" && g.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    Branch b = branchOf(f, g);
    named.push_back({b, i, {folded(b.name), folded(suffix(b))}});
  }
  for (std::size_t a = 0; a < named.size(); ++a)
    for (std::size_t b = a + 1; b < named.size(); ++b)
      for (const std::string& key : named[a].keys)
        if (std::find(named[b].keys.begin(), named[b].keys.end(), key) != named[b].keys.end())
          throw Error(msg::sameBranchName(at(named[a].place), named[a].branch.group, named[a].branch.name,
                                          at(named[b].place), named[b].branch.group, named[b].branch.name));
}

const Branch* findBranch(const std::vector<Branch>& branches, std::string_view name) {
  const std::string wanted = folded(name);
  if (wanted.empty()) return nullptr;
  // Names first: a name may be another group's suffix.
  for (const Branch& b : branches)
    if (folded(b.name) == wanted) return &b;
  for (const Branch& b : branches)
    if (folded(suffix(b)) == wanted) return &b;
  return nullptr;
}

}  // namespace db
