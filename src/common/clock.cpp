/*
 * Real-time sleeping that a stop request from another thread cuts short through the token's
 * condition variable.
 */
#include "common/clock.h"

#include <thread>

void StopToken::Request() {
  {
    // Without the lock, a request landing between a waiter's flag check and its blocking would go
    // unnoticed until the timeout.
    std::lock_guard lock(mu_);
    requested_.store(true);
  }
  cv_.notify_all();
}

bool StopToken::WaitFor(Duration d) const {
  std::unique_lock lock(mu_);
  // The flag is checked before blocking, so an earlier request returns false at once.
  return !cv_.wait_for(lock, d, [this] { return requested_.load(); });
}

namespace {
class SystemClock : public Clock {
 public:
  MonoTime Now() override { return std::chrono::steady_clock::now(); }
  TimePoint WallNow() override { return std::chrono::system_clock::now(); }
  bool Sleep(Duration d, const StopToken* stop) override {
    if (!stop) {
      std::this_thread::sleep_for(d);
      return true;
    }
    return stop->WaitFor(d);
  }
};
}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}
