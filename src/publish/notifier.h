// Where notifications go: a Notifier sends a short text to a person. It is one of the
// frame loop's seams to the outside (publish/publisher.h is the other); tests put
// recording fakes in its place.
#pragma once

#include <string>

#include "common/types.h"

// The title of every notification this monitor sends: "Velmora", and with a device id
// other than the default "Velmora <device id>" ("Velmora bed_1"), so that a person
// with several monitors knows which one speaks.
std::string NotificationTitle(const std::string& deviceID);

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Result<void> Notify(const std::string& title, const std::string& message) = 0;
};
