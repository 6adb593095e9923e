// The review server's sockets, reached from outside civetweb: found by their local
// port, the one thing civetweb does not hide, to cut them off at a stop and to keep
// every client address to its share of connections.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/fd.h"

// The server's sockets (listener and connections): every TCP socket of this process
// bound to `port` belongs to the server. Each is a duplicate, checked after
// duplicating, so that acting on it can never hit another socket that reused a number
// civetweb closed meanwhile.
std::vector<UniqueFd> ServerSockets(int port);

// Keeps every client address to its share of connections while the server on `port`
// runs: every 200 ms, the newest connections of any client address beyond `cap` are
// shut down. Runs on a thread of its own, stopped and joined when it goes.
class ConnectionWarden {
 public:
  ConnectionWarden(int port, int cap);
  ~ConnectionWarden();
  ConnectionWarden(const ConnectionWarden&) = delete;
  ConnectionWarden& operator=(const ConnectionWarden&) = delete;

 private:
  void run();

  const int port_;
  const int cap_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members it reads exist
};
