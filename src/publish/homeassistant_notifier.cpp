/*
 * Forwards each notification to sendNotification without a time limit, so kNotificationTimeout
 * applies.
 */
#include "publish/homeassistant_notifier.h"

#include <optional>

#include "publish/homeassistant.h"

Result<void> HomeAssistantNotifier::Notify(const std::string& title, const std::string& message) {
  return sendNotification(config_, title, message, HomeAssistantCall(std::nullopt, stop_));
}
