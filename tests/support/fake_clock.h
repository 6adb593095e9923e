// The one fake clock of the tests: time moves only when someone sleeps on it or a
// test moves it, so a 60 s rate-limit window or a 300 s back-off passes in
// microseconds. Monotonic and wall time move together.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "common/clock.h"

class FakeClock : public Clock {
 public:
  MonoTime Now() override {
    mono += onNow;
    wall += onNow;
    return mono;
  }
  TimePoint WallNow() override { return wall; }
  // Records the wait, lets `onSleep` act (a test may request a stop there), then
  // passes the whole wait unless a stop was requested.
  bool Sleep(Duration d, const StopToken* stop = nullptr) override {
    sleeps.push_back(d);
    if (onSleep) onSleep(d);
    if (stop && stop->Requested()) return false;
    Advance(d);
    return true;
  }
  void Advance(Duration d) {
    mono += d;
    wall += d;
  }
  Duration Slept() const {
    Duration total{};
    for (Duration d : sleeps) total += d;
    return total;
  }

  MonoTime mono = MonoTime(std::chrono::hours(1000));
  // A whole second, so that wall-clock texts of the tests come out exact.
  TimePoint wall = std::chrono::system_clock::from_time_t(1'700'000'000);
  // Added to both times at every call of Now (a clock that runs on its own).
  Duration onNow{};
  std::vector<Duration> sleeps;
  std::function<void(Duration)> onSleep;
};
