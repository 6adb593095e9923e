// The digit-image cache and the Gemini recognizer.
//
// Every crop the vision service has read is remembered with its number; a crop that
// matches a remembered one closely enough (and shows no segment-sized difference) is
// answered from memory instead of a paid call. Calls are limited to 8 in any 60 s.
//
// The recognizer is one object, built by the run mode and handed to the processor:
// it owns the cache, the rate limiter, the usage counters, its settings and its
// clock. Nothing of it is process-wide.
//
// With the local reader on (recognition.local_reader, the default) every crop the
// cache does not know is also read on the spot as a seven-segment number. The
// service is asked only when it can answer now, and its answer counts only when the
// local reader, if sure, agrees; when the service cannot answer, a sure local
// reading stands alone. The frame loop then never waits on the rate limit.
//
// Operator settings, read from the environment once by the run mode
// (GeminiSettingsFromEnvironment):
//   GEMINI_API_KEY       the service key; sent only in the "x-goog-api-key" header
//   GEMINI_API_BASE_URL  default "https://generativelanguage.googleapis.com"
//   GEMINI_MODEL         default GeminiModel
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "reading/digit_cache.h"
#include "common/helpers.h"
#include "reading/ocr.h"
#include "reading/seven_segment.h"
#include "common/types.h"

// Estimated service cost in US dollars: US$ 0.10 per million tokens.
double EstimateCost(int64_t tokens);

// ---- Digit-image cache ---------------------------------------------------------

class CacheStore;

// The remembered crops, oldest first, searched through the index of DigitCache (the
// same answers as comparing each entry in turn, for a fraction of the work) and
// bounded by its limits: at most 16 entries per number and 4,000 in all, the least
// recently hit going first. With KeepIn it is kept in a file across restarts. Its
// lock is the index's: lookups share it, changes take it exclusively.
class OCRCache {
 public:
  explicit OCRCache(DigitCacheLimits limits = {});
  ~OCRCache();
  OCRCache(const OCRCache&) = delete;
  OCRCache& operator=(const OCRCache&) = delete;

  // Appends an entry, evicting first what the bounds require; the cache takes over
  // `image`. Returns the entry's id.
  uint64_t Add(cv::Mat image, int64_t value, TimePoint when);
  // Number of entries.
  size_t Size() const;
  // Releases every image and empties the list (no log line; see ResetOCRCache), in
  // the file too when there is one.
  void Clear();
  // Keeps the cache in the directory `dir` from now on: what the file there holds
  // replaces what is in memory (within the bounds), and every later change is
  // written to it. Gives the number of entries loaded. Fails with the store's error
  // ("failed to open digit cache in <dir>: ..."), leaving the cache as it was.
  Result<size_t> KeepIn(const std::string& dir);
  // The file, when the cache is kept in one; empty otherwise.
  std::string FilePath() const;

  // Records that entry `id` answered a lookup, at wall-clock time `when`.
  void MarkHit(uint64_t id, TimePoint when);
  // `resized` (a 140x85 crop) shows `value`: the entries that would answer it with
  // another number go, and it is remembered with this one (DigitCache::Correct).
  DigitCorrection Correct(const cv::Mat& resized, int64_t value, TimePoint when);

  // A copy of the entries, oldest first (images shared).
  std::vector<DigitCacheEntry> Entries() const;
  const DigitCache& Index() const { return index_; }

 private:
  DigitCache index_;
  std::unique_ptr<CacheStore> store_;
};

// The outcome of a lookup. `found` is false when no entry scored above 0.
struct CacheMatch {
  bool found = false;
  int index = -1;        // position of the best entry in the list
  uint64_t id = 0;       // the entry's id, to mark it hit
  int64_t Value = 0;     // the best entry's number
  float similarity = 0;  // best TM_CCOEFF_NORMED score, 0 without a best entry
  cv::Point location;    // top-left of the entry's centre template in the query
  int marginX = 0;       // where that template starts inside the entry's image
  int marginY = 0;
  cv::Mat image;  // the best entry's image (shares the cache's pixels)
};

// A score is a cache hit at 0.9 or more, compared in 32-bit floating point.
constexpr float kCacheHitThreshold = 0.9f;
inline bool isCacheHit(float similarity) { return similarity >= kCacheHitThreshold; }

// The best entry and the hit candidates of one query, from one search.
struct CacheLookup {
  CacheMatch best;
  std::vector<CacheMatch> candidates;
};
CacheLookup lookUpCache(const cv::Mat& img, const OCRCache& cache);

// Compares `img` with the centre of every entry (margins of a fifth of each side, at
// least 10 px) and gives the best-scoring entry; ties keep the older one, and a score
// of 0 or below never wins. Entries whose centre is not strictly smaller than the
// query in both directions, empty images and images of another type are passed over.
// With DEBUG set prints "    Best match: ..." straight to standard output.
CacheMatch findBestCacheMatch(const cv::Mat& img, const OCRCache& cache);

