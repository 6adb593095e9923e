/*
 * Plays a small part of Home Assistant's REST API on a loopback socket, with faults a test can
 * switch on. One accept thread polls the listener and an eventfd and gives each connection its own
 * thread, which reads one request, records it, looks up the mode for its target and then answers
 * or misbehaves. Those threads and the test's calls share the modes, records and states under mu_;
 * cv_ ends delays early at a stop and tells setMode that the listener has changed. stop joins the
 * accept thread before the connection threads, since the accept thread is what adds them.
 */
#include "support/ha_standin.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

namespace hastandin {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
// Checked against the announced length before the body is read, so an oversized one is not
// collected.
constexpr size_t kMaxBody = 1024 * 1024;

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can be; hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take just a part, so the loop goes on from `off`. MSG_NOSIGNAL turns a write to a
    // client that has hung up into an error; SIGPIPE would end the test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `buf` holds at least `want` bytes; false on EOF, error or time-out.
bool readAtLeast(int fd, std::string& buf, size_t want) {
  char chunk[4096];
  while (buf.size() < want) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A chunk is added whole, so `buf` can end up holding more than `want`; the caller sorts out
    // the surplus.
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char out[64];
  std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return out;
}

std::string isoNow() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Seconds and fraction come from one clock reading, so they cannot disagree. A remainder of
  // 12345 microseconds prints as .012345, the %06 keeping the leading zero.
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(us % 1000000));
  return out;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    default:
      return "Unknown";
  }
}

// One part of an entity id: [0-9a-z_]+, not starting or ending with '_'.
bool validSlug(const std::string& s) {
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Home Assistant's rule: "<domain>.<object_id>", lower-case slugs, no "__" after
// the first character.
bool validEntityID(const std::string& id) {
  size_t dot = id.find('.');
  if (dot == std::string::npos) return false;
  // A leading "__" passes this search but is refused by validSlug. The split is at the first dot,
  // so "sensor.a.b" fails as well, its second part holding a dot.
  if (id.find("__", 1) != std::string::npos) return false;
  return validSlug(id.substr(0, dot)) && validSlug(id.substr(dot + 1));
}

std::string jsonMessage(const std::string& text) {
  return nlohmann::json{{"message", text}}.dump();
}

}  // namespace

// Names match in any letter case and the first of repeated headers wins. An absent header and an
// empty one both give "", so hasHeader is there to tell them apart.
std::string Request::header(const std::string& name) const {
  const std::string want = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == want) return v;
  }
  return "";
}

bool Request::hasHeader(const std::string& name) const {
  const std::string want = lower(name);
  for (const auto& kv : headers) {
    if (lower(kv.first) == want) return true;
  }
  return false;
}

// What route and the fault modes hand to serve for sending. An empty contentType leaves that
// header out; extraHeaders are whole "Name: value" lines without the line end.
struct HomeAssistantStandIn::Reply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::string> extraHeaders;
};

// One connection's thread and its end mark. It is held by pointer, so the address the thread
// writes `done` to stays the same while conns_ changes.
struct HomeAssistantStandIn::Conn {
  std::thread thread;
  std::atomic<bool> done{false};
};

HomeAssistantStandIn::HomeAssistantStandIn(std::string token) : token_(std::move(token)) {}

HomeAssistantStandIn::~HomeAssistantStandIn() { stop(); }

// On failure closes whatever was already opened, puts the reason in `why` if given, and returns
// false with no thread running.
bool HomeAssistantStandIn::start(std::string* why) {
  auto fail = [&](const std::string& what) {
    if (why) *why = what;
    listener_.Close();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    return false;
  };
  listener_ = LoopbackListener::Open({.backlog = 64, .reuse = true});
  if (!listener_.Valid()) return fail(listener_.Why());
  port_ = listener_.Port();
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  // Set before the thread exists, so no lock is needed. If setMode chose Refused earlier, the
  // accept loop sees the difference on its first pass and applies it.
  listening_ = true;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

// A second call returns at once, so the destructor may follow an explicit stop. The flag changes
// under mu_ so that a thread about to wait on cv_ cannot miss it.
void HomeAssistantStandIn::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (acceptThread_.joinable()) {
    // An eventfd takes an 8-byte number; the write wakes the poll now instead of at its one-second
    // time-out.
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    acceptThread_.join();
  }
  // No lock is needed for conns_ here: the accept thread, which otherwise changes it, has ended.
  // Holding mu_ would block handlers that need it to finish.
  for (auto& c : conns_) {
    if (c->thread.joinable()) c->thread.join();
  }
  conns_.clear();
  listener_.Close();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
}

