// Internal to db/*.cpp: marker and column names match without regard to letter case.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace db::detail {

inline std::string lowerName(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace db::detail
