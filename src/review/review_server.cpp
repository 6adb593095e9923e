#include "review/review_server.h"

#include <civetweb.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/format.h"
#include "common/log.h"
#include "common/outside_text.h"
#include "common/types.h"
#include "common/vitals.h"
#include "review/server_sockets.h"
#include "review/health_endpoints.h"
#include "review/html_escape.h"
#include "review/review_access.h"

namespace {

constexpr const char* kPortVariable = "QUILLET_REVIEW_PORT";
constexpr size_t kMaxApprovalBody = 4096;
// A browser on the network sends its request within milliseconds; a client that takes
// longer than this for one request holds a worker thread for nothing.
constexpr const char* kRequestTimeoutMs = "5000";
constexpr const char* kWorkerThreads = "64";

struct ContextStopper {
  void operator()(mg_context* ctx) const { mg_stop(ctx); }
};
using ServerContext = std::unique_ptr<mg_context, ContextStopper>;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

}  // namespace

// What the request threads read. `root` and the options are declared before `ctx` so
// that the context (and with it every request thread) is gone before they are.
struct ReviewServer::Running {
  std::string root;  // review/ resolved to an absolute path without symlinks
  ReviewServerOptions options;
  ListenAddress bound;
  ServerContext ctx;
  std::unique_ptr<ConnectionWarden> warden;  // stopped before the context
};

namespace {

// The request threads see it through the context's user data.
using RunningServer = ReviewServer::Running;

// The variable wins over the configured address, so tests can move any run to a free
// loopback port.
Result<ListenAddress> listenAddress(const std::string& configured) {
  const char* value = std::getenv(kPortVariable);
  // Both texts come from outside and go into a log line: cut, escaped.
  if (value != nullptr && *value != '\0') {
    auto address = ParseListenAddress(value);
    if (!address) {
      return Fail(std::string("invalid ") + kPortVariable + " \"" + OutsideText(value, {}, 60) +
                  "\"");
    }
    return address;
  }
  auto address = ParseListenAddress(configured);
  if (!address) return Fail("invalid review.listen \"" + OutsideText(configured, {}, 60) + "\"");
  return address;
}

// ---- Answers ---------------------------------------------------------------------

void sendText(mg_connection* conn, int status, const std::string& contentType,
              const std::string& body, const std::string& extraHeaders = "") {
  const mg_request_info* info = mg_get_request_info(conn);
  const bool head =
      info->request_method != nullptr && std::strcmp(info->request_method, "HEAD") == 0;
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
            "Cache-Control: no-store\r\n%sConnection: close\r\n\r\n",
            status, mg_get_response_code_text(conn, status), contentType.c_str(), body.size(),
            extraHeaders.c_str());
  if (!head) mg_write(conn, body.data(), body.size());
}

int sendJSON(mg_connection* conn, int status, const nlohmann::json& body,
             const std::string& extraHeaders = "") {
  sendText(conn, status, "application/json",
           body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), extraHeaders);
  return status;
}

int refuse(mg_connection* conn, int status, const std::string& message,
           const std::string& extraHeaders = "") {
  sendText(conn, status, "application/json", RefusalBody(message), extraHeaders);
  return status;
}

constexpr const char* kChallenge =
    "WWW-Authenticate: Basic realm=\"Velmora review\", charset=\"UTF-8\"\r\n";

// ---- Paths -----------------------------------------------------------------------

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Undoes percent-encoding once, as the server does before it maps the path to a file.
std::string percentDecode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      out.push_back(static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

// Refuses what a static file server must never map to a file: NUL bytes (which would cut
// "/review.html\0.txt" short), backslashes, `..` and dotfile segments. Works on the
// decoded path, so every percent-encoded form of these is refused as well.
bool pathIsClean(const std::string& decoded) {
  if (decoded.empty() || decoded[0] != '/') return false;
  if (decoded.find('\0') != std::string::npos) return false;
  if (decoded.find('\\') != std::string::npos) return false;
  size_t start = 1;
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view segment(decoded.data() + start, end - start);
    if (!segment.empty() && segment[0] == '.') return false;  // ".", "..", ".git", ...
    start = end + 1;
  }
  return true;
}

