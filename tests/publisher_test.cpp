// The publish step and the Home Assistant publisher, against the stand-in.
#include "publisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/capture.h"
#include "support/fakes.h"
#include "support/ha_standin.h"

namespace {

using hastandin::HomeAssistantStandIn;
using hastandin::Mode;
using namespace std::chrono_literals;

// The pulse_ox part is what a Config without a DeviceID of its own yields;
// EntityIDsCarryTheDeviceID replaces it.
constexpr const char* kSpO2Path = "/api/states/sensor.pulse_ox_spo2";
constexpr const char* kHRPath = "/api/states/sensor.pulse_ox_hr";

Config ConfigFor(const HomeAssistantStandIn& ha) {
  Config c;
  c.HomeAssistant.URL = ha.url();
  c.HomeAssistant.Token = ha.token();
  return c;
}

Reading ReadingOf(int64_t spo2, int64_t hr) {
  Reading r;
  r.SpO2 = spo2;
  r.HR = hr;
  return r;
}

TEST(HomeAssistantPublisher, SetsBothSensorsSpO2First) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  const Config config = ConfigFor(ha);
  HomeAssistantPublisher publisher(config);
  ASSERT_TRUE(publisher.Publish(ReadingOf(97, 64)));
  const auto reqs = ha.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, kSpO2Path);
  // The body is compared as exact text, so the key order and the state being a string, "97" rather
  // than 97, are both part of the check.
  EXPECT_EQ(reqs[0].body, R"({"attributes":{"device_class":"measurement","friendly_name":"SpO2",)"
                          R"("unit_of_measurement":"%"},"state":"97"})");
  EXPECT_EQ(reqs[1].target, kHRPath);
  EXPECT_EQ(reqs[1].body,
            R"({"attributes":{"device_class":"measurement","friendly_name":"Heart Rate",)"
            R"("unit_of_measurement":"bpm"},"state":"64"})");
}

TEST(HomeAssistantPublisher, BothSensorsAreAttemptedAndTheFirstErrorReturned) {
  struct Case {
    bool spo2Fails, hrFails;
    const char* failingPath;  // whose error is returned
  } cases[] = {{true, false, kSpO2Path}, {false, true, kHRPath}, {true, true, kSpO2Path}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failingPath);
    HomeAssistantStandIn ha;
    ASSERT_TRUE(ha.start());
    // Modes are set per path, so one sensor can fail while the other is accepted.
    if (c.spo2Fails) ha.setModeFor(kSpO2Path, Mode::Status500);
    // A 204 is a success status in HTTP, yet it counts as a failed post here. It carries no body,
    // so the message ends after the colon.
    if (c.hrFails) ha.setModeFor(kHRPath, Mode::Status204);
    const Config config = ConfigFor(ha);
    HomeAssistantPublisher publisher(config);
    const auto r = publisher.Publish(ReadingOf(97, 64));
    ASSERT_FALSE(r);
    // The server's text shown as one line.
    const std::string shown = OutsideText(hastandin::kServerErrorBody);
    // This compares pointers, not text, which works because the table stores the constants
    // themselves. When both posts fail, the SpO2 error wins as the earlier one.
    EXPECT_EQ(r.error().message,
              c.failingPath == kSpO2Path ? "HTTP 500: " + shown : std::string("HTTP 204: "));
    // Two requests in each case: a refused SpO2 post does not keep the heart rate from being sent.
    EXPECT_EQ(ha.requestCount(), 2u);
  }
}

TEST(HomeAssistantPublisher, UnavailableKeepsTheAttributes) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  const Config config = ConfigFor(ha);
  HomeAssistantPublisher publisher(config);
  ASSERT_TRUE(publisher.MarkUnavailable());
  const auto reqs = ha.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"attributes":{"device_class":"measurement","friendly_name":"SpO2",)"
                          R"("unit_of_measurement":"%"},"state":"unavailable"})");
  EXPECT_EQ(ha.stateOf("sensor.pulse_ox_hr"), "unavailable");
}

TEST(HomeAssistantPublisher, EntityIDsCarryTheDeviceID) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  Config config = ConfigFor(ha);
  // The ID replaces the middle of both entity names, while the _spo2 and _hr endings stay.
  config.DeviceID = "bed_2";
  HomeAssistantPublisher publisher(config);
  ASSERT_TRUE(publisher.Publish(ReadingOf(97, 64)));
  const auto reqs = ha.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/states/sensor.bed_2_spo2");
  EXPECT_EQ(reqs[1].target, "/api/states/sensor.bed_2_hr");
}

