// Date-time scale, the decimal separator and a double's shortest digits,
// without a server.
#include "db/value_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kSecond = 1.0 / 86400;

TEST(DateTimeTest, EncodeAndDecodeAreInverse) {
  struct Case {
    db::DateTimeParts parts;
    double value;
  };
  const Case cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0},
      {{1899, 12, 31, 0, 0, 0, 0}, 1},
      {{1899, 12, 29, 0, 0, 0, 0}, -1},
      {{1900, 1, 1, 6, 0, 0, 0}, 2.25},
      {{1900, 3, 1, 0, 0, 0, 0}, 61},
      {{2000, 2, 29, 0, 0, 0, 0}, 36585},
      {{2024, 3, 15, 12, 0, 0, 0}, 45366.5},
      {{2024, 3, 15, 13, 14, 15, 500}, 45366 + 47655.5 * kSecond},
      {{2024, 2, 29, 23, 59, 59, 0}, 45351 + 86399 * kSecond},
      {{9999, 12, 31, 23, 59, 59, 999}, 2958465 + 86399.999 * kSecond},
      {{1, 1, 1, 0, 0, 0, 0}, -693593},
  };
  const auto text = [](const db::DateTimeParts& p) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second, p.millisecond);
    return std::string(buf);
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(db::encodeDateTime(c.parts), c.value, 1e-9) << text(c.parts);
    EXPECT_EQ(text(db::decodeDateTime(c.value)), text(c.parts)) << c.value;
    EXPECT_EQ(db::formatDateTime(c.parts), text(c.parts));
  }
  // Parts beyond their digits are written as printf writes them.
  for (const db::DateTimeParts& p :
       {db::DateTimeParts{-1, 12, 31, 0, 0, 0, 0}, db::DateTimeParts{10000, 1, 1, 0, 0, 0, 0},
        db::DateTimeParts{2024, 3, 15, 1, 2, 3, 1000}})
    EXPECT_EQ(db::formatDateTime(p), text(p));
}

// The window's thread and the writing lanes read the separator while it may
// be set; run under ThreadSanitizer to see a race.
TEST(DecimalSeparatorTest, ReadAndSetFromManyThreads) {
  const char before = db::decimalSeparator();
  db::setDecimalSeparator(0);  // back to the locale's, looked up on first read
  std::atomic<bool> stray{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&stray, t] {
      for (int i = 0; i < 20000; ++i) {
        if (t == 0 && i % 100 == 0) db::setDecimalSeparator(i % 200 ? ',' : '.');
        const char c = db::decimalSeparator();
        if (c == 0) stray = true;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(stray);
  db::setDecimalSeparator(',');
  EXPECT_EQ(db::decimalSeparator(), ',');
  db::setDecimalSeparator(before);
}

// The shortest digits of a double, as the general algorithm gives them,
// for numbers with few decimals (taken another way) and any other.
TEST(ShortestDigitsTest, MatchTheGeneralAlgorithm) {
  const auto general = [](double d) {
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string s(buf, r.ptr);
    std::string digits;
    for (char c : s.substr(0, s.find('e')))
      if (c >= '0' && c <= '9') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return digits + "e" + std::to_string(std::stoi(s.substr(s.find('e') + 1)) + 1) + (d < 0 ? "-" : "+");
  };
  const auto got = [](double d) {
    const db::ShortestDigits g = db::shortestDigits(d);
    return g.digits + "e" + std::to_string(g.point) + (g.negative ? "-" : "+");
  };
  std::mt19937_64 rng(7);
  // clang-format off
  std::vector<double> values = {0.1, 0.05, 1.005, 2.675, 1200, 1e15, 4503599627370495.0, 4503599627370497.0,
                                0x1p52, 0x1p52 - 0.5, 9007199254740993.0, 0.30000000000000004, 5e-324, 1e-9,
                                123456.789, 99999999.995, 0.00000001, 0.000000015, 1.7976931348623157e308};
  // clang-format on
  for (int i = 0; i < 300000; ++i) {
    const int p = static_cast<int>(rng() % 11);
    const double k = static_cast<double>(rng() % 10000000000000ULL);
    values.push_back(k / std::pow(10.0, p));                             // prices, rates
    values.push_back(static_cast<double>(static_cast<float>(k / 1e4)));  // a FLOAT's value
    double bits;                                                         // anything
    const std::uint64_t u = rng();
    std::memcpy(&bits, &u, sizeof bits);
    if (std::isfinite(bits) && bits != 0) values.push_back(bits);
    values.push_back(std::nextafter(std::ldexp(1.0, static_cast<int>(rng() % 60)), 0.0));  // under a power of two
  }
  int differ = 0;
  for (double v : values) {
    if (v == 0) continue;
    for (double d : {v, -v})
      if (got(d) != general(d) && ++differ <= 5)
        ADD_FAILURE() << std::hexfloat << d << ": " << got(d) << " vs " << general(d);
  }
  EXPECT_EQ(differ, 0);
}

}  // namespace
