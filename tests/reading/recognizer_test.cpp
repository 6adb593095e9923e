#include "reading/recognizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "common/clock.h"
#include "common/format.h"
#include "common/log.h"
#include "framesim.h"
#include "layout/base_frame.h"
#include "reading/claim_check.h"
#include "review/review_rows.h"
#include "sim_reader.h"
#include "support/capture.h"
#include "support/fake_clock.h"
#include "support/recog_test_util.h"
#include "support/vision_standin.h"

using recogtest::DigitCrop;
using recogtest::ScopedEnv;
using TempCwd = ScopedTempDir;

namespace {

// Recognisable, so a leak is easy to find; never a real key.
const std::string kKey = "AIzaSyTEST-quillet-recog-KEY-0123456789";

// The log lines of `out` without their time prefix ("[14:03:27.045] I ").
std::vector<std::string> Messages(const std::string& out) { return LogMessages(out); }

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

bool HasLine(const std::string& out, const std::string& line) {
  for (const auto& l : Messages(out)) {
    if (l == line) return true;
  }
  return false;
}

// ---- Recognizer against the stand-in ------------------------------------------------

class RecognizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin.Start());
    settings.service.apiKey = kKey;
    settings.service.baseURL = standin.BaseURL();
    settings.service.requestTimeout = std::chrono::milliseconds(5000);
    // The cache and the service alone; the local reader beside them has its
    // own tests.
    settings.localReader = false;
    recognizer = std::make_unique<DisplayRecognizer>(settings, clock, &stop);
  }
  void TearDown() override { DEBUG = DEBUG_MODE = false; }

  // The value, or -1 on an error; a value is remembered as the processor remembers
  // the values of a plausible pair.
  int64_t Read(const cv::Mat& crop, const std::string& label = "SpO2") {
    auto r = recognizer->Recognize(crop, label);
    if (r) recognizer->Remember(*r, label);
    return r ? r->value : -1;
  }
  // A recognizer with other settings, on the same clock.
  std::unique_ptr<DisplayRecognizer> With(const RecognizerSettings& other) {
    return std::make_unique<DisplayRecognizer>(other, clock, &stop);
  }

  VisionStandin standin{kKey, GeminiModel};
  FakeClock clock;
  StopToken stop;
  RecognizerSettings settings;
  std::unique_ptr<DisplayRecognizer> recognizer;
};

TEST_F(RecognizerTest, ResetOCRCacheEmptiesTheCacheAndKeepsCounters) {
  ASSERT_EQ(Read(DigitCrop("97")), 97);
  const RecognizerCounters before = recognizer->Counters();
  StdoutCapture cap;
  recognizer->ResetOCRCache();
  EXPECT_TRUE(HasLine(cap.Finish(), "🗑️  OCR cache cleared"));
  EXPECT_EQ(recognizer->Cache().Size(), 0u);
  EXPECT_EQ(recognizer->Counters().OCRCallCount, before.OCRCallCount);
  EXPECT_EQ(recognizer->Counters().OCRTotalTokens, before.OCRTotalTokens);
}

// With a directory for the cache, what one recognizer learns (and what the review
// page corrects) is what the next one starts with.
TEST_F(RecognizerTest, ACacheKeptInADirectoryOutlivesTheRecognizer) {
  TempCwd dir;
  {
    StdoutCapture cap;
    EXPECT_TRUE(recognizer->LoadOCRCache("learned"));
    const std::string out = cap.Finish();
    EXPECT_TRUE(HasLine(out, "💾 OCR cache loaded: 0 entries from learned/digit_cache.db")) << out;
    EXPECT_FALSE(HasLine(out, "🗑️  OCR cache cleared")) << out;
  }
  ASSERT_EQ(Read(DigitCrop("97")), 97);
  ASSERT_EQ(Read(DigitCrop("88")), 97);  // the stand-in misreads it
  ASSERT_TRUE(recognizer->Correct(DigitCrop("88"), 88));
  const size_t asked = standin.RequestCount();

  auto next = With(settings);
  StdoutCapture cap;
  EXPECT_TRUE(next->LoadOCRCache("learned"));
  EXPECT_TRUE(HasLine(cap.Finish(), "💾 OCR cache loaded: 2 entries from learned/digit_cache.db"));
  for (const auto& [crop, value] : {std::pair{"97", 97}, std::pair{"88", 88}}) {
    auto r = next->Recognize(DigitCrop(crop), "SpO2");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->value, value);
    EXPECT_EQ(r->source, ValueSource::Cache);
  }
  EXPECT_EQ(standin.RequestCount(), asked);
}

TEST_F(RecognizerTest, ACacheDirectoryThatCannotBeUsedLeavesTheCacheInMemory) {
  TempCwd dir;
  WriteFile("taken", "a file where the directory should be");
  ASSERT_EQ(Read(DigitCrop("97")), 97);
  StdoutCapture cap;
  EXPECT_FALSE(recognizer->LoadOCRCache("taken/cache"));
  const std::string out = cap.Finish();
  EXPECT_NE(out.find("] W ⚠️  failed to open digit cache in taken/cache: "), std::string::npos)
      << out;
  EXPECT_NE(out.find(": the OCR cache is kept in memory only\n"), std::string::npos) << out;
  EXPECT_TRUE(HasLine(out, "🗑️  OCR cache cleared")) << out;
  EXPECT_EQ(recognizer->Cache().Size(), 0u);
}

TEST_F(RecognizerTest, ReadsTheAnswerCachesItOnceRememberedAndHitsTheSecondTime) {
  auto r = recognizer->Recognize(DigitCrop("97"), "SpO2");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->value, 97);
  EXPECT_EQ(r->source, ValueSource::Service);
  EXPECT_EQ(recognizer->Counters().OCRTotalTokens, 260);
  EXPECT_EQ(recognizer->Counters().RequestsSent, 1);
  // Nothing is cached before the pair has passed the plausibility check.
  EXPECT_EQ(recognizer->Cache().Size(), 0u);
  EXPECT_EQ(recognizer->Counters().OCRCallCount, 0);
  recognizer->Remember(*r, "SpO2");
  EXPECT_EQ(recognizer->Counters().OCRCallCount, 1);
  EXPECT_EQ(recognizer->Cache().Size(), 1u);
  recognizer->Remember(*r, "SpO2");  // what was remembered is gone from the answer
  EXPECT_EQ(recognizer->Cache().Size(), 1u);

  auto again = recognizer->Recognize(DigitCrop("97"), "SpO2");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->value, 97);
  EXPECT_EQ(again->source, ValueSource::Cache);
  EXPECT_EQ(recognizer->Counters().OCRCacheHits, 1);
  EXPECT_EQ(standin.RequestCount(), 1u);

  const auto req = standin.Requests().at(0);
  EXPECT_TRUE(req.bodyValid);
  EXPECT_EQ(req.label, "SpO2");
  EXPECT_EQ(req.pngWidth, 140);
  EXPECT_EQ(req.pngHeight, 85);
  EXPECT_EQ(req.path, "/v1beta/models/gemini-2.0-flash-exp:generateContent");
  EXPECT_EQ(req.query, "");  // the key travels in the header only
  EXPECT_EQ(req.apiKeyHeader, kKey);
}

