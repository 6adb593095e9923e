/*
 * Builds the notification title, leaving out the device id when it is the default.
 */
#include "publish/notifier.h"

#include "common/config.h"

std::string NotificationTitle(const std::string& deviceID) {
  if (deviceID == kDefaultDeviceID) return "Velmora";
  return "Velmora " + deviceID;
}
