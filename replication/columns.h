#pragma once

#include <array>
#include <string_view>

namespace replication {

// How a column's value travels from the central row to the branch statement.
enum class Kind { Number, Text, Digits, DateTime };

struct ColumnSpec {
  std::string_view name;  // column in both tables and marker name
  Kind kind;
};

inline constexpr int kColumnCount = 92;
extern const std::array<ColumnSpec, kColumnCount> kColumns;

}  // namespace replication
