// Recognition: the seam the frame processor reads crops through, and the policy
// behind it.
//
// The recognizer is one object, built by the run mode and handed to the processor:
// it owns the digit-image cache, the rate limiter, the usage counters, its settings
// and its clock. Nothing of it is process-wide. A crop goes to the cache first; on a
// miss, with the local reader on (recognition.local_reader, the default), it is also
// read on the spot as a seven-segment number. The vision service is asked only when
// it can answer now, and its answer counts only when the crop does not contradict it:
// the local reader, if sure, must agree, and otherwise the answer's segments must fit
// the digits the reader found and those the ink alone shows (CheckClaimAgainstReading);
// an answer nothing could test is shown but not posted. When the service cannot
// answer, a sure local reading stands alone, and is put to the service later, once,
// when it is free again. The frame loop then never waits on the rate limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/types.h"
#include "reading/gemini_client.h"
#include "reading/ocr_cache.h"
#include "reading/rate_limiter.h"
#include "reading/seven_segment.h"

struct RecognizerSettings {
  GeminiSettings service;  // the vision service; its key empty: it cannot be asked
  // recognition.local_reader in config.yaml: read each crop locally as well.
  bool localReader = true;
  // With a sure local reading the service gets only this long to agree, so that a
  // service that hangs holds a change back no longer than that.
  std::chrono::milliseconds agreementTimeout{1500};
  // After a 5xx answer, a time-out or a network error the local reader does not wait
  // for the service for this long.
  std::chrono::milliseconds errorPause{30000};
};

// Readings counted since the recognizer was built; emptying the cache leaves them.
struct RecognizerCounters {
  int64_t OCRCacheHits = 0;      // readings answered from the cache
  int64_t OCRCallCount = 0;      // readings answered by the service and cached
  int64_t OCRTotalTokens = 0;    // "totalTokenCount" of every usable 200 reply
  int64_t RequestsSent = 0;      // every request sent to the service, answered or not
  int64_t LocalReadings = 0;     // readings the local reader gave alone
  int64_t Disagreements = 0;     // service answers the crop contradicted
  int64_t RefutedAnswers = 0;    // of those, the ones the local reader was not sure of
  int64_t UncheckedAnswers = 0;  // service answers the crop could not test (not posted)
};

// Local readings that stood alone wait at most this many at a time for the service's
// word; beyond it the oldest is forgotten.
constexpr size_t kMaxUnconfirmed = 64;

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
  // A local reading that stood alone (the 140x85 crop it was read from): once its pair
  // has passed, Remember keeps it to ask the service about later.
  cv::Mat toConfirm{};
  // A service answer that the crop could not be tested against (nothing in it to test,
  // or its digits could stand more than one way): shown, never posted.
  bool unchecked = false;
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
  // The processor had nothing to read in this frame (its crops had not changed): time
  // the recognizer may spend on work that waited.
  virtual void Idle() {}
};

// Reads crops through the digit-image cache and, on a miss, the local reader and the
// vision service. Only the frame loop's thread uses it, except for the stop, which any
// thread may request, and Correct.
class DisplayRecognizer final : public Recognizer {
 public:
  // `clock` paces the rate limiter; a requested `stop` cuts its wait and a call in
  // flight short. Both must outlive the recognizer.
  DisplayRecognizer(RecognizerSettings settings, Clock& clock, const StopToken* stop = nullptr);

