#include "publish/homeassistant.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/http.h"
#include "common/log.h"
#include "publish/notification_markers.h"
#include "support/capture.h"
#include "support/fake_clock.h"
#include "support/ha_standin.h"

namespace {

using hastandin::HomeAssistantStandIn;
using hastandin::Mode;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// Short limits so the slow stand-in never holds a test for the real 5 or 10 s.
constexpr milliseconds kShortLimit{300};
// Ten times kShortLimit, so a client given that limit has given up long before the reply is due.
constexpr milliseconds kSlowReply{3000};
// Where an exchange must get its headers in before the limit, on a machine that may
// be busy (a stand-in thread can wait longer than kShortLimit to be run), and a
// stall it must outlast.
constexpr milliseconds kAnswerLimit{3000};
// More than six times kAnswerLimit, so a stalled body cannot complete while the client is still
// waiting for it.
constexpr milliseconds kLongStall{20000};

// Sets only the URL and the token; everything else keeps its Config default. That is why
// notifications go to notify/signal in tests that never name a service.
Config ConfigFor(const HomeAssistantStandIn& ha) {
  Config c;
  c.HomeAssistant.URL = ha.url();
  c.HomeAssistant.Token = ha.token();
  return c;
}

using ScopedTempCwd = ScopedTempDir;

// Routes the execution log to a file for the scope.
class ScopedLogFile {
 public:
  // If the file cannot be opened, writer_ stays null and globalLogger is null for the scope, so
  // log lines never fall through to the previous logger.
  explicit ScopedLogFile(const fs::path& path) {
    auto w = LogWriter::Open(path.string());
    if (w) writer_ = std::move(*w);
    // The old pointer has to be kept before it is overwritten, or the destructor would have
    // nothing to put back.
    saved_ = globalLogger;
    globalLogger = writer_.get();
  }
  // The destructor body runs before the members are destroyed, so globalLogger stops pointing at
  // the writer before writer_ frees it. Nested scopes unwind correctly because each one restores
  // what it found.
  ~ScopedLogFile() { globalLogger = saved_; }

 private:
  // Owns the writer for the scope; globalLogger only borrows it.
  std::unique_ptr<LogWriter> writer_;
  // Borrowed from whoever set globalLogger before, so it is never deleted here.
  LogWriter* saved_ = nullptr;
};

// ---------------------------------------------------------------------------
// Requests on the wire

TEST(HomeAssistantTest, ReadingMakesTwoStatePostsWithExactBodies) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  const Config config = ConfigFor(ha);

  auto spo2 = postToHomeAssistant(config, "sensor.pulse_ox_spo2", 97, "%", "SpO2");
  auto hr = postToHomeAssistant(config, "sensor.pulse_ox_hr", 64, "bpm", "Heart Rate");
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(spo2) << spo2.error().message;
  ASSERT_TRUE(hr) << hr.error().message;

  auto reqs = ha.requests();
  // Has to be an ASSERT: the indexing below would run past the end if a request were missing.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/states/sensor.pulse_ox_spo2");
  // The body is compared as text, not as parsed JSON, so key order and spacing count. The keys
  // come out in alphabetical order, and the state is the quoted text "97", not a number.
  EXPECT_EQ(reqs[0].body,
            R"({"attributes":{"device_class":"measurement","friendly_name":"SpO2",)"
            R"("state_class":"measurement","unit_of_measurement":"%"},"state":"97"})");
  EXPECT_EQ(reqs[1].target, "/api/states/sensor.pulse_ox_hr");
  EXPECT_EQ(reqs[1].body,
            R"({"attributes":{"device_class":"measurement","friendly_name":"Heart Rate",)"
            R"("state_class":"measurement","unit_of_measurement":"bpm"},"state":"64"})");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + ha.token());
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(ha.stateOf("sensor.pulse_ox_spo2"), "97");
  EXPECT_EQ(ha.stateOf("sensor.pulse_ox_hr"), "64");
}