std::string HomeAssistantStandIn::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Returns once the accept thread has brought the listener in line, so a client that connects
// afterwards meets the new state. Before start it just stores the mode.
void HomeAssistantStandIn::setMode(Mode mode) {
  std::unique_lock<std::mutex> lock(mu_);
  mode_ = mode;
  wantListening_ = mode != Mode::Refused;
  if (!acceptThread_.joinable()) return;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // The wait releases mu_, which the accept thread needs to make the change; a stop also ends the
  // wait.
  cv_.wait(lock, [&] { return listening_ == wantListening_ || stopping_; });
}

void HomeAssistantStandIn::setModeFor(const std::string& target, Mode mode) {
  std::lock_guard<std::mutex> lock(mu_);
  // Refusing happens at the listener, before a target is known, so it cannot apply to a single one
  // and is ignored here.
  if (mode == Mode::Refused) return;
  // The key is compared with the whole request target, query string included, and takes precedence
  // over the general mode.
  pathModes_[target] = mode;
}

void HomeAssistantStandIn::clearModeFor(const std::string& target) {
  std::lock_guard<std::mutex> lock(mu_);
  pathModes_.erase(target);
}

// Used by both Slow and BodyStalls. A request takes its delay when it is recorded, so a change
// does not affect one already waiting.
void HomeAssistantStandIn::setSlowDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  slowDelay_ = delay;
}

// Returns a copy, so a test can go through it while connection threads add more.
std::vector<Request> HomeAssistantStandIn::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t HomeAssistantStandIn::requestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

void HomeAssistantStandIn::clearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

// The state as plain text, or nothing if the entity has not been posted since the last
// forgetStates.
std::optional<std::string> HomeAssistantStandIn::stateOf(const std::string& entityID) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = stateValue_.find(entityID);
  if (it == stateValue_.end()) return std::nullopt;
  return it->second;
}

// Both maps go together, so the next post of an entity answers 201 again and a GET before it 404.
void HomeAssistantStandIn::forgetStates() {
  std::lock_guard<std::mutex> lock(mu_);
  stateJSON_.clear();
  stateValue_.clear();
}

std::vector<std::string> HomeAssistantStandIn::notifications() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> messages;
  for (const Notification& n : notifications_) messages.push_back(n.message);
  return messages;
}

std::vector<Notification> HomeAssistantStandIn::notificationsSent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return notifications_;
}

void HomeAssistantStandIn::addNotifyService(const std::string& service) {
  std::lock_guard<std::mutex> lock(mu_);
  // notify answers 400 for a service that is not in this list.
  notifyServices_.push_back(service);
}

// Refused mode keeps the port bound (so no other process can take it) but not
// listening, which makes the kernel answer every connection attempt with a reset:
// the client sees ECONNREFUSED, exactly as with a server that is down.
void HomeAssistantStandIn::applyListenState() {
  // Runs on the accept thread with mu_ held. The old socket has to go first because the new one
  // binds the same port.
  listener_.Close();
  listener_ = LoopbackListener::Open(
      {.port = port_, .backlog = 64, .listen = wantListening_, .reuse = true});
  if (!listener_.Valid())
    std::fprintf(stderr, "ha_standin: cannot rebind port %d: %s\n", port_,
                 listener_.Why().c_str());
  // Set even when the bind failed, so that a waiting setMode still returns.
  listening_ = wantListening_;
  cv_.notify_all();
}

// `done` is set as the thread's last step, so the join takes hardly any time. It has to come
// before the erase: destroying a thread that is still joinable ends the process.
void HomeAssistantStandIn::reapFinished() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void HomeAssistantStandIn::acceptLoop() {
  for (;;) {
    bool listening;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
      if (wantListening_ != listening_) applyListenState();
      // Copied so that the poll and the accept below run without the lock and agree on one value.
      listening = listening_;
    }
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {listener_.Fd(), static_cast<short>(listening ? POLLIN : 0), 0}};
    // The one-second limit lets finished threads be reaped even when no connection or wake-up
    // arrives.
    int n = ::poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      // Reading resets the eventfd's count; left alone, it would make the next poll return at
      // once.
      uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
    if (listening && (fds[1].revents & POLLIN)) {
      int fd = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        auto conn = std::make_unique<Conn>();
        Conn* raw = conn.get();
        conn->thread = std::thread([this, fd, raw] {
          serve(fd);
          raw->done = true;
        });
        conns_.push_back(std::move(conn));
      }
    }
    reapFinished();
  }
}

// The caller holds mu_.
Mode HomeAssistantStandIn::modeFor(const std::string& target) const {
  auto it = pathModes_.find(target);
  return it != pathModes_.end() ? it->second : mode_;
}

