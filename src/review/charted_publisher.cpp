/*
 * Charts a reading only after the inner publisher accepted it, but a gap before asking it.
 */
#include "review/charted_publisher.h"

Result<void> ChartedPublisher::Publish(const Reading& reading) {
  Result<void> published = inner_.Publish(reading);
  if (published) page_.AddPosted(reading);
  return published;
}

Result<void> ChartedPublisher::MarkUnavailable() {
  page_.AddUnavailable();
  return inner_.MarkUnavailable();
}