// The two int64_t extremes catch a detour through floating point: a double cannot hold
// 9223372036854775807 and would round it to 9223372036854775808.
TEST(HomeAssistantTest, StateIsSentAsDecimalText) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  const Config config = ConfigFor(ha);
  const struct {
    int64_t value;
    const char* state;
  } cases[] = {{0, "0"},
               {-5, "-5"},
               {100, "100"},
               {INT64_MAX, "9223372036854775807"},
               {INT64_MIN, "-9223372036854775808"}};
  for (const auto& c : cases) {
    // Without this the count of 1 and the index 0 below would refer to the first case on every
    // pass.
    ha.clearRequests();
    auto r = postToHomeAssistant(config, "sensor.pulse_ox_hr", c.value, "bpm", "Heart Rate");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(ha.requestCount(), 1u);
    EXPECT_EQ(
        ha.requests()[0].body,
        std::string(
            R"({"attributes":{"device_class":"measurement",)"
            R"("friendly_name":"Heart Rate","state_class":"measurement","unit_of_measurement":"bpm"},)"
            R"("state":")") +
            c.state + "\"}");
  }
}

TEST(HomeAssistantTest, CallerTextsAreEscapedNotAltered) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  // The arguments hold a real line break, a real tab and one backslash. In the raw string below
  // the same characters appear as JSON escapes, while the heart stays as plain UTF-8 and the
  // percent sign is untouched.
  auto r = sendNotification(ConfigFor(ha), "Velmora \"night\"", "line1\nline2\t\\ ♥ 5%");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(ha.requestCount(), 1u);
  EXPECT_EQ(ha.requests()[0].body,
            R"({"message":"line1\nline2\t\\ ♥ 5%","title":"Velmora \"night\""})");
  // Decoding the body gives back exactly the caller's text, so the escaping loses nothing.
  EXPECT_EQ(ha.notifications(), std::vector<std::string>{"line1\nline2\t\\ ♥ 5%"});
}

// The configured service is the last segment of the path; one Home Assistant does
// not know is its 400, passed on.
TEST(HomeAssistantTest, NotificationsGoToTheConfiguredService) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  ha.addNotifyService("mobile_app_phone");
  Config config = ConfigFor(ha);
  config.HomeAssistant.NotifyService = "mobile_app_phone";
  auto sent = sendNotification(config, "Velmora bed_1", "Monitoring started");
  ASSERT_TRUE(sent) << sent.error().message;
  config.HomeAssistant.NotifyService = "telegram";
  auto unknown = sendNotification(config, "Velmora bed_1", "Monitoring started");
  ASSERT_FALSE(unknown);
  // The first 400 is the prefix the client puts before the body; the second belongs to the body
  // itself, "400: Bad Request".
  EXPECT_EQ(unknown.error().message, "HTTP 400: 400: Bad Request");

  const auto reqs = ha.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/services/notify/mobile_app_phone");
  EXPECT_EQ(reqs[1].target, "/api/services/notify/telegram");
  const auto got = ha.notificationsSent();
  // Both requests were received, but only the one for a registered service counts as a delivered
  // notification.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].service, "mobile_app_phone");
  EXPECT_EQ(got[0].title, "Velmora bed_1");
}

TEST(HomeAssistantTest, NotificationBodyAndLogFileOnlyLine) {
  ScopedTempCwd cwd;
  // Declared after cwd and so destroyed before it: the writer is gone by the time the directory
  // guard ends.
  ScopedLogFile log(cwd.dir() / "run.log");
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());

  // Captured so that the empty output checked below proves the line goes to the log file and not
  // to the console as well.
  testing::internal::CaptureStdout();
  auto r = sendNotification(ConfigFor(ha), "Velmora", "Monitoring started");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().message;

  auto reqs = ha.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/services/notify/signal");
  EXPECT_EQ(reqs[0].body, R"({"message":"Monitoring started","title":"Velmora"})");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + ha.token());
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");

  EXPECT_EQ(out, "");
  // The file is read while its writer is still open, so the line must have reached the file by the
  // time sendNotification returns.
  const std::string logged = ReadFile(cwd.dir() / "run.log");
  // "[HH:MM:SS.mmm] I   📱 Notification sent: Velmora\n"
  ASSERT_EQ(logged.size(), std::string("[00:00:00.000] I ").size() +
                               std::string("  📱 Notification sent: Velmora\n").size());
  // The timestamp "[HH:MM:SS.mmm]" is 14 characters and differs on each run, so it is skipped. The
  // length check above guarantees that substr starts within the string.
  EXPECT_EQ(logged.substr(14), " I   📱 Notification sent: Velmora\n");
}