void HomeAssistantStandIn::serve(int fd) {
  // A client that stalls must not keep the stand-in from stopping for long.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::string buf;
  size_t headEnd = std::string::npos;
  // The blank line may be split between two reads, so the whole buffer is searched again after
  // each. A client that closes, stalls or sends too long a head is dropped without being recorded.
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead || !readAtLeast(fd, buf, buf.size() + 1)) {
      ::close(fd);
      return;
    }
  }
  Request req;
  req.head = buf.substr(0, headEnd);
  // Body bytes that arrived in the same reads as the head.
  std::string rest = buf.substr(headEnd + 4);

  size_t lineEnd = req.head.find("\r\n");
  std::string requestLine = req.head.substr(0, lineEnd);
  // The target lies between the first and the last space. A malformed line leaves method and
  // target empty, which route answers with 404.
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.rfind(' ');
  if (sp1 != std::string::npos && sp2 > sp1) {
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  size_t pos = lineEnd == std::string::npos ? req.head.size() : lineEnd + 2;
  while (pos < req.head.size()) {
    size_t end = req.head.find("\r\n", pos);
    // The head was cut before its blank line, so its last header has no line end.
    if (end == std::string::npos) end = req.head.size();
    std::string line = req.head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    pos = end + 2;
  }

  // A client that sent this header holds its body back until it gets the interim answer or gives
  // up waiting.
  if (lower(req.header("Expect")) == "100-continue") sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  size_t length = 0;
  if (req.hasHeader("Content-Length")) {
    length = static_cast<size_t>(std::strtoull(req.header("Content-Length").c_str(), nullptr, 10));
  }
  // Chunked bodies are not decoded. They, bodies over the limit and bodies that end early are
  // answered with 501.
  bool bodyOK = length <= kMaxBody && !req.hasHeader("Transfer-Encoding");
  if (bodyOK && rest.size() < length) bodyOK = readAtLeast(fd, rest, length);
  req.body = rest.substr(0, length);

  Mode mode;
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the mode acts, so requests that end in a 500, a reset or a stall are counted
    // too. The mode and delay are taken under the same lock.
    requests_.push_back(req);
    mode = modeFor(req.target);
    delay = slowDelay_;
  }

  Reply reply;
  if (!bodyOK) {
    reply = {501, "text/plain; charset=utf-8", "501: Not Implemented", {}};
    // Keeps a fault mode from replacing the 501.
    mode = Mode::Normal;
  }
  switch (mode) {
    case Mode::Slow: {
      // This lock must be gone before the fall-through, because the handlers that route calls lock
      // mu_ themselves. A stop during the delay closes the connection without an answer.
      std::unique_lock<std::mutex> lock(mu_);
      if (cv_.wait_for(lock, delay, [&] { return stopping_; })) {
        ::close(fd);
        return;
      }
    }
      [[fallthrough]];
    case Mode::Normal:
    case Mode::Refused:  // a connection accepted just before the switch
    case Mode::BodyCutOff:
    case Mode::BodyStalls:
      if (bodyOK) reply = route(req);
      break;
    case Mode::Status500:
      reply = {500, "text/plain; charset=utf-8", kServerErrorBody, {}};
      break;
    case Mode::Status204:
      reply = {204, "", "", {}};
      break;
    case Mode::EchoHeaders:
      // The body holds the client's own request head, its Authorization line included.
      reply = {502, "text/plain; charset=utf-8", "upstream rejected request:\n" + req.head, {}};
      break;
    case Mode::Reset: {
      // Lingering for zero seconds makes close send a reset, so the client sees a broken
      // connection and not an orderly end.
      linger lg{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::close(fd);
      return;
    }
  }

  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
  if (!reply.contentType.empty()) out += "Content-Type: " + reply.contentType + "\r\n";
  // HTTP forbids Content-Length in a 204 answer.
  if (reply.status != 204) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  for (const auto& h : reply.extraHeaders) out += h + "\r\n";
  out += "Date: " + httpDate() + "\r\n";
  out += "Server: Python/3.12 aiohttp/3.9.5\r\n";
  out += "Connection: close\r\n\r\n";
  const bool cut = mode == Mode::BodyCutOff || mode == Mode::BodyStalls;
  // The header above announced the full length, so a 10-byte body sent as 5 bytes leaves the
  // client expecting 5 more.
  out += cut ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
  sendAll(fd, out);
  // BodyStalls holds the connection open for the delay before closing; BodyCutOff goes straight to
  // the close.
  if (mode == Mode::BodyStalls) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, delay, [&] { return stopping_; });
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// The scheme must be spelled exactly "Bearer", and with an empty token_ no request is authorized.
bool HomeAssistantStandIn::authorized(const Request& req) const {
  const std::string value = req.header("Authorization");
  size_t sp = value.find(' ');
  if (sp == std::string::npos) return false;
  return value.substr(0, sp) == "Bearer" && !token_.empty() && value.substr(sp + 1) == token_;
}

