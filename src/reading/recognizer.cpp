#include "reading/recognizer.h"

#include <algorithm>
#include <utility>

#include "common/format.h"
#include "common/image_file.h"
#include "common/log.h"
#include "reading/claim_check.h"

// ---- Recognizer ------------------------------------------------------------------

namespace {

void saveDebugCrop(const cv::Mat& resized, const std::string& displayName, TimePoint now) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::string path = Format("test_output/ocr_%s_%d.png", displayName, ms % 10000);
  // A diagnostic image that cannot be written is not worth failing a reading for,
  // nor announced as saved.
  if (auto saved = SaveImage(path, resized); !saved) {
    logMessage(LogTarget::Console, LogLevel::Debug, "  Could not save %s: %v", path, saved.error());
    return;
  }
  logMessage(LogTarget::Console, LogLevel::Debug, "  Saved %s (%dx%d)", path, resized.cols,
             resized.rows);
}

}  // namespace

DisplayRecognizer::DisplayRecognizer(RecognizerSettings settings, Clock& clock,
                                     const StopToken* stop)
    : settings_(std::move(settings)), clock_(clock), stop_(stop) {}

void DisplayRecognizer::HoldOff(std::chrono::milliseconds delay) {
  heldOffUntil_ = std::max(heldOffUntil_, clock_.Now() + delay);
  logMessage(LogTarget::Both, LogLevel::Warning,
             "  ⏳ Vision service rate-limited: no call for %.0fs",
             std::chrono::duration<double>(delay).count());
}

void DisplayRecognizer::PauseAfterError() {
  errorPauseUntil_ = clock_.Now() + settings_.errorPause;
}

void DisplayRecognizer::ResetOCRCache() {
  cache_.Clear();
  logMessage(LogTarget::Console, LogLevel::Info, "🗑️  OCR cache cleared");
}

bool DisplayRecognizer::LoadOCRCache(const std::string& dir) {
  auto loaded = cache_.KeepIn(dir);
  if (!loaded) {
    logMessage(LogTarget::Both, LogLevel::Warning,
               "⚠️  %v: the OCR cache is kept in memory only", loaded.error());
    ResetOCRCache();
    return false;
  }
  logMessage(LogTarget::Console, LogLevel::Info, "💾 OCR cache loaded: %d entries from %s", *loaded,
             cache_.FilePath());
  return true;
}

Result<void> DisplayRecognizer::Correct(const cv::Mat& crop, int64_t value) {
  cv::Mat resized = resizeForOCR(crop);
  if (resized.empty()) return Fail("failed to resize crop: empty image");
  const DigitCorrection done = cache_.Correct(resized, value, clock_.WallNow());
  logMessage(LogTarget::Console, LogLevel::Debug, "  cache: corrected to %d, replacing %d entries",
             value, done.removed.size());
  return {};
}

bool DisplayRecognizer::WarnIfNoKey() const {
  if (!settings_.service.apiKey.empty()) return true;
  logMessage(LogTarget::Both, LogLevel::Warning,
             "⚠️  GEMINI_API_KEY is not set: numbers not in the digit cache cannot be read");
  return false;
}

Result<Recognized> DisplayRecognizer::Recognize(const cv::Mat& crop,
                                                const std::string& displayName) {
  if (crop.empty()) return Fail("failed to resize crop: empty image");
  // A blank, black or grey crop (as a camera sends while its decoder waits for a
  // key frame) shows nothing; asking the service about it would only spend a call.
  if (!localReader_.HasLitStrokes(crop)) return Fail("nothing to read: no lit digits in the crop");
  cv::Mat resized = resizeForOCR(crop);
  if (resized.empty()) return Fail("failed to resize crop: empty image");
  const CacheAnswer found = cache_.Answer(resized, displayName, clock_.WallNow());
  if (DEBUG) saveDebugCrop(resized, displayName, clock_.WallNow());

  Result<Recognized> read;
  if (auto remembered = FromCache(found, displayName)) {
    read = Recognized{remembered->value, ValueSource::Cache, remembered->similarity};
  } else if (settings_.localReader) {
    read = ReadBoth(crop, std::move(resized), displayName);
  } else {
    read = ReadByService(std::move(resized), displayName);
  }
  if (read) {
    logMessage(LogTarget::Console, LogLevel::Debug, "  %s: %d from %s%s", displayName, read->value,
               ValueSourceName(read->source), read->unchecked ? " (unchecked)" : "");
  }
  return read;
}

void DisplayRecognizer::Remember(Recognized& read, const std::string& displayName) {
  if (!read.toConfirm.empty()) {
    if (unconfirmed_.size() >= kMaxUnconfirmed) unconfirmed_.pop_front();
    unconfirmed_.push_back({std::move(read.toConfirm), read.value, displayName});
    read.toConfirm = cv::Mat();
  }
  if (read.toRemember.empty()) return;
  cache_.Add(std::move(read.toRemember), read.value, clock_.WallNow());
  read.toRemember = cv::Mat();
  ++counters_.OCRCallCount;
  logMessage(LogTarget::Console, LogLevel::Debug, "  %s: API CALL → %d (cache now has %d entries)",
             displayName, read.value, cache_.Size());
}