TEST(HomeAssistantTest, FailedNotificationLogsNothing) {
  ScopedTempCwd cwd;
  ScopedLogFile log(cwd.dir() / "run.log");
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  ha.setMode(Mode::Status500);
  testing::internal::CaptureStdout();
  // The request does reach the server and is answered with 500, so the "sent" line has to depend
  // on the reply and not on the request having gone out.
  auto r = sendNotification(ConfigFor(ha), "Velmora", "Monitoring started");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(r);
  EXPECT_EQ(ReadFile(cwd.dir() / "run.log"), "");
}

TEST(HomeAssistantTest, CreatedThenOkBothSucceed) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  const Config config = ConfigFor(ha);
  // The first post creates the entity and is answered 201, the second updates it and is answered
  // 200; the client must accept both.
  EXPECT_TRUE(postToHomeAssistant(config, "sensor.pulse_ox_spo2", 97, "%", "SpO2"));
  EXPECT_TRUE(postToHomeAssistant(config, "sensor.pulse_ox_spo2", 98, "%", "SpO2"));
  EXPECT_EQ(ha.stateOf("sensor.pulse_ox_spo2"), "98");
  EXPECT_EQ(ha.requestCount(), 2u);
}

// ---------------------------------------------------------------------------
// Status codes and error texts

TEST(HomeAssistantTest, StatusOtherThan200Or201IsAnErrorWithTheBody) {
  // 204 counts as a failure although it is a 2xx status, and as its body is empty the message ends
  // right after the colon. In the 500 case the body's line breaks appear as a backslash and an n,
  // which keeps the error on one line.
  const struct {
    Mode mode;
    bool wrongToken;
    const char* want;
  } cases[] = {
      {Mode::Status204, false, "HTTP 204: "},
      {Mode::Status500, false,
       "HTTP 500: 500 Internal Server Error\\n\\nServer got itself in trouble"},
      {Mode::Normal, true, "HTTP 401: 401: Unauthorized"},
  };
  for (const auto& c : cases) {
    HomeAssistantStandIn ha;
    ASSERT_TRUE(ha.start());
    ha.setMode(c.mode);
    Config config = ConfigFor(ha);
    if (c.wrongToken) config.HomeAssistant.Token = "not-the-token";

    auto state = postToHomeAssistant(config, "sensor.pulse_ox_spo2", 97, "%", "SpO2");
    ASSERT_FALSE(state) << c.want;
    EXPECT_EQ(state.error().message, c.want);
    auto note = sendNotification(config, "Velmora", "Monitoring started");
    ASSERT_FALSE(note) << c.want;
    EXPECT_EQ(note.error().message, c.want);
    EXPECT_EQ(ha.requestCount(), 2u);
    // A refused post must leave no state behind, which nullopt shows.
    EXPECT_EQ(ha.stateOf("sensor.pulse_ox_spo2"), std::nullopt);
  }
}

TEST(HomeAssistantTest, ServerRejectionBodyIsShownUnshortened) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  // The client does not check the entity id itself; it sends the request and passes on the
  // server's JSON answer whole.
  auto r = postToHomeAssistant(ConfigFor(ha), "Sensor.Bad", 97, "%", "SpO2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, R"(HTTP 400: {"message":"Invalid entity ID specified."})");
}

