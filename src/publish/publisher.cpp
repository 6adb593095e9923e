#include "publish/publisher.h"

#include <algorithm>
#include <iterator>

#include "common/log.h"
#include "publish/homeassistant.h"

namespace {

// The first failure of the two posts; the second is made even when the first failed.
Result<void> firstFailure(const Result<void>& spo2, const Result<void>& hr) {
  return spo2 ? hr : spo2;
}

Result<void> postSensor(const Config& config, const SensorSpec& sensor, const std::string& state,
                        const StopToken* stop) {
  return postStateToHomeAssistant(config, SensorEntityID(config.DeviceID, sensor), state,
                                  sensor.unit, sensor.friendlyName,
                                  HomeAssistantCall(std::nullopt, stop));
}

}  // namespace

std::string SensorEntityID(const std::string& deviceID, const SensorSpec& sensor) {
  return "sensor." + deviceID + sensor.entitySuffix;
}

std::string NotificationTitle(const std::string& deviceID) {
  if (deviceID == kDefaultDeviceID) return "Velmora";
  return "Velmora " + deviceID;
}

Result<void> HomeAssistantPublisher::Publish(const Reading& reading) {
  const Result<void> spo2 = postSensor(config_, kSpO2Sensor, std::to_string(reading.SpO2), stop_);
  const Result<void> hr = postSensor(config_, kHRSensor, std::to_string(reading.HR), stop_);
  return Noted(firstFailure(spo2, hr));
}

Result<void> HomeAssistantPublisher::MarkUnavailable() {
  const Result<void> spo2 = postSensor(config_, kSpO2Sensor, "unavailable", stop_);
  const Result<void> hr = postSensor(config_, kHRSensor, "unavailable", stop_);
  return Noted(firstFailure(spo2, hr));
}

Result<void> HomeAssistantPublisher::Noted(Result<void> result) {
  lastAccepted_ = result.has_value();
  return result;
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

Publication::Publication(Publisher* publisher, Clock& clock, const StopToken* stop)
    : publisher_(publisher), clock_(clock), stop_(stop), lastReadingAt_(clock.Now()) {
  lastPosted_.SpO2 = -1;
  lastPosted_.HR = -1;
}

void Publication::OnReading(const Reading& reading, bool isNew) {
  if (isNew) lastPosted_ = reading;
  if (!publisher_) {
    if (isNew)
      logMessage(LogTarget::LogFile, LogLevel::Info, "  ⓘ  Skipping HASS post (test mode)");
    return;
  }
  lastReadingAt_ = clock_.Now();
  const bool same =
      target_ == Target::Reading && reading.SpO2 == reading_.SpO2 && reading.HR == reading_.HR;
  if (!same) {
    if (target_ == Target::Unavailable) {
      logMessage(LogTarget::Both, LogLevel::Info, "  ✓ Readings again: SpO2 %d HR %d", reading.SpO2,
                 reading.HR);
    }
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
  const size_t i = static_cast<size_t>(std::max<int64_t>(failures_, 1) - 1);
  return kDelays[std::min(i, std::size(kDelays) - 1)];
}

void Publication::Attempt() {
  attemptedThisIteration_ = true;
  const Result<void> sent =
      target_ == Target::Reading ? publisher_->Publish(reading_) : publisher_->MarkUnavailable();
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
                 "  ✓ Home Assistant reachable again, posted SpO2 %d HR %d", reading_.SpO2,
                 reading_.HR);
    } else {
      logMessage(LogTarget::Both, LogLevel::Info,
                 "  ✓ Home Assistant reachable again, sensors set to unavailable");
    }
  }
  failures_ = 0;
  held_ = true;
  acceptedAt_ = now;
  if (target_ == Target::Reading) accepted_ = {reading_, lastReadingAt_};
  if (target_ == Target::Reading && !counted_) {
    ++successCount_;
    counted_ = true;
  }
}
