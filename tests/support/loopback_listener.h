// The one way the tests' servers listen: a TCP socket on 127.0.0.1. Bound to port 0
// unless a port is asked for, so the kernel picks a free one that no other test can
// take in between; the port is read back from the socket.
#pragma once

#include <chrono>
#include <string>

#include "common/fd.h"

struct LoopbackListenerOptions {
  int port = 0;         // 0: any free port
  int backlog = 8;      // connections queued before they are accepted
  bool listen = true;   // false: bound only, so connections are refused (a server that is down)
  bool reuse = false;   // SO_REUSEADDR: bind a port again that a closed listener left behind
};

class LoopbackListener {
 public:
  // An open listener, or one that is not Valid() whose Why() names the call that
  // failed and the system's reason ("bind: Address already in use").
  static LoopbackListener Open(const LoopbackListenerOptions& options = {});

  LoopbackListener() = default;
  LoopbackListener(LoopbackListener&&) noexcept = default;
  LoopbackListener& operator=(LoopbackListener&&) noexcept = default;

  bool Valid() const { return fd_.valid(); }
  int Fd() const { return fd_.get(); }
  int Port() const { return port_; }
  const std::string& Why() const { return why_; }

  // A connection accepted within `wait` (close-on-exec), or -1 when none came.
  // Bounded, so a server's loop can look at its stop flag between calls.
  int Accept(std::chrono::milliseconds wait) const;

  // Stops listening; the port is free again.
  void Close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  int port_ = 0;
  std::string why_;
};

// A loopback port that was free a moment ago, for a peer that must be told where to
// listen before it starts and cannot report a port it chose (a child process, a
// broker), or for a test that needs a port where nothing listens. 0 when none could
// be had.
int FreeLoopbackPort();