// Two recognizers share nothing: each has its own cache and counters.
TEST_F(RecognizerTest, RecognizersShareNoState) {
  ASSERT_EQ(Read(DigitCrop("97")), 97);
  auto other = With(settings);
  auto r = other->Recognize(DigitCrop("97"), "SpO2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, ValueSource::Service);
  EXPECT_EQ(other->Counters().OCRCacheHits, 0);
  EXPECT_EQ(standin.RequestCount(), 2u);
}

// A remembered 96 must never answer for a 98: the centre template alone scores the
// two at 1.000, and only the whole-image confirmation sees the extra segment.
TEST_F(RecognizerTest, OneSegmentDifferenceIsAskedNotRemembered) {
  auto crop = [](int value) {
    SimOptions o;
    o.spo2 = value;
    const cv::Mat base = prepareBaseFrame(RenderCameraFrame(o));
    const Rectangle a = SimLayoutFor(base.cols, base.rows).area[Vital::SpO2];
    return base(cv::Rect(static_cast<int>(a.Min.X), static_cast<int>(a.Min.Y),
                         static_cast<int>(a.Dx()), static_cast<int>(a.Dy())))
        .clone();
  };
  standin.SetAnswer("SpO2", "96");
  ASSERT_EQ(Read(crop(96)), 96);

  standin.SetAnswer("SpO2", "98");
  DEBUG_MODE = true;
  StdoutCapture out;
  EXPECT_EQ(Read(crop(98)), 98);
  const std::string text = out.Finish();
  EXPECT_EQ(standin.RequestCount(), 2u);
  EXPECT_NE(text.find("    Cache candidate rejected: cache[0] value=96 similarity="),
            std::string::npos)
      << text;
  EXPECT_EQ(recognizer->Cache().Size(), 2u);

  // Each value is still answered from the cache when it shows again.
  EXPECT_EQ(Read(crop(96)), 96);
  EXPECT_EQ(Read(crop(98)), 98);
  EXPECT_EQ(standin.RequestCount(), 2u);
}

TEST_F(RecognizerTest, FailedRepliesCacheNothingAndCountTokensOnlyWithAPart) {
  struct Case {
    VisionStandin::Mode mode;
    std::string error;  // exact, or the prefix when `prefix`
    bool prefix;
    int64_t tokens;
  };
  using M = VisionStandin::Mode;
  const Case cases[] = {
      {M::Fail, "LLM returned FAIL (unclear image)", false, 260},
      {M::NoDigits, "no number found in response: unclear", false, 260},
      {M::HugeNumber, "value out of range: " + std::string(100, '9'), false, 260},
      {M::TooManyRequests, "Gemini API error 429: {", true, 0},
      {M::ServerError, "Gemini API error 500: {", true, 0},
      {M::Malformed, "failed to parse response: ", true, 0},
      {M::WrongShape, "failed to parse response: ", true, 0},
      {M::EmptyBody, "failed to parse response: ", true, 0},
      {M::EmptyCandidates, "no response from Gemini", false, 0},
      {M::MaxTokens, "no response from Gemini", false, 0},
      {M::Truncated, "transfer closed", true, 0},
  };
  for (const auto& c : cases) {
    standin.SetMode(c.mode);
    clock.Advance(std::chrono::hours(1));  // past any delay the last case asked for
    const RecognizerCounters before = recognizer->Counters();
    const size_t requestsBefore = standin.RequestCount();
    auto r = recognizer->Recognize(DigitCrop("97"), "SpO2");
    ASSERT_FALSE(r.has_value()) << static_cast<int>(c.mode);
    if (c.prefix) {
      EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(recognizer->Counters().OCRTotalTokens - before.OCRTotalTokens, c.tokens)
        << r.error().message;
    EXPECT_EQ(recognizer->Counters().OCRCallCount, before.OCRCallCount);
    EXPECT_EQ(recognizer->Cache().Size(), 0u);
    EXPECT_EQ(standin.RequestCount(), requestsBefore + 1);
    EXPECT_EQ(recognizer->Counters().RequestsSent, before.RequestsSent + 1);
  }
}

// The body is the service's text: it is shown as one line.
TEST_F(RecognizerTest, ErrorStatusCarriesTheBodyAsOneBoundedLine) {
  standin.SetMode(VisionStandin::Mode::TooManyRequests);
  auto r = recognizer->Recognize(DigitCrop("97"), "HR");
  ASSERT_FALSE(r.has_value());
  const std::string& msg = r.error().message;
  const std::string prefix = "Gemini API error 429: {\\n  \"error\": {\\n    \"code\": 429,";
  EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  EXPECT_NE(msg.find("\"status\": \"RESOURCE_EXHAUSTED\""), std::string::npos) << msg;
}

TEST_F(RecognizerTest, SlowReplyEndsAtTheTimeLimit) {
  RecognizerSettings quick = settings;
  quick.service.requestTimeout = std::chrono::milliseconds(300);
  auto impatient = With(quick);
  standin.SetMode(VisionStandin::Mode::Slow);
  standin.SetSlowDelayMs(5000);
  auto r = impatient->Recognize(DigitCrop("97"), "SpO2");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
  EXPECT_EQ(impatient->Cache().Size(), 0u);
}

// A stop ends a call the service holds, without waiting for its time limit.
TEST_F(RecognizerTest, StopCutsACallInFlightShort) {
  // Limits far beyond the bound below, so only the stop can end the call that soon.
  RecognizerSettings patient = settings;
  patient.service.requestTimeout = std::chrono::seconds(60);
  recognizer = With(patient);
  standin.SetMode(VisionStandin::Mode::Slow);
  standin.SetSlowDelayMs(120000);
  // The stop comes once the service holds the request: a fixed wait could fire
  // before a busy machine has even sent it (then nothing is asked, as checked below).
  std::chrono::steady_clock::time_point stopAt;
  std::thread stopper([&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (standin.RequestCount() == 0 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopAt = std::chrono::steady_clock::now();
    stop.Request();
  });
  auto r = recognizer->Recognize(DigitCrop("97"), "SpO2");
  const auto returnedAt = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_EQ(standin.RequestCount(), 1u);
  // The transfer notices a stop within about a second; the rest is a busy machine.
  EXPECT_LT(returnedAt - stopAt, std::chrono::seconds(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "cancelled: stopping");
  // Once stopping, a miss asks nothing more.
  auto after = recognizer->Recognize(DigitCrop("41"), "HR");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, "stopping: the vision service was not asked");
  EXPECT_EQ(standin.RequestCount(), 1u);
}

TEST_F(RecognizerTest, WrongKeyIsReportedWithTheKeyMasked) {
  RecognizerSettings wrong = settings;
  wrong.service.apiKey = "AIzaSyWRONG-quillet-recog-KEY-987654321";
  auto r = With(wrong)->Recognize(DigitCrop("97"), "SpO2");
  ASSERT_FALSE(r.has_value());
  const std::string& msg = r.error().message;
  EXPECT_EQ(msg.rfind("Gemini API error 400: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("\"code\": 400"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("WRONG-quillet"), std::string::npos);
  EXPECT_EQ(msg.find(kKey), std::string::npos);
}

TEST_F(RecognizerTest, MissingKeyFailsEveryMissWithoutAsking) {
  RecognizerSettings none = settings;
  none.service.apiKey.clear();
  auto keyless = With(none);
  {
    StdoutCapture cap;
    EXPECT_FALSE(keyless->WarnIfNoKey());
    EXPECT_TRUE(HasLine(
        cap.Finish(),
        "⚠️  GEMINI_API_KEY is not set: numbers not in the digit cache cannot be read"));
  }
  auto r = keyless->Recognize(DigitCrop("97"), "SpO2");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "GEMINI_API_KEY is not set: cannot ask the vision service");
  EXPECT_EQ(standin.RequestCount(), 0u);
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(RecognizerTest, KeyPresentMeansNoWarning) {
  StdoutCapture cap;
  EXPECT_TRUE(recognizer->WarnIfNoKey());
  EXPECT_EQ(cap.Finish(), "");
}

TEST_F(RecognizerTest, ModelAndBaseAddressAreOperatorSettings) {
  VisionStandin other(kKey, "gemini-2.5-flash");
  ASSERT_TRUE(other.Start());
  ScopedEnv key("GEMINI_API_KEY", kKey);
  ScopedEnv base("GEMINI_API_BASE_URL", other.BaseURL() + "/");
  ScopedEnv model("GEMINI_MODEL", "gemini-2.5-flash");
  RecognizerSettings fromEnvironment{GeminiSettingsFromEnvironment()};
  fromEnvironment.localReader = false;  // a crop in another font, read by the service alone
  auto r = With(fromEnvironment)->Recognize(DigitCrop("97"), "SpO2");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(other.RequestCount(), 1u);
  EXPECT_EQ(other.Requests()[0].path, "/v1beta/models/gemini-2.5-flash:generateContent");
}

TEST_F(RecognizerTest, ModelNamesThatWouldChangeThePathAreRefused) {
  for (const char* bad : {"../../x", "m?key=1", "a/b", "m#x"}) {
    RecognizerSettings odd = settings;
    odd.service.model = bad;
    auto r = With(odd)->Recognize(DigitCrop("97"), "SpO2");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "GEMINI_MODEL is not a valid model name");
  }
  EXPECT_EQ(standin.RequestCount(), 0u);
}

TEST_F(RecognizerTest, RefusedConnectionIsAnErrorWithoutTheKey) {
  // A port that was just free: nothing listens there now.
  std::string url;
  {
    VisionStandin gone(kKey, GeminiModel);
    ASSERT_TRUE(gone.Start());
    url = gone.BaseURL();
  }
  RecognizerSettings nowhere = settings;
  nowhere.service.baseURL = url;
  auto r = With(nowhere)->Recognize(DigitCrop("97"), "SpO2");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.find(kKey), std::string::npos);
  EXPECT_FALSE(r.error().message.empty());
}

TEST_F(RecognizerTest, DebugLinesTellHitsMissesAndCalls) {
  TempCwd cwd;
  std::filesystem::create_directory("test_output");
  DEBUG = DEBUG_MODE = true;
  StdoutCapture cap;
  ASSERT_EQ(Read(DigitCrop("97")), 97);
  standin.SetAnswer("HR", "72");
  cv::Mat other = DigitCrop("41");
  ASSERT_EQ(Read(other, "HR"), 72);
  ASSERT_EQ(Read(DigitCrop("97")), 97);
  const std::string out = cap.Finish();
  const auto msgs = Messages(out);
  EXPECT_TRUE(HasLine(out, "  SpO2 cache: entries=0, bestSimilarity=0.0000")) << out;
  EXPECT_TRUE(HasLine(out, "  SpO2: CACHE EMPTY - calling API")) << out;
  EXPECT_TRUE(HasLine(out, "  SpO2: API CALL → 97 (cache now has 1 entries)")) << out;
  EXPECT_TRUE(HasLine(out, "  HR: API CALL → 72 (cache now has 2 entries)")) << out;
  EXPECT_TRUE(HasLine(out, "    Best match: cache[0] value=97 similarity=1.0000")) << out;
  EXPECT_TRUE(HasLine(out, "  SpO2: CACHE HIT (100.0%) → 97")) << out;
  bool missLine = false, savedLine = false;
  for (const auto& m : msgs) {
    if (m.rfind("  HR: CACHE MISS (", 0) == 0 &&
        m.find("% < 90%, bestMatch=97) - calling API") != std::string::npos)
      missLine = true;
    if (m.rfind("  Saved test_output/ocr_SpO2_", 0) == 0 &&
        m.find(".png (140x85)") != std::string::npos)
      savedLine = true;
  }
  EXPECT_TRUE(missLine) << out;
  EXPECT_TRUE(savedLine) << out;
  bool savedFile = false;
  for (const auto& e : std::filesystem::directory_iterator("test_output")) {
    if (e.path().filename().string().rfind("ocr_SpO2_", 0) == 0) savedFile = true;
  }
  EXPECT_TRUE(savedFile);
}

TEST_F(RecognizerTest, ManyMissesPassThroughTheRateLimiter) {
  // Ten crops that are not remembered: the ninth and tenth wait on the (fake) clock.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(recognizer->Recognize(DigitCrop(std::to_string(40 + 7 * i)), "HR").has_value());
  }
  EXPECT_EQ(standin.RequestCount(), 10u);
  EXPECT_EQ(clock.sleeps.size(), 1u);  // all eight at one instant: one wait lets two go
}

TEST_F(RecognizerTest, KeyThatWouldSplitTheHeaderIsRefused) {
  RecognizerSettings split = settings;
  split.service.apiKey = kKey + "\r\nX-Injected: 1";
  auto r = With(split)->Recognize(DigitCrop("97"), "SpO2");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "GEMINI_API_KEY contains control characters");
  EXPECT_EQ(standin.RequestCount(), 0u);
}

