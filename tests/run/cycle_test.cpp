// A whole recognition-and-posting cycle against the two stand-ins: a simulated
// camera frame goes through the frame loop, is read through the vision stand-in and
// posted to the Home Assistant stand-in; then the same with a wrong key and a wrong
// token. Every byte the system wrote (standard output, the log, every file and file
// name in the working directory) is scanned for the key and the token.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "common/log.h"
#include "framesim.h"
#include "publish/homeassistant_publisher.h"
#include "publish/publication.h"
#include "reading/recognizer.h"
#include "run/frame_loop.h"
#include "support/capture.h"
#include "support/fake_clock.h"
#include "support/ha_standin.h"
#include "support/recog_test_util.h"
#include "support/vision_standin.h"

using recogtest::ScopedEnv;
using TempCwd = ScopedTempDir;

namespace {

// Recognisable secrets: none of them may appear anywhere the system writes.
const std::string kKey = "AIzaSyCYCLE-quillet-key-4e1f0c2b9a77d3";
const std::string kBadKey = "AIzaSyBADKEY-quillet-key-91c3d7e2f5a8b";
const std::string kToken = "hatok-cycle-secret-6b2e81f4";
const std::string kBadToken = "hatok-cycle-wrong-3d9a0c57";

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every secret found in `text`, labelled with where it was.
std::vector<std::string> Leaks(const std::string& where, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& secret : {kKey, kBadKey, kToken, kBadToken}) {
    if (text.find(secret) != std::string::npos) found.push_back(where + " holds " + secret);
  }
  return found;
}

std::vector<std::string> ScanDirectory(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = e.path().string();
    for (auto& l : Leaks("file name " + name, name)) found.push_back(l);
    if (e.is_regular_file()) {
      for (auto& l : Leaks("file " + name, ReadFile(e.path()))) found.push_back(l);
    }
  }
  return found;
}

// Runs the built program with `args` in the current directory; gives its combined
// output and exit status. Bounded by timeout(1) where it exists.
std::pair<std::string, int> RunQuillet(const std::string& args) {
  const std::string cmd = "timeout 120 '" + std::string(QUILLET_BINARY) + "' " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"", -1};
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vision.Start());
    ASSERT_TRUE(ha.start());
    baseEnv = std::make_unique<ScopedEnv>("GEMINI_API_BASE_URL", vision.BaseURL());
    keyEnv = std::make_unique<ScopedEnv>("GEMINI_API_KEY", kKey);
    modelEnv = std::make_unique<ScopedEnv>("GEMINI_MODEL", std::nullopt);
    std::filesystem::create_directory("test_output");
    std::filesystem::create_directory("review");
    SimOptions o;
    o.spo2 = 97;
    o.hr = 72;
    o.noise = 4;
    ASSERT_TRUE(cv::imwrite("frame.png", RenderCameraFrame(o)));
    vision.SetAnswer("SpO2", "97");
    vision.SetAnswer("HR", "72");
  }
  void TearDown() override {
    DEBUG = DEBUG_MODE = false;
    globalLogger = nullptr;
  }

  // What one run posted: readings accepted, attempts failed.
  struct Posts {
    int64_t SuccessCount = 0;
    int64_t FailureCount = 0;
  };

  // One run of the frame loop over the simulated frame with a fresh state, reading
  // through `recognizer` and posting with `config` (nothing without one).
  Posts RunLoop(DisplayRecognizer& recognizer, const Config* config) {
    FileSource source = NewFileSource("frame.png");
    Processor processor = NewProcessor(recognizer, clock);
    ProcessingState state = NewProcessingState();
    std::optional<HomeAssistantPublisher> publisher;
    std::optional<Publication> publication;
    if (config) publication.emplace(&publisher.emplace(*config), clock);
    LoopOutside outside;
    outside.clock = &clock;
    outside.publication = publication ? &*publication : nullptr;
    processFrames(source, processor, state, outside);
    if (!publication) return {};
    return {publication->SuccessCount(), publication->FailureCount()};
  }

  Config ConfigWithToken(const std::string& token) {
    Config c;
    c.HomeAssistant.URL = ha.url();
    c.HomeAssistant.Token = token;
    return c;
  }

  TempCwd cwd;  // first: every file of the test lands in it
  VisionStandin vision{kKey, GeminiModel};
  hastandin::HomeAssistantStandIn ha{kToken};
  FakeClock clock;
  std::unique_ptr<ScopedEnv> baseEnv, keyEnv, modelEnv;
};

