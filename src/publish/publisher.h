// Where readings and notifications go, and the publish step of the frame loop.
//
// A Publisher sets the two sensors somewhere a home-automation server reads them:
// Home Assistant's REST interface today; another transport (a broker) implements
// the same interface beside it. A Notifier sends a short text to a person. Both are
// the frame loop's seams to the outside; tests put recording fakes in their place.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "common/types.h"

// Every publisher sets one sensor per display value (its entity suffix, unit and
// friendly name are in the display values' table). Their entity ids carry the
// monitor's device id, so several monitors can post to one Home Assistant side by
// side: "sensor.<deviceID><suffix>", "sensor.pulse_ox_spo2" for the default device id.
std::string SensorEntityID(const std::string& deviceID, Vital vital);

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Sets every value's sensor to the reading, in the table's order (SpO2 first).
  // Every sensor is attempted even when an earlier one failed; the first failure is
  // returned.
  virtual Result<void> Publish(const Reading& reading) = 0;
  // Sets every sensor to the state "unavailable", keeping its attributes, for
  // when no reading can be trusted. Same attempt-all rule as Publish.
  virtual Result<void> MarkUnavailable() = 0;
};

// The title of every notification this monitor sends: "Velmora", and with a device id
// other than the default "Velmora <device id>" ("Velmora bed_1"), so that a person
// with several monitors knows which one speaks.
std::string NotificationTitle(const std::string& deviceID);

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Result<void> Notify(const std::string& title, const std::string& message) = 0;
};

// Publishes through postToHomeAssistant with the configuration's URL and token. A
// requested `stop` ends a post in flight. Borrows both; they must outlive it.
class HomeAssistantPublisher final : public Publisher {
 public:
  explicit HomeAssistantPublisher(const Config& config, const StopToken* stop = nullptr)
      : config_(config), stop_(stop) {}
  Result<void> Publish(const Reading& reading) override;
  Result<void> MarkUnavailable() override;
  // Whether Home Assistant accepted the last attempt; absent before the first.
  std::optional<bool> LastAccepted() const { return lastAccepted_; }

 private:
  Result<void> Noted(Result<void> result);

  const Config& config_;
  const StopToken* stop_;
  std::optional<bool> lastAccepted_;
};

// Publishes every reading to a primary publisher and to others beside it (Home
// Assistant's REST interface, and a broker). Each one is asked whatever the others
// answer, the others first, so a primary that waits on a slow server never delays
// them. The result is the primary's: what counts as posted is what the primary
// holds. The others report their own failures; they never change the result.
// Borrows every publisher; they must outlive it.
class FanOutPublisher final : public Publisher {
 public:
  FanOutPublisher(Publisher& primary, std::vector<Publisher*> others)
      : primary_(primary), others_(std::move(others)) {}
  Result<void> Publish(const Reading& reading) override;
  Result<void> MarkUnavailable() override;

 private:
  Publisher& primary_;
  std::vector<Publisher*> others_;
};

// Notifies through Home Assistant's notify service (home_assistant.notify_service).
class HomeAssistantNotifier final : public Notifier {
 public:
  explicit HomeAssistantNotifier(const Config& config, const StopToken* stop = nullptr)
      : config_(config), stop_(stop) {}
  Result<void> Notify(const std::string& title, const std::string& message) override;

 private:
  const Config& config_;
  const StopToken* stop_;
};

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