  // The read path of one crop: a crop without lit strokes fails at once ("nothing to
  // read: ..."), never sent; then resize to 140x85, the debug save, the cache lookup,
  // and on a miss:
  // - local reader off: the rate limit (waited for), the service call;
  // - local reader on: the local reading, and the service when it can answer now (a
  //   key, no wait for the rate limit, no 429 delay or error pause running). A sure
  //   local reading that the service contradicts fails, with the warning
  //   "  ⚠️  Readers disagree on %s: vision %d, local %d - not posted" and the crop
  //   saved under test_output/; one the service cannot confirm (not asked, an error,
  //   a time-out) is the answer, with the source Local. While the service fails (its
  //   last call gave no number: an error status, a 429, a time-out, no connection),
  //   the first such reading logs "  ⚠️  Vision service failing (%s): reading
  //   locally" with that call's error (Both/Warning), and the first call that gives a
  //   number again "  ✓ Vision service answering again" (Both/Info). Every service
  //   answer is checked against the crop (CheckClaimAgainstReading): one the crop
  //   refutes fails with the warning "  ⚠️  Vision answer refuted by the display: %s
  //   %d", counted as a disagreement and its crop saved as above; one the crop can
  //   neither confirm nor refute (nothing testable, or its digits could stand more
  //   than one way) is the answer, marked `unchecked` and counted in
  //   UncheckedAnswers: the processor posts and remembers no pair with such an
  //   answer.
  // No call is made before the delay a 429 answer asked for. A service answer is
  // cached only through Remember. Fails with the service's, the parser's or the
  // settings' error. Never throws.
  Result<Recognized> Recognize(const cv::Mat& crop, const std::string& displayName) override;
  // Adds a service answer to the cache and counts it in OCRCallCount; logs
  // "  %s: API CALL → %d (cache now has %d entries)" at Debug level. A local reading
  // that stood alone joins the unconfirmed ones instead (at most kMaxUnconfirmed, the
  // oldest dropped).
  void Remember(Recognized& read, const std::string& displayName) override;
  // When the service can answer now (a key, the rate limit free, no 429 delay or error
  // pause running), asks it about the oldest unconfirmed local reading, once, without
  // waiting: an agreeing answer enters the cache (and its file) as any other service
  // answer, counted in OCRCallCount; a contradicting one is warned about
  // ("  ⚠️  Readers disagree on %s: vision %d, local %d - not cached") and counted as
  // a disagreement. A reading the cache already answers with the same number is
  // dropped without a call.
  void Idle() override;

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
  // Local readings waiting for the service's word.
  size_t UnconfirmedCount() const { return unconfirmed_.size(); }
  const RateLimiter& Limiter() const { return limiter_; }

 private:
  // The cache's answer counted and logged: the entry that answers the crop, or none.
  std::optional<DigitMatch> FromCache(const CacheAnswer& found, const std::string& displayName);
  Result<Recognized> ReadByService(cv::Mat resized, const std::string& displayName);
  Result<Recognized> ReadBoth(const cv::Mat& crop, cv::Mat resized, const std::string& displayName);
  Recognized LocalAlone(const SevenSegmentReading& local, cv::Mat resized,
                        const std::string& displayName, const std::string& why);
  Error Disagreement(const cv::Mat& crop, const std::string& displayName, int64_t vision,
                     int64_t local);
  Error Refuted(const cv::Mat& crop, const std::string& displayName, int64_t vision,
                const std::string& why);
  void SaveDisagreement(const cv::Mat& crop, const std::string& displayName);
  // Why the service cannot answer now, or nothing when it can.
  std::optional<std::string> ServiceUnavailable();
  std::optional<std::string> HeldOff();
  void NoteServiceOutcome(const Result<int64_t>& value);
  void HoldOff(std::chrono::milliseconds delay);
  void PauseAfterError();
  // One request: the rate limit waited for (`waitForLimit`) or merely checked.
  Result<int64_t> AskService(const cv::Mat& resized, const std::string& displayName,
                             std::chrono::milliseconds timeout, bool waitForLimit);

  const RecognizerSettings settings_;
  Clock& clock_;
  const StopToken* stop_;
  OCRCache cache_;
  RateLimiter limiter_;
  RecognizerCounters counters_;
  SevenSegmentReader localReader_;
  // A sure local reading that stood alone, waiting to be put to the service.
  struct Unconfirmed {
    cv::Mat resized;
    int64_t value = 0;
    std::string displayName;
  };
  std::deque<Unconfirmed> unconfirmed_;  // oldest first, at most kMaxUnconfirmed
  MonoTime heldOffUntil_{};              // no call before this: the delay a 429 asked for
  MonoTime errorPauseUntil_{};  // the local reader does not wait for the service before this
  std::string lastFailure_;     // the service's last failure, while it lasts
  bool failingTold_ = false;    // the local reader's carrying on was logged
};
