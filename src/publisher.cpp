/*
 * Turns a reading into state posts to Home Assistant, one for each sensor, and can pass the same
 * call on to further publishers. postReading drives it for a new reading: it calls the Publisher
 * it is given, then updates the ProcessingState. Errors travel back as Result values, so logging a
 * failure is left to the caller.
 */
#include "publisher.h"

#include "homeassistant.h"

namespace {

// The first failure of the two posts; the second is made even when the first failed.
Result<void> firstFailure(const Result<void>& spo2, const Result<void>& hr) {
  // A Result tests true on success, so a good SpO2 post hands back the HR result, whether that is
  // a success or an error.
  return spo2 ? hr : spo2;
}

Result<void> postSensor(const Config& config, const SensorSpec& sensor, const std::string& state,
                        const StopToken* stop) {
  // The state is text, which lets a number such as "97" and the word "unavailable" share this
  // path.
  return postStateToHomeAssistant(config, SensorEntityID(config.DeviceID, sensor), state,
                                  sensor.unit, sensor.friendlyName,
                                  HomeAssistantCall(std::nullopt, stop));
}

}  // namespace

std::string SensorEntityID(const std::string& deviceID, const SensorSpec& sensor) {
  return "sensor." + deviceID + sensor.entitySuffix;
}

Result<void> HomeAssistantPublisher::Publish(const Reading& reading) {
  // Both posts are made before either result is looked at; joining them with a short-circuit test
  // would skip HR after a failed SpO2.
  const Result<void> spo2 = postSensor(config_, kSpO2Sensor, std::to_string(reading.SpO2), stop_);
  const Result<void> hr = postSensor(config_, kHRSensor, std::to_string(reading.HR), stop_);
  return firstFailure(spo2, hr);
}

Result<void> HomeAssistantPublisher::MarkUnavailable() {
  const Result<void> spo2 = postSensor(config_, kSpO2Sensor, "unavailable", stop_);
  const Result<void> hr = postSensor(config_, kHRSensor, "unavailable", stop_);
  return firstFailure(spo2, hr);
}

Result<void> FanOutPublisher::Publish(const Reading& reading) {
  for (Publisher* other : others_) other->Publish(reading);
  return primary_.Publish(reading);
}

Result<void> FanOutPublisher::MarkUnavailable() {
  for (Publisher* other : others_) other->MarkUnavailable();
  return primary_.MarkUnavailable();
}

Result<void> HomeAssistantNotifier::Notify(const std::string& title, const std::string& message) {
  return sendNotification(config_, title, message, HomeAssistantCall(std::nullopt, stop_));
}

Result<void> postReading(Publisher* publisher, const Reading& reading, ProcessingState& state) {
  if (!publisher) {
    logMessage(LogTarget::LogFile, LogLevel::Info, "  ⓘ  Skipping HASS post (test mode)");
    state.LastPosted = reading;
    return {};
  }
  Result<void> posted = publisher->Publish(reading);
  state.LastPosted = reading;
  if (posted) {
    ++state.SuccessCount;
  } else {
    ++state.FailureCount;
  }
  return posted;
}