// ---- The local reader beside the service -------------------------------------------

// The SpO2 crop the frame processor cuts from a simulated camera frame: digits the
// local reader reads for sure. Rendered once per value.
cv::Mat DisplayCrop(int value) {
  static std::map<int, cv::Mat> crops;
  auto it = crops.find(value);
  if (it == crops.end()) {
    SimOptions o;
    o.width = 640;
    o.height = 480;
    o.spo2 = value;
    const cv::Mat base = prepareBaseFrame(RenderCameraFrame(o));
    const Rectangle a = SimLayoutFor(base.cols, base.rows).area[Vital::SpO2];
    it = crops
             .emplace(value, base(cv::Rect(static_cast<int>(a.Min.X), static_cast<int>(a.Min.Y),
                                           static_cast<int>(a.Dx()), static_cast<int>(a.Dy())))
                                 .clone())
             .first;
  }
  return it->second;
}

cv::Mat WithStub(const cv::Mat& crop);

class LocalReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin.Start());
    settings.service.apiKey = kKey;
    settings.service.baseURL = standin.BaseURL();
    settings.service.requestTimeout = std::chrono::milliseconds(5000);
    settings.agreementTimeout = std::chrono::milliseconds(300);
    std::filesystem::create_directory("test_output");
  }
  void TearDown() override { DEBUG = DEBUG_MODE = false; }

  // Built on first use, so that a test can change the settings first.
  DisplayRecognizer& Rec() {
    if (!recognizer) recognizer = std::make_unique<DisplayRecognizer>(settings, clock, &stop);
    return *recognizer;
  }

  TempCwd cwd;
  VisionStandin standin{kKey, GeminiModel};
  FakeClock clock;
  StopToken stop;
  RecognizerSettings settings;
  std::unique_ptr<DisplayRecognizer> recognizer;
};