TEST(HomeAssistantTest, TransportFailuresAreHttpErrors) {
  const struct {
    Mode mode;
    const char* prefix;
    milliseconds limit;  // only the slow reply is to outlast it
  } cases[] = {
      {Mode::Refused, "HTTP error: Failed to connect to 127.0.0.1 port ", kAnswerLimit},
      {Mode::Slow, "HTTP error: Operation timed out after ", kShortLimit},
      {Mode::Reset, "HTTP error: Recv failure: Connection reset by peer", kAnswerLimit},
  };
  for (const auto& c : cases) {
    HomeAssistantStandIn ha;
    ASSERT_TRUE(ha.start());
    ha.setSlowDelay(kSlowReply);
    ha.setMode(c.mode);
    const Config config = ConfigFor(ha);
    auto state = postToHomeAssistant(config, "sensor.pulse_ox_spo2", 97, "%", "SpO2", c.limit);
    auto note = sendNotification(config, "Velmora", "Monitoring started", c.limit);
    // Pointers let one loop check both results without copying them.
    for (const auto* r : {&state, &note}) {
      ASSERT_FALSE(*r) << c.prefix;
      // rfind with position 0 can match only at the start, so this is a "starts with" test. The
      // rest of the message, such as the port or the elapsed time, varies from run to run.
      EXPECT_EQ(r->error().message.rfind(c.prefix, 0), 0u) << r->error().message;
    }
    // Refused connections never reach the server; the others were sent.
    EXPECT_EQ(ha.requestCount(), c.mode == Mode::Refused ? 0u : 2u);
  }
}

// The status decides once the headers are in: a success is not undone by a body that
// breaks off or stalls (it is not read), and a refusal keeps what of its body arrived.
TEST(HomeAssistantTest, BodyThatBreaksOffDoesNotChangeTheOutcome) {
  // "401: Una" is the first 8 of the 17 characters of "401: Unauthorized". The status still leads
  // the message, so a broken body is not reported as a transport error.
  const struct {
    Mode mode;
    bool wrongToken;
    const char* want;  // "" for success
  } cases[] = {
      {Mode::BodyCutOff, false, ""},
      {Mode::BodyStalls, false, ""},
      {Mode::BodyCutOff, true, "HTTP 401: 401: Una"},
      {Mode::BodyStalls, true, "HTTP 401: 401: Una"},
  };
  for (const auto& c : cases) {
    HomeAssistantStandIn ha;
    ASSERT_TRUE(ha.start());
    // The headers arrive well within the limit; a stalled body outlasts it, so a
    // refusal's partial body is what the limit cut off.
    ha.setSlowDelay(kLongStall);
    ha.setMode(c.mode);
    Config config = ConfigFor(ha);
    if (c.wrongToken) config.HomeAssistant.Token = "not-the-token";
    auto state = postToHomeAssistant(config, "sensor.pulse_ox_spo2", 97, "%", "SpO2", kAnswerLimit);
    auto note = sendNotification(config, "Velmora", "Monitoring started", kAnswerLimit);
    for (const auto* r : {&state, &note}) {
      // An empty want marks the cases where the call has to succeed.
      if (*c.want == '\0') {
        EXPECT_TRUE(*r) << static_cast<int>(c.mode) << ": " << r->error().message;
      } else {
        ASSERT_FALSE(*r) << c.want;
        EXPECT_EQ(r->error().message, c.want);
      }
    }
  }
}

TEST(HomeAssistantTest, RecoversAfterServerComesBack) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  const Config config = ConfigFor(ha);
  ha.setMode(Mode::Refused);
  EXPECT_FALSE(postToHomeAssistant(config, "sensor.pulse_ox_spo2", 97, "%", "SpO2"));
  ha.setMode(Mode::Normal);
  EXPECT_TRUE(postToHomeAssistant(config, "sensor.pulse_ox_spo2", 97, "%", "SpO2"));
  // Only the second post is counted; the refused one never became a request.
  EXPECT_EQ(ha.requestCount(), 1u);
}

TEST(HomeAssistantTest, BaseURLWithTrailingSlashIsUsedAsWritten) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  Config config = ConfigFor(ha);
  // The API path is appended as it stands, so "/" followed by "/api/..." gives the doubled slash
  // expected below.
  config.HomeAssistant.URL += "/";
  auto state = postToHomeAssistant(config, "sensor.pulse_ox_spo2", 97, "%", "SpO2");
  auto note = sendNotification(config, "Velmora", "Monitoring started");
  auto reqs = ha.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "//api/states/sensor.pulse_ox_spo2");
  EXPECT_EQ(reqs[1].target, "//api/services/notify/signal");
  // Home Assistant does not route the doubled slash.
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message, "HTTP 404: 404: Not Found");
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().message, "HTTP 404: 404: Not Found");
}