// A path that exists must resolve, symlinks followed, to review/ itself or below it.
// A missing path is left to the server, which answers not-found.
bool staysInsideRoot(const std::string& root, const std::string& decoded) {
  const std::string path = root + decoded;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return true;
  const std::string_view real(resolved);
  return real == root || (real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
                          real[root.size()] == '/');
}

// True when the request's first byte range starts at or past the end of the file, or
// ends before it starts. civetweb answers those with 206 and a negative Content-Length,
// which clients treat as a broken response; they get 416 here instead.
bool rangeUnsatisfiable(const char* range, long long size) {
  if (range == nullptr) return false;
  std::string_view header(range);
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  if (header.substr(0, 6) != "bytes=") return false;
  header.remove_prefix(6);
  // Only "first-" and "first-last" are judged here; suffix ranges ("-500") and anything
  // malformed are left to the server.
  auto readNumber = [&header](unsigned long long* value) {
    if (header.empty() || !std::isdigit(static_cast<unsigned char>(header.front()))) return false;
    *value = 0;
    while (!header.empty() && std::isdigit(static_cast<unsigned char>(header.front()))) {
      if (*value > 1000000000000000000ULL) return false;
      *value = *value * 10 + static_cast<unsigned long long>(header.front() - '0');
      header.remove_prefix(1);
    }
    return true;
  };
  unsigned long long first = 0;
  if (!readNumber(&first) || header.empty() || header.front() != '-') return false;
  header.remove_prefix(1);
  if (first >= static_cast<unsigned long long>(size)) return true;
  unsigned long long last = 0;
  return readNumber(&last) && last < first;
}

void sendRangeNotSatisfiable(mg_connection* conn, long long size) {
  mg_printf(conn,
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%lld\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n",
            size);
}

// ---- Directory listing -----------------------------------------------------------

std::string urlEncode(const std::string& name) {
  std::vector<char> out(name.size() * 3 + 1);
  mg_url_encode(name.c_str(), out.data(), out.size());
  return out.data();
}

struct ListedEntry {
  std::string name;
  bool directory = false;
  long long size = 0;
  time_t modified = 0;
};

// The entries a listing may show: no dotfiles, and nothing that leads out of review/
// (or nowhere), since its size and date would tell about a file outside.
std::vector<ListedEntry> listableEntries(const std::string& root, const std::string& dirPath) {
  std::vector<ListedEntry> entries;
  DirHandle dir(::opendir(dirPath.c_str()));
  if (!dir) return entries;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    const std::string path = dirPath + "/" + name;
    if (!staysInsideRoot(root, path.substr(root.size()))) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    entries.push_back({name, S_ISDIR(st.st_mode), static_cast<long long>(st.st_size), st.st_mtime});
  }
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return entries;
}

std::string listingPage(const std::string& shownPath, const std::vector<ListedEntry>& entries) {
  const std::string title = "Index of " + EscapeHTML(shownPath);
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"UTF-8\"><title>" + title +
                     "</title></head><body>\n<h1>" + title +
                     "</h1>\n<table>\n<tr><th>Name</th><th>Modified</th><th>Size</th></tr>\n";
  if (shownPath != "/") page += "<tr><td><a href=\"../\">Parent directory</a></td></tr>\n";
  for (const ListedEntry& e : entries) {
    const std::string suffix = e.directory ? "/" : "";
    char when[32] = "";
    tm local{};
    if (::localtime_r(&e.modified, &local) != nullptr) {
      std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M", &local);
    }
    page += "<tr><td><a href=\"" + urlEncode(e.name) + suffix + "\">" + EscapeHTML(e.name) +
            suffix + "</a></td><td>" + when + "</td><td>" +
            (e.directory ? std::string("[DIRECTORY]") : std::to_string(e.size)) + "</td></tr>\n";
  }
  page += "</table>\n</body></html>\n";
  return page;
}

// A directory asked for with its trailing slash: its index.html if that is a plain
// file inside review/, else the filtered listing. Returns 0 when civetweb should serve
// the index itself.
int serveDirectory(mg_connection* conn, const RunningServer& server, const std::string& decoded,
                   bool plainRead) {
  const std::string dirPath = server.root + decoded;
  const std::string index = decoded + "index.html";
  struct stat st {};
  if (::stat((server.root + index).c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || !staysInsideRoot(server.root, index)) {
      mg_send_http_error(conn, 404, "%s", "Error 404: Not Found");
      return 404;
    }
    if (plainRead) return 0;
    mg_send_file(conn, (server.root + index).c_str());
    return 200;
  }
  sendText(
      conn, 200, "text/html; charset=utf-8",
      listingPage(decoded, listableEntries(server.root, dirPath.substr(0, dirPath.size() - 1))));
  return 200;
}