TEST_F(CycleTest, RecognizesPostsAndNeverLeaksASecret) {
  auto log = LogWriter::Open("quillet_cycle.log");
  ASSERT_TRUE(log.has_value());
  globalLogger = log->get();
  DEBUG = DEBUG_MODE = true;
  StdoutCapture cap;

  // 1. A good key and token: both values are read through the service and posted.
  DisplayRecognizer recognizer({GeminiSettingsFromEnvironment()}, clock);
  const Config good = ConfigWithToken(kToken);
  const Posts first = RunLoop(recognizer, &good);
  const size_t visionAfterFirst = vision.RequestCount();
  const int64_t hitsBefore = recognizer.Counters().OCRCacheHits;

  // 2. The same frame once more with a fresh state: both crops come from the cache.
  const Posts second = RunLoop(recognizer, &good);
  const size_t visionAfterSecond = vision.RequestCount();
  const int64_t hitsAfter = recognizer.Counters().OCRCacheHits;

  // 3. A wrong Home Assistant token: 401 on both posts.
  const Config wrongToken = ConfigWithToken(kBadToken);
  const Posts third = RunLoop(recognizer, &wrongToken);
  Reading reading;
  reading.Value[Vital::SpO2] = 97;
  reading.Value[Vital::HR] = 72;
  const auto unauthorized = HomeAssistantPublisher(wrongToken).Publish(reading);

  // 4. A server that echoes the request head: the token must not come back out.
  ha.setMode(hastandin::Mode::EchoHeaders);
  const auto echoed = HomeAssistantPublisher(good).Publish(reading);
  ha.setMode(hastandin::Mode::Normal);

  // 5. A wrong service key: the service names it in its 400 reply.
  const size_t haBeforeBadKey = ha.requestCount();
  Posts badKey;
  {
    ScopedEnv bad("GEMINI_API_KEY", kBadKey);
    // Without the local reader, which would read the display on its own.
    RecognizerSettings wrongKeySettings{GeminiSettingsFromEnvironment()};
    wrongKeySettings.localReader = false;
    DisplayRecognizer wrongKey(wrongKeySettings, clock);
    badKey = RunLoop(wrongKey, &good);
  }

  const std::string out = cap.Finish();
  globalLogger = nullptr;
  log->reset();
  DEBUG = DEBUG_MODE = false;

  EXPECT_EQ(first.SuccessCount, 1) << out;
  EXPECT_EQ(visionAfterFirst, 2u);
  EXPECT_TRUE(Contains(out, "📊 SpO2: 97%  HR: 72 bpm")) << out;
  EXPECT_EQ(ha.stateOf("sensor.pulse_ox_spo2"), "97");
  EXPECT_EQ(ha.stateOf("sensor.pulse_ox_hr"), "72");
  for (const auto& v : vision.Requests()) EXPECT_EQ(v.query, "");

  EXPECT_EQ(second.SuccessCount, 1);
  EXPECT_EQ(visionAfterSecond, visionAfterFirst);
  EXPECT_EQ(hitsAfter - hitsBefore, 2);
  EXPECT_TRUE(Contains(out, "  SpO2: CACHE HIT (")) << out;

  EXPECT_EQ(third.FailureCount, 1);
  ASSERT_FALSE(unauthorized.has_value());
  EXPECT_TRUE(Contains(unauthorized.error().message, "401: Unauthorized"))
      << unauthorized.error().message;
  ASSERT_FALSE(echoed.has_value());
  for (auto& l : Leaks("echoed post error", echoed.error().message)) ADD_FAILURE() << l;

  EXPECT_EQ(badKey.SuccessCount, 0);
  EXPECT_EQ(ha.requestCount(), haBeforeBadKey);  // nothing read, nothing posted
  EXPECT_TRUE(Contains(out, "  ⚠️  OCR error: SpO2: Gemini API error 400: ")) << out;
  EXPECT_TRUE(Contains(out, "\"code\": 400")) << out;

  // The token travels in the Authorization header and nowhere else.
  for (const auto& r : ha.requests()) {
    EXPECT_FALSE(Contains(r.target, kToken));
    EXPECT_FALSE(Contains(r.body, kToken));
  }
  for (auto& l : Leaks("standard output", out)) ADD_FAILURE() << l;
  for (auto& l : ScanDirectory(cwd.path())) ADD_FAILURE() << l;
  EXPECT_TRUE(std::filesystem::exists("quillet_cycle.log"));
}

