// The client of the Gemini vision service: one request about one crop, and what the
// service's answer says.
//
// It knows the service's protocol and nothing of the recognizer's policy: the
// request body, the PNG/Base64 encoding of the crop, the parsing of the answer and
// of a 429's delay. What to do with a delay or a failure (hold off, pause, fall back
// to the local reader) is the recognizer's choice.
//
// Operator settings, read from the environment once by the run mode
// (GeminiSettingsFromEnvironment):
//   GEMINI_API_KEY       the service key; sent only in the "x-goog-api-key" header
//   GEMINI_API_BASE_URL  default "https://generativelanguage.googleapis.com"
//   GEMINI_MODEL         default GeminiModel
#pragma once

#include <chrono>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/http.h"
#include "common/types.h"

inline const char* const GeminiModel = "gemini-2.0-flash-exp";
inline const char* const kDefaultGeminiBaseURL = "https://generativelanguage.googleapis.com";

struct GeminiSettings {
  std::string apiKey;                           // empty: the service cannot be asked
  std::string baseURL = kDefaultGeminiBaseURL;  // without trailing slashes
  std::string model = GeminiModel;
  std::chrono::milliseconds requestTimeout{10000};  // the whole exchange with the service
};

// The operator's settings as the environment gives them now.
GeminiSettings GeminiSettingsFromEnvironment();

// Why a call cannot be made with these settings, before anything is sent: no key, a
// key with control characters, or a model name that would change the request path.
std::optional<std::string> GeminiSettingsProblem(const GeminiSettings& settings);

// Estimated service cost in US dollars: US$ 0.10 per million tokens.
double EstimateCost(int64_t tokens);

// What one exchange with the service gave: the number, or the error (the key and any
// piece of it masked), and what the answer tells about the service.
struct GeminiAnswer {
  Result<int64_t> value;
  int64_t totalTokens = 0;  // "totalTokenCount" of a 200 reply with a first part
  // A 429 asked for no call before this delay (RetryDelayAfter429).
  std::optional<std::chrono::milliseconds> retryDelay;
  // A 5xx answer, a time-out or a network error; a stop is none of these.
  bool serviceFailed = false;
};

// Sends one request about the PNG in `b64img` for the display `displayName`, giving
// the exchange `timeout` at most; a requested `stop` cuts it short. Reads the wall
// time on `clock` when a 429's Retry-After names a date. Errors: the transport's,
// "Gemini API error <status>: <body as one bounded line>", "failed to parse
// response: ...", "no response from Gemini", or extractNumberFromResponse's.
GeminiAnswer AskGemini(const GeminiSettings& settings, const std::string& b64img,
                       const std::string& displayName, std::chrono::milliseconds timeout,
                       Clock& clock, const StopToken* stop);

// What the service's answer `response` says, as AskGemini reports it (without the
// key's masking): the number of a 200 reply, or "Gemini API error <status>: ...",
// "failed to parse response: ...", "no response from Gemini" or
// extractNumberFromResponse's error; a 429's delay taken against the wall time `now`.
GeminiAnswer ReadGeminiAnswer(const HttpResponse& response, TimePoint now);

// The PNG encoding of `img` in standard Base64. 8-bit images with 1, 3 (BGR) or 4
// channels only: "failed to convert Mat to image: ..." otherwise, and
// "failed to encode PNG: ..." when the encoder fails.
Result<std::string> matToBase64PNGForGemini(const cv::Mat& img);

// Standard Base64 (RFC 4648, padded, no line breaks).
std::string Base64Encode(const std::string& bytes);

// The number in the model's answer, which must be exactly one whole number, optionally
// followed by "%" or "bpm" (any case); spaces around it and one final line feed are
// allowed. Fails with "LLM returned FAIL (unclear image)" when the answer contains FAIL
// in any case, "no number found in response: <answer>" without any digit,
// "no single number in response: <answer>" for anything else ("98 or 96", "97.5",
// "SpO2 97%", "-5", "9 7"), and "value out of range: <digits>" when the number does not
// fit 64 bits. The answer in a message is made fit for a log line (OutsideText).
Result<int64_t> extractNumberFromResponse(const std::string& text);

// How long to hold off the service after a 429 reply: the "Retry-After" header's
// value (seconds, or an HTTP date taken against `now`) when it has a usable one,
// else the "retryDelay" of the error body's RetryInfo detail ("17s", "0.5s"), else
// 30 s. Never more than an hour, whatever the reply says.
std::chrono::milliseconds RetryDelayAfter429(const std::optional<std::string>& retryAfter,
                                             const std::string& body, TimePoint now);

// The compact request body for one crop.
std::string BuildGeminiRequestBody(const std::string& b64img, const std::string& displayName);