// The method is checked before the token, so a wrong method gets 405 even without one. The query
// string is cut off first, and a path that ends right after its prefix gets 404.
HomeAssistantStandIn::Reply HomeAssistantStandIn::route(const Request& req) {
  const Reply notFound{404, "text/plain; charset=utf-8", kNotFoundBody, {}};
  const Reply notAllowed{405, "text/plain; charset=utf-8", "405: Method Not Allowed", {}};
  const Reply unauthorized{401, "text/plain; charset=utf-8", kUnauthorizedBody, {}};
  const std::string path = req.target.substr(0, req.target.find('?'));
  static const std::string kStates = "/api/states/";
  if (path.rfind(kStates, 0) == 0 && path.size() > kStates.size()) {
    if (req.method != "POST" && req.method != "GET") return notAllowed;
    if (!authorized(req)) return unauthorized;
    const std::string entity = path.substr(kStates.size());
    return req.method == "POST" ? postState(entity, req) : getState(entity);
  }
  static const std::string kNotify = "/api/services/notify/";
  if (path.rfind(kNotify, 0) == 0 && path.size() > kNotify.size()) {
    if (req.method != "POST") return notAllowed;
    if (!authorized(req)) return unauthorized;
    return notify(path.substr(kNotify.size()), req);
  }
  return notFound;
}

HomeAssistantStandIn::Reply HomeAssistantStandIn::postState(const std::string& entity,
                                                            const Request& req) {
  const std::string json = "application/json";
  if (!validEntityID(entity)) return {400, json, jsonMessage("Invalid entity ID specified."), {}};
  // The last argument turns parse errors into a discarded value in place of an exception, which
  // would end the process from this thread.
  nlohmann::json data = nlohmann::json::parse(req.body, nullptr, false);
  if (data.is_discarded() || !data.is_object()) {
    return {400, json, jsonMessage("Invalid JSON specified."), {}};
  }
  if (!data.contains("state") || data["state"].is_null()) {
    return {400, json, jsonMessage("No state specified."), {}};
  }
  const nlohmann::json& st = data["state"];
  // A string is stored without its quotes and other values as their JSON text: both "97" and 97
  // become 97.
  const std::string value = st.is_string() ? st.get<std::string>() : st.dump();
  nlohmann::json attributes = data.value("attributes", nlohmann::json::object());
  const std::string now = isoNow();

  std::lock_guard<std::mutex> lock(mu_);
  // Looked up before the store below, so the first post of an entity answers 201 and later ones
  // 200.
  const bool isNew = stateJSON_.find(entity) == stateJSON_.end();
  char ctx[32];
  // The 11-character prefix and 15 digits make 26 characters, which fit in ctx; the counter makes
  // each id different.
  std::snprintf(ctx, sizeof ctx, "01HQSTANDIN%015llu",
                static_cast<unsigned long long>(++contextCounter_));
  nlohmann::json stored = {
      {"attributes", attributes},
      {"context", {{"id", ctx}, {"parent_id", nullptr}, {"user_id", "5f4e3d2c1b0a"}}},
      {"entity_id", entity},
      {"last_changed", now},
      {"last_reported", now},
      {"last_updated", now},
      {"state", value},
  };
  // Both maps change under one lock, so a GET and stateOf cannot show different posts.
  stateJSON_[entity] = stored.dump();
  stateValue_[entity] = value;
  return {isNew ? 201 : 200, json, stateJSON_[entity], {"Location: /api/states/" + entity}};
}

// Answers with the very text that the last post of this entity got back.
HomeAssistantStandIn::Reply HomeAssistantStandIn::getState(const std::string& entity) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = stateJSON_.find(entity);
  if (it == stateJSON_.end()) {
    return {404, "application/json", jsonMessage("Entity not found."), {}};
  }
  return {200, "application/json", it->second, {}};
}

HomeAssistantStandIn::Reply HomeAssistantStandIn::notify(const std::string& service,
                                                         const Request& req) {
  const std::string json = "application/json";
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An unknown service is refused before the body is looked at, so bad JSON sent to one gets
    // this answer too.
    if (std::find(notifyServices_.begin(), notifyServices_.end(), service) ==
        notifyServices_.end()) {
      return {400, "text/plain; charset=utf-8", "400: Bad Request", {}};
    }
  }
  nlohmann::json data = nlohmann::json::parse(req.body, nullptr, false);
  if (data.is_discarded() || !data.is_object()) {
    return {400, json, jsonMessage("Data should be valid JSON."), {}};
  }
  if (!data.contains("message") || !data["message"].is_string()) {
    return {400, json, jsonMessage("required key not provided @ data['message']"), {}};
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The title is optional, and one that is not a string is recorded as empty; a message that is
  // not a string was refused above.
  const std::string title =
      data.contains("title") && data["title"].is_string() ? data["title"].get<std::string>() : "";
  notifications_.push_back({service, title, data["message"].get<std::string>()});
  return {200, json, "[]", {}};
}

}  // namespace hastandin
