/*
 * Binds a unix datagram socket to a path in its temporary directory and reads it one message at a
 * time. A failed setup leaves fd_ at -1, and Receive then returns nothing at once. WaitFor calls
 * Receive in a loop against a single deadline, consuming messages as it goes.
 */
#include "support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

NotifySocket::NotifySocket() : path_(dir_.path + "/notify") {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit together with its terminating NUL, so one exactly as long as sun_path is
  // refused too.
  if (path_.size() >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> NotifySocket::Receive(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buffer[4096];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

bool NotifySocket::WaitFor(const std::string& wanted, std::chrono::milliseconds timeout,
                           std::string* seen) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Only the time still left is passed on, so unrelated messages cannot stretch the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    auto message = Receive(left);
    if (!message) return false;
    if (seen) *seen += *message + "|";
    if (*message == wanted) return true;
  }
}
