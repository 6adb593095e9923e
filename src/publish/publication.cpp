/*
 * Keeps one target, the latest reading or "unavailable", and sends it through the publisher until
 * a send succeeds, then again at intervals. OnReading sets the target and may send at once; Tick,
 * called after it in each loop iteration, handles staleness, resends and retries, and re-arms the
 * one attempt an iteration allows.
 */
#include "publish/publication.h"

#include <algorithm>
#include <iterator>

#include "common/log.h"

// lastReadingAt_ starts at construction, so a run that never gets a reading also goes unavailable
// after kStaleAfter.
Publication::Publication(Publisher* publisher, Clock& clock, const StopToken* stop)
    : publisher_(publisher), clock_(clock), stop_(stop), lastReadingAt_(clock.Now()) {
  for (Vital v : kVitals) lastPosted_.Value[v] = -1;
}

void Publication::OnReading(const Reading& reading, bool isNew) {
  if (isNew) lastPosted_ = reading;
  if (!publisher_) {
    if (isNew)
      logMessage(LogTarget::LogFile, LogLevel::Info, "  ⓘ  Skipping HASS post (test mode)");
    return;
  }
  lastReadingAt_ = clock_.Now();
  const bool same = target_ == Target::Reading && reading.Value == reading_.Value;
  if (!same) {
    if (target_ == Target::Unavailable) {
      logMessage(LogTarget::Both, LogLevel::Info, "  ✓ Readings again: SpO2 %d HR %d",
                 reading.Value[Vital::SpO2], reading.Value[Vital::HR]);
    }
    // A changed value is due at once, but failures_ and nextAttemptAt_ stay: during an outage it
    // waits out the current delay, and only the newest value is sent.
    target_ = Target::Reading;
    reading_ = reading;
    held_ = false;
    counted_ = false;
  } else if (counted_ && failures_ == 0) {
    accepted_ = {reading_, lastReadingAt_};  // still held, and shown again
  }
  if (AttemptDue()) Attempt();
}

void Publication::Tick() {
  if (publisher_) {
    const MonoTime now = clock_.Now();
    if (target_ != Target::Unavailable && now - lastReadingAt_ >= kStaleAfter) {
      logMessage(LogTarget::Both, LogLevel::Warning,
                 "  ⚠️  No reading for 60 s: setting the sensors to unavailable");
      target_ = Target::Unavailable;
      held_ = false;
    }
    // counted_ stays set, so a resend does not raise successCount_ again.
    if (held_ && now - acceptedAt_ >= kResendEvery) held_ = false;
    if (AttemptDue()) Attempt();
  }
  attemptedThisIteration_ = false;
}

bool Publication::AttemptDue() const {
  if (target_ == Target::None || held_ || attemptedThisIteration_) return false;
  if (stop_ && stop_->Requested()) return false;
  return failures_ == 0 || clock_.Now() >= nextAttemptAt_;
}

// The waits after the first, second, ... failure in a row. They stop growing at
// 15 s, so that a server back from an outage of any length has the shown value
// within 15 s.
Duration Publication::RetryDelay() const {
  using std::chrono::seconds;
  static constexpr seconds kDelays[] = {seconds(1), seconds(2), seconds(5), seconds(10),
                                        seconds(15)};
  // Attempt raises failures_ first: failure 1 gives index 0 (1 s), failure 3 gives 5 s, and
  // failure 6 is capped at index 4 (15 s).
  const size_t i = static_cast<size_t>(std::max<int64_t>(failures_, 1) - 1);
  return kDelays[std::min(i, std::size(kDelays) - 1)];
}

void Publication::Attempt() {
  attemptedThisIteration_ = true;
  const Result<void> sent =
      target_ == Target::Reading ? publisher_->Publish(reading_) : publisher_->MarkUnavailable();
  // Read after the send, so a slow call does not use up the retry delay.
  const MonoTime now = clock_.Now();
  if (!sent) {
    if (failures_ == 0) {
      logMessage(LogTarget::Both, LogLevel::Warning, "  Failed to post reading: %v", sent.error());
    }
    ++failures_;
    ++failureCount_;
    nextAttemptAt_ = now + RetryDelay();
    return;
  }
  if (failures_ > 0) {
    if (target_ == Target::Reading) {
      logMessage(LogTarget::Both, LogLevel::Info,
                 "  ✓ Home Assistant reachable again, posted SpO2 %d HR %d",
                 reading_.Value[Vital::SpO2], reading_.Value[Vital::HR]);
    } else {
      logMessage(LogTarget::Both, LogLevel::Info,
                 "  ✓ Home Assistant reachable again, sensors set to unavailable");
    }
  }
  failures_ = 0;
  held_ = true;
  acceptedAt_ = now;
  // Takes the time the reading last came in, not the send time, which a retry can put later.
  if (target_ == Target::Reading) accepted_ = {reading_, lastReadingAt_};
  if (target_ == Target::Reading && !counted_) {
    ++successCount_;
    counted_ = true;
  }
}
