#pragma once

// The 92 columns copied from the centre to the branch, in statement order,
// each with how its value travels.

#include <array>
#include <string>
#include <string_view>

namespace replication {

// How a column's value travels from the central row to the branch statement.
enum class Transfer { Number, Text, Digits, DateTime };

struct CopiedColumn {
  std::string_view name;  // column in both tables and marker name
  Transfer transfer;
};

inline constexpr int kColumnCount = 92;
extern const std::array<CopiedColumn, kColumnCount> kColumns;

// "c1,c2,...,c92,codprod": the copied columns in order, then the key.
std::string columnList();

}  // namespace replication
