// Home Assistant REST client and the marker files that throttle notifications.
#pragma once

#include <cstdint>
#include <string>

#include "config.h"
#include "types.h"

// Sets the state of `entityID`. Fails on any transport error or a status other
// than 200/201.
Result<void> postToHomeAssistant(const Config& config, const std::string& entityID, int64_t value,
                                 const std::string& unit, const std::string& friendlyName);

// Calls the notify service "signal" with a title and a message.
Result<void> sendNotification(const Config& config, const std::string& title,
                              const std::string& message);

// True when the marker file exists and was modified less than an hour ago.
bool recentStartupNotification();
bool recentDetectionFailNotification();
// Writes the current time into the marker file; failures are ignored.
void markStartupNotification();
void markDetectionFailNotification();
