// Where readings and notifications go, and the publish step of the frame loop.
//
// A Publisher sets the two sensors somewhere a home-automation server reads them:
// Home Assistant's REST interface today; another transport (a broker) implements
// the same interface beside it. A Notifier sends a short text to a person. Both are
// the frame loop's seams to the outside; tests put recording fakes in their place.
#pragma once

#include <string>
#include <vector>

#include "config.h"
#include "helpers.h"
#include "types.h"

// The two sensors every publisher sets. Their entity ids carry the monitor's device
// id, so several monitors can post to one Home Assistant side by side.
struct SensorSpec {
  const char* entitySuffix;
  const char* unit;
  const char* friendlyName;
};
inline constexpr SensorSpec kSpO2Sensor{"_spo2", "%", "SpO2"};
inline constexpr SensorSpec kHRSensor{"_hr", "bpm", "Heart Rate"};

// "sensor.<deviceID><suffix>": "sensor.pulse_ox_spo2" for the default device id.
std::string SensorEntityID(const std::string& deviceID, const SensorSpec& sensor);

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Sets both sensors to the reading, SpO2 first. Every sensor is attempted even
  // when an earlier one failed; the first failure is returned.
  virtual Result<void> Publish(const Reading& reading) = 0;
  // Sets both sensors to the state "unavailable", keeping their attributes, for
  // when no reading can be trusted. Same attempt-all rule as Publish.
  virtual Result<void> MarkUnavailable() = 0;
};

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

 private:
  const Config& config_;
  const StopToken* stop_;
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

// Notifies through Home Assistant's notify service "signal".
class HomeAssistantNotifier final : public Notifier {
 public:
  explicit HomeAssistantNotifier(const Config& config, const StopToken* stop = nullptr)
      : config_(config), stop_(stop) {}
  Result<void> Notify(const std::string& title, const std::string& message) override;

 private:
  const Config& config_;
  const StopToken* stop_;
};

// The publish step for a new reading: posts it through `publisher` and only then
// records it, as the one writer of state.LastPosted, SuccessCount and FailureCount.
// LastPosted becomes the reading whether or not the post succeeded (so an unchanged
// display is not posted again); SuccessCount rises when it succeeded, FailureCount
// when it did not, and the error is returned. Without a publisher (test mode) it logs
// "  ⓘ  Skipping HASS post (test mode)" to the log file, records LastPosted and
// counts nothing.
Result<void> postReading(Publisher* publisher, const Reading& reading, ProcessingState& state);