TEST(HomeAssistantTest, BaseURLWithPathPrefixIsKept) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  Config config = ConfigFor(ha);
  config.HomeAssistant.URL += "/ha";
  EXPECT_FALSE(postToHomeAssistant(config, "sensor.pulse_ox_spo2", 97, "%", "SpO2"));
  ASSERT_EQ(ha.requestCount(), 1u);
  EXPECT_EQ(ha.requests()[0].target, "/ha/api/states/sensor.pulse_ox_spo2");
}

TEST(HomeAssistantTest, EmptyTokenStillSendsBearerHeader) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  Config config = ConfigFor(ha);
  config.HomeAssistant.Token = "";
  auto r = postToHomeAssistant(config, "sensor.pulse_ox_spo2", 97, "%", "SpO2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "HTTP 401: 401: Unauthorized");
  ASSERT_EQ(ha.requestCount(), 1u);
  const auto req = ha.requests()[0];
  // Searches the raw request head with the line breaks on both sides, so the value must be exactly
  // "Bearer " including its trailing space.
  EXPECT_NE(req.head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << req.head;
}

TEST(HomeAssistantTest, RequestsThatCannotBeBuiltAreNotSent) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  // The fields are std::string because one token contains a NUL byte: built from a plain C string
  // it would end at "tok", so it is given with its length of 6.
  const struct {
    std::string url;
    std::string entity;
    std::string token;
    std::string want;
  } cases[] = {
      {"", "sensor.pulse_ox_spo2", "t", "request error: invalid URL: Bad scheme"},
      {"homeassistant.local:8123", "sensor.pulse_ox_spo2", "t",
       "request error: invalid URL: Unsupported URL scheme"},
      {"ftp://127.0.0.1", "sensor.pulse_ox_spo2", "t",
       "request error: unsupported URL scheme \"ftp\""},
      {"http://127.0.0.1:99999", "sensor.pulse_ox_spo2", "t",
       "request error: invalid URL: Port number was not a decimal number between 0 and 65535"},
      {ha.url(), "sensor.pulse ox", "t", "request error: invalid URL: Bad path"},
      {ha.url(), "sensor.a\r\nX-Injected: 1", "t", "request error: invalid URL: Bad path"},
      // A line break in the token would smuggle a header into the request.
      {ha.url(), "sensor.pulse_ox_spo2", "tok\r\nX-Injected: 1",
       "request error: invalid character in Authorization header value"},
      {ha.url(), "sensor.pulse_ox_spo2", std::string("tok\0en", 6),
       "request error: invalid character in Authorization header value"},
  };
  for (const auto& c : cases) {
    Config config;
    config.HomeAssistant.URL = c.url;
    config.HomeAssistant.Token = c.token;
    auto r = postToHomeAssistant(config, c.entity, 97, "%", "SpO2");
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message, c.want);
    // sendNotification takes no entity id, so a case whose fault lies in the entity would not fail
    // there; only the URL and token cases are repeated.
    if (c.entity == "sensor.pulse_ox_spo2") {
      auto n = sendNotification(config, "Velmora", "Monitoring started");
      ASSERT_FALSE(n) << c.want;
      EXPECT_EQ(n.error().message, c.want);
    }
  }
  EXPECT_EQ(ha.requestCount(), 0u);
}

TEST(HomeAssistantTest, TextThatIsNotUtf8IsAMarshalError) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  // The bytes are S at index 0, p at index 1 and 0xFF at index 2, which is the index the message
  // names.
  auto r = postToHomeAssistant(ConfigFor(ha), "sensor.pulse_ox_spo2", 97, "%", "Sp\xff");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "marshal error: [json.exception.type_error.316] invalid UTF-8 byte at index 2: 0xFF");
  // 0xC3 opens a two-byte UTF-8 sequence, and here the text ends before the second byte.
  auto n = sendNotification(ConfigFor(ha), "Velmora", "bad \xc3");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message.rfind("marshal error: ", 0), 0u);
  EXPECT_EQ(ha.requestCount(), 0u);
}

