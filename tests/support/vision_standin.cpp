/*
 * Runs an HTTP server on a loopback port that answers as the generateContent endpoint would. Start
 * opens it, and civetweb then calls Handle on a worker thread for a request, which reads, checks
 * and records it before choosing a reply. A wrong path, a missing key, a wrong key and a bad body
 * are refused in that order, and only a request that passes them reaches the configured mode. The
 * setters take mu_, as Handle does while it logs the request and copies the settings. The
 * destructor releases held replies before it stops the server.
 */
#include "vision_standin.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "common/vitals.h"

namespace {

// Strict decoder: padding may stand only at the end and a character outside the alphabet is an
// error. On failure the bytes decoded so far are still returned, so the caller must look at ok
// first.
std::string Base64Decode(const std::string& in, bool& ok) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  ok = in.size() % 4 == 0;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; ok && i < in.size(); ++i) {
    const char c = in[i];
    if (c == '=') {
      ++pad;
      continue;
    }
    const size_t v = kAlphabet.find(c);
    // Once a '=' has been seen, a further data character makes the input invalid.
    if (v == std::string::npos || pad > 0) {
      ok = false;
      break;
    }
    // Each character adds six bits and a byte leaves as soon as eight are there. "TQ==" gives 19
    // and 16, so acc is 1232, and 1232 >> 4 is 77, 'M'; the four bits left over are dropped. At
    // most twelve low bits matter, so the unsigned overflow of acc on long input does no harm.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (pad > 2) ok = false;
  return out;
}

// The HTTP status is not taken from here: callers pass the same code to Reply as well.
std::string ErrorObject(int code, const std::string& message, const std::string& status) {
  nlohmann::json j = {{"error", {{"code", code}, {"message", message}, {"status", status}}}};
  return j.dump(2);
}

// The service's 429, with the RetryInfo detail it adds when it says how long to
// wait (and the quota it ran out of).
std::string TooManyRequestsObject(const std::string& retryDelay) {
  nlohmann::json j = {{"error",
                       {{"code", 429},
                        {"message", "Resource has been exhausted (e.g. check quota)."},
                        {"status", "RESOURCE_EXHAUSTED"}}}};
  // With no delay configured the error carries no "details" member at all.
  if (!retryDelay.empty()) {
    j["error"]["details"] = nlohmann::json::array(
        {{{"@type", "type.googleapis.com/google.rpc.QuotaFailure"},
          {"violations", nlohmann::json::array({{{"quotaMetric",
                                                  "generativelanguage.googleapis.com/"
                                                  "generate_content_free_tier_requests"}}})}},
         {{"@type", "type.googleapis.com/google.rpc.RetryInfo"}, {"retryDelay", retryDelay}}});
  }
  return j.dump(2);
}

// The service's answer to a key it does not know. It names the key it was given,
// which is why the client must mask error bodies.
std::string InvalidKeyObject(const std::string& given) {
  nlohmann::json j = {
      {"error",
       {{"code", 400},
        {"message", "API key not valid. Please pass a valid API key. (key: " + given + ")"},
        {"status", "INVALID_ARGUMENT"},
        {"details",
         nlohmann::json::array({{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                                 {"domain", "googleapis.com"},
                                 {"metadata", {{"service", "generativelanguage.googleapis.com"}}},
                                 {"reason", "API_KEY_INVALID"}}})}}}};
  return j.dump(2);
}

