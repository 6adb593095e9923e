#include "reading/gemini_ocr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "layout/detection.h"
#include "framesim.h"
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

// ---- Cache lookup ------------------------------------------------------------------

class CacheTest : public ::testing::Test {
 protected:
  void Add(const cv::Mat& img, int64_t value) {
    cache.Add(resizeForOCR(img), value, std::chrono::system_clock::now());
  }
  OCRCache cache;
};

TEST_F(CacheTest, EmptyCacheGivesNothing) {
  const CacheMatch m = findBestCacheMatch(resizeForOCR(DigitCrop("97")), cache);
  EXPECT_FALSE(m.found);
  EXPECT_EQ(m.similarity, 0.0f);
}

TEST_F(CacheTest, StoredImageScoresOneAtItsCentre) {
  Add(DigitCrop("72"), 72);
  Add(DigitCrop("97"), 97);
  const CacheMatch m = findBestCacheMatch(resizeForOCR(DigitCrop("97")), cache);
  ASSERT_TRUE(m.found);
  EXPECT_EQ(m.index, 1);
  EXPECT_EQ(m.Value, 97);
  EXPECT_NEAR(m.similarity, 1.0f, 1e-4);
  // The 84x51 centre of a 140x85 entry lies at (28, 17) in an identical query.
  EXPECT_EQ(m.marginX, 28);
  EXPECT_EQ(m.marginY, 17);
  EXPECT_EQ(m.location, cv::Point(28, 17));
}

TEST_F(CacheTest, EqualScoresKeepTheOlderEntry) {
  Add(DigitCrop("88"), 1);
  Add(DigitCrop("88"), 2);
  const CacheMatch m = findBestCacheMatch(resizeForOCR(DigitCrop("88")), cache);
  ASSERT_TRUE(m.found);
  EXPECT_EQ(m.index, 0);
  EXPECT_EQ(m.Value, 1);
}

TEST_F(CacheTest, EntriesScoringZeroOrLessNeverWin) {
  // A brightness ramp rising to the right against one falling to the right: every
  // window of the query correlates at exactly -1 with the entry's centre.
  cv::Mat rising(85, 140, CV_8UC1), falling(85, 140, CV_8UC1);
  for (int x = 0; x < 140; ++x) {
    rising.col(x).setTo(x);
    falling.col(x).setTo(255 - x);
  }
  cache.Add(falling, 97, {});
  const CacheMatch m = findBestCacheMatch(rising, cache);
  EXPECT_FALSE(m.found);
  EXPECT_EQ(m.similarity, 0.0f);
}

TEST_F(CacheTest, EmptyAndForeignEntriesArePassedOver) {
  cache.Add(cv::Mat(), 5, {});
  cv::Mat colour;
  cv::cvtColor(resizeForOCR(DigitCrop("97")), colour, cv::COLOR_GRAY2BGR);
  cache.Add(colour, 6, {});
  Add(DigitCrop("97"), 97);
  const CacheMatch m = findBestCacheMatch(resizeForOCR(DigitCrop("97")), cache);
  ASSERT_TRUE(m.found);
  EXPECT_EQ(m.index, 2);
}

TEST_F(CacheTest, QueriesNotLargerThanTheTemplateMatchNothing) {
  Add(DigitCrop("97"), 97);
  struct Case {
    int w, h;
    bool found;
  };
  // The template of a 140x85 entry is 84x51: the query must be strictly larger.
  for (const Case c : {Case{84, 85, false}, Case{140, 51, false}, Case{85, 52, true}}) {
    cv::Mat q;
    cv::resize(DigitCrop("97"), q, cv::Size(c.w, c.h));
    const CacheMatch m = findBestCacheMatch(q, cache);
    EXPECT_EQ(m.found, c.found) << c.w << "x" << c.h;
    if (!c.found) {
      EXPECT_EQ(m.similarity, 0.0f);
    }
  }
}

TEST_F(CacheTest, ClearReleasesEveryImageOnce) {
  cv::Mat img = resizeForOCR(DigitCrop("97"));
  cache.Add(img, 97, {});
  ASSERT_EQ(img.u->refcount, 2);
  cache.Clear();
  EXPECT_EQ(img.u->refcount, 1);
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_FALSE(findBestCacheMatch(img, cache).found);
}

