#include "app/progress_rate.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Clock = ProgressRate::Clock;
using std::chrono::milliseconds;

TEST(ProgressRate, RateAndTimeLeftOfTheRunSoFar) {
  const Clock::time_point t0{};
  ProgressRate rate;
  rate.restart(100100, t0);
  for (int ms = 0; ms <= 1500; ms += 100) rate.at(ms / 10, t0 + milliseconds(ms));
  EXPECT_EQ(rate.text(), "") << "too soon to tell";
  for (int ms = 1600; ms <= 5000; ms += 100) rate.at(ms / 10, t0 + milliseconds(ms));
  EXPECT_EQ(rate.text(), "100 produtos/s") << "no time left before a twentieth has moved";
  for (int ms = 5100; ms <= 60000; ms += 100) rate.at(ms / 10, t0 + milliseconds(ms));
  EXPECT_EQ(rate.text(), "100 produtos/s; faltam cerca de 15 min 41 s");
  rate.at(100100, t0 + milliseconds(60200));
  EXPECT_EQ(rate.text(), "") << "all done";
  // A new maximum is a new phase.
  rate.restart(50, t0 + milliseconds(61000));
  EXPECT_EQ(rate.text(), "");
}

// "faltam cerca de 1 h 12 min" -> 4320.
long long secondsLeft(const std::string& text) {
  const auto at = text.find("faltam cerca de ");
  if (at == std::string::npos) return -1;
  long long total = 0, n = 0;
  for (std::size_t i = at + 16; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
    } else if (text.compare(i, 2, "h ") == 0) {
      total += n * 3600, n = 0;
    } else if (text.compare(i, 3, "min") == 0) {
      total += n * 60, n = 0;
    } else if (c == 's') {
      total += n, n = 0;
    }
  }
  return total;
}

// Batches move the gauge a thousand products at a time, every 29 s on a
// slow link; read every 5 s, as a headless run's log is. The rate is never
// one of nothing, and once a twentieth has moved the time left stays
// within half and double of the truth and of the reading before.
TEST(ProgressRate, StepsOfABatchAtATimeGiveASteadyEstimate) {
  const Clock::time_point t0{};
  constexpr int kTotal = 20000, kBatch = 1000, kEvery = 29000;
  ProgressRate rate;
  rate.restart(kTotal, t0);
  long long before = -1;
  int readings = 0;
  for (int ms = 0; ms < kTotal / kBatch * kEvery; ms += 100) {
    const int progress = ms / kEvery * kBatch;
    rate.at(progress, t0 + milliseconds(ms));
    if (ms % 5000 != 0) continue;
    const std::string text = rate.text();
    EXPECT_NE(text.rfind("0 produtos/s", 0), 0u) << ms << ": " << text;
    const long long left = secondsLeft(text);
    if (left < 0) continue;
    ++readings;
    const double truth = (kTotal - progress) * (kEvery / 1000.0) / kBatch - (ms % kEvery) / 1000.0;
    if (truth > 60) {
      EXPECT_LE(left, truth * 2) << ms << ": " << text;
      EXPECT_GE(left, truth / 2) << ms << ": " << text;
    }
    if (before > 20) {
      EXPECT_LE(left, before * 2) << ms << ": " << text;
      EXPECT_GE(left * 2, before) << ms << ": " << text;
    }
    before = left;
  }
  EXPECT_GT(readings, 50);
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
