// The one fake clock of the tests: time moves only when someone sleeps on it or a
// test moves it, so a 60 s rate-limit window or a 300 s back-off passes in
// microseconds. Monotonic and wall time move together.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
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

// The fake clock for code that reads it from a thread of its own (the MQTT
// publisher's network thread) while a test or a stand-in moves it: the same rules,
// behind a lock. A sleep that would carry the clock past the end set by EndAt
// stops the clock there and waits (in real time) for its stop instead, so a thread
// that races through fake time halts where the test looks.
class LockedFakeClock : public Clock {
 public:
  MonoTime Now() override {
    std::lock_guard lock(mu_);
    return clock_.Now();
  }
  TimePoint WallNow() override {
    std::lock_guard lock(mu_);
    return clock_.WallNow();
  }
  bool Sleep(Duration d, const StopToken* stop = nullptr) override {
    {
      std::lock_guard lock(mu_);
      if (!IsSet(end_) || clock_.mono + d <= end_) return clock_.Sleep(d, stop);
      clock_.Advance(end_ - clock_.mono);
    }
    for (int i = 0; stop && !stop->Requested() && i < 1200; ++i)
      stop->WaitFor(std::chrono::milliseconds(50));
    return false;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    clock_.Advance(d);
  }
  void EndAt(MonoTime end) {
    std::lock_guard lock(mu_);
    end_ = end;
  }

 private:
  std::mutex mu_;
  FakeClock clock_;
  MonoTime end_{};
};
