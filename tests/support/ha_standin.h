// A stand-in for a Home Assistant server, for tests: a real HTTP/1.1 server on
// 127.0.0.1 (kernel-chosen port) that speaks the parts of Home Assistant's REST
// interface this program uses, with the server's own status codes and bodies.
//
//   HomeAssistantStandIn ha;             // token HomeAssistantStandIn::kDefaultToken
//   ASSERT_TRUE(ha.start());
//   Config config;
//   config.HomeAssistant.URL = ha.url();  // "http://127.0.0.1:<port>"
//   config.HomeAssistant.Token = ha.token();
//   ... run the code under test ...
//   auto reqs = ha.requests();            // every request received, in order
//   EXPECT_EQ(ha.stateOf("sensor.pulse_ox_spo2"), "97");
//
// Routes (anything else is 404 "404: Not Found", as the real server answers):
//   POST /api/states/<entity_id>      201 when the entity is new, 200 afterwards; the
//                                     reply is the stored state object as JSON, with a
//                                     Location header. 400 {"message":"..."} for an
//                                     invalid entity id, a body that is not JSON, or no
//                                     "state" member.
//   GET  /api/states/<entity_id>      200 with the state object, 404 if unknown.
//   POST /api/services/notify/<name>  200 "[]" for a known service ("signal", and
//                                     those added by addNotifyService); 400 when the
//                                     body is not a JSON object with a "message"
//                                     member, and the bare "400: Bad Request" for an
//                                     unknown service.
// Every known route checks "Authorization: Bearer <token>" first and answers a missing
// or wrong token with 401 and the plain-text body "401: Unauthorized". An empty token
// never authenticates (the real server splits "Bearer <token>" and needs both parts).
//
// Every request is recorded before the reply, whatever the mode, except in Refused
// mode, where no connection is accepted at all. The stand-in is thread-safe: the
// accessors may be called while a request is in flight. Each connection is served by
// its own thread and closed after one reply ("Connection: close"). stop() (also run
// by the destructor) interrupts slow replies, joins every thread and frees the port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_listener.h"

namespace hastandin {

// One request as received.
struct Request {
  std::string method;  // "POST"
  std::string target;  // request target exactly as sent, e.g. "//api/states/sensor.x"
  // Header fields in arrival order; names as sent, values with surrounding
  // whitespace removed (as HTTP defines a field value).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string head;  // the raw request line and header lines, up to the blank line
  std::string body;

  // The first header of that name (case-insensitive), or "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// One accepted notification.
struct Notification {
  std::string service;  // "signal"
  std::string title;    // "" when the body had none
  std::string message;
};

enum class Mode {
  Normal,       // behave like Home Assistant
  Refused,      // the port stays reserved but refuses connections (ECONNREFUSED)
  Slow,         // read the request, wait slowDelay(), then answer as Normal
  Status500,    // 500 with aiohttp's plain-text body (kServerErrorBody)
  Status204,    // 204 No Content, empty body
  Reset,        // read the request, then reset the connection without a reply
  EchoHeaders,  // 502 whose body echoes the raw request head, Authorization included
  // Answer as Normal, announcing the whole body, but send only its first half:
  BodyCutOff,  // ... then close the connection
  BodyStalls,  // ... then send nothing more for slowDelay(), and close
};

inline constexpr const char* kUnauthorizedBody = "401: Unauthorized";
inline constexpr const char* kNotFoundBody = "404: Not Found";
inline constexpr const char* kServerErrorBody =
    "500 Internal Server Error\n\nServer got itself in trouble";

class HomeAssistantStandIn {
 public:
  // Recognisable, so tests can scan output for leaks of it.
  static constexpr const char* kDefaultToken = "hatok-5ecret-7f3a9c21";

  explicit HomeAssistantStandIn(std::string token = kDefaultToken);
  ~HomeAssistantStandIn();
  HomeAssistantStandIn(const HomeAssistantStandIn&) = delete;
  HomeAssistantStandIn& operator=(const HomeAssistantStandIn&) = delete;

  // Binds 127.0.0.1:0 and starts serving. False (with errno's reason in *why) when
  // the socket cannot be set up. Call once.
  bool start(std::string* why = nullptr);
  void stop();

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>", no trailing slash
  const std::string& token() const { return token_; }

  // The mode for every path without a path mode of its own. Takes effect for the
  // next connection; switching to or from Refused is complete when this returns.
  void setMode(Mode mode);
  // A mode for one exact request target (e.g. "/api/states/sensor.pulse_ox_spo2"),
  // overriding setMode for it. Refused cannot be set per path.
  void setModeFor(const std::string& target, Mode mode);
  void clearModeFor(const std::string& target);
  // How long Slow waits before answering. Default 12 s, beyond both client limits;
  // tests give the client a shorter limit instead of waiting that long.
  void setSlowDelay(std::chrono::milliseconds delay);

  // Copies of everything received so far, in arrival order.
  std::vector<Request> requests() const;
  size_t requestCount() const;
  void clearRequests();
  // The "state" member of the last accepted state post for `entityID`.
  std::optional<std::string> stateOf(const std::string& entityID) const;
  // The message texts of the accepted notifications, in order.
  std::vector<std::string> notifications() const;
  // The accepted notifications whole, in order.
  std::vector<Notification> notificationsSent() const;
  // Makes `service` a notify service this server knows, beside "signal".
  void addNotifyService(const std::string& service);
  // Drops every stored state, as a restart of Home Assistant does with states that
  // were set over REST.
  void forgetStates();

 private:
  struct Reply;
  struct Conn;
  void acceptLoop();
  void serve(int fd);
  Reply route(const Request& req);
  Reply postState(const std::string& entity, const Request& req);
  Reply getState(const std::string& entity);
  Reply notify(const std::string& service, const Request& req);
  Mode modeFor(const std::string& target) const;
  bool authorized(const Request& req) const;
  void applyListenState();  // accept thread only
  void reapFinished();

  const std::string token_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::Normal;
  std::map<std::string, Mode> pathModes_;
  std::chrono::milliseconds slowDelay_{12000};
  std::vector<Request> requests_;
  std::map<std::string, std::string> stateJSON_;   // entity id -> stored state object
  std::map<std::string, std::string> stateValue_;  // entity id -> "state" member
  std::vector<Notification> notifications_;
  std::vector<std::string> notifyServices_{"signal"};
  bool stopping_ = false;
  bool wantListening_ = true;
  bool listening_ = false;
  uint64_t contextCounter_ = 0;

  LoopbackListener listener_;  // listening, or (Refused) bound only; the accept thread's
  int wakeFd_ = -1;  // eventfd that wakes the accept thread
  std::thread acceptThread_;
  std::vector<std::unique_ptr<Conn>> conns_;  // accept thread only, until stop()
};

}  // namespace hastandin
