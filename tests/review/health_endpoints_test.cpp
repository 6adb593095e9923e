// /healthz and /metrics of the review server, over real sockets on loopback, with
// the monitor's time injected.
#include "review/health_endpoints.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "review/page_frame.h"
#include "review/review_server.h"
#include "support/capture.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/golden.h"
#include "support/raw_http.h"
#include "support/recog_test_util.h"

using namespace rawhttp;
using recogtest::ScopedEnv;
using namespace std::chrono_literals;

namespace {

const char* const kStranger = "127.0.0.2";  // plays a machine on the network

// Takes "user:password" and returns a complete header line with its line end, ready to be put into
// a raw request. g_base64_encode returns memory that the caller must release with g_free, which
// the unique_ptr does.
std::string BasicAuth(const std::string& credentials) {
  std::unique_ptr<gchar, decltype(&g_free)> encoded(
      g_base64_encode(reinterpret_cast<const guchar*>(credentials.data()), credentials.size()),
      &g_free);
  return std::string("Authorization: Basic ") + encoded.get() + "\r\n";
}

// A running review server whose health is a MonitorHealth on a fake clock.
class HealthEndpoints : public ::testing::Test {
 protected:
  // Starts a server in the temporary working directory; the page must exist first, hence
  // initReviewHTML before ReviewServer::Start. May be called again in one test after
  // server.reset(). A failed ASSERT here ends this helper, not the test that called it.
  void Start(const std::string& password = "") {
    // Returns false without an error when the directory is already there, so a second Start in the
    // same test gets past it.
    std::filesystem::create_directory("review");
    ASSERT_TRUE(initReviewHTML());
    ReviewServerOptions options;
    // Port 0 lets the system pick a free port, so tests can run side by side; the port really
    // taken is read back from the server below.
    options.Listen = "127.0.0.1:0";
    options.Password = password;
    options.IsLoopback = [](std::string_view address) { return address == "127.0.0.1"; };
    options.Health = &health;
    server = ReviewServer::Start(options);
    port = server ? server->Port() : 0;
    ASSERT_GT(port, 0);
  }
  // Stops the server while the health and the clock behind it still exist.
  void TearDown() override { server.reset(); }

  // A pass that posted SpO2 97 HR 64, shown now.
  void RecordReading() {
    // The reading is optional and empty by default, so it must be given a value before its vitals
    // can be written through the arrow.
    HealthReport r;
    r.posted = Reading{};
    r.posted->Value[Vital::SpO2] = 97;
    r.posted->Value[Vital::HR] = 64;
    // The age in both answers counts from this time, so a later clock.Advance is exactly the age
    // reported.
    r.postedShownAt = clock.Now();
    r.ReadingsPosted = 12;
    r.FramesProcessed = 340;
    r.CacheHits = 200;
    r.RequestsSent = 9;
    r.LocalReadings = 30;
    r.Disagreements = 2;
    r.RefutedAnswers = 1;
    r.CameraReconnects = 3;
    r.MqttReconnects = 1;
    r.Camera = "ok";
    r.HomeAssistant = "ok";
    r.Mqtt = "connected";
    r.Vision = "ok";
    health.Record(r);
  }

