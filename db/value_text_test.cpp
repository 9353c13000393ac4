// Date-time scale and the decimal separator, without a server.
#include "db/value_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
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
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day,
                  p.hour, p.minute, p.second, p.millisecond);
    return std::string(buf);
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(db::encodeDateTime(c.parts), c.value, 1e-9) << text(c.parts);
    EXPECT_EQ(text(db::decodeDateTime(c.value)), text(c.parts)) << c.value;
  }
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

}  // namespace
