/*
 * Offers the notification interface with every operation inert: both senders return the same
 * failure, the marker checks answer false, and marking does nothing, so a mark leaves later checks
 * unchanged.
 */
#include "homeassistant.h"

Result<void> postToHomeAssistant(const Config&, const std::string&, int64_t, const std::string&,
                                 const std::string&) {
  return Fail("Home Assistant client not available");
}

Result<void> sendNotification(const Config&, const std::string&, const std::string&) {
  return Fail("Home Assistant client not available");
}

bool recentStartupNotification() { return false; }
bool recentDetectionFailNotification() { return false; }
void markStartupNotification() {}
void markDetectionFailNotification() {}
