#include "review_server.h"

#include <civetweb.h>
#include <dirent.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>

#include "helpers.h"
#include "types.h"

namespace {

constexpr const char* kDefaultListen = "8085";
constexpr const char* kPortVariable = "QUILLET_REVIEW_PORT";

struct ContextStopper {
  void operator()(mg_context* ctx) const { mg_stop(ctx); }
};
using ServerContext = std::unique_ptr<mg_context, ContextStopper>;

// What the request threads read. `root` is declared before `ctx` so that the context
// (and with it every request thread) is gone before the root string is destroyed.
struct ReviewServer {
  std::string root;  // review/ resolved to an absolute path without symlinks
  int port = 0;
  ServerContext ctx;
};

// Touched only by startReviewServer and stopReviewServer (the main thread); the request
// threads see the ReviewServer through the context's user data.
std::mutex serverMutex;
std::unique_ptr<ReviewServer> reviewServer;

// "8085" or "127.0.0.1:8085"; the port alone means every interface.
Result<std::string> listenAddress() {
  const char* value = std::getenv(kPortVariable);
  if (value == nullptr || *value == '\0') return std::string(kDefaultListen);
  static const std::regex form(R"(((\d{1,3}\.){3}\d{1,3}:)?\d{1,5})");
  std::string address(value);
  if (!std::regex_match(address, form)) {
    return Fail(std::string("invalid ") + kPortVariable + " \"" + address + "\"");
  }
  const long port = std::stol(address.substr(address.rfind(':') + 1));
  if (port > 65535) return Fail(std::string("invalid ") + kPortVariable + " \"" + address + "\"");
  return address;
}

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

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

// Runs before the server maps any request to a file. The server is told not to decode
// paths itself, because a decoded %00 ends the C string early and hides what follows:
// "/review.html%00.txt" would quietly become "/review.html". Here the raw path and its
// decoded form are both checked; a plain path then goes to the server's own static file
// handling, an encoded one is served by name after decoding.
// Answers are only ever reads of files under the root: not-found for anything refused.
int guardRequest(mg_connection* conn) {
  const mg_request_info* info = mg_get_request_info(conn);
  const auto* server = static_cast<const ReviewServer*>(mg_get_user_data(mg_get_context(conn)));
  const char* raw = info->local_uri_raw;
  bool safe = raw != nullptr;
  std::string decoded;
  if (safe) {
    decoded = percentDecode(raw);
    safe = pathIsClean(raw) && pathIsClean(decoded) && staysInsideRoot(server->root, decoded);
  }
  if (!safe) {
    mg_send_http_error(conn, 404, "%s", "Error 404: Not Found");
    return 404;
  }
  struct stat st {};
  const std::string path = server->root + decoded;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      rangeUnsatisfiable(mg_get_header(conn, "Range"), static_cast<long long>(st.st_size))) {
    sendRangeNotSatisfiable(conn, static_cast<long long>(st.st_size));
    return 416;
  }
  // Like any static file server, every method reads: civetweb's own answers to POST,
  // PUT and DELETE (405, or an authentication challenge) would suggest there is
  // something to write to.
  const std::string_view method(info->request_method != nullptr ? info->request_method : "");
  if (decoded == raw && (method == "GET" || method == "HEAD")) return 0;
  mg_send_file(conn, path.c_str());
  return 200;
}

// Connections and the listener are found by their local port, the only thing civetweb
// does not hide: every TCP socket of this process bound to it belongs to the server.
void shutdownServerSockets(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0)
      continue;
    int type = 0;
    socklen_t typeLen = sizeof(type);
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 ||
        type != SOCK_STREAM) {
      continue;
    }
    int localPort = -1;
    if (local.ss_family == AF_INET) {
      localPort = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    } else if (local.ss_family == AF_INET6) {
      localPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    }
    if (localPort == port) ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  ::closedir(dir);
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

Result<std::unique_ptr<ReviewServer>> openServer(const std::string& address) {
  static std::once_flag libraryInit;
  std::call_once(libraryInit, [] { mg_init_library(0); });

  char resolved[PATH_MAX];
  if (::realpath("review", resolved) == nullptr) {
    return Fail(std::string("failed to open review/: ") + std::strerror(errno));
  }
  auto server = std::make_unique<ReviewServer>();
  server->root = resolved;

  // clang-format off
  const char* options[] = {
      "document_root", server->root.c_str(),
      "listening_ports", address.c_str(),
      "enable_directory_listing", "yes",
      "index_files", "index.html",
      // Paths are decoded and checked in guardRequest, never by the server itself.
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
      "request_timeout_ms", "30000",
      "enable_keep_alive", "no",
      "num_threads", "32",
      // The page grows during a run; a browser must ask again (cheaply, by ETag) on
      // every load instead of showing an hour-old copy.
      "static_file_cache_control", "no-cache",
      nullptr};
  // clang-format on
  mg_callbacks callbacks{};
  callbacks.begin_request = guardRequest;
  callbacks.log_message = logServerMessage;
  mg_init_data init{};
  init.callbacks = &callbacks;
  init.user_data = server.get();
  init.configuration_options = options;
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
  mg_server_port ports[4] = {};
  const int count = mg_get_server_ports(server->ctx.get(), 4, ports);
  server->port = count > 0 ? ports[0].port : portOf(address);
  return server;
}

}  // namespace

void startReviewServer() {
  std::lock_guard<std::mutex> lock(serverMutex);
  if (reviewServer) return;
  auto address = listenAddress();
  const int announced = address ? portOf(*address) : 8085;
  logMessage(LogTarget::Console, LogLevel::Info,
             "🌐 Review server running at http://localhost:%d/review.html", announced);
  if (!address) {
    logMessage(LogTarget::Console, LogLevel::Warning, "Review server error: %v", address.error());
    return;
  }
  auto server = openServer(*address);
  if (!server) {
    logMessage(LogTarget::Console, LogLevel::Warning, "Review server error: %v", server.error());
    return;
  }
  reviewServer = std::move(*server);
}

void stopReviewServer() {
  std::unique_ptr<ReviewServer> server;
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    server = std::move(reviewServer);
  }
  if (!server) return;
  // civetweb's threads only look at its stop flag every two seconds; shutting the
  // sockets down first makes every blocked accept, read and write return now, so
  // requests in progress are cut off instead of waited for.
  shutdownServerSockets(server->port);
  server.reset();  // mg_stop: joins the threads and closes the sockets
}

int ReviewServerPort() {
  std::lock_guard<std::mutex> lock(serverMutex);
  return reviewServer ? reviewServer->port : 0;
}
