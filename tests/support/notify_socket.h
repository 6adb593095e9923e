// A stand-in for the service manager's notification socket: a unix datagram socket in
// a fresh temporary directory, where sd_notify sends its messages when NOTIFY_SOCKET
// names it.
//
//   NotifySocket manager;
//   ASSERT_TRUE(manager.ok());
//   ScopedEnv env("NOTIFY_SOCKET", manager.path());   // or pass it to a child
//   ... code under test ...
//   auto message = manager.Receive(5s);                 // "READY=1\nSTATUS=Streaming"
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support/child_process.h"

class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // The next message, or nothing when none came within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);
  // Messages until one equals `wanted` (true) or `timeout` passes (false); every
  // message received is appended to `seen` when given.
  bool WaitFor(const std::string& wanted, std::chrono::milliseconds timeout,
               std::string* seen = nullptr);

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};
