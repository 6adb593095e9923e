// Where readings go: a Publisher sets the two sensors somewhere a home-automation
// server reads them: Home Assistant's REST interface today; another transport (a
// broker) implements the same interface beside it. It is one of the frame loop's seams
// to the outside (publish/notifier.h is the other); tests put recording fakes in its place.
#pragma once

#include <string>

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
