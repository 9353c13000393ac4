#pragma once

// How fast the products move and how long the rest will take, from the
// gauge's progress over the last seconds: for the window's free area and
// the headless run's progress lines.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>

class ProgressRate {
 public:
  using Clock = std::chrono::steady_clock;

  // A new count to reach (the gauge's maximum): what came before is forgotten.
  void restart(int max, Clock::time_point now);
  // The gauge's progress at `now`. True when it was kept as a sample: the
  // text may have changed (a run reports every product; a sample is kept
  // every fifth of a second).
  bool at(int progress, Clock::time_point now);
  // "1.234 produtos/s; faltam cerca de 2 min 05 s"; empty until the products
  // have moved for a few seconds, and once they are all done.
  std::string text() const;

 private:
  static constexpr std::chrono::seconds kSpan{10};  // the rate of the last seconds, not of the whole run
  std::deque<std::pair<Clock::time_point, int>> samples_;
  std::pair<Clock::time_point, int> last_{};
  int max_ = 0;
};

// A comparison's estimate, from how long the last one with the branch took
// (its work comes in a few large answers: nothing moves meanwhile).
class ComparisonEstimate {
 public:
  using Clock = std::chrono::steady_clock;
  void begin(std::optional<double> lastSeconds, int products, Clock::time_point now);
  void end() { going_ = false; }
  bool going() const { return going_; }
  // "cerca de 25.000 produtos/s; faltam cerca de 8 s (pela última
  // comparação)", or "comparando há 3 min 05 s" once past the last one's
  // time or without one; empty the first 2 s.
  std::string text(Clock::time_point now) const;

 private:
  bool going_ = false;
  std::optional<double> last_;
  int products_ = 0;
  Clock::time_point began_{};
};

// "42 s", "3 min 05 s", "1 h 12 min".
std::string durationText(std::chrono::seconds s);