// Checks the request body against the shape the service expects and fills the
// label and image size. The body must also be compact with members in name order.
bool CheckBody(VisionStandin::Request& r, cv::Mat& image) {
  // at(), get() and parse() throw on a missing member or a wrong type, so a departure in shape
  // ends in the catch as false. Label and image size may already be filled in by then, when a
  // later member is the bad one.
  try {
    const auto j = nlohmann::json::parse(r.body);
    // nlohmann keeps object members sorted and dump() writes no spaces, so only a body already in
    // that form survives the round trip: {"b":1,"a":2} comes back as {"a":2,"b":1} and is refused.
    if (j.dump() != r.body) return false;
    const auto& parts = j.at("contents").at(0).at("parts");
    if (j.at("contents").size() != 1 || parts.size() != 2) return false;
    const std::string prompt = parts.at(0).at("text").get<std::string>();
    // The whole prompt is compared, so a change of one character in the client's wording leaves
    // the label empty and the body invalid.
    for (const VitalTraits& value : kVitalTable) {
      const char* label = value.label;
      if (prompt == std::string("This image shows a ") + label +
                        " reading from a pulse oximeter. What number is displayed? Reply with "
                        "ONLY the number (2-3 digits). If unclear, reply FAIL.") {
        r.label = label;
      }
    }
    if (r.label.empty()) return false;
    const auto& inline_data = parts.at(1).at("inline_data");
    if (inline_data.at("mime_type") != "image/png") return false;
    bool ok = false;
    const std::string png = Base64Decode(inline_data.at("data").get<std::string>(), ok);
    if (!ok) return false;
    // IMREAD_UNCHANGED keeps the channels and depth that were sent, so a reader sees the client's
    // image without conversion.
    const cv::Mat img =
        cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
    if (img.empty()) return false;
    image = img;
    r.pngWidth = img.cols;
    r.pngHeight = img.rows;
    const auto& gen = j.at("generationConfig");
    // nlohmann finds 0.0 equal to 0, so the type is tested too: a temperature of 0.0 is refused.
    return gen.at("maxOutputTokens") == 10 && gen.at("temperature").is_number_integer() &&
           gen.at("temperature") == 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::string ReadBody(mg_connection* conn) {
  std::string body;
  char buf[8192];
  // mg_read gives 0 at the end of the body and a negative number on error; either ends the loop
  // with what has arrived.
  for (int n; (n = mg_read(conn, buf, sizeof buf)) > 0;) body.append(buf, static_cast<size_t>(n));
  return body;
}

}  // namespace

VisionStandin::VisionStandin(std::string apiKey, std::string model)
    : apiKey_(std::move(apiKey)), model_(std::move(model)) {
  answers_["SpO2"] = "97";
  answers_["HR"] = "72";
}

VisionStandin::~VisionStandin() {
  {
    // The flag changes under the mutex so that a Slow request cannot test it, miss the
    // notification and then sleep its full delay.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // This must come before mg_stop, which waits for the worker threads and so for a reply still
  // being held.
  stopCv_.notify_all();
  if (!ctx_) return;
  // civetweb's listener notices the stop request only when its poll wakes, which
  // can take two seconds; a connection wakes it at once.
  std::atomic<bool> stopped{false};
  // mg_stop blocks until the server's threads have ended, so it runs on its own thread while this
  // one keeps waking the listener.
  std::thread stopper([this, &stopped] {
    mg_stop(ctx_);
    stopped = true;
  });
  // Pokes for about three seconds at most (300 times 10 ms); after that the join simply waits.
  for (int i = 0; i < 300 && !stopped; ++i) {
    PokeListener();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stopper.join();
}

// Connects and closes without sending anything. The result of connect is ignored because only
// waking the listener matters.
void VisionStandin::PokeListener() const {
  if (port_ <= 0) return;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::close(fd);
}

bool VisionStandin::Start() {
  // Port 0 lets the system pick a free port, so test programs running side by side do not collide.
  // Several threads let other requests be answered while Slow mode holds one. The list is name and
  // value pairs closed by a null pointer.
  const char* options[] = {"listening_ports",   "127.0.0.1:0", "num_threads", "4",
                           "enable_keep_alive", "no",          nullptr};
  mg_callbacks callbacks{};
  ctx_ = mg_start(&callbacks, nullptr, options);
  if (!ctx_) return false;
  mg_server_port ports[1]{};
  // The chosen port is known only once the server runs. On failure here ctx_ stays set, and the
  // destructor stops the server.
  if (mg_get_server_ports(ctx_, 1, ports) < 1 || ports[0].port <= 0) return false;
  port_ = ports[0].port;
  mg_set_request_handler(ctx_, "/", &VisionStandin::HandleThunk, this);
  return true;
}

// Useful only after Start has returned true; until then the port is 0.
std::string VisionStandin::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void VisionStandin::SetMode(Mode m) {
  std::lock_guard lock(mu_);
  mode_ = m;
}

void VisionStandin::SetAnswer(const std::string& label, const std::string& text) {
  std::lock_guard lock(mu_);
  answers_[label] = text;
}

// An empty function brings back the fixed answers.
void VisionStandin::SetReader(Reader reader) {
  std::lock_guard lock(mu_);
  reader_ = std::move(reader);
}

// The two travel separately in the 429: retryDelay in the JSON body, retryAfter as a Retry-After
// header. An empty string or nullopt leaves its part out.
void VisionStandin::SetRetryAdvice(const std::string& retryDelay,
                                   std::optional<std::string> retryAfter) {
  std::lock_guard lock(mu_);
  retryDelay_ = retryDelay;
  retryAfter_ = std::move(retryAfter);
}

void VisionStandin::SetTokens(int prompt, int candidates) {
  std::lock_guard lock(mu_);
  promptTokens_ = prompt;
  candidateTokens_ = candidates;
}

void VisionStandin::SetSlowDelayMs(int ms) {
  std::lock_guard lock(mu_);
  slowDelayMs_ = ms;
}

// Returns a copy, so a test can walk through it while worker threads append.
std::vector<VisionStandin::Request> VisionStandin::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t VisionStandin::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

int VisionStandin::HandleThunk(mg_connection* conn, void* self) {
  return static_cast<VisionStandin*>(self)->Handle(conn);
}

// Each line in extraHeaders must end in CRLF, because the text is placed directly before the
// Connection header.
void VisionStandin::Reply(mg_connection* conn, int status, const std::string& body,
                          const std::string& extraHeaders) {
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: application/json; charset=UTF-8\r\n"
            "Content-Length: %zu\r\n%sConnection: close\r\n\r\n",
            status, mg_get_response_code_text(conn, status), body.size(), extraHeaders.c_str());
  mg_write(conn, body.data(), body.size());
}

// A successful reply carrying `text` as the model's answer.
std::string VisionStandin::Generate(const std::string& text) const {
  nlohmann::json j = {
      {"candidates",
       nlohmann::json::array(
           {{{"content", {{"parts", nlohmann::json::array({{{"text", text}}})}, {"role", "model"}}},
             {"finishReason", "STOP"},
             {"index", 0}}})},
      {"modelVersion", model_},
      {"usageMetadata",
       {{"candidatesTokenCount", candidateTokens_},
        {"promptTokenCount", promptTokens_},
        {"totalTokenCount", promptTokens_ + candidateTokens_}}}};
  return j.dump();
}

// Returns 1 on every path, which tells civetweb that the request has been answered.
int VisionStandin::Handle(mg_connection* conn) {
  const mg_request_info* info = mg_get_request_info(conn);
  Request r;
  r.method = info->request_method ? info->request_method : "";
  r.path = info->local_uri_raw ? info->local_uri_raw : "";
  r.query = info->query_string ? info->query_string : "";
  // The pointer is kept beside the copied string to tell a missing header (403) from a wrong key
  // (400).
  const char* key = mg_get_header(conn, "x-goog-api-key");
  r.apiKeyHeader = key ? key : "";
  r.body = ReadBody(conn);
  cv::Mat image;
  r.bodyValid = CheckBody(r, image);

  // The body is read and the PNG decoded before locking, so a slow upload does not hold up other
  // requests.
  std::unique_lock lock(mu_);
  // Logged before any reply is sent, so a client that has its answer will find the request in
  // Requests(), refused ones included.
  requests_.push_back(r);
  const Mode mode = mode_;
  const std::string retryDelay = retryDelay_;
  const std::optional<std::string> retryAfter = retryAfter_;
  std::string answer = answers_.count(r.label) ? answers_[r.label] : "FAIL";
  // The reader runs with mu_ held: calls to it never overlap, and it must not call a method of
  // this object that takes the lock.
  if (reader_ && r.bodyValid) answer = reader_(r.label, image);
  const std::string ok = Generate(answer);

  if (r.method != "POST" || r.path != "/v1beta/models/" + model_ + ":generateContent") {
    // Each path unlocks before writing, so a client slow to read cannot block the others.
    lock.unlock();
    Reply(
        conn, 404,
        ErrorObject(404, "models/" + model_ + " is not found for API version v1beta", "NOT_FOUND"));
    return 1;
  }
  if (!key) {
    lock.unlock();
    Reply(conn, 403,
          ErrorObject(403,
                      "Method doesn't allow unregistered callers (callers without established "
                      "identity). Please use API Key or other form of API consumer identity to "
                      "call this API.",
                      "PERMISSION_DENIED"));
    return 1;
  }
  if (r.apiKeyHeader != apiKey_) {
    lock.unlock();
    Reply(conn, 400, InvalidKeyObject(r.apiKeyHeader));
    return 1;
  }
  if (!r.bodyValid) {
    lock.unlock();
    Reply(conn, 400, ErrorObject(400, "Invalid JSON payload received.", "INVALID_ARGUMENT"));
    return 1;
  }
  switch (mode) {
    case Mode::Normal:
      lock.unlock();
      Reply(conn, 200, ok);
      return 1;
    case Mode::Slow: {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(slowDelayMs_);
      // The wait releases mu_, so other requests and the setters go on meanwhile. It ends at the
      // deadline or when stopping_ is set, and the normal answer is sent either way.
      stopCv_.wait_until(lock, until, [&] { return stopping_; });
      lock.unlock();
      Reply(conn, 200, ok);
      return 1;
    }
    default:
      break;
  }
  lock.unlock();
  switch (mode) {
    case Mode::Fail:
      Reply(conn, 200, Generate("FAIL"));
      break;
    case Mode::NoDigits:
      Reply(conn, 200, Generate("unclear"));
      break;
    case Mode::HugeNumber:
      Reply(conn, 200, Generate(std::string(100, '9')));
      break;
    case Mode::TooManyRequests:
      Reply(conn, 429, TooManyRequestsObject(retryDelay),
            retryAfter ? "Retry-After: " + *retryAfter + "\r\n" : "");
      break;
    case Mode::ServerError:
      Reply(
          conn, 500,
          ErrorObject(500, "An internal error has occurred. Please retry or report.", "INTERNAL"));
      break;
    case Mode::Malformed:
      Reply(conn, 200, "<html><body>Bad Gateway</body></html>");
      break;
    case Mode::WrongShape:
      Reply(conn, 200, R"({"candidates":"97"})");
      break;
    case Mode::EmptyCandidates:
      Reply(conn, 200,
            R"({"candidates":[],"usageMetadata":{"promptTokenCount":258,"totalTokenCount":258}})");
      break;
    case Mode::MaxTokens:
      // The counts model a budget spent on thinking: 258 prompt tokens plus 10 thought tokens make
      // 268, and 10 is the maxOutputTokens that CheckBody demands.
      Reply(
          conn, 200,
          R"({"candidates":[{"finishReason":"MAX_TOKENS","index":0}],"modelVersion":")" + model_ +
              R"(","usageMetadata":{"promptTokenCount":258,"thoughtsTokenCount":10,"totalTokenCount":268}})");
      break;
    case Mode::EmptyBody:
      Reply(conn, 200, "");
      break;
    case Mode::Truncated:
      // Written by hand because Reply announces the true length; here 4096 bytes are promised and
      // 15 are sent.
      mg_printf(conn,
                "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
                "Content-Length: 4096\r\nConnection: close\r\n\r\n{\"candidates\":[");
      break;
    default:
      break;
  }
  return 1;
}
