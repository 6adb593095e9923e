// Time and stopping: the clock everything that waits or measures runs on, and the
// stop a run shares with every wait inside it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/time_values.h"

// Whole milliseconds of a duration, truncated.
inline int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A request to stop, shared by a run and everything that waits inside it. Request
// may come from any thread (the stop-signal thread); it cannot be taken back.
class StopToken {
 public:
  void Request();
  bool Requested() const { return requested_.load(); }
  // Blocks for up to `d` of real time and returns early once a stop is requested.
  // True when the whole time passed without one.
  bool WaitFor(Duration d) const;

 private:
  std::atomic<bool> requested_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

// The time source of everything that waits or measures, so that tests can step
// through a 60 s window or a 300 s back-off in microseconds. Now() is monotonic
// and only good for deltas and deadlines; WallNow() is the wall clock, only for what
// a person reads (log stamps, marker ages, the camera-clock check).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() = 0;
  virtual TimePoint WallNow() = 0;
  // Waits `d`, or less when `stop` (if given) is requested meanwhile; returns at once
  // when it already is. True when the whole wait passed.
  virtual bool Sleep(Duration d, const StopToken* stop = nullptr) = 0;
};

// steady_clock and system_clock, with real sleeping.
Clock& RealClock();