TEST_F(CycleTest, SingleFrameModeReadsBothNumbersThroughTheService) {
  const auto [out, status] = RunQuillet("frame.png");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(Contains(out, "] I 📊 SpO2: 97%  HR: 72 bpm\n")) << out;
  EXPECT_TRUE(Contains(out, "  SpO2: CACHE EMPTY - calling API")) << out;
  EXPECT_TRUE(Contains(out, "  SpO2: API CALL → 97 (cache now has 1 entries)")) << out;
  EXPECT_TRUE(Contains(out, "  HR: API CALL → 72 (cache now has 2 entries)")) << out;
  EXPECT_FALSE(Contains(out, "GEMINI_API_KEY is not set")) << out;
  ASSERT_EQ(vision.RequestCount(), 2u);
  for (const auto& r : vision.Requests()) {
    EXPECT_TRUE(r.bodyValid);
    EXPECT_EQ(r.pngWidth, 140);
    EXPECT_EQ(r.pngHeight, 85);
    EXPECT_EQ(r.apiKeyHeader, kKey);
    EXPECT_EQ(r.query, "");
  }
  EXPECT_EQ(ha.requestCount(), 0u);  // single-frame mode never posts
  for (auto& l : Leaks("output", out)) ADD_FAILURE() << l;
  for (auto& l : ScanDirectory(cwd.path())) ADD_FAILURE() << l;
}

// Without a key (or a network) the display is still read: locally.
TEST_F(CycleTest, SingleFrameModeWithoutAKeyWarnsAndReadsLocally) {
  ScopedEnv none("GEMINI_API_KEY", std::nullopt);
  const auto [out, status] = RunQuillet("frame.png");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(Contains(
      out,
      "] W ⚠️  GEMINI_API_KEY is not set: numbers not in the digit cache cannot be read\n"))
      << out;
  EXPECT_TRUE(Contains(out, "] I 📊 SpO2: 97%  HR: 72 bpm\n")) << out;
  EXPECT_TRUE(Contains(out, "  SpO2: 97 from local")) << out;
  EXPECT_TRUE(Contains(out, "  HR: 72 from local")) << out;
  EXPECT_FALSE(Contains(out, "OCR error")) << out;
  EXPECT_EQ(vision.RequestCount(), 0u);
}

TEST_F(CycleTest, SingleFrameModeWithTheServiceGoneReadsLocally) {
  std::string gone;
  {
    VisionStandin closed(kKey, GeminiModel);
    ASSERT_TRUE(closed.Start());
    gone = closed.BaseURL();
  }
  ScopedEnv base("GEMINI_API_BASE_URL", gone);
  const auto [out, status] = RunQuillet("frame.png");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(Contains(out, "] I 📊 SpO2: 97%  HR: 72 bpm\n")) << out;
  EXPECT_TRUE(Contains(out, "  HR: 72 from local")) << out;
}

}  // namespace
