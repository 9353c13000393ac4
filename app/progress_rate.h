#pragma once

// How fast the products move and how long the rest will take, from the
// gauge's progress over the last seconds: for the window's free area and
// the headless run's progress lines.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

class ProgressRate {
 public:
  using Clock = std::chrono::steady_clock;

  // A new count to reach (the gauge's maximum): what came before is forgotten.
  void restart(int max, Clock::time_point now);
  // The gauge's progress at `now`. True when the text was worked out again
  // (a run reports every product; it is worked out every fifth of a second).
  bool at(int progress, Clock::time_point now);
  // "1.234 produtos/s; faltam cerca de 2 min 05 s"; empty until the
  // products have moved twice, a few seconds apart, and once they are all
  // done. The rate is the run's since the products first moved, up to their
  // last move: batches move the gauge in steps, and the seconds between two
  // steps are not a rate of nothing. The time left comes once a twentieth
  // of them has moved, counts down between steps, and at a step moves to
  // the new estimate by at most half or double.
  std::string text() const { return text_; }

 private:
  std::string work();

  using Point = std::pair<Clock::time_point, int>;
  int max_ = 0;
  std::optional<int> baseline_;  // the progress first reported
  std::optional<Point> first_;   // when the products first moved, and to where
  Point changed_{};             // their last move
  Point last_{};                // the last report
  Clock::time_point worked_{};  // when the text was last worked out
  struct Shown {
    double left;                  // seconds
    Clock::time_point at, step;  // when shown; the step it followed
  };
  std::optional<Shown> shown_;  // the time left last shown
  std::string text_;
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
