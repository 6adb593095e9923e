/*
 * Posts one Home Assistant state per vital, either the reading's number or the text "unavailable".
 * Both public methods run the same loop with a different source of text, then pass the outcome
 * through Noted, which keeps it for LastAccepted.
 */
#include "publish/homeassistant_publisher.h"

#include <string>
#include <utility>

#include "publish/homeassistant.h"

namespace {

Result<void> postSensor(const Config& config, Vital vital, const std::string& state,
                        const StopToken* stop) {
  const VitalTraits& sensor = TraitsOf(vital);
  // With no limit given, kStateTimeout applies to each sensor's post separately.
  return postStateToHomeAssistant(config, SensorEntityID(config.DeviceID, vital), state,
                                  sensor.unit, sensor.friendlyName,
                                  HomeAssistantCall(std::nullopt, stop));
}

// Every sensor in turn, each one even when an earlier one failed; the first failure.
template <class StateOf>
Result<void> postEverySensor(const Config& config, const StopToken* stop, StateOf stateOf) {
  // Starts as success and is replaced at most once, so later failures are dropped.
  Result<void> first;
  for (Vital v : kVitals) {
    Result<void> posted = postSensor(config, v, stateOf(v), stop);
    if (first && !posted) first = std::move(posted);
  }
  return first;
}

}  // namespace

Result<void> HomeAssistantPublisher::Publish(const Reading& reading) {
  return Noted(postEverySensor(config_, stop_,
                               [&](Vital v) { return std::to_string(reading.Value[v]); }));
}

Result<void> HomeAssistantPublisher::MarkUnavailable() {
  return Noted(postEverySensor(config_, stop_, [](Vital) { return std::string("unavailable"); }));
}

Result<void> HomeAssistantPublisher::Noted(Result<void> result) {
  // One failed sensor is enough to make the whole attempt count as not accepted.
  lastAccepted_ = result.has_value();
  return result;
}