Result<Recognized> DisplayRecognizer::ReadByService(cv::Mat resized,
                                                    const std::string& displayName) {
  auto value = AskService(resized, displayName, settings_.service.requestTimeout, true);
  if (!value) return tl::make_unexpected(value.error());
  return Recognized{*value, ValueSource::Service, 1, std::move(resized)};
}

Result<Recognized> DisplayRecognizer::ReadBoth(const cv::Mat& crop, cv::Mat resized,
                                               const std::string& displayName) {
  const SevenSegmentReading local = localReader_.Read(crop);
  if (local.confident) {
    logMessage(LogTarget::Console, LogLevel::Debug, "  %s: LOCAL → %d", displayName, local.value);
  } else {
    logMessage(LogTarget::Console, LogLevel::Debug, "  %s: LOCAL not sure: %s", displayName,
               local.reason);
  }
  if (auto why = ServiceUnavailable()) {
    if (local.confident) return LocalAlone(local, std::move(resized), displayName, *why);
    return Fail("vision service not asked (" + *why +
                ") and the local reader is not sure: " + local.reason);
  }
  // A sure local reading needs the service only to confirm it, and soon.
  const auto timeout =
      local.confident ? settings_.agreementTimeout : settings_.service.requestTimeout;
  auto value = AskService(resized, displayName, timeout, false);
  if (!value) {
    if (local.confident) {
      return LocalAlone(local, std::move(resized), displayName, value.error().message);
    }
    return tl::make_unexpected(value.error());
  }
  if (local.confident && local.value != *value) {
    return tl::make_unexpected(Disagreement(crop, displayName, *value, local.value));
  }
  // Whether or not the reader could read the crop, the answer must fit what it shows:
  // a model that misreads a crop the reader is unsure of is caught here.
  const ClaimCheck check = CheckClaimAgainstReading(crop, local, *value);
  if (check.verdict == ClaimVerdict::Refuted) {
    return tl::make_unexpected(Refuted(crop, displayName, *value, check.reason));
  }
  Recognized read{*value, ValueSource::Service, 1, std::move(resized)};
  if (check.verdict == ClaimVerdict::Unchecked) {
    read.unchecked = true;
    ++counters_.UncheckedAnswers;
    logMessage(LogTarget::Console, LogLevel::Debug, "  %s: vision answer %d unchecked: %s",
               displayName, *value, check.reason);
  }
  return read;
}

// A sure local reading that the service could not confirm. It is not cached: the
// cache is taught by the service's answers only, so the crop goes along to be put to
// the service once it is free (see Remember and Idle).
Recognized DisplayRecognizer::LocalAlone(const SevenSegmentReading& local, cv::Mat resized,
                                         const std::string& displayName, const std::string& why) {
  ++counters_.LocalReadings;
  logMessage(LogTarget::Console, LogLevel::Debug, "  %s: local reading %d stands alone (%s)",
             displayName, local.value, why);
  // Once per spell: a failing service must show, but not on every frame.
  if (!failingTold_ && !lastFailure_.empty()) {
    failingTold_ = true;
    logMessage(LogTarget::Both, LogLevel::Warning,
               "  ⚠️  Vision service failing (%s): reading locally", lastFailure_);
  }
  double confidence = 1;
  for (const SevenSegmentDigit& d : local.digits) confidence = std::min(confidence, d.confidence);
  Recognized read{local.value, ValueSource::Local, confidence};
  read.toConfirm = std::move(resized);
  return read;
}

Error DisplayRecognizer::Disagreement(const cv::Mat& crop, const std::string& displayName,
                                      int64_t vision, int64_t local) {
  ++counters_.Disagreements;
  logMessage(LogTarget::Both, LogLevel::Warning,
             "  ⚠️  Readers disagree on %s: vision %d, local %d - not posted", displayName,
             vision, local);
  SaveDisagreement(crop, displayName);
  return Error{Format("readers disagree: vision %d, local %d", vision, local)};
}

Error DisplayRecognizer::Refuted(const cv::Mat& crop, const std::string& displayName,
                                 int64_t vision, const std::string& why) {
  ++counters_.Disagreements;
  ++counters_.RefutedAnswers;
  logMessage(LogTarget::Both, LogLevel::Warning,
             "  ⚠️  Vision answer refuted by the display: %s %d", displayName, vision);
  logMessage(LogTarget::Console, LogLevel::Debug, "  %s: %s", displayName, why);
  SaveDisagreement(crop, displayName);
  return Error{Format("vision answer %d refuted by the display: %s", vision, why)};
}

// Numbered in a ring of 100 per label, so that a service that keeps disagreeing
// cannot fill the disk.
void DisplayRecognizer::SaveDisagreement(const cv::Mat& crop, const std::string& displayName) {
  const std::string path = Format("test_output/disagreement_%s_%02d.png", displayName,
                                  (counters_.Disagreements - 1) % 100);
  if (auto saved = SaveImage(path, crop); !saved) {
    logMessage(LogTarget::Console, LogLevel::Debug, "  Could not save %s: %v", path, saved.error());
  }
}