// Every publisher is asked whatever the others answer; the result is the primary's.
TEST(FanOutPublisher, NoPublisherStopsAnother) {
  struct Case {
    const char* name;
    const char* primaryFails;
    const char* otherFails;
  } cases[] = {{"all well", "", ""},
               {"primary fails", "HTTP error: refused", ""},
               {"the other fails", "", "broker gone"},
               {"both fail", "HTTP error: refused", "broker gone"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPublisher primary, other;
    primary.failWith = c.primaryFails;
    other.failWith = c.otherFails;
    std::vector<std::string> order;
    // The hooks sit on Publish alone, so order gets two entries although MarkUnavailable is called
    // as well; that call is checked through the unavailable counters.
    primary.onPublish = [&](const Reading&) { order.push_back("primary"); };
    other.onPublish = [&](const Reading&) { order.push_back("other"); };
    FanOutPublisher both(primary, {&other});

    const auto published = both.Publish(ReadingOf(97, 64));
    const auto unavailable = both.MarkUnavailable();
    // The primary is asked last, after the others have had their turn.
    EXPECT_EQ(order, (std::vector<std::string>{"other", "primary"}));
    EXPECT_EQ(other.unavailable, 1);
    EXPECT_EQ(primary.unavailable, 1);
    for (const auto& r : {published, unavailable}) {
      // Only the primary decides the result: in the row "the other fails", "broker gone" must not
      // surface and both calls succeed.
      if (*c.primaryFails) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.primaryFails);
      } else {
        EXPECT_TRUE(r);
      }
    }
  }
}

// A stop ends a post that the server holds, instead of waiting for its time limit.
TEST(HomeAssistantPublisher, StopCutsAPostInFlightShort) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  ha.setMode(Mode::Slow);  // answers after 12 s, beyond the 5 s limit
  const Config config = ConfigFor(ha);
  StopToken stop;
  HomeAssistantPublisher publisher(config, &stop);
  // Publish blocks the test's own thread, so the stop has to come from a second one; 300 ms gives
  // the first post time to reach the server.
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.Request();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto r = publisher.Publish(ReadingOf(97, 64));
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, because a failed ASSERT returns from the test and destroying a
  // joinable std::thread ends the whole process.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "HTTP error: cancelled: stopping");
  // 3 s lies well above the stop at 0.3 s and below the 5 s limit, so a post that merely timed out
  // would fail here.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(ha.requestCount(), 1u);  // the HR post is not begun once stopping
}

TEST(PostReading, RecordsWhatWasSentAndCountsTheOutcome) {
  RecordingPublisher publisher;
  ProcessingState state = NewProcessingState();
  ASSERT_TRUE(postReading(&publisher, ReadingOf(97, 72), state));
  EXPECT_EQ(state.LastPosted.SpO2, 97);
  EXPECT_EQ(state.SuccessCount, 1);

  // A failed post still counts as sent for the no-change test, and is counted.
  publisher.failWith = "HTTP error: refused";
  const auto failed = postReading(&publisher, ReadingOf(95, 80), state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "HTTP error: refused");
  // After the failure LastPosted has moved from 97 to 95 while SuccessCount stays at 1.
  EXPECT_EQ(state.LastPosted.SpO2, 95);
  EXPECT_EQ(state.LastPosted.HR, 80);
  EXPECT_EQ(state.SuccessCount, 1);
  EXPECT_EQ(state.FailureCount, 1);
  // The recording publisher notes the refused attempt as well, hence two entries for one success.
  EXPECT_EQ(publisher.published.size(), 2u);
}

TEST(PostReading, TestModePostsNothingAndNotesItInTheLogFile) {
  ScopedTempDir cwd;
  auto log = LogWriter::Open("run.log");
  ASSERT_TRUE(log.has_value());
  ProcessingState state = NewProcessingState();
  StdoutCapture cap;
  // globalLogger is a plain pointer to an object that log owns, so it must be cleared again before
  // log is reset.
  globalLogger = log->get();
  // A null publisher is what selects test mode.
  const auto r = postReading(nullptr, ReadingOf(97, 72), state);
  globalLogger = nullptr;
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(cap.Finish(), "");  // the note goes to the log file only
  // Destroying the writer closes the log file before it is read back.
  log->reset();
  const auto lines = LogMessages(ReadFile("run.log"));
  EXPECT_EQ(lines, std::vector<std::string>{"  ⓘ  Skipping HASS post (test mode)"});
  // Test mode still moves LastPosted on, so the no-change test has something to compare with, but
  // neither counter moves.
  EXPECT_EQ(state.LastPosted.SpO2, 97);
  EXPECT_EQ(state.SuccessCount, 0);
  EXPECT_EQ(state.FailureCount, 0);
}

}  // namespace
