/*
 * A sliding-window limiter: the methods given a clock lock the shared deque of call times, have
 * WaitBeforeNextCall prune it and measure the wait, and append a time only when that wait is zero.
 */
#include "reading/rate_limiter.h"

#include <algorithm>
#include <chrono>

#include "common/log.h"

namespace {
constexpr auto kRateWindow = std::chrono::seconds(60);
constexpr size_t kMaxCallsPerWindow = 8;
}  // namespace

Duration RateLimiter::WaitBeforeNextCall(MonoTime now) {
  // Times are in order, so pruning stops at the first one still inside; at 100 s an entry at 40 s
  // goes and one at 41 s stays.
  auto& times = apiCallTimes;
  while (!times.empty() && !(times.front() > now - kRateWindow)) times.pop_front();
  if (times.size() < kMaxCallsPerWindow) return Duration::zero();
  // Eight calls, the oldest at 10 s, asked at 30 s: 10 + 60 + 1 - 30 = 41 s.
  return std::max(Duration::zero(), times.front() + kRateWindow + std::chrono::seconds(1) - now);
}

bool RateLimiter::waitForRateLimit(Clock& clock, const StopToken* stop) {
  std::unique_lock lock(apiCallTimesMu);
  for (;;) {
    if (stop && stop->Requested()) return false;
    const Duration wait = WaitBeforeNextCall(clock.Now());
    if (wait <= Duration::zero()) break;
    logMessage(LogTarget::Console, LogLevel::Info, "⏳ Rate limit: waiting %.0fs...",
               std::chrono::duration<double>(wait).count());
    // Another thread may take the freed slot during the sleep, so the loop measures again after
    // relocking.
    lock.unlock();
    const bool waited = clock.Sleep(wait, stop);
    lock.lock();
    if (!waited) return false;
  }
  apiCallTimes.push_back(clock.Now());
  return true;
}

bool RateLimiter::TryRecordCall(Clock& clock) {
  std::lock_guard lock(apiCallTimesMu);
  const MonoTime now = clock.Now();
  if (WaitBeforeNextCall(now) > Duration::zero()) return false;
  apiCallTimes.push_back(now);
  return true;
}

bool RateLimiter::WouldWait(Clock& clock) {
  std::lock_guard lock(apiCallTimesMu);
  // Reserves nothing: the slot can be gone once the lock is released.
  return WaitBeforeNextCall(clock.Now()) > Duration::zero();
}

std::deque<MonoTime> RateLimiter::CallTimes() const {
  std::lock_guard lock(apiCallTimesMu);
  return apiCallTimes;
}
