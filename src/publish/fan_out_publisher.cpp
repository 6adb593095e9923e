/*
 * Passes each call to the others in list order, ignoring their results, then returns the primary's
 * answer.
 */
#include "publish/fan_out_publisher.h"

Result<void> FanOutPublisher::Publish(const Reading& reading) {
  for (Publisher* other : others_) other->Publish(reading);
  return primary_.Publish(reading);
}

Result<void> FanOutPublisher::MarkUnavailable() {
  for (Publisher* other : others_) other->MarkUnavailable();
  return primary_.MarkUnavailable();
}