// ---------------------------------------------------------------------------
// The token

TEST(HomeAssistantTest, EchoedTokenIsMaskedInErrorText) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  // This mode answers 502 with the request's own headers in the body, which would carry the token
  // straight into the error text.
  ha.setMode(Mode::EchoHeaders);
  const Config config = ConfigFor(ha);
  for (auto r : {postToHomeAssistant(config, "sensor.pulse_ox_spo2", 97, "%", "SpO2"),
                 sendNotification(config, "Velmora", "Monitoring started")}) {
    ASSERT_FALSE(r);
    const std::string& msg = r.error().message;
    EXPECT_EQ(msg.rfind("HTTP 502: upstream rejected request:\\n", 0), 0u) << msg;
    // Only the token is replaced: the header name, "Bearer" and the escaped line breaks around it
    // stay readable.
    EXPECT_NE(msg.find("\\r\\nAuthorization: Bearer ***\\r\\n"), std::string::npos) << msg;
    EXPECT_EQ(msg.find(ha.token()), std::string::npos) << msg;
  }
}

// Every path through the client, with the output and the working directory scanned
// for the token afterwards.
TEST(HomeAssistantTest, TokenAppearsOnlyInTheAuthorizationHeader) {
  ScopedTempCwd cwd;
  ScopedLogFile log(cwd.dir() / "run.log");
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  ha.setSlowDelay(kSlowReply);
  const Config config = ConfigFor(ha);
  std::string errors;

  // Capturing starts before the first request and ends after the last call, so whatever the client
  // prints on any of these paths is in the scan.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (Mode m : {Mode::Normal, Mode::Status500, Mode::Status204, Mode::EchoHeaders, Mode::Reset,
                 Mode::Slow, Mode::Refused}) {
    ha.setMode(m);
    for (auto r :
         {postToHomeAssistant(config, "sensor.pulse_ox_spo2", 97, "%", "SpO2", kShortLimit),
          sendNotification(config, "Velmora", "Monitoring started", kShortLimit)}) {
      if (!r) errors += r.error().message + "\n";
    }
  }
  ha.setMode(Mode::Normal);
  Config bad = config;
  bad.HomeAssistant.URL = "notaurl";
  if (auto r = postToHomeAssistant(bad, "sensor.pulse_ox_spo2", 97, "%", "SpO2"); !r) {
    errors += r.error().message + "\n";
  }
  // Run inside the same scope so that anything they write to the working directory is scanned too.
  markStartupNotification();
  markDetectionFailNotification();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  // Guards the next check: with no errors collected, a search for the token would pass without
  // having tested anything.
  EXPECT_NE(errors, "");
  EXPECT_EQ(errors.find(ha.token()), std::string::npos) << errors;
  EXPECT_EQ(out.find(ha.token()), std::string::npos);
  EXPECT_EQ(err.find(ha.token()), std::string::npos);
  // The walk includes run.log, so the execution log is searched along with the other files, and
  // file names are checked as well as contents.
  for (const auto& entry : fs::recursive_directory_iterator(cwd.dir())) {
    EXPECT_EQ(entry.path().string().find(ha.token()), std::string::npos);
    if (entry.is_regular_file()) {
      EXPECT_EQ(ReadFile(entry.path()).find(ha.token()), std::string::npos) << entry.path();
    }
  }
  // Nothing but the Authorization header carried it.
  for (const auto& req : ha.requests()) {
    EXPECT_EQ(req.body.find(ha.token()), std::string::npos);
    EXPECT_EQ(req.target.find(ha.token()), std::string::npos);
    for (const auto& [name, value] : req.headers) {
      // The token has to be in this one header, so it is the only one left out of the search.
      if (name != "Authorization") {
        EXPECT_EQ(value.find(ha.token()), std::string::npos) << name;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The stand-in itself, since other suites rely on it.

TEST(HomeAssistantStandInTest, AnswersLikeHomeAssistant) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  EXPECT_EQ(ha.url(), "http://127.0.0.1:" + std::to_string(ha.port()));
  // Posts through HttpPost directly, because the client functions could not send the malformed
  // bodies used below.
  auto direct = [&](const std::string& path, const std::string& body, const std::string& token) {
    return HttpPost(ha.url() + path, {"Authorization: Bearer " + token}, body, milliseconds(2000));
  };
  auto created = direct("/api/states/sensor.x", R"({"state":"1"})", ha.token());
  // Same entity twice: 201 when it is created, 200 when it is updated. The tests of the client
  // rely on this difference.
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  auto updated = direct("/api/states/sensor.x", R"({"state":"2","attributes":{}})", ha.token());
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status, 200);
  EXPECT_NE(updated->body.find(R"("entity_id":"sensor.x")"), std::string::npos);
  EXPECT_NE(updated->body.find(R"("state":"2")"), std::string::npos);

  const struct {
    std::string path, body, token;
    long status;
    std::string reply;
  } cases[] = {
      {"/api/states/sensor.x", R"({"state":"1"})", "wrong", 401, "401: Unauthorized"},
      {"/api/states/sensor.x", "not json", ha.token(), 400,
       R"({"message":"Invalid JSON specified."})"},
      {"/api/states/sensor.x", R"({"attributes":{}})", ha.token(), 400,
       R"({"message":"No state specified."})"},
      {"/api/states/sensor__x", R"({"state":"1"})", ha.token(), 400,
       R"({"message":"Invalid entity ID specified."})"},
      {"/api/services/notify/signal", R"({"message":"m"})", ha.token(), 200, "[]"},
      {"/api/services/notify/signal", R"({"title":"t"})", ha.token(), 400,
       R"({"message":"required key not provided @ data['message']"})"},
      // Home Assistant answers a service it does not know with a bare 400.
      {"/api/services/notify/other", R"({"message":"m"})", ha.token(), 400, "400: Bad Request"},
  };
  for (const auto& c : cases) {
    auto r = direct(c.path, c.body, c.token);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r->body, c.reply) << c.path << " " << c.body;
  }
  // Refused requests are recorded too: the two posts above plus the seven cases make nine.
  EXPECT_EQ(ha.requestCount(), 2u + std::size(cases));
  // Of the three notify requests only the one with a message and a known service is stored.
  EXPECT_EQ(ha.notifications(), std::vector<std::string>{"m"});
}