// ---- Corrections -----------------------------------------------------------------

using Refusal = ApprovalRefusal;

// "spo2" or "hr": the displays a correction can name.
std::string displayNames(bool quoted) {
  return ListedVitals(
      [quoted](const VitalTraits& t) {
        return quoted ? "\"" + std::string(t.pageName) + "\"" : std::string(t.pageName);
      },
      "or");
}

std::string approvalShape() {
  return "the body must be {\"frame\":N,\"display\":" + displayNames(true) + ",\"number\":V}";
}

bool isInteger(const nlohmann::json& value) {
  return value.is_number_integer() || value.is_number_unsigned();
}

}  // namespace

// Exactly the object the page sends, nothing more: an extra member is as likely a
// mistake as a missing one, and a correction teaches the cache for good.
tl::expected<Approval, ApprovalRefusal> ParseApproval(const std::string& body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object() || json.size() != 3 || !json.contains("frame") ||
      !json.contains("display") || !json.contains("number") || !isInteger(json["frame"]) ||
      !json["display"].is_string() || !isInteger(json["number"])) {
    return tl::make_unexpected(Refusal{400, approvalShape()});
  }
  const std::string name = json["display"].get<std::string>();
  const auto display = VitalOfPageName(name);
  if (!display) {
    return tl::make_unexpected(Refusal{
        400, "unknown display \"" + CutText(name, 40) + "\" (" + displayNames(false) + ")"});
  }
  if (json["frame"].is_number_unsigned() && json["frame"].get<uint64_t>() > INT64_MAX) {
    return tl::make_unexpected(Refusal{404, "no row for that frame"});
  }
  Approval approval;
  approval.Frame = json["frame"].get<int64_t>();
  approval.Display = *display;
  const VitalTraits& range = TraitsOf(*display);
  const int64_t low = range.min;
  const int64_t high = range.max;
  const bool tooBig =
      json["number"].is_number_unsigned() && json["number"].get<uint64_t>() > INT64_MAX;
  approval.Number = tooBig ? high + 1 : json["number"].get<int64_t>();
  if (approval.Number < low || approval.Number > high) {
    return tl::make_unexpected(
        Refusal{422, Format("%s must lie between %d and %d", name, low, high)});
  }
  if (approval.Frame < 1) return tl::make_unexpected(Refusal{404, "no row for that frame"});
  return approval;
}

