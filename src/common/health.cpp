/*
 * Hands the loop's latest report to other threads as whole copies under one mutex, and works out
 * from such a copy how old its reading is.
 */
#include "common/health.h"

#include <algorithm>
#include <chrono>

void MonitorHealth::Record(const HealthReport& report) {
  std::lock_guard lock(mu_);
  report_ = report;
}

HealthReport MonitorHealth::Latest() const {
  std::lock_guard lock(mu_);
  return report_;
}

std::optional<double> LastReadingAgeSeconds(const HealthReport& report, MonoTime now) {
  if (!report.posted) return std::nullopt;
  // A clock read on another thread may trail the loop's by a moment.
  const Duration age = std::max(Duration::zero(), now - report.postedShownAt);
  return std::chrono::duration<double>(age).count();
}

bool ReadingIsCurrent(const HealthReport& report, MonoTime now) {
  // The bound is exclusive: 59.9 seconds is current, exactly 60 is not.
  return report.posted && now - report.postedShownAt < kHealthyReadingAge;
}
