#include "db/branches.h"

#include <algorithm>
#include <cctype>

#include "db/names.h"
#include "db/option_file.h"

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

std::vector<Branch> branchesIn(const std::string& settingsPath) {
  std::vector<Branch> branches{{"juazeiro", "Juazeiro"}};
  const OptionFile f = readOptionFile(settingsPath);
  for (const std::string& group : f.groupOrder) {
    if (group.size() <= kPrefix.size() || group.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    Branch b{group, capitalized(group.substr(kPrefix.size()))};
    const bool taken = std::any_of(branches.begin(), branches.end(), [&](const Branch& o) {
      return detail::lowerName(o.name) == detail::lowerName(b.name);
    });
    if (!taken) branches.push_back(std::move(b));
  }
  return branches;
}

const Branch* findBranch(const std::vector<Branch>& branches, std::string_view name) {
  const auto b = std::find_if(branches.begin(), branches.end(),
                              [&](const Branch& c) { return detail::lowerName(c.name) == detail::lowerName(name); });
  return b == branches.end() ? nullptr : &*b;
}

}  // namespace db
