#include "app/progress_rate.h"

#include <algorithm>
#include <cstdio>

#include "replication/summary.h"

void ProgressRate::restart(int max, Clock::time_point now) {
  *this = ProgressRate{};
  max_ = max;
  last_ = changed_ = {now, 0};
}

bool ProgressRate::at(int progress, Clock::time_point now) {
  if (!baseline_) baseline_ = progress;
  if (progress != changed_.second) {
    changed_ = {now, progress};
    if (!first_ && progress > *baseline_) first_ = changed_;
  }
  last_ = {now, progress};
  // Every fifth of a second is plenty; a run reports every product.
  if (worked_ != Clock::time_point{} && now - worked_ < std::chrono::milliseconds(200)) return false;
  worked_ = now;
  text_ = work();
  return true;
}

std::string ProgressRate::work() {
  if (!first_ || last_.second >= max_) return "";
  const auto& [t0, p0] = *first_;
  const auto& [t1, p1] = changed_;
  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  if (seconds < 2 || p1 <= p0) return "";
  const double rate = (p1 - p0) / seconds;
  std::string text = rate < 0.5 ? "menos de 1 produto/s"
                                : replication::thousands(static_cast<long long>(rate + 0.5)) + " produtos/s";
  // Before a twentieth has moved, a step more or less changes the estimate
  // many times over.
  if (20LL * (p1 - *baseline_) < static_cast<long long>(max_ - *baseline_)) return text;
  const double fresh = (max_ - p1) / rate - std::chrono::duration<double>(last_.first - t1).count();
  double left = fresh;
  if (shown_) {
    // Between two steps the time shown counts down; at a step the new
    // estimate, within half and double of what the countdown had reached.
    const double counted = shown_->left - std::chrono::duration<double>(last_.first - shown_->at).count();
    left = shown_->step == t1 ? counted : std::clamp(fresh, counted / 2, counted * 2);
  }
  left = std::max(left, 1.0);
  shown_ = Shown{left, last_.first, t1};
  return text + "; faltam cerca de " + durationText(std::chrono::seconds(static_cast<long long>(left + 0.5)));
}

std::string durationText(std::chrono::seconds s) {
  const long long n = s.count();
  char text[32];
  if (n < 60)
    std::snprintf(text, sizeof text, "%lld s", n);
  else if (n < 3600)
    std::snprintf(text, sizeof text, "%lld min %02lld s", n / 60, n % 60);
  else
    std::snprintf(text, sizeof text, "%lld h %02lld min", n / 3600, n / 60 % 60);
  return text;
}

void ComparisonEstimate::begin(std::optional<double> lastSeconds, int products, Clock::time_point now) {
  going_ = true;
  last_ = lastSeconds;
  products_ = products;
  began_ = now;
}

std::string ComparisonEstimate::text(Clock::time_point now) const {
  if (!going_) return "";
  const double elapsed = std::chrono::duration<double>(now - began_).count();
  if (elapsed < 2) return "";
  if (last_ && *last_ > 0 && elapsed < *last_) {
    const double rate = products_ / *last_;
    const auto left = std::chrono::seconds(static_cast<long long>(*last_ - elapsed + 0.5));
    return "cerca de " + replication::thousands(static_cast<long long>(rate + 0.5)) + " produtos/s; faltam cerca de " +
           durationText(left) + " (pela última comparação)";
  }
  return "comparando há " + durationText(std::chrono::seconds(static_cast<long long>(elapsed)));
}
