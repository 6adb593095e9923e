/*
 * Builds a loopback TCP socket step by step, with the first failing call ending the setup and
 * leaving its name and reason in the returned object. Accept and the free-port probe both work on
 * what Open returns.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

LoopbackListener LoopbackListener::Open(const LoopbackListenerOptions& options) {
  LoopbackListener l;
  auto fail = [&](const char* what) {
    // The reason is read before the descriptor is reset, since closing it may change errno.
    l.why_ = std::string(what) + ": " + std::strerror(errno);
    l.fd_.reset();
    l.port_ = 0;
    return std::move(l);
  };
  l.fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.fd_.valid()) return fail("socket");
  if (options.reuse) {
    const int one = 1;
    ::setsockopt(l.fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(options.port));
  if (::bind(l.fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind");
  }
  if (options.listen && ::listen(l.fd_.get(), options.backlog) != 0) return fail("listen");
  // With port 0 the kernel chose the number at bind, so it is read back here.
  socklen_t len = sizeof addr;
  if (::getsockname(l.fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail("getsockname");
  }
  l.port_ = ntohs(addr.sin_port);
  return l;
}

int LoopbackListener::Accept(std::chrono::milliseconds wait) const {
  if (!fd_.valid()) return -1;
  pollfd p{fd_.get(), POLLIN, 0};
  // A timeout and an interrupting signal both end as -1; a negative wait would block without
  // limit.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return -1;
  return ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
}

int FreeLoopbackPort() {
  return LoopbackListener::Open({.listen = false}).Port();
}
