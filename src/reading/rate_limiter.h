// The vision service's rate limit: at most 8 calls in any 60 s.
#pragma once

#include <deque>
#include <mutex>

#include "common/clock.h"
#include "common/types.h"

// The times of the calls let through during the last 60 s, oldest first, on the
// monotonic clock. Its lock is its own; it is released while a caller waits.
class RateLimiter {
 public:
  // Blocks until one more call fits (at most 8 in any 60 s; the ninth waits until one
  // second after the oldest leaves the window, logging "⏳ Rate limit: waiting %.0fs..."),
  // then records the call and returns true. Returns false, recording nothing, when
  // `stop` is requested before a call fits.
  bool waitForRateLimit(Clock& clock, const StopToken* stop = nullptr);
  // Records one more call and returns true when it fits now; returns false, recording
  // nothing, when waitForRateLimit would wait.
  bool TryRecordCall(Clock& clock);
  // Whether waitForRateLimit would wait now.
  bool WouldWait(Clock& clock);
  // A copy of the record, oldest first.
  std::deque<MonoTime> CallTimes() const;

 private:
  // How long until one more call fits, dropping the times that left the window;
  // zero when one fits now. Called with the lock held.
  Duration WaitBeforeNextCall(MonoTime now);

  mutable std::mutex apiCallTimesMu;
  std::deque<MonoTime> apiCallTimes;
};
