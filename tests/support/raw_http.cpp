/*
 * Formats HTTP/1.1 requests as text, sends them over a fresh TCP connection and takes the reply
 * apart with plain string searches. Get and Post only build the request; RawRequest connects,
 * sends and reads until the server closes, which is why both ask for Connection: close. Failures
 * show as empty strings or a status of 0.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace rawhttp {

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first; setting the source to -1 keeps its destructor
    // from closing the one handed over.
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd >= 0) ::close(fd);
}

Socket ConnectTo(int port, const std::string& from) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding before connecting fixes the source address the server sees. The port in local is still
  // 0, so the kernel picks a free one.
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return Socket();
  }
  return s;
}

void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE, which would end the test process.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit, bool* closed) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (closed) *closed = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // 0 is an orderly close, a negative value an error such as a reset; both count as closed,
    // while a timeout leaves the flag false.
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string RawRequest(int port, const std::string& request, const std::string& from) {
  Socket s = ConnectTo(port, from);
  if (s.fd < 0) return "";
  SendAll(s.fd, request);
  return ReadUntilClosed(s.fd, std::chrono::seconds(15));
}

std::string Get(int port, const std::string& target, const std::string& extraHeaders,
                const std::string& from) {
  return RawRequest(port,
                    "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
                        "Connection: close\r\n\r\n",
                    from);
}

std::string Post(int port, const std::string& target, const std::string& body,
                 const std::string& extraHeaders, const std::string& from) {
  return RawRequest(port,
                    "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body,
                    from);
}

int StatusOf(const std::string& response) {
  // In "HTTP/1.1 404 Not Found" the code begins at offset 9, so 12 characters are the least that
  // hold it.
  if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return 0;
  return std::atoi(response.substr(9, 3).c_str());
}

std::string BodyOf(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

std::string HeaderOf(const std::string& response, const std::string& name) {
  std::istringstream in(response.substr(0, response.find("\r\n\r\n")));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    // The colon must sit right where the name ends, so "Content" does not match a "Content-Type"
    // line.
    if (colon == std::string::npos || colon != name.size()) continue;
    if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    return line.substr(v);
  }
  return "";
}

}  // namespace rawhttp
