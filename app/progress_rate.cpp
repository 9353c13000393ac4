#include "app/progress_rate.h"

#include <cstdio>

#include "replication/summary.h"

void ProgressRate::restart(int max, Clock::time_point now) {
  max_ = max;
  samples_.clear();
  last_ = {now, 0};
}

bool ProgressRate::at(int progress, Clock::time_point now) {
  last_ = {now, progress};
  // A sample every fifth of a second is plenty; a run reports every product.
  if (!samples_.empty() && now - samples_.back().first < std::chrono::milliseconds(200)) return false;
  samples_.emplace_back(now, progress);
  while (samples_.size() > 2 && now - samples_[1].first > kSpan) samples_.pop_front();
  return true;
}

std::string ProgressRate::text() const {
  if (samples_.empty()) return "";
  const auto& [t0, p0] = samples_.front();
  const auto& [t1, p1] = last_;
  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  if (seconds < 2 || p1 <= p0 || p1 >= max_) return "";
  const double rate = (p1 - p0) / seconds;
  const auto left = std::chrono::seconds(static_cast<long long>((max_ - p1) / rate + 0.5));
  return replication::thousands(static_cast<long long>(rate + 0.5)) + " produtos/s; faltam cerca de " +
         durationText(left);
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