std::string RefusalBody(const std::string& message) {
  // A message quotes the client's text; a throw here would end the process.
  return nlohmann::json{{"status", "error"}, {"message", message}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

bool isJSONContentType(const char* header) {
  if (header == nullptr) return false;
  std::string media(header);
  media = media.substr(0, media.find(';'));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  while (!media.empty() && media.front() == ' ') media.erase(0, 1);
  return strcasecmp(media.c_str(), "application/json") == 0;
}

// Reads at most one byte more than the limit, so an oversized body without a
// Content-Length (chunked) is told apart without reading it all.
tl::expected<std::string, Refusal> readApprovalBody(mg_connection* conn) {
  const mg_request_info* info = mg_get_request_info(conn);
  const Refusal tooLarge{413, "the body is larger than 4096 bytes"};
  if (info->content_length > static_cast<long long>(kMaxApprovalBody)) {
    return tl::make_unexpected(tooLarge);
  }
  std::string body;
  char buffer[1024];
  while (body.size() <= kMaxApprovalBody) {
    const int n = mg_read(conn, buffer, sizeof(buffer));
    if (n <= 0) break;
    body.append(buffer, static_cast<size_t>(n));
  }
  if (body.size() > kMaxApprovalBody) return tl::make_unexpected(tooLarge);
  return body;
}

// Who may send a correction, before anything of it is read.
std::optional<Refusal> approvalRefusedFor(mg_connection* conn, const RunningServer& server,
                                          bool loopback) {
  const mg_request_info* info = mg_get_request_info(conn);
  if (std::strcmp(info->request_method, "POST") != 0) return Refusal{405, "use POST"};
  if (!loopback && server.options.Password.empty()) {
    return Refusal{403, "corrections from another machine need review.password to be set"};
  }
  if (!OriginIsOwn(mg_get_header(conn, "Origin"), mg_get_header(conn, "Host"))) {
    return Refusal{403, "corrections are accepted only from the review page itself"};
  }
  if (loopback && !HostIsLoopbackName(mg_get_header(conn, "Host"))) {
    return Refusal{403, "corrections on this machine must address it as localhost"};
  }
  if (!isJSONContentType(mg_get_header(conn, "Content-Type"))) {
    return Refusal{415, "the Content-Type must be application/json"};
  }
  if (!server.options.Approve) return Refusal{503, "corrections cannot be stored in this run"};
  return std::nullopt;
}

int handleApprove(mg_connection* conn, const RunningServer& server, bool loopback) {
  const std::string allow = "Allow: POST\r\n";
  if (auto refusal = approvalRefusedFor(conn, server, loopback)) {
    return refuse(conn, refusal->Status, refusal->Message, refusal->Status == 405 ? allow : "");
  }
  auto body = readApprovalBody(conn);
  if (!body) return refuse(conn, body.error().Status, body.error().Message);
  auto approval = ParseApproval(*body);
  if (!approval) return refuse(conn, approval.error().Status, approval.error().Message);

  auto stored = server.options.Approve(*approval);
  if (!stored) {
    if (stored.error().Kind == ApprovalFailure::UnknownFrame) {
      return refuse(conn, 404, Format("no row for frame %d", approval->Frame));
    }
    if (stored.error().Kind == ApprovalFailure::Contradicted) {
      logMessage(LogTarget::Both, LogLevel::Warning,
                 "Review: frame %d %s correction to %d refused: %s", approval->Frame,
                 std::string(TraitsOf(approval->Display).label), approval->Number,
                 OutsideText(stored.error().message));
      return refuse(conn, 409, stored.error().message);
    }
    logMessage(LogTarget::Both, LogLevel::Warning, "Review: frame %d %s not corrected: %s",
               approval->Frame, std::string(TraitsOf(approval->Display).label),
               OutsideText(stored.error().message));
    return refuse(conn, 500, "the correction could not be stored: " + stored.error().message);
  }
  logMessage(LogTarget::Both, LogLevel::Info, "✏️  Review: frame %d %s corrected to %d",
             approval->Frame, std::string(TraitsOf(approval->Display).label), approval->Number);
  return sendJSON(conn, 200, {{"status", "ok"}});
}

// ---- Health ----------------------------------------------------------------------

int handleHealth(mg_connection* conn, const RunningServer& server, bool metrics) {
  if (server.options.Health == nullptr) {
    mg_send_http_error(conn, 404, "%s", "Error 404: Not Found");
    return 404;
  }
  const std::string_view method(mg_get_request_info(conn)->request_method);
  if (method != "GET" && method != "HEAD") {
    sendText(conn, 405, "text/plain; charset=utf-8", "use GET\n", "Allow: GET, HEAD\r\n");
    return 405;
  }
  const MonitorHealth& health = *server.options.Health;
  const HealthReport report = health.Latest();
  const MonoTime now = health.Now();
  const HealthAnswer answer = metrics ? MetricsAnswer(report, now) : HealthzAnswer(report, now);
  sendText(conn, answer.status, answer.contentType, answer.body);
  return answer.status;
}

// ---- Requests --------------------------------------------------------------------

bool clientIsLoopback(const RunningServer& server, const mg_request_info* info) {
  const std::string_view address(info->remote_addr);
  return server.options.IsLoopback ? server.options.IsLoopback(address)
                                   : IsLoopbackAddress(address);
}

// Serves a file under the root after the path checks. The server is told not to
// decode paths itself, because a decoded %00 ends the C string early and hides what
// follows: "/review.html%00.txt" would quietly become "/review.html". Here the raw path
// and its decoded form are both checked; a plain path then goes to the server's own
// static file handling, an encoded one is served by name after decoding. Answers are
// only ever reads of files under the root: not-found for anything refused.
int serveFile(mg_connection* conn, const RunningServer& server) {
  const mg_request_info* info = mg_get_request_info(conn);
  const char* raw = info->local_uri_raw;
  bool safe = raw != nullptr;
  std::string decoded;
  if (safe) {
    decoded = percentDecode(raw);
    safe = pathIsClean(raw) && pathIsClean(decoded) && staysInsideRoot(server.root, decoded);
  }
  if (!safe) {
    mg_send_http_error(conn, 404, "%s", "Error 404: Not Found");
    return 404;
  }
  // Like any static file server, every method reads: civetweb's own answers to POST,
  // PUT and DELETE (405, or an authentication challenge) would suggest there is
  // something to write to.
  const std::string_view method(info->request_method != nullptr ? info->request_method : "");
  const bool plainRead = decoded == raw && (method == "GET" || method == "HEAD");
  struct stat st {};
  const std::string path = server.root + decoded;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    if (decoded.back() == '/') return serveDirectory(conn, server, decoded, plainRead);
    // Relative links in a listing need the slash; civetweb would list the directory
    // itself for some methods, without the filter above.
    sendText(conn, 301, "text/plain; charset=utf-8", "", "Location: " + std::string(raw) + "/\r\n");
    return 301;
  }
  if (exists && S_ISREG(st.st_mode) &&
      rangeUnsatisfiable(mg_get_header(conn, "Range"), static_cast<long long>(st.st_size))) {
    sendRangeNotSatisfiable(conn, static_cast<long long>(st.st_size));
    return 416;
  }
  if (plainRead) return 0;
  mg_send_file(conn, path.c_str());
  return 200;
}

// Runs before the server does anything with a request: who is asking, then where to.
int handleRequest(mg_connection* conn) {
  const mg_request_info* info = mg_get_request_info(conn);
  const auto* server = static_cast<const RunningServer*>(mg_get_user_data(mg_get_context(conn)));
  const bool loopback = clientIsLoopback(*server, info);
  const bool approve =
      info->local_uri_raw != nullptr && std::strcmp(info->local_uri_raw, "/approve") == 0;
  if (!loopback && !server->options.Password.empty() &&
      !BasicAuthMatches(mg_get_header(conn, "Authorization"), server->options.Password)) {
    if (approve) return refuse(conn, 401, "the review password is required", kChallenge);
    sendText(conn, 401, "text/plain; charset=utf-8", "The review page needs its password.\n",
             kChallenge);
    return 401;
  }
  if (approve) return handleApprove(conn, *server, loopback);
  const std::string_view path(info->local_uri_raw != nullptr ? info->local_uri_raw : "");
  if (path == "/healthz" || path == "/metrics")
    return handleHealth(conn, *server, path == "/metrics");
  return serveFile(conn, *server);
}

// While mg_start2 runs on this thread, its diagnostics (such as the bind error with its
// errno text) are collected here to explain a failed start.
thread_local std::string* startupDetails = nullptr;

// The server's own diagnostics are for debugging only: a missing file is routine.
int logServerMessage(const mg_connection*, const char* message) {
  if (startupDetails != nullptr && startupDetails->find(message) == std::string::npos) {
    if (!startupDetails->empty()) *startupDetails += "; ";
    *startupDetails += message;
  }
  logMessage(LogTarget::Console, LogLevel::Debug, "Review server: %s", OutsideText(message));
  return 1;
}

std::string civetwebPorts(const ListenAddress& address) {
  const std::string port = std::to_string(address.Port);
  return address.Host.empty() ? port : address.Host + ":" + port;
}

Result<std::unique_ptr<RunningServer>> openServer(const ReviewServerOptions& options,
                                                  const ListenAddress& address) {
  static std::once_flag libraryInit;
  std::call_once(libraryInit, [] { mg_init_library(0); });

  char resolved[PATH_MAX];
  if (::realpath("review", resolved) == nullptr) {
    return Fail(std::string("failed to open review/: ") + std::strerror(errno));
  }
  auto server = std::make_unique<RunningServer>();
  server->root = resolved;
  server->options = options;
  server->bound = address;
  const std::string ports = civetwebPorts(address);

  // clang-format off
  const char* civetOptions[] = {
      "document_root", server->root.c_str(),
      "listening_ports", ports.c_str(),
      "enable_directory_listing", "yes",
      "index_files", "index.html",
      // Paths are decoded and checked in serveFile, never by the server itself.
      "decode_url", "no",
      // Dot entries are left out of listings; requests for them are refused above.
      "hide_files_patterns", ".*",
      // Only plain files are served: nothing under review/ is ever run or interpreted
      // (civetweb would run *.cgi, *.pl and *.php and expand *.shtml by default). "/$"
      // matches only the path "/", and every file path is longer.
      "cgi_pattern", "/$",
      "ssi_pattern", "/$",
      // No other web site may read the page through a visitor's browser.
      "access_control_allow_origin", "",
      // A client that stops sending mid-request frees its thread after this long.
      "request_timeout_ms", kRequestTimeoutMs,
      "enable_keep_alive", "no",
      "num_threads", kWorkerThreads,
      // The page grows during a run; a browser must ask again (cheaply, by ETag) on
      // every load instead of showing an hour-old copy.
      "static_file_cache_control", "no-cache",
      nullptr};
  // clang-format on
  mg_callbacks callbacks{};
  callbacks.begin_request = handleRequest;
  callbacks.log_message = logServerMessage;
  mg_init_data init{};
  init.callbacks = &callbacks;
  init.user_data = server.get();
  init.configuration_options = civetOptions;
  char errorText[256] = "";
  unsigned errorCode = 0;
  mg_error_data error{};
  error.code = &errorCode;
  error.text = errorText;
  error.text_buffer_size = sizeof(errorText);

  std::string details;
  startupDetails = &details;
  server->ctx.reset(mg_start2(&init, &error));
  startupDetails = nullptr;
  if (!server->ctx) {
    std::string reason = errorText[0] != '\0' ? errorText : "cannot start the server";
    if (!details.empty() && details != reason) reason += ": " + details;
    return Fail(reason);
  }
  mg_server_port serverPorts[4] = {};
  if (mg_get_server_ports(server->ctx.get(), 4, serverPorts) > 0) {
    server->bound.Port = serverPorts[0].port;
  }
  server->warden = std::make_unique<ConnectionWarden>(server->bound.Port,
                                                      std::max(1, options.MaxConnectionsPerClient));
  return server;
}

void announce(const RunningServer& server) {
  logMessage(LogTarget::Console, LogLevel::Info,
             "🌐 Review server running at http://%s:%d/review.html", BrowsableHost(server.bound),
             server.bound.Port);
  const bool everyInterface = server.bound.Host.empty() || server.bound.Host == "0.0.0.0";
  if (everyInterface && server.options.Password.empty()) {
    logMessage(LogTarget::Console, LogLevel::Warning,
               "   The review page is open to the whole network without a password; set "
               "review.password, or review.listen: \"127.0.0.1:8085\" to keep it on this machine");
  }
}

}  // namespace

