// The publish step and the Home Assistant publisher, against the stand-in.
#include "publish/fan_out_publisher.h"
#include "publish/homeassistant_publisher.h"
#include "publish/publication.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "common/clock.h"
#include "common/log.h"
#include "common/outside_text.h"
#include "support/capture.h"
#include "support/fake_clock.h"
#include "support/fakes.h"
#include "support/ha_standin.h"

namespace {

using hastandin::HomeAssistantStandIn;
using hastandin::Mode;
using namespace std::chrono_literals;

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
  r.Value[Vital::SpO2] = spo2;
  r.Value[Vital::HR] = hr;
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
  EXPECT_EQ(reqs[0].body,
            R"({"attributes":{"device_class":"measurement","friendly_name":"SpO2",)"
            R"("state_class":"measurement","unit_of_measurement":"%"},"state":"97"})");
  EXPECT_EQ(reqs[1].target, kHRPath);
  EXPECT_EQ(reqs[1].body,
            R"({"attributes":{"device_class":"measurement","friendly_name":"Heart Rate",)"
            R"("state_class":"measurement","unit_of_measurement":"bpm"},"state":"64"})");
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
    if (c.spo2Fails) ha.setModeFor(kSpO2Path, Mode::Status500);
    if (c.hrFails) ha.setModeFor(kHRPath, Mode::Status204);
    const Config config = ConfigFor(ha);
    HomeAssistantPublisher publisher(config);
    const auto r = publisher.Publish(ReadingOf(97, 64));
    ASSERT_FALSE(r);
    // The server's text shown as one line.
    const std::string shown = OutsideText(hastandin::kServerErrorBody);
    EXPECT_EQ(r.error().message,
              c.failingPath == kSpO2Path ? "HTTP 500: " + shown : std::string("HTTP 204: "));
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
  EXPECT_EQ(reqs[0].body,
            R"({"attributes":{"device_class":"measurement","friendly_name":"SpO2",)"
            R"("state_class":"measurement","unit_of_measurement":"%"},"state":"unavailable"})");
  EXPECT_EQ(ha.stateOf("sensor.pulse_ox_hr"), "unavailable");
}

TEST(HomeAssistantPublisher, EntityIDsCarryTheDeviceID) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  Config config = ConfigFor(ha);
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
    primary.onPublish = [&](const Reading&) { order.push_back("primary"); };
    other.onPublish = [&](const Reading&) { order.push_back("other"); };
    FanOutPublisher both(primary, {&other});

    const auto published = both.Publish(ReadingOf(97, 64));
    const auto unavailable = both.MarkUnavailable();
    EXPECT_EQ(order, (std::vector<std::string>{"other", "primary"}));
    EXPECT_EQ(other.unavailable, 1);
    EXPECT_EQ(primary.unavailable, 1);
    for (const auto& r : {published, unavailable}) {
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
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.Request();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto r = publisher.Publish(ReadingOf(97, 64));
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "HTTP error: cancelled: stopping");
  EXPECT_LT(took, 3s);
  EXPECT_EQ(ha.requestCount(), 1u);  // the HR post is not begun once stopping
}

// ---- The publish step ----------------------------------------------------------------

// A publication over a recording publisher, driven one loop iteration at a time on
// the fake clock. Each attempt is recorded with its time since the start.
struct Steps {
  FakeClock clock;
  RecordingPublisher publisher;
  StopToken stop;
  const MonoTime start = clock.mono;
  std::vector<std::pair<Duration, std::string>> attempts;
  int failuresLeft = 0;  // the next attempts that fail
  Publication publication{&publisher, clock, &stop};

