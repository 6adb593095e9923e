// Raw HTTP/1.1 exchanges over loopback sockets, for tests of the review server: the
// bytes go out exactly as given, with no client-side cleaning, from a chosen local
// address when a test needs a client that is "not on loopback".
#pragma once

#include <chrono>
#include <string>

namespace rawhttp {

// A connected socket, closed on destruction; fd -1 when the connection failed.
struct Socket {
  int fd = -1;
  Socket() = default;
  explicit Socket(int f) : fd(f) {}
  Socket(Socket&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

// Connects to 127.0.0.1:port from `from` (a 127.x address; any port).
Socket ConnectTo(int port, const std::string& from = "127.0.0.1");

// Sends everything, or stops quietly when the server closes early (it may, on bad input).
void SendAll(int fd, const std::string& data);

// Reads until the peer closes or `limit` passes; `closed` tells which happened.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit, bool* closed = nullptr);

// One exchange on a fresh connection, waiting at most 15 s for the whole answer.
std::string RawRequest(int port, const std::string& request, const std::string& from = "127.0.0.1");

// GET with Host 127.0.0.1 and Connection: close, plus `extraHeaders` ("Name: v\r\n"...).
std::string Get(int port, const std::string& target, const std::string& extraHeaders = "",
                const std::string& from = "127.0.0.1");

// POST with Host 127.0.0.1:<port>, the body and its Content-Length, plus `extraHeaders`.
std::string Post(int port, const std::string& target, const std::string& body,
                 const std::string& extraHeaders, const std::string& from = "127.0.0.1");

int StatusOf(const std::string& response);
std::string BodyOf(const std::string& response);
// The value of a response header, matched case-insensitively; empty when absent.
std::string HeaderOf(const std::string& response, const std::string& name);

}  // namespace rawhttp