TEST_F(LocalReaderTest, AgreeingReadersGiveTheServiceAnswerToRemember) {
  DEBUG_MODE = true;
  StdoutCapture cap;
  auto r = Rec().Recognize(DisplayCrop(97), "SpO2");
  const std::string out = cap.Finish();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->value, 97);
  EXPECT_EQ(r->source, ValueSource::Service);
  EXPECT_TRUE(HasLine(out, "  SpO2: LOCAL → 97")) << out;
  EXPECT_TRUE(HasLine(out, "  SpO2: 97 from vision")) << out;
  EXPECT_EQ(Rec().Cache().Size(), 0u);
  Rec().Remember(*r, "SpO2");
  EXPECT_EQ(Rec().Cache().Size(), 1u);

  StdoutCapture again;
  auto hit = Rec().Recognize(DisplayCrop(97), "SpO2");
  EXPECT_TRUE(HasLine(again.Finish(), "  SpO2: 97 from cache"));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->source, ValueSource::Cache);
  EXPECT_EQ(standin.RequestCount(), 1u);
  const RecognizerCounters c = Rec().Counters();
  EXPECT_EQ(c.RequestsSent, 1);
  EXPECT_EQ(c.OCRCallCount, 1);
  EXPECT_EQ(c.LocalReadings, 0);
  EXPECT_EQ(c.Disagreements, 0);
}

TEST_F(LocalReaderTest, DisagreementIsNeitherAnAnswerNorRemembered) {
  standin.SetAnswer("SpO2", "98");  // the service misreads 97
  StdoutCapture cap;
  auto r = Rec().Recognize(DisplayCrop(97), "SpO2");
  const std::string out = cap.Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "readers disagree: vision 98, local 97");
  EXPECT_TRUE(
      Contains(out, "] W   ⚠️  Readers disagree on SpO2: vision 98, local 97 - not posted\n"))
      << out;
  EXPECT_EQ(Rec().Counters().Disagreements, 1);
  EXPECT_EQ(Rec().Counters().LocalReadings, 0);
  EXPECT_EQ(Rec().Cache().Size(), 0u);
  const cv::Mat saved = cv::imread("test_output/disagreement_SpO2_00.png", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(cv::norm(saved, DisplayCrop(97), cv::NORM_INF), 0);
}

// Whenever the service cannot confirm a sure local reading, that reading is the answer
// at once: not cached, counted, and the service is then left alone for a while.
TEST_F(LocalReaderTest, EachReasonTheServiceCannotAnswerFallsBackToTheLocalReading) {
  std::string closedURL;
  {
    VisionStandin gone(kKey, GeminiModel);
    ASSERT_TRUE(gone.Start());
    closedURL = gone.BaseURL();
  }
  using M = VisionStandin::Mode;
  struct Case {
    const char* name;
    std::function<void(RecognizerSettings&, VisionStandin&)> setUp;
    int64_t sent;     // requests the first reading sends; the second sends none
    size_t received;  // of those, the ones that reach the service
  } cases[] = {
      {"no key", [](RecognizerSettings& s, VisionStandin&) { s.service.apiKey.clear(); }, 0, 0},
      {"a 500", [](RecognizerSettings&, VisionStandin& v) { v.SetMode(M::ServerError); }, 1, 1},
      {"a 429", [](RecognizerSettings&, VisionStandin& v) { v.SetMode(M::TooManyRequests); }, 1, 1},
      {"a time-out",
       [](RecognizerSettings&, VisionStandin& v) {
         v.SetMode(M::Slow);
         v.SetSlowDelayMs(5000);
       },
       1, 1},
      {"no service", [&](RecognizerSettings& s, VisionStandin&) { s.service.baseURL = closedURL; },
       1, 0},
  };
  for (const Case& c : cases) {
    VisionStandin service(kKey, GeminiModel);
    ASSERT_TRUE(service.Start());
    RecognizerSettings s = settings;
    s.service.baseURL = service.BaseURL();
    c.setUp(s, service);
    DisplayRecognizer rec(s, clock, &stop);
    const auto start = std::chrono::steady_clock::now();
    auto first = rec.Recognize(DisplayCrop(97), "SpO2");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
    ASSERT_TRUE(first.has_value()) << c.name << ": " << first.error().message;
    EXPECT_EQ(first->value, 97) << c.name;
    EXPECT_EQ(first->source, ValueSource::Local) << c.name;
    EXPECT_TRUE(first->toRemember.empty()) << c.name;
    EXPECT_EQ(service.RequestCount(), c.received) << c.name;
    clock.Advance(std::chrono::seconds(1));
    auto second = rec.Recognize(DisplayCrop(96), "SpO2");
    ASSERT_TRUE(second.has_value()) << c.name;
    EXPECT_EQ(second->value, 96) << c.name;
    EXPECT_EQ(second->source, ValueSource::Local) << c.name;
    EXPECT_EQ(service.RequestCount(), c.received) << c.name;
    EXPECT_EQ(rec.Counters().LocalReadings, 2) << c.name;
    EXPECT_EQ(rec.Counters().RequestsSent, c.sent) << c.name;
    EXPECT_EQ(rec.Cache().Size(), 0u) << c.name;
    EXPECT_TRUE(clock.sleeps.empty()) << c.name;
  }
}

