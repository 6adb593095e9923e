#include "reading/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/clock.h"
#include "support/capture.h"
#include "support/fake_clock.h"

namespace {

bool HasLine(const std::string& out, const std::string& line) {
  for (const auto& l : LogMessages(out)) {
    if (l == line) return true;
  }
  return false;
}

TEST(RateLimit, NinthCallWaitsUntilOneSecondAfterTheOldestLeaves) {
  RateLimiter limiter;
  FakeClock clock;
  const MonoTime t0 = clock.mono;
  StdoutCapture cap;
  for (int i = 0; i < 8; ++i) {
    clock.mono = t0 + std::chrono::milliseconds(1000 * i);
    ASSERT_TRUE(limiter.waitForRateLimit(clock));
  }
  const size_t sleepsAfterEight = clock.sleeps.size();
  clock.mono = t0 + std::chrono::milliseconds(7400);
  ASSERT_TRUE(limiter.waitForRateLimit(clock));
  const std::string out = cap.Finish();
  EXPECT_EQ(sleepsAfterEight, 0u);
  ASSERT_EQ(clock.sleeps.size(), 1u);
  // The oldest call leaves the window at t0 + 60 s; one second later the ninth goes.
  EXPECT_EQ(clock.mono, t0 + std::chrono::seconds(61));
  // At t0 + 61 s the calls of t0 and t0 + 1 s are no longer strictly inside the window.
  const auto times = limiter.CallTimes();
  EXPECT_EQ(times.size(), 7u);
  EXPECT_EQ(times.back(), t0 + std::chrono::seconds(61));
  EXPECT_EQ(times.front(), t0 + std::chrono::seconds(2));
  EXPECT_TRUE(HasLine(out, "⏳ Rate limit: waiting 54s...")) << out;
}

// A waiting caller must not hold the record: another thread can read it during the
// sleep (were the lock held, the probe would not come back).
TEST(RateLimit, TheRecordIsUnlockedWhileWaiting) {
  RateLimiter limiter;
  FakeClock clock;
  std::vector<bool> readDuringSleep;
  // Kept until the end: were the lock held, a probe could only finish after the wait.
  std::vector<std::future<size_t>> probes;
  clock.onSleep = [&](Duration) {
    probes.push_back(std::async(std::launch::async, [&] { return limiter.CallTimes().size(); }));
    readDuringSleep.push_back(probes.back().wait_for(std::chrono::seconds(5)) ==
                              std::future_status::ready);
  };
  StdoutCapture cap;
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(limiter.waitForRateLimit(clock));
  EXPECT_EQ(readDuringSleep, std::vector<bool>{true});
  EXPECT_EQ(probes.at(0).get(), 8u);
  EXPECT_EQ(limiter.CallTimes().size(), 1u);
}

TEST(RateLimit, ATimeExactlySixtySecondsOldHasLeftTheWindow) {
  RateLimiter limiter;
  FakeClock clock;
  const MonoTime t0 = clock.mono;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(limiter.waitForRateLimit(clock));
  clock.mono = t0 + std::chrono::seconds(60);
  ASSERT_TRUE(limiter.waitForRateLimit(clock));
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(limiter.CallTimes().size(), 1u);
}

// A stop ends the wait at once and lets no call through, then or later.
TEST(RateLimit, StopEndsTheWaitWithoutACall) {
  RateLimiter limiter;
  FakeClock clock;
  const MonoTime t0 = clock.mono;
  StopToken stop;
  StdoutCapture cap;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(limiter.waitForRateLimit(clock, &stop));
  clock.onSleep = [&](Duration) { stop.Request(); };
  EXPECT_FALSE(limiter.waitForRateLimit(clock, &stop));
  EXPECT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.mono, t0);  // the wait was cut short, not sat out
  EXPECT_EQ(limiter.CallTimes().size(), 8u);
  clock.mono += std::chrono::minutes(5);  // the window is free again, but it is too late
  EXPECT_FALSE(limiter.waitForRateLimit(clock, &stop));
  EXPECT_EQ(limiter.CallTimes().size(), 8u);
}

// The real clock's wait wakes as soon as the stop comes, from another thread.
TEST(RateLimit, StopWakesARealWaitPromptly) {
  RateLimiter limiter;
  StopToken stop;
  StdoutCapture cap;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(limiter.waitForRateLimit(RealClock(), &stop));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.Request();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(limiter.waitForRateLimit(RealClock(), &stop));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