TEST(HomeAssistantStandInTest, PathModeOverridesTheGeneralMode) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  const Config config = ConfigFor(ha);
  // Applies to this one path; the heart rate post below still gets the general Normal answer.
  ha.setModeFor("/api/states/sensor.pulse_ox_spo2", Mode::Status500);
  EXPECT_FALSE(postToHomeAssistant(config, "sensor.pulse_ox_spo2", 97, "%", "SpO2"));
  EXPECT_TRUE(postToHomeAssistant(config, "sensor.pulse_ox_hr", 64, "bpm", "Heart Rate"));
  ha.clearModeFor("/api/states/sensor.pulse_ox_spo2");
  // The same call that failed above now succeeds, so clearing the path returns it to the general
  // mode.
  EXPECT_TRUE(postToHomeAssistant(config, "sensor.pulse_ox_spo2", 97, "%", "SpO2"));
}

TEST(HomeAssistantStandInTest, StopEndsASlowReplyAtOnce) {
  HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  ha.setMode(Mode::Slow);  // default delay, beyond the client's limit
  EXPECT_FALSE(postToHomeAssistant(ConfigFor(ha), "sensor.pulse_ox_spo2", 97, "%", "SpO2",
                                   milliseconds(100)));
  ha.stop();  // must not wait out the 12 s delay
  // The request counts although its client gave up after 100 ms, and the record can still be read
  // after stop().
  EXPECT_EQ(ha.requestCount(), 1u);
}

}  // namespace