std::unique_ptr<ReviewServer> ReviewServer::Start(const ReviewServerOptions& options) {
  auto address = listenAddress(options.Listen);
  if (!address) {
    logMessage(LogTarget::Console, LogLevel::Warning, "Review server error: %v", address.error());
    return nullptr;
  }
  auto server = openServer(options, *address);
  if (!server) {
    logMessage(LogTarget::Console, LogLevel::Warning, "Review server error: %v", server.error());
    return nullptr;
  }
  announce(**server);
  return std::unique_ptr<ReviewServer>(new ReviewServer(std::move(*server)));
}

ReviewServer::ReviewServer(std::unique_ptr<Running> running) : running_(std::move(running)) {}

ReviewServer::~ReviewServer() { Stop(); }

void ReviewServer::Stop() {
  std::unique_ptr<Running> server = std::move(running_);
  if (!server) return;
  server->warden.reset();
  // civetweb's threads only look at its stop flag every two seconds; shutting the
  // sockets down first makes every blocked accept, read and write return now, so
  // requests in progress are cut off instead of waited for.
  for (const UniqueFd& s : ServerSockets(server->bound.Port)) ::shutdown(s.get(), SHUT_RDWR);
  server->ctx.reset();  // mg_stop: joins the threads and closes the sockets
}

int ReviewServer::Port() const { return running_ ? running_->bound.Port : 0; }