TEST(CacheHit, ThresholdIsTheFloatNearestPointNine) {
  EXPECT_TRUE(isCacheHit(0.9f));
  EXPECT_TRUE(isCacheHit(static_cast<float>(0.9)));
  EXPECT_FALSE(isCacheHit(std::nextafter(0.9f, 0.0f)));
  EXPECT_FALSE(isCacheHit(0.8999f));
  EXPECT_TRUE(isCacheHit(1.0f));
}

// ---- Pure helpers ------------------------------------------------------------------

TEST(ExtractNumber, OnlyOneWholeNumberIsAReading) {
  struct Case {
    std::string text;
    int64_t value;  // -1: error expected
    std::string error;
  };
  const std::string longAnswer = "The display shows " + std::string(300, 'x');
  const Case cases[] = {
      {"97", 97, ""},
      {"97\n", 97, ""},
      {"  97 \n", 97, ""},
      {"\t97\t", 97, ""},
      {"97\r\n", 97, ""},
      {"97%", 97, ""},
      {"97 %\n", 97, ""},
      {"72 bpm", 72, ""},
      {"72BPM", 72, ""},
      {"097", 97, ""},
      {"100", 100, ""},
      // Anything else is not a reading, whichever number one might pick from it.
      {"98 or 96", -1, "no single number in response: 98 or 96"},
      {"97.5", -1, "no single number in response: 97.5"},
      {"SpO2 97%", -1, "no single number in response: SpO2 97%"},
      {"-5", -1, "no single number in response: -5"},
      {"9 7", -1, "no single number in response: 9 7"},
      {"+97", -1, "no single number in response: +97"},
      {"The value is 97%", -1, "no single number in response: The value is 97%"},
      {"97 bpm%", -1, "no single number in response: 97 bpm%"},
      {"97\n\n", -1, "no single number in response: 97\\n"},
      {"\n97", -1, "no single number in response: \\n97"},
      {"97\nHR 72", -1, "no single number in response: 97\\nHR 72"},
      {longAnswer + " 97", -1,
       "no single number in response: " + longAnswer.substr(0, 200) + "\u2026"},
      {"fail", -1, "LLM returned FAIL (unclear image)"},
      {"FAIL", -1, "LLM returned FAIL (unclear image)"},
      {"Failed to read", -1, "LLM returned FAIL (unclear image)"},
      {"unclear", -1, "no number found in response: unclear"},
      {"  unclear \n", -1, "no number found in response: unclear"},
      {"", -1, "no number found in response: "},
      {"   ", -1, "no number found in response: "},
      {"9223372036854775807", 9223372036854775807LL, ""},
      {"9223372036854775808", -1, "value out of range: 9223372036854775808"},
      {std::string(300, '9'), -1, "value out of range: " + std::string(200, '9') + "\u2026"},
  };
  for (const auto& c : cases) {
    const auto r = extractNumberFromResponse(c.text);
    if (c.value >= 0) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

TEST(ExtractNumber, MessagesCutWholeCharacters) {
  // 250 two-byte characters, then a digit: the message holds the first 200 of them
  // and the mark of the cut, never half a character.
  std::string text;
  for (int i = 0; i < 250; ++i) text += "\xc3\xa9";  // é
  text += "1";
  const auto r = extractNumberFromResponse(text);
  ASSERT_FALSE(r.has_value());
  const std::string prefix = "no single number in response: ";
  ASSERT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
  EXPECT_EQ(r.error().message.size(), prefix.size() + 400 + std::string("\u2026").size());
  EXPECT_TRUE(r.error().message.ends_with("\xc3\xa9\u2026")) << r.error().message;
}

TEST(RetryDelay, HeaderThenRetryInfoThenThirtySeconds) {
  using std::chrono::milliseconds;
  const TimePoint now = std::chrono::system_clock::from_time_t(1445412480);  // 07:28:00 GMT
  const std::string retryInfo17 =
      R"({"error":{"code":429,"message":"Resource has been exhausted (e.g. check quota).",)"
      R"("status":"RESOURCE_EXHAUSTED","details":[{"@type":"type.googleapis.com/google.rpc.)"
      R"(QuotaFailure","violations":[]},{"@type":"type.googleapis.com/google.rpc.RetryInfo",)"
      R"("retryDelay":"17s"}]}})";
  const auto body = [](const std::string& delay) {
    return R"({"error":{"details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":")" +
           delay + R"("}]}})";
  };
  struct Case {
    std::optional<std::string> header;
    std::string body;
    milliseconds expected;
  } cases[] = {
      {std::nullopt, retryInfo17, milliseconds(17000)},
      {std::nullopt, body("0.5s"), milliseconds(500)},
      {std::nullopt, body("2.0001s"), milliseconds(2001)},
      {std::nullopt, body("0s"), milliseconds(0)},
      {std::nullopt, body("17"), milliseconds(30000)},
      {std::nullopt, body("-3s"), milliseconds(30000)},
      {std::nullopt, body("soon"), milliseconds(30000)},
      {std::nullopt, body("86400s"), milliseconds(3600000)},
      {std::nullopt, "", milliseconds(30000)},
      {std::nullopt, "<html>Too Many Requests</html>", milliseconds(30000)},
      {std::nullopt, R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED"}})",
       milliseconds(30000)},
      {std::nullopt, R"({"error":{"details":[{"retryDelay":"5s"}]}})", milliseconds(30000)},
      {"42", retryInfo17, milliseconds(42000)},
      {" 3 ", "", milliseconds(3000)},
      {"0", "", milliseconds(0)},
      {"Wed, 21 Oct 2015 07:28:09 GMT", "", milliseconds(9000)},
      {"Wed, 21 Oct 2015 07:27:00 GMT", retryInfo17, milliseconds(0)},
      {"99999999999999999999", "", milliseconds(3600000)},
      // Centuries ahead: longer than the clock's nanoseconds reach, held to the hour.
      {"Wed, 21 Oct 6758 07:28:00 GMT", "", milliseconds(3600000)},
      {"later", retryInfo17, milliseconds(17000)},
      {"-5", "", milliseconds(30000)},
      {"", "", milliseconds(30000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetryDelayAfter429(c.header, c.body, now).count(), c.expected.count())
        << (c.header ? *c.header : "(no header)") << " | " << c.body;
  }
}

