#include <gtest/gtest.h>

#include "replication/values.h"

namespace replication {
namespace {

TEST(SoNumeros, KeepsOnlyAsciiDigits) {
  struct Case {
    std::string_view in, want;
  };
  constexpr Case kCases[] = {
      {"12.345-6", "123456"}, {"1,5", "15"},       {"0", "0"},
      {"", "00"},             {"abc", "00"},       {"-", "00"},
      {"5.102", "5102"},      {"3304.99.90", "33049990"},
      {"2,75", "275"},        {" 7 8 ", "78"},
      {"٣٤", "00"},           // Arabic-Indic digits are not 0-9
      {"１２", "00"},          // nor are full-width ones
      {"Ação 9", "9"},
  };
  for (const Case& c : kCases) EXPECT_EQ(SoNumeros(c.in), c.want) << "input: " << c.in;
}

}  // namespace
}  // namespace replication