  Steps() {
    publisher.onPublish = [this](const Reading& r) {
      Record(std::to_string(r.Value[Vital::SpO2]) + "/" + std::to_string(r.Value[Vital::HR]));
    };
    publisher.onUnavailable = [this] { Record("unavailable"); };
  }
  void Record(const std::string& what) {
    attempts.emplace_back(clock.mono - start, what);
    publisher.failWith = failuresLeft > 0 ? "HTTP error: Connection refused" : "";
    if (failuresLeft > 0) --failuresLeft;
  }
  // One iteration 500 ms after the last, showing `r` (nothing when absent).
  void Frame(std::optional<Reading> r = std::nullopt, bool isNew = false) {
    clock.Advance(500ms);
    if (r) publication.OnReading(*r, isNew);
    publication.Tick();
  }
  void Frames(Duration span, std::optional<Reading> r = std::nullopt) {
    for (Duration d{}; d < span; d += 500ms) Frame(r);
  }
};

TEST(Publication, NewReadingGoesOutAtOnceAndOnlyOnce) {
  Steps s;
  StdoutCapture cap;
  s.Frame(ReadingOf(97, 72), true);
  s.Frames(10s, ReadingOf(97, 72));
  EXPECT_EQ(cap.Finish(), "");
  ASSERT_EQ(s.attempts.size(), 1u);
  EXPECT_EQ(s.attempts[0], std::make_pair(Duration(500ms), std::string("97/72")));
  EXPECT_EQ(s.publication.LastPosted().Value[Vital::SpO2], 97);
  EXPECT_EQ(s.publication.SuccessCount(), 1);
}

// While the server refuses, the newest reading is retried after 1, 2, 5, 10, 15 and
// then every 15 s; the log has one line for the outage and one for the recovery.
TEST(Publication, FailedPostsAreRetriedWithBackoffAndTheNewestReading) {
  Steps s;
  s.failuresLeft = 8;
  StdoutCapture cap;
  s.Frame(ReadingOf(99, 123), true);  // t = 0.5 s, fails
  s.Frames(20s, ReadingOf(99, 123));
  s.Frame(ReadingOf(97, 69), true);  // the display changes during the outage
  s.Frames(70s, ReadingOf(97, 69));
  const auto lines = LogMessages(cap.Finish());
  std::vector<Duration> at;
  for (const auto& a : s.attempts) at.push_back(a.first);
  // 0.5, then +1, +2, +5, +10, +15, +15, +15, and the ninth succeeds.
  const std::vector<Duration> want = {500ms,   1500ms,  3500ms,  8500ms, 18500ms,
                                      33500ms, 48500ms, 63500ms, 78500ms};
  ASSERT_GE(at.size(), want.size());
  EXPECT_EQ(std::vector<Duration>(at.begin(), at.begin() + want.size()), want);
  EXPECT_EQ(s.attempts[4].second, "99/123");
  EXPECT_EQ(s.attempts[5].second, "97/69");  // the newest reading, not the stale one
  EXPECT_EQ(s.attempts[8].second, "97/69");
  EXPECT_EQ(lines,
            (std::vector<std::string>{"  Failed to post reading: HTTP error: Connection refused",
                                      "  ✓ Home Assistant reachable again, posted SpO2 97 HR 69"}));
  EXPECT_EQ(s.publication.FailureCount(), 8);
  EXPECT_EQ(s.publication.SuccessCount(), 1);  // 99/123 never reached the server
  EXPECT_EQ(s.publication.LastPosted().Value[Vital::SpO2], 97);
}

