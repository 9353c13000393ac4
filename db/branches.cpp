#include "db/branches.h"

#include <algorithm>
#include <cctype>
#include <optional>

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

std::string suffix(const Branch& b) {
  return b.group.compare(0, kPrefix.size(), kPrefix) == 0 ? b.group.substr(kPrefix.size()) : b.group;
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
  std::vector<Branch> branches{{"juazeiro", nameLine(f, "juazeiro").value_or("Juazeiro")}};
  for (const std::string& group : f.groupOrder) {
    if (group.size() <= kPrefix.size() || group.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    Branch b{group, nameLine(f, group).value_or(capitalized(group.substr(kPrefix.size())))};
    const bool taken = std::any_of(branches.begin(), branches.end(),
                                   [&](const Branch& o) { return folded(o.name) == folded(b.name); });
    if (!taken) branches.push_back(std::move(b));
  }
  return branches;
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
