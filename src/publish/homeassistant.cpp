#include "publish/homeassistant.h"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/format.h"
#include "common/http.h"
#include "common/log.h"
#include "common/outside_text.h"

namespace {

// Parsing before sending separates a URL we cannot build a request from (a
// configuration fault) from a server we cannot reach. The URL itself is left out
// of the reason: a base URL may carry user information.
Result<void> checkURL(const std::string& url) {
  CurlUrlHandle handle(curl_url());
  if (!handle) return Fail("cannot parse URL");
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return Fail(std::string("invalid URL: ") + curl_url_strerror(rc));
  char* rawScheme = nullptr;
  rc = curl_url_get(handle.get(), CURLUPART_SCHEME, &rawScheme, 0);
  const CurlString scheme(rawScheme);
  std::string s = rc == CURLUE_OK && scheme ? scheme.get() : "";
  if (s != "http" && s != "https") return Fail("unsupported URL scheme \"" + s + "\"");
  return {};
}

// libcurl copies header lines verbatim: a CR or LF in the token would end the
// Authorization line and let the rest be read as further headers, and a NUL would
// cut it short. Such a token cannot be sent as written.
Result<void> checkHeaderValue(const std::string& value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return Fail("invalid character in Authorization header value");
    }
  }
  return {};
}

// The exchange shared by both requests.
Result<void> postJSON(const Config& config, const std::string& url, const nlohmann::json& payload,
                      std::chrono::milliseconds timeout, const StopToken* stop) {
  const std::string& token = config.HomeAssistant.Token;
  std::string body;
  try {
    body = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("marshal error: ") + e.what());
  }

  if (auto ok = checkURL(url); !ok) return Fail("request error: " + ok.error().message);
  if (auto ok = checkHeaderValue(token); !ok) {
    return Fail("request error: " + ok.error().message);
  }
  const std::vector<std::string> headers = {"Authorization: Bearer " + token,
                                            "Content-Type: application/json"};
  // The status decides: a success's body is not read, and a refusal whose body
  // breaks off is reported with what of it arrived.
  const HttpBodyPolicy policy{{200, 201}, true};
  auto resp = HttpPost(url, headers, body, timeout, policy, stop);
  // What the server says is its text, not ours: bounded, one line, and without
  // the token or any piece of it should it echo the request back.
  if (!resp) return Fail("HTTP error: " + OutsideText(resp.error().message, {token}));
  if (resp->status == 200 || resp->status == 201) return {};
  return Fail(Format("HTTP %d: %s", resp->status, OutsideText(resp->body, {token})));
}

}  // namespace

Result<void> postToHomeAssistant(const Config& config, const std::string& entityID, int64_t value,
                                 const std::string& unit, const std::string& friendlyName,
                                 const HomeAssistantCall& call) {
  return postStateToHomeAssistant(config, entityID, std::to_string(value), unit, friendlyName,
                                  call);
}

Result<void> postStateToHomeAssistant(const Config& config, const std::string& entityID,
                                      const std::string& state, const std::string& unit,
                                      const std::string& friendlyName,
                                      const HomeAssistantCall& call) {
  const std::string url = config.HomeAssistant.URL + "/api/states/" + entityID;
  // nlohmann's object keeps members sorted by name, which is the order we send.
  // "state_class" lets Home Assistant keep long-term statistics and draw the
  // sensors' history as graphs.
  nlohmann::json payload = {
      {"attributes",
       {{"device_class", "measurement"},
        {"friendly_name", friendlyName},
        {"state_class", "measurement"},
        {"unit_of_measurement", unit}}},
      {"state", state},
  };
  return postJSON(config, url, payload, call.timeout.value_or(kStateTimeout), call.stop);
}

Result<void> sendNotification(const Config& config, const std::string& title,
                              const std::string& message, const HomeAssistantCall& call) {
  // The service name was checked when the file was read: it cannot leave its segment.
  const std::string url =
      config.HomeAssistant.URL + "/api/services/notify/" + config.HomeAssistant.NotifyService;
  nlohmann::json payload = {{"message", message}, {"title", title}};
  auto sent =
      postJSON(config, url, payload, call.timeout.value_or(kNotificationTimeout), call.stop);
  if (!sent) return sent;
  logMessage(LogTarget::LogFile, LogLevel::Info, "  📱 Notification sent: %s", title);
  return {};
}
