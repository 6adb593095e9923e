// Home Assistant REST client: sensor states and notifications.
//
// Both requests go to the configured base URL exactly as written (a base ending in
// "/" yields a doubled slash), carry "Authorization: Bearer <token>" and
// "Content-Type: application/json", and count as sent only on status 200 or 201.
// Failures, as returned:
//   "marshal error: <reason>"   the body cannot be encoded (texts that are not UTF-8)
//   "request error: <reason>"   the URL does not parse or is not http(s), or the token
//                               holds characters a header cannot carry
//   "HTTP error: <reason>"      transport failure or time-out, libcurl's reason
//   "HTTP <status>: <body>"     any other status, with the server's body as received
// The token is sent only in the Authorization header: every occurrence of it in an
// error text (a server or proxy echoing the request, say) is replaced by "***".
// Nothing here logs a failure; the caller decides.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/config.h"
#include "common/types.h"

// Overall limits per exchange (connect, send, headers and body).
inline constexpr std::chrono::milliseconds kStateTimeout{5000};
inline constexpr std::chrono::milliseconds kNotificationTimeout{10000};

// How one call is made: its time limit (the request's standard limit when absent)
// and a stop that ends it early ("HTTP error: cancelled: stopping").
struct HomeAssistantCall {
  std::optional<std::chrono::milliseconds> timeout;
  const StopToken* stop = nullptr;
  HomeAssistantCall() = default;
  // Implicit, so that a limit alone can be passed where a call is expected.
  HomeAssistantCall(std::chrono::milliseconds limit) : timeout(limit) {}
  HomeAssistantCall(std::optional<std::chrono::milliseconds> limit, const StopToken* s)
      : timeout(limit), stop(s) {}
};

// Sets the state of `entityID` (POST "<URL>/api/states/<entityID>") with the body
// {"attributes":{"device_class":"measurement","friendly_name":..,
//                "state_class":"measurement","unit_of_measurement":..},
//  "state":"<value in decimal>"}, compact, members in name order.
Result<void> postToHomeAssistant(const Config& config, const std::string& entityID, int64_t value,
                                 const std::string& unit, const std::string& friendlyName,
                                 const HomeAssistantCall& call = {});
// The same with the state as text (for Home Assistant's "unavailable").
Result<void> postStateToHomeAssistant(const Config& config, const std::string& entityID,
                                      const std::string& state, const std::string& unit,
                                      const std::string& friendlyName,
                                      const HomeAssistantCall& call = {});

// Calls the configured notify service (home_assistant.notify_service, "signal" by
// default: POST "<URL>/api/services/notify/signal") with
// {"message":..,"title":..}. On success logs "  📱 Notification sent: <title>" to the
// log file only.
Result<void> sendNotification(const Config& config, const std::string& title,
                              const std::string& message, const HomeAssistantCall& call = {});