void DisplayRecognizer::Idle() {
  if (unconfirmed_.empty() || ServiceUnavailable()) return;
  Unconfirmed next = std::move(unconfirmed_.front());
  unconfirmed_.pop_front();
  // Another crop of the same number may have taught the cache meanwhile.
  const CacheAnswer known = cache_.Answer(next.resized, next.displayName, clock_.WallNow());
  if (known.hit && known.hit->value == next.value) {
    logMessage(LogTarget::Console, LogLevel::Debug,
               "  %s: local reading %d already known to the cache", next.displayName, next.value);
    return;
  }
  // Idle time is still the frame loop's: a slow service gets no longer than it gets
  // to confirm a sure reading.
  auto value = AskService(next.resized, next.displayName, settings_.agreementTimeout, false);
  if (!value) {
    logMessage(LogTarget::Console, LogLevel::Debug, "  %s: local reading %d not confirmed: %v",
               next.displayName, next.value, value.error());
    return;
  }
  if (*value != next.value) {
    ++counters_.Disagreements;
    logMessage(LogTarget::Both, LogLevel::Warning,
               "  ⚠️  Readers disagree on %s: vision %d, local %d - not cached",
               next.displayName, *value, next.value);
    return;
  }
  Recognized confirmed{next.value, ValueSource::Service, 1, std::move(next.resized)};
  Remember(confirmed, next.displayName);
}

std::string DisplayRecognizer::ServiceHealth() {
  if (GeminiSettingsProblem(settings_.service)) return "off";
  if (HeldOff() || clock_.Now() < errorPauseUntil_) return "failing";
  return "ok";
}

std::optional<std::string> DisplayRecognizer::ServiceUnavailable() {
  if (auto problem = GeminiSettingsProblem(settings_.service)) return *problem;
  if (auto held = HeldOff()) return *held;
  if (clock_.Now() < errorPauseUntil_) return std::string("it failed a moment ago");
  if (limiter_.WouldWait(clock_)) return std::string("8 calls in the last minute");
  return std::nullopt;
}

// Any call that gave no number (an error status, a time-out, no connection, an answer
// without digits) leaves the service failing until one gives a number; a stop is no
// failure of the service.
void DisplayRecognizer::NoteServiceOutcome(const Result<int64_t>& value) {
  if (!value) {
    if (!(stop_ && stop_->Requested())) lastFailure_ = value.error().message;
    return;
  }
  lastFailure_.clear();
  if (!failingTold_) return;
  failingTold_ = false;
  logMessage(LogTarget::Both, LogLevel::Info, "  ✓ Vision service answering again");
}

std::optional<std::string> DisplayRecognizer::HeldOff() {
  const MonoTime now = clock_.Now();
  if (now >= heldOffUntil_) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::seconds>(heldOffUntil_ - now);
  return Format("the vision service asked to wait, %ds left", left.count());
}

std::optional<DigitMatch> DisplayRecognizer::FromCache(const CacheAnswer& found,
                                                       const std::string& displayName) {
  const DigitMatch& best = found.best;
  if (found.hit) {
    ++counters_.OCRCacheHits;
    logMessage(LogTarget::Console, LogLevel::Debug, "  %s: CACHE HIT (%.1f%%) → %d", displayName,
               100.0 * found.hit->similarity, found.hit->value);
    return found.hit;
  }
  if (best.found && !isCacheHit(best.similarity)) {
    logMessage(LogTarget::Console, LogLevel::Debug,
               "  %s: CACHE MISS (%.1f%% < 90%%, bestMatch=%d) - calling API", displayName,
               100.0 * best.similarity, best.value);
  } else if (!best.found) {
    logMessage(LogTarget::Console, LogLevel::Debug, "  %s: CACHE EMPTY - calling API", displayName);
  }
  return std::nullopt;
}

Result<int64_t> DisplayRecognizer::AskService(const cv::Mat& resized,
                                              const std::string& displayName,
                                              std::chrono::milliseconds timeout,
                                              bool waitForLimit) {
  // Settings that make every call fail are reported before a rate-limit slot is taken.
  if (auto problem = GeminiSettingsProblem(settings_.service)) return Fail(*problem);
  if (auto held = HeldOff()) return Fail(*held);
  auto b64img = matToBase64PNGForGemini(resized);
  if (!b64img) return tl::make_unexpected(b64img.error());
  if (waitForLimit) {
    if (!limiter_.waitForRateLimit(clock_, stop_)) {
      return Fail("stopping: the vision service was not asked");
    }
  } else if (!limiter_.TryRecordCall(clock_)) {
    return Fail("8 calls in the last minute");
  }
  ++counters_.RequestsSent;
  GeminiAnswer answer = AskGemini(settings_.service, *b64img, displayName, timeout, clock_, stop_);
  counters_.OCRTotalTokens += answer.totalTokens;
  if (answer.retryDelay) HoldOff(*answer.retryDelay);
  // Unreachable, too slow or failing: the local reader does not wait for it for a while.
  if (answer.serviceFailed) PauseAfterError();
  NoteServiceOutcome(answer.value);
  return std::move(answer.value);
}