  // Members are destroyed in reverse order, so the temporary directory, declared first, goes last,
  // after the server that works in it.
  ScopedTempDir cwd;
  ScopedEnv env{"QUILLET_REVIEW_PORT", std::nullopt};
  FakeClock clock;
  // Must stay below clock: members are built in the order they are declared, and this one is given
  // a reference to the clock.
  MonitorHealth health{clock};
  std::unique_ptr<ReviewServer> server;
  int port = 0;
};

TEST_F(HealthEndpoints, HealthyWhileReadingsArriveAndUnhealthyAMinuteAfterTheyStop) {
  Start();
  // Compares the whole body, so the order of the fields, the one decimal of the age and the
  // closing newline are fixed as well.
  const auto check = [this](int status, const std::string& body) {
    const std::string response = Get(port, "/healthz");
    EXPECT_EQ(StatusOf(response), status) << response;
    EXPECT_EQ(HeaderOf(response, "Content-Type"), "application/json");
    EXPECT_EQ(BodyOf(response), body);
  };
  // Still connecting: nothing posted yet.
  check(503, R"({"status":"stale","last_reading_age_s":null,"camera":"connecting",)"
             R"("home_assistant":"unknown","mqtt":"off","vision":"unknown"})"
             "\n");
  RecordReading();
  check(200, R"({"status":"ok","last_reading_age_s":0.0,"camera":"ok","home_assistant":"ok",)"
             R"("mqtt":"connected","vision":"ok"})"
             "\n");
  // The loop goes on passing, but the display shows nothing that is posted.
  clock.Advance(59900ms);
  check(200, R"({"status":"ok","last_reading_age_s":59.9,"camera":"ok","home_assistant":"ok",)"
             R"("mqtt":"connected","vision":"ok"})"
             "\n");
  // Brings the age from 59.9 s to exactly 60.0 s. The limit itself already counts as stale, so the
  // status changes on this last 100 ms.
  clock.Advance(100ms);
  check(503, R"({"status":"stale","last_reading_age_s":60.0,"camera":"ok","home_assistant":"ok",)"
             R"("mqtt":"connected","vision":"ok"})"
             "\n");
  // A reading again, and it is healthy again.
  RecordReading();
  EXPECT_EQ(StatusOf(Get(port, "/healthz")), 200);
}

// The exposition as Prometheus's own client library reads it.
nlohmann::json ParsedByPrometheus(const std::string& exposition) {
  TempDir dir;
  const std::string file = dir.path + "/metrics.txt";
  WriteFile(file, exposition);
  // The script's error output is merged into its output, so a failure shows the parser's own
  // message beside the text it was given.
  const CommandResult parsed =
      RunCommand("/usr/bin/python3 '" + std::string(QUILLET_SOURCE_DIR) +
                 "/tests/support/prometheus_parse.py' '" + file + "' 2>&1");
  EXPECT_EQ(parsed.status, 0) << parsed.output << "\n" << exposition;
  // With exceptions turned off, text that is not JSON gives a discarded value instead of a throw;
  // callers check is_object before they look inside.
  return nlohmann::json::parse(parsed.output, nullptr, false);
}

// Also true when there is no python3 at that path, since the shell then returns a status other
// than 0 as well.
bool PrometheusParserMissing() {
  return RunCommand("/usr/bin/python3 -c 'import prometheus_client.parser' 2>&1").status != 0;
}

TEST_F(HealthEndpoints, MetricsAreWhatAPrometheusParserReads) {
  if (PrometheusParserMissing()) GTEST_SKIP() << "python3-prometheus-client is not installed";
  Start();
  // Before the first reading: no current values, and an age that any alert catches.
  const std::string before = Get(port, "/metrics");
  ASSERT_EQ(StatusOf(before), 200) << before;
  EXPECT_EQ(HeaderOf(before, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  nlohmann::json got = ParsedByPrometheus(BodyOf(before));
  ASSERT_TRUE(got.is_object());
  // A sample is a list of name, labels and value, so [0][2] is the first sample's value. Values
  // arrive as text because JSON has no number for nan or inf.
  EXPECT_EQ(got["quillet_spo2_percent"]["samples"][0][2], "nan");
  EXPECT_EQ(got["quillet_last_reading_age_seconds"]["samples"][0][2], "inf");

  RecordReading();
  clock.Advance(2500ms);
  const std::string response = Get(port, "/metrics");
  got = ParsedByPrometheus(BodyOf(response));
  ASSERT_TRUE(got.is_object()) << BodyOf(response);
  // The parser files a counter under its name without "_total", while the sample keeps the full
  // name; that is why family and sample differ for counters and agree for gauges. The values are
  // those of RecordReading, and 2.5 is the 2500 ms the clock was advanced.
  const struct {
    const char* family;
    const char* type;
    const char* sample;
    nlohmann::json labels;
    const char* value;
  } want[] = {
      {"quillet_readings_posted", "counter", "quillet_readings_posted_total", {}, "12.0"},
      {"quillet_frames_processed", "counter", "quillet_frames_processed_total", {}, "340.0"},
      {"quillet_cache_hits", "counter", "quillet_cache_hits_total", {}, "200.0"},
      {"quillet_vision_requests", "counter", "quillet_vision_requests_total", {}, "9.0"},
      {"quillet_local_readings", "counter", "quillet_local_readings_total", {}, "30.0"},
      {"quillet_disagreements", "counter", "quillet_disagreements_total", {}, "2.0"},
      {"quillet_refuted_answers", "counter", "quillet_refuted_answers_total", {}, "1.0"},
      {"quillet_spo2_percent", "gauge", "quillet_spo2_percent", {}, "97.0"},
      {"quillet_heart_rate_bpm", "gauge", "quillet_heart_rate_bpm", {}, "64.0"},
      {"quillet_last_reading_age_seconds", "gauge", "quillet_last_reading_age_seconds", {}, "2.5"},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.family);
    // Indexing a JSON object with an unknown key yields null, so a missing family is caught by the
    // is_object check that follows.
    const nlohmann::json& family = got[w.family];
    ASSERT_TRUE(family.is_object());
    EXPECT_EQ(family["type"], w.type);
    EXPECT_FALSE(family["help"].get<std::string>().empty());
    ASSERT_EQ(family["samples"].size(), 1u);
    EXPECT_EQ(family["samples"][0][0], w.sample);
    EXPECT_EQ(family["samples"][0][1], nlohmann::json::object());
    EXPECT_EQ(family["samples"][0][2], w.value);
  }
  // One family with two samples, told apart by the peer label, so it does not fit the table above,
  // which expects a single sample without labels.
  const nlohmann::json& reconnects = got["quillet_reconnects"];
  EXPECT_EQ(reconnects["type"], "counter");
  EXPECT_EQ(reconnects["samples"],
            nlohmann::json::parse(R"([["quillet_reconnects_total",{"peer":"camera"},"3.0"],)"
                                  R"(["quillet_reconnects_total",{"peer":"mqtt"},"1.0"]])"));
  // The ten families of the table and the reconnects make eleven; a family added to the answer
  // fails here until it is listed.
  EXPECT_EQ(got.size(), std::size(want) + 1);

  // Every family has its HELP and TYPE lines, as written.
  const std::string body = BodyOf(response);
  // Checked in the raw text, because the parsed form no longer has the "_total" that the TYPE line
  // carries.
  EXPECT_NE(body.find("# TYPE quillet_readings_posted_total counter\n"), std::string::npos);
  EXPECT_NE(body.find("# HELP quillet_spo2_percent "), std::string::npos);
  // Counters as integers, the age to the millisecond.
  EXPECT_NE(body.find("\nquillet_readings_posted_total 12\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\nquillet_last_reading_age_seconds 2.5\n"), std::string::npos) << body;

  // A minute on, the values are no longer current.
  clock.Advance(60s);
  // The age is now 2.5 s + 60 s = 62.5 s. Past the 60 s limit the two vitals turn to nan, while
  // the age goes on counting from the last reading.
  got = ParsedByPrometheus(BodyOf(Get(port, "/metrics")));
  EXPECT_EQ(got["quillet_spo2_percent"]["samples"][0][2], "nan");
  EXPECT_EQ(got["quillet_heart_rate_bpm"]["samples"][0][2], "nan");
  EXPECT_EQ(got["quillet_last_reading_age_seconds"]["samples"][0][2], "62.5");
}

// The page's rules: a password, when set, is asked of every client not on this
// machine; without one, anyone may read. Reads only.
TEST_F(HealthEndpoints, FollowTheReviewPagesAccessRules) {
  Start("s3cret-pass");
  RecordReading();
  for (const char* path : {"/healthz", "/metrics"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(StatusOf(Get(port, path)), 200);
    const std::string stranger = Get(port, path, "", kStranger);
    EXPECT_EQ(StatusOf(stranger), 401);
    // The refusal must not leak any metric either, and their names all start with this word.
    EXPECT_EQ(BodyOf(stranger).find("quillet"), std::string::npos);
    // The user name is the same in this request and the next, and only the password differs, so
    // the password decides between 401 and 200.
    EXPECT_EQ(StatusOf(Get(port, path, BasicAuth("any:wrong"), kStranger)), 401);
    EXPECT_EQ(StatusOf(Get(port, path, BasicAuth("any:s3cret-pass"), kStranger)), 200);
    const std::string posted = Post(port, path, "", "", "127.0.0.1");
    EXPECT_EQ(StatusOf(posted), 405);
    EXPECT_EQ(HeaderOf(posted, "Allow"), "GET, HEAD");
  }
  // The first server has to be gone before Start builds the one without a password. The health
  // object stays, so the reading recorded above still counts for it.
  server.reset();
  Start();
  EXPECT_EQ(StatusOf(Get(port, "/healthz", "", kStranger)), 200);
  EXPECT_EQ(StatusOf(Get(port, "/metrics", "", kStranger)), 200);
}

// A server that was given no health (single-frame tools, tests) has no such paths.
TEST(HealthEndpointsWithoutHealth, AreNotFound) {
  ScopedTempDir cwd;
  ScopedEnv env{"QUILLET_REVIEW_PORT", "127.0.0.1:0"};
  std::filesystem::create_directory("review");
  ASSERT_TRUE(initReviewHTML());
  // Started without options, so no health is handed over; the address to listen on is set through
  // the environment variable above.
  const auto server = ReviewServer::Start();
  const int port = server ? server->Port() : 0;
  ASSERT_GT(port, 0);
  EXPECT_EQ(StatusOf(Get(port, "/healthz")), 404);
  EXPECT_EQ(StatusOf(Get(port, "/metrics")), 404);
}

// The whole exposition, byte for byte: dashboards and alerts name its families.
TEST(MetricsAnswer, IsTheExposedTextWithAndWithoutACurrentReading) {
  FakeClock clock;
  HealthReport r;
  r.posted = Reading{};
  r.posted->Value[Vital::SpO2] = 97;
  r.posted->Value[Vital::HR] = 64;
  r.postedShownAt = clock.Now();
  r.ReadingsPosted = 12;
  r.CameraReconnects = 3;
  // The time is passed in, so neither a server nor an advancing clock is needed. The first text
  // has an age of 2.5 s and current values, the second an age of 61 s, past the limit; both are
  // joined into one golden file.
  std::string both = MetricsAnswer(r, clock.Now() + 2500ms).body;
  both += MetricsAnswer(r, clock.Now() + 61s).body;
  EXPECT_TRUE(MatchesGolden("metrics.txt", both));
}

}  // namespace