// While the service fails and the local reader carries on, one warning names the
// failure and one line tells its recovery, however many frames pass in between; a
// service that is merely not asked (no key) is no failure.
TEST_F(LocalReaderTest, AFailingServiceIsToldOnceAndSoIsItsRecovery) {
  using M = VisionStandin::Mode;
  struct Case {
    const char* name;
    std::function<void(RecognizerSettings&, VisionStandin&)> fail;
    const char* failure;  // how the warning begins its reason; empty: no warning
  } cases[] = {
      {"a 500", [](RecognizerSettings&, VisionStandin& v) { v.SetMode(M::ServerError); },
       "Gemini API error 500"},
      {"a 429", [](RecognizerSettings&, VisionStandin& v) { v.SetMode(M::TooManyRequests); },
       "Gemini API error 429"},
      {"a time-out",
       [](RecognizerSettings&, VisionStandin& v) {
         v.SetMode(M::Slow);
         v.SetSlowDelayMs(800);  // past the 300 ms a sure local reading waits
       },
       "Operation timed out"},
      {"no key", [](RecognizerSettings& s, VisionStandin&) { s.service.apiKey.clear(); }, nullptr},
  };
  const std::string warning = "  ⚠️  Vision service failing (";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VisionStandin service(kKey, GeminiModel);
    ASSERT_TRUE(service.Start());
    RecognizerSettings s = settings;
    s.service.baseURL = service.BaseURL();
    c.fail(s, service);
    DisplayRecognizer rec(s, clock, &stop);
    StdoutCapture out;
    std::string wrong;  // what went wrong while the output was captured
    // Two spells of failure, each of several frames, with the service back between.
    for (int spell = 0; spell < 2; ++spell) {
      if (spell == 1) c.fail(s, service);
      for (int frame = 0; frame < 4; ++frame) {
        auto read = rec.Recognize(DisplayCrop(97 - frame % 2), "SpO2");
        if (!read || read->source != ValueSource::Local) {
          wrong += Format("spell %d frame %d: not read locally\n", spell, frame);
        }
        clock.Advance(std::chrono::seconds(10));
      }
      service.SetMode(M::Normal);
      service.SetAnswer("SpO2", "95");
      clock.Advance(s.errorPause + std::chrono::seconds(120));
      // Drawn in another font: the local reader is not sure, so the service's answer
      // is waited for.
      auto back = rec.Recognize(DigitCrop("95"), "SpO2");
      if (c.failure && (!back || back->source != ValueSource::Service)) {
        wrong += Format("spell %d: not read by the service again: %s\n", spell,
                        back ? std::string("read otherwise") : back.error().message);
      }
    }
    const std::vector<std::string> lines = LogMessages(out.Finish());
    EXPECT_TRUE(wrong.empty()) << wrong;
    std::vector<std::string> told;
    for (const std::string& line : lines) {
      if (line.rfind(warning, 0) == 0 || line == "  ✓ Vision service answering again") {
        told.push_back(line);
      }
    }
    if (!c.failure) {
      EXPECT_TRUE(told.empty()) << told.front();
      continue;
    }
    ASSERT_EQ(told.size(), 4u) << ::testing::PrintToString(lines);
    for (int spell = 0; spell < 2; ++spell) {
      EXPECT_EQ(told[2 * spell].rfind(warning + c.failure, 0), 0u) << told[2 * spell];
      const std::string end = "): reading locally";
      ASSERT_GT(told[2 * spell].size(), end.size());
      EXPECT_EQ(told[2 * spell].substr(told[2 * spell].size() - end.size()), end);
      EXPECT_EQ(told[2 * spell + 1], "  ✓ Vision service answering again");
    }
  }
}

// Eight calls in the minute: a sure reading is given at once, an unsure one is no
// reading for now. Nothing waits for the rate limit.
TEST_F(LocalReaderTest, ALimiterThatWouldWaitIsNotWaitedFor) {
  for (int i = 0; i < 8; ++i) {
    // Each with a stub of a stroke: the local reader is not sure of these.
    standin.SetAnswer("HR", std::to_string(70 + i));
    ASSERT_TRUE(Rec().Recognize(WithStub(DisplayCrop(70 + i)), "HR").has_value());
  }
  ASSERT_EQ(standin.RequestCount(), 8u);
  auto sure = Rec().Recognize(DisplayCrop(97), "SpO2");
  ASSERT_TRUE(sure.has_value());
  EXPECT_EQ(sure->source, ValueSource::Local);
  auto unsure = Rec().Recognize(DigitCrop("97"), "HR");
  ASSERT_FALSE(unsure.has_value());
  EXPECT_EQ(unsure.error().message.rfind("vision service not asked (8 calls in the last minute) "
                                         "and the local reader is not sure: ",
                                         0),
            0u)
      << unsure.error().message;
  EXPECT_EQ(standin.RequestCount(), 8u);
  EXPECT_TRUE(clock.sleeps.empty());
  clock.Advance(std::chrono::seconds(61));
  standin.SetAnswer("HR", "72");
  EXPECT_TRUE(Rec().Recognize(WithStub(DisplayCrop(72)), "HR").has_value());
  EXPECT_EQ(standin.RequestCount(), 9u);
}

