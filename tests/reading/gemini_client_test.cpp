#include "reading/gemini_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/format.h"
#include "support/capture.h"
#include "support/recog_test_util.h"

using recogtest::DigitCrop;
using recogtest::ScopedEnv;

namespace {

// Recognisable, so a leak is easy to find; never a real key.
const std::string kKey = "AIzaSyTEST-quillet-recog-KEY-0123456789";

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
  cv::Mat grey;
  cv::resize(DigitCrop("97"), grey, cv::Size(140, 85));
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

TEST(RequestBody, CompactWithMembersInNameOrder) {
  EXPECT_EQ(BuildGeminiRequestBody("QUJD", "SpO2"),
            R"({"contents":[{"parts":[{"text":"This image shows a SpO2 reading from a pulse )"
            R"(oximeter. What number is displayed? Reply with ONLY the number (2-3 digits). If )"
            R"(unclear, reply FAIL."},{"inline_data":{"data":"QUJD","mime_type":"image/png"}}]}],)"
            R"("generationConfig":{"maxOutputTokens":10,"temperature":0}})");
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

}  // namespace