// Every entry scoring at least the hit threshold, best first (ties: older first), as
// findBestCacheMatch scores them. Used when the best one fails the whole-image
// confirmation: a 98 must still find its own entry when an older 96 scores the same.
std::vector<CacheMatch> findCacheCandidates(const cv::Mat& img, const OCRCache& cache);

// The same two answers by comparing the query with every entry in turn
// (ScoreCacheEntry on each, oldest first): the cache's lookup before its index, kept
// as the reference the index is measured and tested against. No debug line.
CacheMatch findBestCacheMatchOneByOne(const cv::Mat& img, const OCRCache& cache);
std::vector<CacheMatch> findCacheCandidatesOneByOne(const cv::Mat& img, const OCRCache& cache);

// The whole-image confirmation of a match: `m.image` laid over `query` where the
// match found its centre template. A correlation candidate is taken only when this
// agrees: digits that differ by one segment can score 1.0 on the centre alone.
Confirmation confirmCacheMatch(const cv::Mat& query, const CacheMatch& m);

// The cache's answer for `resized` (a 140x85 crop): the best entry when it is a hit
// that the confirmation accepts, else the best confirmed one among the other hit
// candidates, else nothing. Logs each rejected candidate at Debug level.
std::optional<CacheMatch> findConfirmedCacheMatch(const cv::Mat& resized, const OCRCache& cache);

// ---- Rate limit ----------------------------------------------------------------

// The times of the calls let through during the last 60 s, oldest first, on the
// monotonic clock. Its lock is its own; it is released while a caller waits.
class RateLimiter {
 public:
  // Blocks until one more call fits (at most 8 in any 60 s; the ninth waits until one
  // second after the oldest leaves the window, logging "⏳ Rate limit: waiting %.0fs..."),
  // then records the call and returns true. Returns false, recording nothing, when
  // `stop` is requested before a call fits.
  bool waitForRateLimit(Clock& clock, const StopToken* stop = nullptr);
  // Records one more call and returns true when it fits now; returns false, recording
  // nothing, when waitForRateLimit would wait.
  bool TryRecordCall(Clock& clock);
  // Whether waitForRateLimit would wait now.
  bool WouldWait(Clock& clock);
  // A copy of the record, oldest first.
  std::deque<MonoTime> CallTimes() const;

 private:
  // How long until one more call fits, dropping the times that left the window;
  // zero when one fits now. Called with the lock held.
  Duration WaitBeforeNextCall(MonoTime now);

  mutable std::mutex apiCallTimesMu;
  std::deque<MonoTime> apiCallTimes;
};

// ---- Recognizer ----------------------------------------------------------------

inline const char* const GeminiModel = "gemini-2.0-flash-exp";
inline const char* const kDefaultGeminiBaseURL = "https://generativelanguage.googleapis.com";

struct GeminiSettings {
  std::string apiKey;                           // empty: the service cannot be asked
  std::string baseURL = kDefaultGeminiBaseURL;  // without trailing slashes
  std::string model = GeminiModel;
  std::chrono::milliseconds requestTimeout{10000};  // the whole exchange with the service
  // recognition.local_reader in config.yaml: read each crop locally as well.
  bool localReader = true;
  // With a sure local reading the service gets only this long to agree, so that a
  // service that hangs holds a change back no longer than that.
  std::chrono::milliseconds agreementTimeout{1500};
  // After a 5xx answer, a time-out or a network error the local reader does not wait
  // for the service for this long.
  std::chrono::milliseconds errorPause{30000};
};

// The operator's settings as the environment gives them now.
GeminiSettings GeminiSettingsFromEnvironment();

// Readings counted since the recognizer was built; emptying the cache leaves them.
struct RecognizerCounters {
  int64_t OCRCacheHits = 0;    // readings answered from the cache
  int64_t OCRCallCount = 0;    // readings answered by the service and cached
  int64_t OCRTotalTokens = 0;  // "totalTokenCount" of every usable 200 reply
  int64_t RequestsSent = 0;    // every request sent to the service, answered or not
  int64_t LocalReadings = 0;   // readings the local reader gave alone
  int64_t Disagreements = 0;   // sure local readings the service contradicted
  int64_t RefutedAnswers = 0;  // service answers the crop itself refuted (never posted)
};

// The number shown in one display crop.
struct Recognized {
  int64_t value = 0;
  ValueSource source = ValueSource::None;
  // How sure the reader is, 0 to 1: a cache hit's similarity; the local reader's
  // least clear segment for its readings alone; 1 for the service, which gives no
  // measure of its own.
  double confidence = 1;
  // A service answer not yet in the cache (the 140x85 crop it was read from): it
  // goes in through Remember once the pair it belongs to has passed the
  // plausibility check, so that a misread such as 999 is never remembered.
  cv::Mat toRemember{};
};