TEST_F(LocalReaderTest, TheServiceIsAskedAgainOnceTheErrorPauseIsOver) {
  standin.SetMode(VisionStandin::Mode::ServerError);
  ASSERT_EQ(Rec().Recognize(DisplayCrop(97), "SpO2")->source, ValueSource::Local);
  standin.SetMode(VisionStandin::Mode::Normal);
  clock.Advance(settings.errorPause - std::chrono::seconds(1));
  ASSERT_EQ(Rec().Recognize(DisplayCrop(96), "SpO2")->source, ValueSource::Local);
  EXPECT_EQ(standin.RequestCount(), 1u);
  clock.Advance(std::chrono::seconds(1));
  standin.SetAnswer("SpO2", "96");
  EXPECT_EQ(Rec().Recognize(DisplayCrop(96), "SpO2")->source, ValueSource::Service);
  EXPECT_EQ(standin.RequestCount(), 2u);
}

// No call before the time a 429 asks for: its RetryInfo, or its Retry-After header
// when there is one; with or without the local reader.
TEST_F(LocalReaderTest, NoCallBeforeTheDelayA429AskedFor) {
  struct Case {
    bool localReader;
    std::optional<std::string> retryAfter;
    int delaySeconds;
  } cases[] = {
      {true, std::nullopt, 17}, {true, "3", 3}, {false, std::nullopt, 17}, {false, "3", 3}};
  for (const Case& c : cases) {
    VisionStandin service(kKey, GeminiModel);
    ASSERT_TRUE(service.Start());
    service.SetRetryAdvice("17s", c.retryAfter);
    service.SetMode(VisionStandin::Mode::TooManyRequests);
    RecognizerSettings s = settings;
    s.service.baseURL = service.BaseURL();
    s.localReader = c.localReader;
    DisplayRecognizer rec(s, clock, &stop);
    StdoutCapture cap;
    (void)rec.Recognize(DisplayCrop(97), "SpO2");
    EXPECT_TRUE(HasLine(
        cap.Finish(), Format("  ⏳ Vision service rate-limited: no call for %ds", c.delaySeconds)));
    service.SetMode(VisionStandin::Mode::Normal);
    clock.Advance(std::chrono::seconds(c.delaySeconds) - std::chrono::milliseconds(500));
    auto early = rec.Recognize(DisplayCrop(97), "SpO2");
    EXPECT_EQ(service.RequestCount(), 1u) << c.localReader << " " << c.delaySeconds;
    if (c.localReader) {
      ASSERT_TRUE(early.has_value());
      EXPECT_EQ(early->source, ValueSource::Local);
    } else {
      ASSERT_FALSE(early.has_value());
      EXPECT_EQ(early.error().message, "the vision service asked to wait, 1s left");
    }
    clock.Advance(std::chrono::seconds(1));
    auto later = rec.Recognize(DisplayCrop(97), "SpO2");
    ASSERT_TRUE(later.has_value()) << later.error().message;
    EXPECT_EQ(later->source, ValueSource::Service);
    EXPECT_EQ(service.RequestCount(), 2u);
  }
}

// A crop with nothing lit (a camera's grey frames after a reconnect) is no reading
// at once, and never costs a call.
TEST_F(LocalReaderTest, CropsWithNothingLitAreNeverSent) {
  for (const bool local : {true, false}) {
    RecognizerSettings s = settings;
    s.localReader = local;
    DisplayRecognizer rec(s, clock, &stop);
    for (const int level : {0, 90, 200, 255}) {
      auto r = rec.Recognize(cv::Mat(83, 140, CV_8UC1, cv::Scalar(level)), "SpO2");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "nothing to read: no lit digits in the crop");
    }
  }
  EXPECT_EQ(standin.RequestCount(), 0u);
}

// An unsure local reading leaves it all to the service, which then has its full time.
TEST_F(LocalReaderTest, AnUnsureLocalReadingLeavesItToTheService) {
  standin.SetMode(VisionStandin::Mode::Slow);
  standin.SetSlowDelayMs(800);  // longer than the agreement time, shorter than the limit
  standin.SetAnswer("SpO2", "72");
  auto r = Rec().Recognize(WithStub(DisplayCrop(72)), "SpO2");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->value, 72);
  EXPECT_EQ(r->source, ValueSource::Service);
  EXPECT_FALSE(r->toRemember.empty());

  settings.service.apiKey.clear();
  auto keyless = DisplayRecognizer(settings, clock, &stop).Recognize(DigitCrop("97"), "SpO2");
  ASSERT_FALSE(keyless.has_value());
  EXPECT_EQ(keyless.error().message.rfind("vision service not asked (GEMINI_API_KEY is not set: "
                                          "cannot ask the vision service) and the local reader "
                                          "is not sure: ",
                                          0),
            0u)
      << keyless.error().message;
}

// The SpO2 crop of a simulated camera frame showing `value`, as the processor cuts it.
cv::Mat SimSpO2Crop(int value) {
  SimOptions o;
  o.spo2 = value;
  const cv::Mat base = prepareBaseFrame(RenderCameraFrame(o));
  const Rectangle a = SimLayoutFor(base.cols, base.rows).area[Vital::SpO2];
  return base(cv::Rect(static_cast<int>(a.Min.X), static_cast<int>(a.Min.Y),
                       static_cast<int>(a.Dx()), static_cast<int>(a.Dy())))
      .clone();
}

// A correction from the review page replaces what the cache answers for that crop,
// and nothing else: the same crop is then the corrected value, from the cache.
TEST_F(RecognizerTest, CorrectionReplacesTheEntryForTheSameCrop) {
  standin.SetAnswer("SpO2", "98");  // the service misreads a 96
  ASSERT_EQ(Read(SimSpO2Crop(96)), 98);
  ASSERT_EQ(Read(DigitCrop("72"), "HR"), 72);
  ASSERT_EQ(recognizer->Cache().Size(), 2u);

  ASSERT_TRUE(recognizer->Correct(SimSpO2Crop(96), 96));
  EXPECT_EQ(recognizer->Cache().Size(), 2u) << "the 98 was replaced, the 72 kept";
  auto again = recognizer->Recognize(SimSpO2Crop(96), "SpO2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->value, 96);
  EXPECT_EQ(again->source, ValueSource::Cache);
  EXPECT_GE(again->confidence, 0.9);
  EXPECT_EQ(Read(DigitCrop("72"), "HR"), 72);
  EXPECT_EQ(standin.RequestCount(), 2u);

  // A crop that really shows 98 is not taken for the corrected 96.
  EXPECT_EQ(Read(SimSpO2Crop(98)), 98);
  EXPECT_EQ(standin.RequestCount(), 3u);
  // Correcting a crop the cache has never seen just teaches it.
  ASSERT_TRUE(recognizer->Correct(DigitCrop("61"), 61));
  EXPECT_EQ(Read(DigitCrop("61"), "HR"), 61);
  EXPECT_EQ(standin.RequestCount(), 3u);

  const auto empty = recognizer->Correct(cv::Mat(), 50);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "failed to resize crop: empty image");
}

