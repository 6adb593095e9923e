#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/clock.h"
#include "common/types.h"
#include "publish/publisher.h"

// The publish step: keeps Home Assistant holding what the display shows, or the
// state "unavailable" when nothing can be trusted, whatever happens to the server.
//
//  - A reading counts as sent only when the publisher accepted it. A failed attempt
//    is retried after 1, 2, 5, 10 and 15 s, then every 15 s, always with the newest
//    reading, so a server back from an outage holds it within 15 s; the log shows the first failure
//    ("  Failed to post reading: ...") and the recovery ("  ✓ Home Assistant reachable again,
//    posted SpO2 .. HR .."), not each retry.
//  - What was last accepted is sent again every 30 s, so that a Home Assistant that
//    restarted (and so forgot states set over REST) holds it again within 30 s of
//    accepting requests. An unchanged state is recorded by Home Assistant as
//    "last reported" only, so this adds nothing to the sensors' history.
//  - After 60 s without a reading both sensors are set to "unavailable"; the first
//    reading after that is sent even when it equals the last one.
//  - At most one attempt (one Publish or MarkUnavailable) per loop iteration, and
//    none once a stop is requested.
//
// It owns what was posted: the last reading the processor judged new and handed on
// here (LastPosted, the processor's basis for "unchanged", recorded before the post
// is attempted, so a failed post still counts as posted there), the newest reading
// the publisher accepted (LastAccepted), and the counts of readings accepted and of
// attempts failed. Without a publisher (test mode) it only logs
// "  ⓘ  Skipping HASS post (test mode)" to the log file for each new reading and
// records LastPosted. Borrows the publisher, clock and stop.
class Publication {
 public:
  static constexpr Duration kStaleAfter = std::chrono::seconds(60);
  static constexpr Duration kResendEvery = std::chrono::seconds(30);

  Publication(Publisher* publisher, Clock& clock, const StopToken* stop = nullptr);

  // A plausible reading of the current frame; `isNew` when the processor judged it
  // new (StatusSuccess), otherwise the display shows what it showed before.
  void OnReading(const Reading& reading, bool isNew);
  // Once at the end of every loop iteration, with a frame or without: retries,
  // re-sends and the switch to "unavailable" happen here when due.
  void Tick();

  // The last reading judged new; SpO2 and HR -1 before the first, so that the first
  // plausible reading is never taken for an unchanged one.
  const Reading& LastPosted() const { return lastPosted_; }

  // The newest reading the publisher accepted, and when the display last showed it
  // while the publisher held it; no reading before the first was accepted.
  struct Accepted {
    std::optional<Reading> reading;
    MonoTime shownAt{};
  };
  const Accepted& LastAccepted() const { return accepted_; }

  // Readings the publisher accepted, each counted once; attempts that failed.
  int64_t SuccessCount() const { return successCount_; }
  int64_t FailureCount() const { return failureCount_; }

 private:
  enum class Target { None, Reading, Unavailable };
  bool AttemptDue() const;
  void Attempt();
  Duration RetryDelay() const;

  Publisher* publisher_;
  Clock& clock_;
  const StopToken* stop_;
  Target target_ = Target::None;
  Reading reading_;           // the newest reading, when target_ is Reading
  bool held_ = false;         // the publisher holds target_
  bool counted_ = false;      // reading_ was counted in successCount_
  MonoTime lastReadingAt_;    // the run's start until the first reading
  MonoTime acceptedAt_{};     // when target_ was last accepted
  int64_t failures_ = 0;      // attempts failed in a row
  MonoTime nextAttemptAt_{};  // after a failure
  bool attemptedThisIteration_ = false;
  Reading lastPosted_;
  Accepted accepted_;
  int64_t successCount_ = 0;
  int64_t failureCount_ = 0;
};
