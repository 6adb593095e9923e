/*
 * Turns a failed camera opening into one line of text, in two stages that share no state.
 * CameraErrorInWords sorts GStreamer's message and debug text by the phrases found in them.
 * ExplainCameraFailure takes that result and goes on only when it equals kConnectFailed, so that
 * exact text is the link between the stages. It then reads host and port from the URL, makes a
 * test connection and puts the outcome into words; a URL that yields no host and port leaves the
 * reason as it was.
 */
#include "camera/camera_failure.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "common/clock.h"
#include "common/fd.h"
#include "common/http.h"

namespace {

bool contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

struct HostPort {
  std::string host;
  int port = 0;
};

// The camera's host and port; the port the scheme implies when the URL names none.
// Nothing for a URL that does not parse (its failure was reported before).
std::optional<HostPort> hostPortOf(const std::string& rtspURL) {
  // Without CURLU_NON_SUPPORT_SCHEME the parse would fail for schemes libcurl does not know, such
  // as rtspt.
  CurlUrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, rtspURL.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                CURLUE_OK) {
    return std::nullopt;
  }
  // curl_url_get allocates each string it returns. Starting from null lets the curl_free calls
  // below run for absent parts too, as freeing null does nothing.
  char* host = nullptr;
  char* scheme = nullptr;
  char* port = nullptr;
  HostPort out;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) out.host = host;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    // RTSP over TLS listens on 322 by convention, plain RTSP on 554.
    out.port = std::string_view(scheme) == "rtsps" ? 322 : 554;
  }
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK && port) {
    out.port = std::atoi(port);
  }
  curl_free(host);
  curl_free(scheme);
  curl_free(port);
  // An IPv6 literal comes back in brackets, which the resolver does not take.
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
    // "[::1]" has five characters, so substr(1, 3) leaves "::1".
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty() || out.port <= 0) return std::nullopt;
  return out;
}

// Serves both a connect that fails at once and one whose error arrives later through SO_ERROR.
ConnectOutcome outcomeOf(int err) {
  switch (err) {
    case ECONNREFUSED:
      return ConnectOutcome::Refused;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
      return ConnectOutcome::Unreachable;
    case ETIMEDOUT:
      return ConnectOutcome::TimedOut;
    default:
      return ConnectOutcome::Failed;
  }
}

// One address: a non-blocking connect, waited for at most `timeout`.
ConnectOutcome connectTo(const addrinfo& a, Duration timeout) {
  const UniqueFd fd(
      ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
  if (!fd.valid()) return ConnectOutcome::Failed;
  if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) == 0) return ConnectOutcome::Connected;
  if (errno != EINPROGRESS) return outcomeOf(errno);
  pollfd p{fd.get(), POLLOUT, 0};
  // poll takes 0 as "do not wait" and a negative value as "wait for ever", so the wait is at least
  // 1 ms.
  const int ms = static_cast<int>(std::max<int64_t>(1, Millis(timeout)));
  int ready = 0;
  do {
    ready = ::poll(&p, 1, ms);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return ConnectOutcome::TimedOut;
  // poll returning only says that the attempt has ended, well or badly; SO_ERROR holds its result,
  // with 0 for success.
  int err = 0;
  socklen_t len = sizeof(err);
  if (ready < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    return ConnectOutcome::Failed;
  }
  return err == 0 ? ConnectOutcome::Connected : outcomeOf(err);
}

std::string wordsFor(ConnectOutcome outcome, const HostPort& at) {
  const std::string hostPort = at.host + ":" + std::to_string(at.port);
  switch (outcome) {
    case ConnectOutcome::Refused:
      return "connection refused by " + hostPort +
             ": nothing listens on that port (is it the camera's RTSP port?)";
    case ConnectOutcome::Unreachable:
      return "host unreachable: " + at.host + " (is the camera on, and on this network?)";
    case ConnectOutcome::TimedOut:
      return "timed out: " + hostPort +
             " does not answer (a wrong address, the camera off, or a firewall)";
    case ConnectOutcome::NameNotFound:
      return "host not found: " + at.host + " (check the name, or use the camera's address)";
    case ConnectOutcome::Connected:
      return hostPort + " takes connections, but the RTSP request failed";
    case ConnectOutcome::Failed:
      break;
  }
  return "could not connect to " + hostPort;
}

}  // namespace

std::string CameraErrorInWords(std::string_view message, std::string_view debug) {
  // The message must match whole, while the debug text is only searched. The specific answers come
  // before the general connection failure, so a text holding both is reported as the specific one.
  if (message == "Unauthorized" || contains(debug, "401 Unauthorized")) {
    return "unauthorized: the camera refused the login in the URL";
  }
  if (message == "Not Found" || contains(debug, "404 Not Found")) {
    return "not found: the camera has no stream at this path";
  }
  if (contains(debug, "Timeout while waiting for server response")) {
    return "timed out: the camera took the connection but sent no RTSP answer";
  }
  if (contains(debug, "Failed to connect") || contains(debug, "Could not connect")) {
    return std::string(kConnectFailed);
  }
  return message.empty() ? "unknown error" : std::string(message);
}

ConnectOutcome ProbeConnect(const std::string& host, int port, Duration timeout) {
  addrinfo hints{};
  // Asks for IPv4 and IPv6 addresses alike; the stream type below keeps each address from being
  // listed once per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  // Other lookup errors, such as a temporary resolver failure, do not prove the name wrong and
  // count as Failed.
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) return ConnectOutcome::NameNotFound;
  if (rc != 0 || !found) return ConnectOutcome::Failed;
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  // The first address that answers decides; otherwise the last one's failure.
  ConnectOutcome outcome = ConnectOutcome::Failed;
  // One deadline covers all addresses: with 5 s, a first attempt that takes 3 s leaves 2 s for the
  // next.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    const Duration left =
        std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    // Running out of time gives TimedOut even when an earlier address was refused.
    if (left <= Duration::zero()) return ConnectOutcome::TimedOut;
    outcome = connectTo(*a, left);
    if (outcome == ConnectOutcome::Connected) break;
  }
  return outcome;
}

std::string ExplainCameraFailure(const std::string& reason, const std::string& rtspURL,
                                 const ConnectProbe& probe) {
  if (reason != kConnectFailed) return reason;
  const auto at = hostPortOf(rtspURL);
  if (!at) return reason;
  const ConnectOutcome outcome =
      probe ? probe(at->host, at->port) : ProbeConnect(at->host, at->port, std::chrono::seconds(5));
  return wordsFor(outcome, *at);
}
