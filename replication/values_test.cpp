#include <gtest/gtest.h>

#include <random>

#include "db/value_text.h"
#include "replication/values.h"

namespace replication {
namespace {

TEST(SoNumeros, KeepsOnlyAsciiDigits) {
  struct Case {
    std::string_view in, want;
  };
  constexpr Case kCases[] = {
      {"12.345-6", "123456"}, {"1,5", "15"},   {"0", "0"},        {"", "00"},
      {"abc", "00"},          {"-", "00"},     {"5.102", "5102"}, {"3304.99.90", "33049990"},
      {"2,75", "275"},        {" 7 8 ", "78"}, {"٣٤", "00"},  // Arabic-Indic digits are not 0-9
      {"１２", "00"},                                         // nor are full-width ones
      {"Ação 9", "9"},
  };
  for (const Case& c : kCases) EXPECT_EQ(SoNumeros(c.in), c.want) << "input: " << c.in;
}

// Read straight from the text, the digits are those SoNumeros keeps of the
// general form, with either separator; a text outside the plain decimals
// (exponent, more than 15 significant digits, too small) is left to it.
TEST(SoNumeros, DecimalDigitsAreThoseOfTheGeneralForm) {
  const auto general = [](std::string_view text, char separator) {
    double d;
    EXPECT_TRUE(db::parseNumber(text, &d)) << text;
    return SoNumeros(db::formatGeneral(d, separator));
  };
  struct Case {
    std::string_view in;
    const char* want;  // null: left to the general form
  };
  constexpr Case kCases[] = {
      {"2.280", "228"},
      {"0.050", "005"},
      {"-12.500", "125"},
      {"100.000", "100"},
      {"0.000", "0"},
      {"-0.000", "0"},
      {"0", "0"},
      {"007.50", "75"},
      {"0.0001", "00001"},
      {"0.00001", nullptr},
      {"123456789012345", "123456789012345"},
      {"1234567890123456", nullptr},
      {"1.23456789012345", "123456789012345"},
      {"1.234567890123456", nullptr},
      {"1e5", nullptr},
      {"5.", nullptr},
      {".5", nullptr},
      {"+5", nullptr},
      {"", nullptr},
      {"-", nullptr},
      {" 5", nullptr},
  };
  std::string digits;
  for (const Case& c : kCases) {
    EXPECT_EQ(decimalDigits(c.in, digits), c.want != nullptr) << c.in;
    if (c.want) {
      EXPECT_EQ(digits, c.want) << c.in;
      EXPECT_EQ(digits, general(c.in, ',')) << c.in;
    }
  }

  // Decimals of every scale and length, zeros where they matter most.
  std::mt19937_64 rng(20261215);
  const auto digit = [&rng] { return static_cast<char>('0' + (rng() % 3 == 0 ? 0 : rng() % 10)); };
  int read = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text = rng() % 4 == 0 ? "-" : "";
    const int whole = 1 + static_cast<int>(rng() % 17), fraction = static_cast<int>(rng() % 19);
    for (int k = 0; k < whole; ++k) text += rng() % 2 ? '0' : digit();
    if (fraction) text += '.';
    for (int k = 0; k < fraction; ++k) text += digit();
    if (!decimalDigits(text, digits)) continue;
    ++read;
    ASSERT_EQ(digits, general(text, '.')) << text;
    ASSERT_EQ(digits, general(text, ',')) << text;
  }
  EXPECT_GT(read, 50000);
}

}  // namespace
}  // namespace replication