// Corrections arrive on the review server's threads while the frame loop reads (on
// the real clock here, which, unlike the fake one, any thread may read).
TEST_F(RecognizerTest, CorrectionsWhileTheLoopReads) {
  DisplayRecognizer live(settings, RealClock(), &stop);
  auto read = [&live] {
    auto r = live.Recognize(DigitCrop("97"), "SpO2");
    if (r) live.Remember(*r, "SpO2");  // as the processor does with a plausible pair
    return r ? r->value : -1;
  };
  ASSERT_EQ(read(), 97);
  std::thread reviewer([&live] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(live.Correct(DigitCrop("97"), 97));
  });
  for (int i = 0; i < 200; ++i) EXPECT_EQ(read(), 97);
  reviewer.join();
  EXPECT_EQ(live.Cache().Size(), 1u) << "each correction replaced the last";
  EXPECT_EQ(standin.RequestCount(), 1u);
}

// ---- Every answer checked against the crop -------------------------------------------

// `crop` with a stub of a stroke in the upper left place of its first digit (which
// must have none there): the reader finds the digits but is no longer sure of the
// first, as with a speck or a bezel mark on a real display.
cv::Mat WithStub(const cv::Mat& crop) {
  const SevenSegmentReading clean = ReadSevenSegment(crop);
  EXPECT_TRUE(clean.confident) << clean.reason;
  if (clean.digits.empty()) return crop;
  const cv::Rect b = clean.digits[0].box;
  const int s = std::max(1, static_cast<int>(std::lround(clean.stroke)));
  const int top = b.y + 2 * s, upper = b.height / 2 - 3 * s;
  cv::Mat out = crop.clone();
  out(cv::Rect(b.x, top, s, std::max(2, upper * 45 / 100))).setTo(255);
  return out;
}

// A vision model that misreads every crop, in one of several ways, never gets a wrong
// number through: where the reader is sure, it disagrees; where it is not, the
// answer's segments do not fit the digits it found. A truthful model's answers on the
// same unsure crops stand, checked.
TEST_F(LocalReaderTest, AMisreadingModelNeverGetsANumberThrough) {
  struct Shown {
    cv::Mat crop;
    int value;
    bool sure;
  };
  std::vector<Shown> shown;
  for (int v : {97, 88, 61, 100, 54}) shown.push_back({DisplayCrop(v), v, true});
  for (int v : {72, 75, 78, 70, 35, 23}) {
    const cv::Mat unsure = WithStub(DisplayCrop(v));
    const SevenSegmentReading r = ReadSevenSegment(unsure);
    ASSERT_FALSE(r.confident) << v;
    ASSERT_EQ(r.digits.size(), 2u) << v << ": " << r.reason;
    shown.push_back({unsure, v, false});
  }
  int64_t refused = 0;
  for (const Shown& s : shown) {
    for (int by : {1, -1, 10, 20, -3}) {
      standin.SetAnswer("SpO2", std::to_string(s.value + by));
      clock.Advance(std::chrono::seconds(61));  // a free rate limit for every crop
      StdoutCapture cap;
      auto r = Rec().Recognize(s.crop, "SpO2");
      const std::string out = cap.Finish();
      ASSERT_FALSE(r.has_value()) << s.value << " misread by " << by << " got " << r->value;
      ++refused;
      if (s.sure) {
        EXPECT_EQ(r.error().message.rfind("readers disagree", 0), 0u) << r.error().message;
        continue;
      }
      EXPECT_EQ(r.error().message.rfind(Format("vision answer %d refuted by the display: the "
                                               "display does not show %d here: ",
                                               s.value + by, s.value + by),
                                        0),
                0u)
          << r.error().message;
      EXPECT_TRUE(Contains(
          out,
          Format("] W   ⚠️  Vision answer refuted by the display: SpO2 %d\n", s.value + by)))
          << out;
    }
    standin.SetAnswer("SpO2", std::to_string(s.value));
    clock.Advance(std::chrono::seconds(61));
    auto truthful = Rec().Recognize(s.crop, "SpO2");
    ASSERT_TRUE(truthful.has_value()) << s.value << ": " << truthful.error().message;
    EXPECT_EQ(truthful->value, s.value);
    EXPECT_EQ(truthful->source, ValueSource::Service);
    EXPECT_FALSE(truthful->unchecked) << s.value;
  }
  EXPECT_EQ(Rec().Counters().Disagreements, refused);
  EXPECT_EQ(Rec().Counters().RefutedAnswers, refused / 11 * 6) << "those the reader was unsure of";
  EXPECT_EQ(Rec().Counters().UncheckedAnswers, 0);
  EXPECT_EQ(Rec().Cache().Size(), 0u) << "nothing refused is remembered";
  const cv::Mat saved = cv::imread(Format("test_output/disagreement_SpO2_%02d.png", refused - 1),
                                   cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(cv::norm(saved, shown.back().crop, cv::NORM_INF), 0);
}

// Where the reader finds no digit to test the answer in (here the digits are cut by
// the crop's edge), the answer stands as before, but marked and counted as unchecked.
TEST_F(LocalReaderTest, AnAnswerNoDigitCanTestStandsMarkedUnchecked) {
  const cv::Mat full = DisplayCrop(97);
  const cv::Mat cut = full(cv::Rect(0, full.rows / 4, full.cols, full.rows * 3 / 4)).clone();
  ASSERT_TRUE(ClaimBoxesOf(ReadSevenSegment(cut)).empty()) << ReadSevenSegment(cut).reason;
  DEBUG_MODE = true;
  StdoutCapture cap;
  auto r = Rec().Recognize(cut, "SpO2");
  const std::string out = cap.Finish();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->value, 97);
  EXPECT_TRUE(r->unchecked);
  EXPECT_TRUE(HasLine(out, "  SpO2: 97 from vision (unchecked)")) << out;
  EXPECT_EQ(Rec().Counters().UncheckedAnswers, 1);
  EXPECT_EQ(Rec().Counters().Disagreements, 0);

  ProcessingResult result;
  result.Crop[Vital::SpO2] = result.Crop[Vital::HR] = cut;
  result.Source[Vital::SpO2] = ValueSource::Service;
  result.Unchecked[Vital::SpO2] = true;
  result.Source[Vital::HR] = ValueSource::Cache;
  const auto row = ReviewEntryOf(result);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Source[Vital::SpO2], "vision unchecked");
  EXPECT_EQ(row->Source[Vital::HR], "cache");
}