TEST(EstimateCost, TenCentsPerMillionTokens) {
  EXPECT_DOUBLE_EQ(EstimateCost(1000000), 0.1);
  EXPECT_DOUBLE_EQ(EstimateCost(12345), 0.0012345);
  EXPECT_EQ(Format("%.4f", EstimateCost(1000000)), "0.1000");
  EXPECT_EQ(Format("%.4f", EstimateCost(12345)), "0.0012");
  EXPECT_EQ(EstimateCost(0), 0.0);
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64Encode(in), out) << in;
}

TEST(MatToBase64PNG, EncodesGreyColourAndAlphaAndRefusesOthers) {
  const cv::Mat grey = resizeForOCR(DigitCrop("97"));
  for (int code :
       {-1, static_cast<int>(cv::COLOR_GRAY2BGR), static_cast<int>(cv::COLOR_GRAY2BGRA)}) {
    cv::Mat img = grey;
    if (code >= 0) cv::cvtColor(grey, img, code);
    auto b64 = matToBase64PNGForGemini(img);
    ASSERT_TRUE(b64.has_value()) << b64.error().message;
    EXPECT_EQ(b64->find('\n'), std::string::npos);
  }
  cv::Mat wide(85, 140, CV_16UC1, cv::Scalar(0));
  auto r = matToBase64PNGForGemini(wide);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "failed to convert Mat to image: unsupported matrix type CV_16UC1");
}

TEST(ResizeForOCR, AlwaysGives140By85) {
  for (cv::Size s : {cv::Size(300, 40), cv::Size(20, 200), cv::Size(140, 85)}) {
    cv::Mat out = resizeForOCR(cv::Mat(s, CV_8UC1, cv::Scalar(255)));
    EXPECT_EQ(out.cols, 140);
    EXPECT_EQ(out.rows, 85);
  }
  EXPECT_TRUE(resizeForOCR(cv::Mat()).empty());
}

TEST(RequestBody, CompactWithMembersInNameOrder) {
  EXPECT_EQ(BuildGeminiRequestBody("QUJD", "SpO2"),
            R"({"contents":[{"parts":[{"text":"This image shows a SpO2 reading from a pulse )"
            R"(oximeter. What number is displayed? Reply with ONLY the number (2-3 digits). If )"
            R"(unclear, reply FAIL."},{"inline_data":{"data":"QUJD","mime_type":"image/png"}}]}],)"
            R"("generationConfig":{"maxOutputTokens":10,"temperature":0}})");
}

TEST(MaskSecret, ReplacesEveryOccurrence) {
  // Occurrences side by side are one masked stretch.
  EXPECT_EQ(MaskSecret("a KEY b KEYKEY", "KEY"), "a *** b ***");
  EXPECT_EQ(MaskSecret("echo AIzaSyKEY-abcdef", "AIzaSyKEY-abcdefgh"), "echo ***");
  EXPECT_EQ(MaskSecret("text", ""), "text");
}

