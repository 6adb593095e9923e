#include "review/review_server.h"

#include <civetweb.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/format.h"
#include "common/log.h"
#include "common/outside_text.h"
#include "common/types.h"
#include "common/vitals.h"
#include "review/corrections.h"
#include "review/frame_picture.h"
#include "review/health_requests.h"
#include "review/server_answers.h"
#include "review/server_sockets.h"
#include "review/static_files.h"
#include "review/review_access.h"

namespace {

constexpr const char* kPortVariable = "QUILLET_REVIEW_PORT";
// A browser on the network sends its request within milliseconds; a client that takes
// longer than this for one request holds a worker thread for nothing.
constexpr const char* kRequestTimeoutMs = "5000";
constexpr const char* kWorkerThreads = "64";

struct ContextStopper {
  void operator()(mg_context* ctx) const { mg_stop(ctx); }
};
using ServerContext = std::unique_ptr<mg_context, ContextStopper>;

}  // namespace

// What the request threads read. `root` and the options are declared before `ctx` so
// that the context (and with it every request thread) is gone before they are.
struct ReviewServer::Running {
  std::string root;  // review/ resolved to an absolute path without symlinks
  ReviewServerOptions options;
  ListenAddress bound;
  // Stopped before the context, but gone only after it: the context's threads report
  // the connections they open and close to it until mg_stop has joined them.
  std::unique_ptr<ConnectionWarden> warden;
  ServerContext ctx;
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

// The page as a browser asks for it; other spellings are served all the same, only not
// counted as a look.
constexpr std::string_view kPagePath = "/review.html";

// The page names its picture without a directory.
bool isPicturePath(std::string_view path) {
  return path.size() > 1 && path[0] == '/' && path.substr(1) == kFramePictureFile;
}

constexpr const char* kChallenge =
    "WWW-Authenticate: Basic realm=\"Velmora review\", charset=\"UTF-8\"\r\n";

// ---- Requests --------------------------------------------------------------------

bool clientIsLoopback(const RunningServer& server, const mg_request_info* info) {
  const std::string_view address(info->remote_addr);
  return server.options.IsLoopback ? server.options.IsLoopback(address)
                                   : IsLoopbackAddress(address);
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
    if (approve) return SendRefusal(conn, 401, "the review password is required", kChallenge);
    SendText(conn, 401, "text/plain; charset=utf-8", "The review page needs its password.\n",
             kChallenge);
    return 401;
  }
  if (approve) return ServeApproval(conn, server->options.Approve, !server->options.Password.empty(),
                                      loopback);
  const std::string_view path(info->local_uri_raw != nullptr ? info->local_uri_raw : "");
  if (server->options.Picture != nullptr) {
    if (path == kPagePath) {
      server->options.Picture->PageRequested();
    } else if (isPicturePath(path)) {
      server->options.Picture->PictureRequested();
    }
  }
  if (path == "/healthz" || path == "/metrics")
    return ServeHealth(conn, server->options.Health, path == "/metrics");
  return ServeStaticFile(conn, server->root);
}

// A worker took a connection or let it go; the warden watches only while one is open.
int countOpened(const mg_connection* conn, void**) {
  static_cast<RunningServer*>(mg_get_user_data(mg_get_context(conn)))->warden->Opened();
  return 0;
}

void countClosed(const mg_connection* conn) {
  static_cast<RunningServer*>(mg_get_user_data(mg_get_context(conn)))->warden->Closed();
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
  callbacks.init_connection = countOpened;
  callbacks.connection_close = countClosed;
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

  // Before the server's threads exist, which report every connection to it.
  server->warden = std::make_unique<ConnectionWarden>(std::max(1, options.MaxConnectionsPerClient));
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
  server->warden->Guard(server->bound.Port);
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
  server->warden->Stop();
  // civetweb's threads only look at its stop flag every two seconds; shutting the
  // sockets down first makes every blocked accept, read and write return now, so
  // requests in progress are cut off instead of waited for.
  for (const UniqueFd& s : ServerSockets(server->bound.Port)) ::shutdown(s.get(), SHUT_RDWR);
  server->ctx.reset();  // mg_stop: joins the threads and closes the sockets
}

int ReviewServer::Port() const { return running_ ? running_->bound.Port : 0; }