// What the frame processor asks of recognition: the number in one crop ("SpO2" or
// "HR"; the crop is only read), or an error that the processor reports. This is the
// seam tests put a canned recognizer into.
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  virtual Result<Recognized> Recognize(const cv::Mat& crop, const std::string& displayName) = 0;
  // Keeps an answer of Recognize whose pair has passed the plausibility check, when
  // it carries one to keep (`read.toRemember`, which it takes).
  virtual void Remember(Recognized& read, const std::string& displayName) {
    (void)read;
    (void)displayName;
  }
};

// Reads crops through the digit-image cache and, on a miss, the Gemini API. Only the
// frame loop's thread uses it, except for the stop, which any thread may request.
class GeminiRecognizer final : public Recognizer {
 public:
  // `clock` paces the rate limiter; a requested `stop` cuts its wait and a call in
  // flight short. Both must outlive the recognizer.
  GeminiRecognizer(GeminiSettings settings, Clock& clock, const StopToken* stop = nullptr);

  // The read path of one crop: a crop without lit strokes fails at once ("nothing to
  // read: ..."), never sent; then resize to 140x85, the debug save, the cache lookup,
  // and on a miss:
  // - local reader off: the rate limit (waited for), the service call;
  // - local reader on: the local reading, and the service when it can answer now (a
  //   key, no wait for the rate limit, no 429 delay or error pause running). A sure
  //   local reading that the service contradicts fails, with the warning
  //   "  ⚠️  Readers disagree on %s: vision %d, local %d - not posted" and the crop
  //   saved under test_output/; one the service cannot confirm (not asked, an error,
  //   a time-out) is the answer, with the source Local.
  // No call is made before the delay a 429 answer asked for. A service answer is
  // cached only through Remember. Fails with the service's, the parser's or the
  // settings' error. Never throws.
  Result<Recognized> Recognize(const cv::Mat& crop, const std::string& displayName) override;
  // Adds the answer to the cache and counts it in OCRCallCount; logs
  // "  %s: API CALL → %d (cache now has %d entries)" at Debug level.
  void Remember(Recognized& read, const std::string& displayName) override;

  // Empties the cache and logs "🗑️  OCR cache cleared". Counters stay.
  void ResetOCRCache();
  // Instead of emptying it: keeps the cache in `dir` (OCRCache::KeepIn) and logs
  // "💾 OCR cache loaded: %d entries from %s" with the file's path. When the file
  // cannot be had, logs the reason as a warning (Both/Warning) and empties the cache
  // as ResetOCRCache does. Returns whether the cache is kept in the file.
  bool LoadOCRCache(const std::string& dir);
  // Teaches the cache that `crop` (a display crop as the processor cut it) shows
  // `value`: the entries that would answer it with another number are replaced by
  // one holding `value`, so the same crop is read as `value` from now on (and the
  // file follows, when there is one). The one operation that may run on another
  // thread (the review server's) while the frame loop reads; it reads the clock's
  // wall time on that thread. Fails only for an empty crop.
  Result<void> Correct(const cv::Mat& crop, int64_t value);
  // Logs one warning (Both/Warning) when no key is set; returns whether one is.
  bool WarnIfNoKey() const;
  // The vision service in a word, for the health report: "off" (no key, or settings
  // it cannot be asked with), "failing" (it failed a moment ago or asked to wait),
  // "ok" (it answered last time, or has not been asked yet).
  std::string ServiceHealth();

  const RecognizerCounters& Counters() const { return counters_; }
  const OCRCache& Cache() const { return cache_; }
  const RateLimiter& Limiter() const { return limiter_; }

 private:
  std::optional<CacheMatch> FromCache(const cv::Mat& resized, const std::string& displayName);
  Result<Recognized> ReadByService(cv::Mat resized, const std::string& displayName);
  Result<Recognized> ReadBoth(const cv::Mat& crop, cv::Mat resized, const std::string& displayName);
  Recognized LocalAlone(const SevenSegmentReading& local, const std::string& displayName,
                        const std::string& why);
  Error Disagreement(const cv::Mat& crop, const std::string& displayName, int64_t vision,
                     int64_t local);
  // Why the service cannot answer now, or nothing when it can.
  std::optional<std::string> ServiceUnavailable();
  std::optional<std::string> HeldOff();
  void HoldOff(std::chrono::milliseconds delay);
  void PauseAfterError();
  // One request: the rate limit waited for (`waitForLimit`) or merely checked.
  Result<int64_t> AskService(const cv::Mat& resized, const std::string& displayName,
                             std::chrono::milliseconds timeout, bool waitForLimit);
  Result<int64_t> callGeminiAPI(const std::string& b64img, const std::string& displayName,
                                std::chrono::milliseconds timeout);

  const GeminiSettings settings_;
  Clock& clock_;
  const StopToken* stop_;
  OCRCache cache_;
  RateLimiter limiter_;
  RecognizerCounters counters_;
  SevenSegmentReader localReader_;
  MonoTime heldOffUntil_{};     // no call before this: the delay a 429 asked for
  MonoTime errorPauseUntil_{};  // the local reader does not wait for the service before this
};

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