// ---- Rate limit --------------------------------------------------------------------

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

// ---- Recognizer against the stand-in ------------------------------------------------

class GeminiOCRTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin.Start());
    settings.apiKey = kKey;
    settings.baseURL = standin.BaseURL();
    settings.requestTimeout = std::chrono::milliseconds(5000);
    // The cache and the service alone; the local reader beside them has its
    // own tests.
    settings.localReader = false;
    recognizer = std::make_unique<GeminiRecognizer>(settings, clock, &stop);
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
  std::unique_ptr<GeminiRecognizer> With(const GeminiSettings& other) {
    return std::make_unique<GeminiRecognizer>(other, clock, &stop);
  }

  VisionStandin standin{kKey, GeminiModel};
  FakeClock clock;
  StopToken stop;
  GeminiSettings settings;
  std::unique_ptr<GeminiRecognizer> recognizer;
};

TEST_F(GeminiOCRTest, ResetOCRCacheEmptiesTheCacheAndKeepsCounters) {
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
TEST_F(GeminiOCRTest, ACacheKeptInADirectoryOutlivesTheRecognizer) {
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

TEST_F(GeminiOCRTest, ACacheDirectoryThatCannotBeUsedLeavesTheCacheInMemory) {
  TempCwd dir;
  WriteFile("taken", "a file where the directory should be");
  ASSERT_EQ(Read(DigitCrop("97")), 97);
  StdoutCapture cap;
  EXPECT_FALSE(recognizer->LoadOCRCache("taken/cache"));
  const std::string out = cap.Finish();
  EXPECT_NE(out.find("] W ⚠️  failed to open digit cache in taken/cache: "), std::string::npos) << out;
  EXPECT_NE(out.find(": the OCR cache is kept in memory only\n"), std::string::npos) << out;
  EXPECT_TRUE(HasLine(out, "🗑️  OCR cache cleared")) << out;
  EXPECT_EQ(recognizer->Cache().Size(), 0u);
}

TEST(GeminiSettings, ComeFromTheEnvironment) {
  ScopedEnv key("GEMINI_API_KEY", kKey);
  ScopedEnv base("GEMINI_API_BASE_URL", "http://127.0.0.1:9//");
  ScopedEnv model("GEMINI_MODEL", std::nullopt);
  const GeminiSettings s = GeminiSettingsFromEnvironment();
  EXPECT_EQ(s.apiKey, kKey);
  EXPECT_EQ(s.baseURL, "http://127.0.0.1:9");
  EXPECT_EQ(s.model, "gemini-2.0-flash-exp");
  EXPECT_EQ(s.requestTimeout, std::chrono::milliseconds(10000));
  ScopedEnv none("GEMINI_API_KEY", std::nullopt);
  ScopedEnv noBase("GEMINI_API_BASE_URL", std::nullopt);
  EXPECT_EQ(GeminiSettingsFromEnvironment().apiKey, "");
  EXPECT_EQ(GeminiSettingsFromEnvironment().baseURL, "https://generativelanguage.googleapis.com");
}

TEST_F(GeminiOCRTest, ReadsTheAnswerCachesItOnceRememberedAndHitsTheSecondTime) {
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
TEST_F(GeminiOCRTest, RecognizersShareNoState) {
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
TEST_F(GeminiOCRTest, OneSegmentDifferenceIsAskedNotRemembered) {
  auto crop = [](int value) {
    SimOptions o;
    o.spo2 = value;
    const cv::Mat base = prepareBaseFrame(RenderCameraFrame(o));
    const Rectangle a = SimLayoutFor(base.cols, base.rows).spo2Area;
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

TEST_F(GeminiOCRTest, FailedRepliesCacheNothingAndCountTokensOnlyWithAPart) {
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
TEST_F(GeminiOCRTest, ErrorStatusCarriesTheBodyAsOneBoundedLine) {
  standin.SetMode(VisionStandin::Mode::TooManyRequests);
  auto r = recognizer->Recognize(DigitCrop("97"), "HR");
  ASSERT_FALSE(r.has_value());
  const std::string& msg = r.error().message;
  const std::string prefix = "Gemini API error 429: {\\n  \"error\": {\\n    \"code\": 429,";
  EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  EXPECT_NE(msg.find("\"status\": \"RESOURCE_EXHAUSTED\""), std::string::npos) << msg;
}

TEST_F(GeminiOCRTest, SlowReplyEndsAtTheTimeLimit) {
  GeminiSettings quick = settings;
  quick.requestTimeout = std::chrono::milliseconds(300);
  auto impatient = With(quick);
  standin.SetMode(VisionStandin::Mode::Slow);
  standin.SetSlowDelayMs(5000);
  auto r = impatient->Recognize(DigitCrop("97"), "SpO2");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
  EXPECT_EQ(impatient->Cache().Size(), 0u);
}

// A stop ends a call the service holds, without waiting for its time limit.
TEST_F(GeminiOCRTest, StopCutsACallInFlightShort) {
  standin.SetMode(VisionStandin::Mode::Slow);
  standin.SetSlowDelayMs(8000);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.Request();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = recognizer->Recognize(DigitCrop("97"), "SpO2");
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "cancelled: stopping");
  // Once stopping, a miss asks nothing more.
  auto after = recognizer->Recognize(DigitCrop("41"), "HR");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, "stopping: the vision service was not asked");
  EXPECT_EQ(standin.RequestCount(), 1u);
}

TEST_F(GeminiOCRTest, WrongKeyIsReportedWithTheKeyMasked) {
  GeminiSettings wrong = settings;
  wrong.apiKey = "AIzaSyWRONG-quillet-recog-KEY-987654321";
  auto r = With(wrong)->Recognize(DigitCrop("97"), "SpO2");
  ASSERT_FALSE(r.has_value());
  const std::string& msg = r.error().message;
  EXPECT_EQ(msg.rfind("Gemini API error 400: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("\"code\": 400"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("WRONG-quillet"), std::string::npos);
  EXPECT_EQ(msg.find(kKey), std::string::npos);
}

TEST_F(GeminiOCRTest, MissingKeyFailsEveryMissWithoutAsking) {
  GeminiSettings none = settings;
  none.apiKey.clear();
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

TEST_F(GeminiOCRTest, KeyPresentMeansNoWarning) {
  StdoutCapture cap;
  EXPECT_TRUE(recognizer->WarnIfNoKey());
  EXPECT_EQ(cap.Finish(), "");
}

TEST_F(GeminiOCRTest, ModelAndBaseAddressAreOperatorSettings) {
  VisionStandin other(kKey, "gemini-2.5-flash");
  ASSERT_TRUE(other.Start());
  ScopedEnv key("GEMINI_API_KEY", kKey);
  ScopedEnv base("GEMINI_API_BASE_URL", other.BaseURL() + "/");
  ScopedEnv model("GEMINI_MODEL", "gemini-2.5-flash");
  auto r = With(GeminiSettingsFromEnvironment())->Recognize(DigitCrop("97"), "SpO2");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(other.RequestCount(), 1u);
  EXPECT_EQ(other.Requests()[0].path, "/v1beta/models/gemini-2.5-flash:generateContent");
}

TEST_F(GeminiOCRTest, ModelNamesThatWouldChangeThePathAreRefused) {
  for (const char* bad : {"../../x", "m?key=1", "a/b", "m#x"}) {
    GeminiSettings odd = settings;
    odd.model = bad;
    auto r = With(odd)->Recognize(DigitCrop("97"), "SpO2");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "GEMINI_MODEL is not a valid model name");
  }
  EXPECT_EQ(standin.RequestCount(), 0u);
}

TEST_F(GeminiOCRTest, RefusedConnectionIsAnErrorWithoutTheKey) {
  // A port that was just free: nothing listens there now.
  std::string url;
  {
    VisionStandin gone(kKey, GeminiModel);
    ASSERT_TRUE(gone.Start());
    url = gone.BaseURL();
  }
  GeminiSettings nowhere = settings;
  nowhere.baseURL = url;
  auto r = With(nowhere)->Recognize(DigitCrop("97"), "SpO2");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.find(kKey), std::string::npos);
  EXPECT_FALSE(r.error().message.empty());
}

TEST_F(GeminiOCRTest, DebugLinesTellHitsMissesAndCalls) {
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

TEST_F(GeminiOCRTest, ManyMissesPassThroughTheRateLimiter) {
  // Ten crops that are not remembered: the ninth and tenth wait on the (fake) clock.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(recognizer->Recognize(DigitCrop(std::to_string(40 + 7 * i)), "HR").has_value());
  }
  EXPECT_EQ(standin.RequestCount(), 10u);
  EXPECT_EQ(clock.sleeps.size(), 1u);  // all eight at one instant: one wait lets two go
}

TEST_F(GeminiOCRTest, KeyThatWouldSplitTheHeaderIsRefused) {
  GeminiSettings split = settings;
  split.apiKey = kKey + "\r\nX-Injected: 1";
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
    const Rectangle a = SimLayoutFor(base.cols, base.rows).spo2Area;
    it = crops
             .emplace(value, base(cv::Rect(static_cast<int>(a.Min.X), static_cast<int>(a.Min.Y),
                                           static_cast<int>(a.Dx()), static_cast<int>(a.Dy())))
                                 .clone())
             .first;
  }
  return it->second;
}

class LocalReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin.Start());
    settings.apiKey = kKey;
    settings.baseURL = standin.BaseURL();
    settings.requestTimeout = std::chrono::milliseconds(5000);
    settings.agreementTimeout = std::chrono::milliseconds(300);
    std::filesystem::create_directory("test_output");
  }
  void TearDown() override { DEBUG = DEBUG_MODE = false; }

  // Built on first use, so that a test can change the settings first.
  GeminiRecognizer& Rec() {
    if (!recognizer) recognizer = std::make_unique<GeminiRecognizer>(settings, clock, &stop);
    return *recognizer;
  }

  TempCwd cwd;
  VisionStandin standin{kKey, GeminiModel};
  FakeClock clock;
  StopToken stop;
  GeminiSettings settings;
  std::unique_ptr<GeminiRecognizer> recognizer;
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
    std::function<void(GeminiSettings&, VisionStandin&)> setUp;
    int64_t sent;     // requests the first reading sends; the second sends none
    size_t received;  // of those, the ones that reach the service
  } cases[] = {
      {"no key", [](GeminiSettings& s, VisionStandin&) { s.apiKey.clear(); }, 0, 0},
      {"a 500", [](GeminiSettings&, VisionStandin& v) { v.SetMode(M::ServerError); }, 1, 1},
      {"a 429", [](GeminiSettings&, VisionStandin& v) { v.SetMode(M::TooManyRequests); }, 1, 1},
      {"a time-out",
       [](GeminiSettings&, VisionStandin& v) {
         v.SetMode(M::Slow);
         v.SetSlowDelayMs(5000);
       },
       1, 1},
      {"no service", [&](GeminiSettings& s, VisionStandin&) { s.baseURL = closedURL; }, 1, 0},
  };
  for (const Case& c : cases) {
    VisionStandin service(kKey, GeminiModel);
    ASSERT_TRUE(service.Start());
    GeminiSettings s = settings;
    s.baseURL = service.BaseURL();
    c.setUp(s, service);
    GeminiRecognizer rec(s, clock, &stop);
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

// Eight calls in the minute: a sure reading is given at once, an unsure one is no
// reading for now. Nothing waits for the rate limit.
TEST_F(LocalReaderTest, ALimiterThatWouldWaitIsNotWaitedFor) {
  for (int i = 0; i < 8; ++i) {
    // Drawn in another font: the local reader is not sure of these.
    ASSERT_TRUE(Rec().Recognize(DigitCrop(std::to_string(40 + i)), "HR").has_value());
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
  EXPECT_TRUE(Rec().Recognize(DigitCrop("97"), "HR").has_value());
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
    GeminiSettings s = settings;
    s.baseURL = service.BaseURL();
    s.localReader = c.localReader;
    GeminiRecognizer rec(s, clock, &stop);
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
    GeminiSettings s = settings;
    s.localReader = local;
    GeminiRecognizer rec(s, clock, &stop);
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
  auto r = Rec().Recognize(DigitCrop("97"), "SpO2");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->value, 97);
  EXPECT_EQ(r->source, ValueSource::Service);
  EXPECT_FALSE(r->toRemember.empty());

  settings.apiKey.clear();
  auto keyless = GeminiRecognizer(settings, clock, &stop).Recognize(DigitCrop("97"), "SpO2");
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
  const Rectangle a = SimLayoutFor(base.cols, base.rows).spo2Area;
  return base(cv::Rect(static_cast<int>(a.Min.X), static_cast<int>(a.Min.Y),
                       static_cast<int>(a.Dx()), static_cast<int>(a.Dy())))
      .clone();
}

// A correction from the review page replaces what the cache answers for that crop,
// and nothing else: the same crop is then the corrected value, from the cache.
TEST_F(GeminiOCRTest, CorrectionReplacesTheEntryForTheSameCrop) {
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
TEST_F(GeminiOCRTest, CorrectionsWhileTheLoopReads) {
  GeminiRecognizer live(settings, RealClock(), &stop);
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

}  // namespace