// What counts as posted for the health report: the reading the server accepted, as
// fresh as the display last showed it while the server held it. A server that stops
// accepting freezes it, so the monitor turns unhealthy a minute later.
TEST(Publication, ThePostedReadingIsAsFreshAsTheServerHoldsIt) {
  Steps s;
  EXPECT_FALSE(s.publication.LastAccepted().reading);
  s.failuresLeft = 1;
  s.Frame(ReadingOf(97, 72), true);  // refused: nothing is posted yet
  EXPECT_FALSE(s.publication.LastAccepted().reading);
  s.Frames(2s, ReadingOf(97, 72));  // the retry is accepted
  ASSERT_TRUE(s.publication.LastAccepted().reading);
  EXPECT_EQ(s.publication.LastAccepted().reading->Value[Vital::SpO2], 97);
  s.Frames(10s, ReadingOf(97, 72));  // the same display, still held
  EXPECT_EQ(s.publication.LastAccepted().shownAt, s.clock.mono);

  s.failuresLeft = 1000;  // the server goes away; the 30 s re-send fails
  s.Frames(40s, ReadingOf(97, 72));
  const MonoTime frozen = s.publication.LastAccepted().shownAt;
  EXPECT_LT(frozen, s.clock.mono - 10s);
  s.Frame(ReadingOf(95, 80), true);  // a new reading the server never takes
  EXPECT_EQ(s.publication.LastAccepted().shownAt, frozen);
  EXPECT_EQ(s.publication.LastAccepted().reading->Value[Vital::SpO2], 97);
}

// What the server holds is sent again every 30 s, so that a server that forgot it
// (a restart) has it back within 30 s.
TEST(Publication, AcceptedStateIsSentAgainEvery30s) {
  Steps s;
  s.Frame(ReadingOf(97, 72), true);
  s.Frames(70s, ReadingOf(97, 72));
  ASSERT_EQ(s.attempts.size(), 3u);
  EXPECT_EQ(s.attempts[1].first, 30500ms);
  EXPECT_EQ(s.attempts[2].first, 60500ms);
  EXPECT_EQ(s.publication.SuccessCount(), 1);
}

TEST(Publication, UnavailableAfter60sWithoutAReadingThenTheReadingAgain) {
  Steps s;
  StdoutCapture cap;
  s.Frame(ReadingOf(97, 72), true);
  s.Frames(59s);
  EXPECT_EQ(s.publisher.unavailable, 0);
  s.Frames(2s);  // 60 s after the last reading
  EXPECT_EQ(s.publisher.unavailable, 1);
  EXPECT_EQ(s.attempts.back().first, 60500ms);
  s.Frames(40s);  // and again 30 s later, like any accepted state
  EXPECT_EQ(s.publisher.unavailable, 2);
  // The display shows the same pair as before: it is sent at once all the same.
  const size_t before = s.attempts.size();
  s.Frame(ReadingOf(97, 72), false);
  ASSERT_EQ(s.attempts.size(), before + 1);
  EXPECT_EQ(s.attempts.back().second, "97/72");
  EXPECT_EQ(
      LogMessages(cap.Finish()),
      (std::vector<std::string>{"  ⚠️  No reading for 60 s: setting the sensors to unavailable",
                                "  ✓ Readings again: SpO2 97 HR 72"}));
}

TEST(Publication, NothingReadSinceTheStartIsUnavailableToo) {
  Steps s;
  StdoutCapture cap;
  s.Frames(59500ms);
  EXPECT_EQ(s.publisher.unavailable, 0);
  s.Frame();
  EXPECT_EQ(s.publisher.unavailable, 1);
}

TEST(Publication, AtMostOneAttemptPerIterationAndNoneOnceStopping) {
  Steps s;
  s.failuresLeft = 1;
  StdoutCapture cap;
  s.Frame(ReadingOf(97, 72), true);  // fails; the Tick of the same iteration tries nothing
  EXPECT_EQ(s.attempts.size(), 1u);
  s.stop.Request();
  s.Frames(120s, ReadingOf(95, 70));
  EXPECT_EQ(s.attempts.size(), 1u);
  EXPECT_EQ(s.publisher.unavailable, 0);
}

