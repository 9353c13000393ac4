#include "app/progress_rate.h"

#include <gtest/gtest.h>

namespace {

using Clock = ProgressRate::Clock;
using std::chrono::milliseconds;

TEST(ProgressRate, RateAndTimeLeftOfTheLastSeconds) {
  const Clock::time_point t0{};
  ProgressRate rate;
  rate.restart(100100, t0);
  for (int ms = 0; ms <= 1500; ms += 100) rate.at(ms / 10, t0 + milliseconds(ms));
  EXPECT_EQ(rate.text(), "") << "too soon to tell";
  for (int ms = 1600; ms <= 5000; ms += 100) rate.at(ms / 10, t0 + milliseconds(ms));
  EXPECT_EQ(rate.text(), "100 produtos/s; faltam cerca de 16 min 36 s");
  // Faster now: after the span, the old pace is forgotten.
  int at = 500;
  for (int ms = 5100; ms <= 20000; ms += 100) rate.at(at += 100, t0 + milliseconds(ms));
  EXPECT_EQ(rate.text(), "1.000 produtos/s; faltam cerca de 1 min 25 s");
  rate.at(100100, t0 + milliseconds(20100));
  EXPECT_EQ(rate.text(), "") << "all done";
  // A new maximum is a new phase.
  rate.restart(50, t0 + milliseconds(21000));
  EXPECT_EQ(rate.text(), "");
}

TEST(ProgressRate, StandingStillTellsNothing) {
  const Clock::time_point t0{};
  ProgressRate rate;
  rate.restart(100, t0);
  for (int ms = 0; ms <= 8000; ms += 250) rate.at(10, t0 + milliseconds(ms));
  EXPECT_EQ(rate.text(), "");
  // A product a millisecond: a sample, and so a new text, a fifth of a second.
  int sampled = 0;
  for (int ms = 9000; ms < 10000; ++ms) sampled += rate.at(11, t0 + milliseconds(ms));
  EXPECT_EQ(sampled, 5);
}

TEST(ProgressRate, Durations) {
  const struct {
    long long seconds;
    const char* text;
  } cases[] = {{0, "0 s"}, {42, "42 s"}, {60, "1 min 00 s"}, {185, "3 min 05 s"}, {4320, "1 h 12 min"}};
  for (const auto& c : cases) EXPECT_EQ(durationText(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
}

TEST(ComparisonEstimate, FromTheLastComparisonOrTheTimeSoFar) {
  const Clock::time_point t0{};
  ComparisonEstimate e;
  EXPECT_EQ(e.text(t0), "");
  e.begin(20.0, 300000, t0);
  EXPECT_EQ(e.text(t0 + milliseconds(1000)), "") << "too soon";
  EXPECT_EQ(e.text(t0 + milliseconds(5000)),
            "cerca de 15.000 produtos/s; faltam cerca de 15 s (pela última comparação)");
  EXPECT_EQ(e.text(t0 + milliseconds(25000)), "comparando há 25 s") << "past the last one's time";
  e.end();
  EXPECT_EQ(e.text(t0 + milliseconds(26000)), "");
  e.begin(std::nullopt, 300000, t0);
  EXPECT_EQ(e.text(t0 + milliseconds(185000)), "comparando há 3 min 05 s");
}

}  // namespace
