// The digit-image cache and the Gemini recognizer.
//
// Every crop the vision service has read is remembered with its number; a crop that
// matches a remembered one closely enough (and shows no segment-sized difference) is
// answered from memory instead of a paid call. Calls are limited to 8 in any 60 s.
//
// Operator settings, read from the environment at every call:
//   GEMINI_API_KEY       the service key; sent only in the "x-goog-api-key" header
//   GEMINI_API_BASE_URL  default "https://generativelanguage.googleapis.com"
//   GEMINI_MODEL         default GeminiModel
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "helpers.h"
#include "types.h"

// ---- Usage counters ------------------------------------------------------------

// Process-wide, zero at start, never reset (emptying the cache leaves them alone).
extern std::atomic<int64_t> OCRCacheHits;    // readings answered from the cache
extern std::atomic<int64_t> OCRCallCount;    // readings answered by the service and cached
extern std::atomic<int64_t> OCRTotalTokens;  // "totalTokenCount" of every usable 200 reply

// Estimated service cost in US dollars: US$ 0.10 per million tokens.
double EstimateCost(int64_t tokens);

// ---- Digit-image cache ---------------------------------------------------------

struct OCRCacheEntry {
  cv::Mat Image;        // 140x85, 8-bit, owned by the entry
  int64_t Value = 0;    // the number the service read, before any plausibility check
  TimePoint Timestamp;  // when it was added; never consulted
};

// An in-memory list of remembered crops, oldest first. Lookups hold the lock shared,
// adding and emptying hold it exclusively.
class OCRCache {
 public:
  // Appends an entry; the cache takes over `image`.
  void Add(cv::Mat image, int64_t value, TimePoint when);
  // Number of entries.
  size_t Size() const;
  // Releases every image and empties the list (no log line; see ResetOCRCache).
  void Clear();

  mutable std::shared_mutex mu;
  std::vector<OCRCacheEntry> entries;
};

// The single process-wide cache.
extern OCRCache ocrCache;

// Empties `ocrCache` and logs "🗑️  OCR cache cleared". Counters stay.
void ResetOCRCache();

// The outcome of a lookup. `found` is false when no entry scored above 0.
struct CacheMatch {
  bool found = false;
  int index = -1;        // position of the best entry in the list
  int64_t Value = 0;     // the best entry's number
  float similarity = 0;  // best TM_CCOEFF_NORMED score, 0 without a best entry
  cv::Point location;    // top-left of the entry's centre template in the query
  int marginX = 0;       // where that template starts inside the entry's image
  int marginY = 0;
  cv::Mat image;  // the best entry's image (shares the cache's pixels)
};

// Compares `img` with the centre of every entry (margins of a fifth of each side, at
// least 10 px) and gives the best-scoring entry; ties keep the older one, and a score
// of 0 or below never wins. Entries whose centre is not strictly smaller than the
// query in both directions, empty images and images of another type are passed over.
// With DEBUG set prints "    Best match: ..." straight to standard output.
CacheMatch findBestCacheMatch(const cv::Mat& img, const OCRCache& cache = ocrCache);

// A score is a cache hit at 0.9 or more, compared in 32-bit floating point.
constexpr float kCacheHitThreshold = 0.9f;
inline bool isCacheHit(float similarity) { return similarity >= kCacheHitThreshold; }

// Every entry scoring at least the hit threshold, best first (ties: older first), as
// findBestCacheMatch scores them. Used when the best one fails the whole-image
// confirmation: a 98 must still find its own entry when an older 96 scores the same.
std::vector<CacheMatch> findCacheCandidates(const cv::Mat& img, const OCRCache& cache = ocrCache);

// ---- Recognizer ----------------------------------------------------------------

inline const char* const GeminiModel = "gemini-2.0-flash-exp";
inline const char* const kDefaultGeminiBaseURL = "https://generativelanguage.googleapis.com";

// The operator settings as they stand in the environment now.
struct GeminiSettings {
  std::string apiKey;   // empty when GEMINI_API_KEY is unset
  std::string baseURL;  // trailing slashes removed
  std::string model;
};
GeminiSettings CurrentGeminiSettings();

// Logs one warning (Both/Warning) when GEMINI_API_KEY is unset or empty; each run mode
// calls it once at start. Returns whether a key is present.
bool WarnIfNoGeminiKey();

// Reads the number in `img` (a "SpO2" or "HR" crop, only read): cache first, then the
// service. Fails (the caller records -1) with the service's or the parser's error; on failure
// nothing is cached and OCRCallCount is unchanged. Never throws.
Result<int64_t> GeminiOCR(const cv::Mat& img, const std::string& displayName);

// A new 140x85 image (INTER_LINEAR, aspect not kept); empty for an empty input.
cv::Mat resizeForOCR(const cv::Mat& img);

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
// fit 64 bits. The answer in a message is cut to 200 characters, control characters
// shown as spaces.
Result<int64_t> extractNumberFromResponse(const std::string& text);

// How long to hold off the service after a 429 reply: the "Retry-After" header's
// value (seconds, or an HTTP date taken against `now`) when it has a usable one,
// else the "retryDelay" of the error body's RetryInfo detail ("17s", "0.5s"), else
// 30 s. Never more than an hour, whatever the reply says.
std::chrono::milliseconds RetryDelayAfter429(const std::optional<std::string>& retryAfter,
                                             const std::string& body, TimePoint now);

// The compact request body for one crop.
std::string BuildGeminiRequestBody(const std::string& b64img, const std::string& displayName);

// One request to the service with the current settings. Every error text has the key
// masked. Fails with "Gemini API error <status>: <body>" on a status other than 200.
Result<int64_t> callGeminiAPI(const std::string& b64img, const std::string& displayName);

// Replaces every occurrence of `secret` in `text` with "***" (nothing for an empty one).
std::string MaskSecret(std::string text, const std::string& secret);

// ---- Rate limit ----------------------------------------------------------------

// Times of the calls let through during the last 60 s, oldest first, on a clock that
// does not jump with wall-clock changes.
struct RateLimiter {
  std::mutex apiCallTimesMu;
  std::deque<TimePoint> apiCallTimes;
};
extern RateLimiter apiRateLimiter;

// A Clock on the monotonic clock (its TimePoints are not wall-clock times).
Clock& MonotonicClock();

// Blocks until one more call fits (at most 8 in any 60 s; the ninth waits until one
// second after the oldest leaves the window, logging "⏳ Rate limit: waiting %.0fs..."),
// then records the call. The lock is released while sleeping.
void waitForRateLimit(RateLimiter& limiter, Clock& clock);
void waitForRateLimit();

// Settings the tests change; the defaults are what production uses.
struct RecognizerInternals {
  std::chrono::milliseconds requestTimeout{10000};  // whole exchange with the service
  Clock* rateClock = nullptr;                       // null: MonotonicClock()
};
RecognizerInternals& recognizerInternals();