TEST(Publication, TestModePostsNothingAndNotesNewReadingsInTheLogFile) {
  ScopedTempDir cwd;
  auto log = LogWriter::Open("run.log");
  ASSERT_TRUE(log.has_value());
  FakeClock clock;
  Publication publication(nullptr, clock);
  // Before the first reading nothing counts as posted, so that one is never unchanged.
  EXPECT_EQ(publication.LastPosted().Value[Vital::SpO2], -1);
  EXPECT_EQ(publication.LastPosted().Value[Vital::HR], -1);
  StdoutCapture cap;
  globalLogger = log->get();
  publication.OnReading(ReadingOf(97, 72), true);
  publication.OnReading(ReadingOf(97, 72), false);
  clock.Advance(120s);
  publication.Tick();
  globalLogger = nullptr;
  EXPECT_EQ(cap.Finish(), "");  // the note goes to the log file only
  log->reset();
  EXPECT_EQ(LogMessages(ReadFile("run.log")),
            std::vector<std::string>{"  ⓘ  Skipping HASS post (test mode)"});
  EXPECT_EQ(publication.LastPosted().Value[Vital::SpO2], 97);
  EXPECT_EQ(publication.SuccessCount(), 0);
  EXPECT_EQ(publication.FailureCount(), 0);
}

// A publication over the real publisher and the stand-in, one iteration every 500 ms.
struct LiveSteps {
  HomeAssistantStandIn ha;
  Config config;
  std::optional<HomeAssistantPublisher> publisher;
  FakeClock clock;
  std::optional<Publication> publication;

  bool Start() {
    if (!ha.start()) return false;
    config = ConfigFor(ha);
    publisher.emplace(config);
    publication.emplace(&*publisher, clock);
    return true;
  }
  void Frame(const Reading& r, bool isNew = false) {
    clock.Advance(500ms);
    publication->OnReading(r, isNew);
    publication->Tick();
  }
  bool Holds(const std::string& spo2, const std::string& hr) const {
    return ha.stateOf("sensor.pulse_ox_spo2") == spo2 && ha.stateOf("sensor.pulse_ox_hr") == hr;
  }
  // Iterations until the stand-in holds the pair, for at most `limit`; the time taken.
  Duration Until(const std::string& spo2, const std::string& hr, const Reading& shown,
                 Duration limit) {
    const MonoTime from = clock.mono;
    while (!Holds(spo2, hr) && clock.mono - from <= limit) Frame(shown);
    return clock.mono - from;
  }
};

// Whatever refuses the posts for 20 s while the display changes, the shown value is
// in Home Assistant within 15 s of its recovery.
TEST(Publication, ShownValueIsInHomeAssistantSoonAfterAnOutage) {
  for (const Mode outage : {Mode::Refused, Mode::Status500}) {
    SCOPED_TRACE(static_cast<int>(outage));
    LiveSteps s;
    ASSERT_TRUE(s.Start());
    StdoutCapture cap;
    s.Frame(ReadingOf(99, 123), true);
    ASSERT_TRUE(s.Holds("99", "123"));
    s.ha.setMode(outage);
    s.Frame(ReadingOf(97, 69), true);
    for (int i = 0; i < 40; ++i) s.Frame(ReadingOf(97, 69));
    s.ha.setMode(Mode::Normal);
    const Duration took = s.Until("97", "69", ReadingOf(97, 69), 20s);
    const std::string out = cap.Finish();
    EXPECT_TRUE(s.Holds("97", "69")) << out;
    EXPECT_LE(took, 15s);
    EXPECT_NE(out.find("  ✓ Home Assistant reachable again, posted SpO2 97 HR 69"),
              std::string::npos)
        << out;
  }
}

// A restart forgets the states set over REST; the unchanged reading is back within 30 s.
TEST(Publication, RestartedHomeAssistantHoldsTheReadingAgainWithin30s) {
  LiveSteps s;
  ASSERT_TRUE(s.Start());
  StdoutCapture cap;
  s.Frame(ReadingOf(97, 69), true);
  for (int i = 0; i < 7; ++i) s.Frame(ReadingOf(97, 69));
  ASSERT_TRUE(s.Holds("97", "69"));
  s.ha.forgetStates();
  const Duration took = s.Until("97", "69", ReadingOf(97, 69), 40s);
  (void)cap.Finish();
  EXPECT_TRUE(s.Holds("97", "69"));
  EXPECT_LE(took, 30s);
}

}  // namespace