// ---- Readings taken alone, confirmed later -------------------------------------------

// The service is down while the display changes: the sure local readings stand alone.
// Once it answers again, the processor's idle frames put each of them to it, within
// the rate limit, and what it confirms is kept in the cache's file: a second run over
// the same values pays no call at all.
TEST_F(LocalReaderTest, ReadingsTakenAloneAreConfirmedSoTheNextRunPaysNothing) {
  standin.SetReader([](const std::string& label, const cv::Mat& image) {
    return ReadSimAnswer(image, label, 640, 480);
  });
  const std::vector<int> values = {97, 96, 95, 94, 93, 92, 91, 90, 89, 88, 87};
  ASSERT_TRUE(Rec().LoadOCRCache("learned"));
  standin.SetMode(VisionStandin::Mode::ServerError);
  for (int v : values) {
    auto r = Rec().Recognize(DisplayCrop(v), "SpO2");
    ASSERT_TRUE(r.has_value()) << v << ": " << r.error().message;
    ASSERT_EQ(r->source, ValueSource::Local) << v;
    Rec().Remember(*r, "SpO2");
    clock.Advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(Rec().UnconfirmedCount(), values.size());
  EXPECT_EQ(Rec().Cache().Size(), 0u);
  const size_t failed = standin.RequestCount();

  standin.SetMode(VisionStandin::Mode::Normal);
  Rec().Idle();
  EXPECT_EQ(standin.RequestCount(), failed) << "not while the error pause runs";
  for (int i = 0; i < 200 && Rec().UnconfirmedCount() > 0; ++i) {
    clock.Advance(std::chrono::seconds(1));
    Rec().Idle();
  }
  EXPECT_EQ(Rec().UnconfirmedCount(), 0u);
  EXPECT_EQ(standin.RequestCount(), failed + values.size()) << "each asked once";
  EXPECT_EQ(Rec().Cache().Size(), values.size());
  EXPECT_EQ(Rec().Counters().OCRCallCount, static_cast<int64_t>(values.size()));
  EXPECT_TRUE(clock.sleeps.empty()) << "the rate limit is never waited for";
  recognizer.reset();

  DisplayRecognizer next(settings, clock, &stop);
  ASSERT_TRUE(next.LoadOCRCache("learned"));
  const size_t asked = standin.RequestCount();
  for (int v : values) {
    auto r = next.Recognize(DisplayCrop(v), "SpO2");
    ASSERT_TRUE(r.has_value()) << v;
    EXPECT_EQ(r->value, v);
    EXPECT_EQ(r->source, ValueSource::Cache) << v;
  }
  EXPECT_EQ(standin.RequestCount(), asked) << "the second run pays 0 calls";
}

// At most 64 readings wait; the oldest go first. A confirmation that disagrees is
// warned about and kept out of the cache, one that fails is not tried again, and one
// the cache already knows costs no call.
TEST_F(LocalReaderTest, WaitingReadingsAreBoundedAndEachIsAskedOnce) {
  std::atomic<int> misread{0};
  standin.SetReader([&](const std::string& label, const cv::Mat& image) {
    const std::string truth = ReadSimAnswer(image, label, 640, 480);
    return truth == "FAIL" ? truth : std::to_string(std::stoi(truth) + misread.load());
  });
  settings.service.apiKey.clear();  // no service at all, first
  for (int v = 30; v < 100; ++v) {
    auto r = Rec().Recognize(DisplayCrop(v), "HR");
    ASSERT_TRUE(r.has_value()) << v;
    Rec().Remember(*r, "HR");
  }
  EXPECT_EQ(Rec().UnconfirmedCount(), kMaxUnconfirmed);
  Rec().Idle();
  EXPECT_EQ(standin.RequestCount(), 0u);

  // Each outcome of asking, on a recognizer with a key: 40 misread, 41 failed, 42
  // already known, 43 agreeing.
  settings.service.apiKey = kKey;
  DisplayRecognizer rec(settings, clock, &stop);
  for (int v : {40, 41, 42}) {
    auto r = rec.Recognize(DisplayCrop(v), "HR");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->source, ValueSource::Service);
    if (v == 42) rec.Remember(*r, "HR");  // 42 is now known to the cache
  }
  clock.Advance(std::chrono::seconds(61));
  standin.SetMode(VisionStandin::Mode::ServerError);
  for (int v : {40, 41, 42, 43}) {
    auto r = rec.Recognize(DisplayCrop(v), "HR");
    ASSERT_TRUE(r.has_value());
    rec.Remember(*r, "HR");
    if (v == 40) clock.Advance(settings.errorPause);  // 41 asks again, and fails again
  }
  const size_t before = standin.RequestCount();
  EXPECT_EQ(rec.UnconfirmedCount(), 3u) << "40, 41 and 43 read alone; 42 from the cache";
  clock.Advance(settings.errorPause);
  standin.SetMode(VisionStandin::Mode::Normal);
  misread = 5;  // 40 is taken for 45
  StdoutCapture cap;
  rec.Idle();
  misread = 0;
  EXPECT_TRUE(Contains(cap.Finish(),
                       "] W   ⚠️  Readers disagree on HR: vision 45, local 40 - not cached\n"));
  standin.SetMode(VisionStandin::Mode::ServerError);
  rec.Idle();  // 41: fails, and is dropped
  clock.Advance(settings.errorPause);
  standin.SetMode(VisionStandin::Mode::Normal);
  rec.Idle();  // 43: agrees
  EXPECT_EQ(rec.UnconfirmedCount(), 0u);
  EXPECT_EQ(standin.RequestCount(), before + 3);
  rec.Idle();
  EXPECT_EQ(standin.RequestCount(), before + 3) << "nothing left to ask";
  EXPECT_EQ(rec.Cache().Size(), 2u) << "42 and 43";
  EXPECT_EQ(rec.Counters().Disagreements, 1);
}

}  // namespace
