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

// Keeps every client address to its share of connections while the server on a port
// runs: every 200 ms while any connection is open, the newest connections of any
// client address beyond `cap` are shut down. Between connections it sleeps: the
// server's callbacks tell it when one opens (a worker takes it, before any request
// arrives) and when one closes. A connection still queued for a worker needs no call
// of its own: it waits only while every worker holds one, and each of those counts.
// Runs on a thread of its own between Guard and Stop; the object outlives Stop, as
// the server's threads report connections until the server is gone.
class ConnectionWarden {
 public:
  explicit ConnectionWarden(int cap);
  ~ConnectionWarden();
  ConnectionWarden(const ConnectionWarden&) = delete;
  ConnectionWarden& operator=(const ConnectionWarden&) = delete;

  // Starts keeping the connections of the server on `port`; once only.
  void Guard(int port);
  // Stops and joins the thread; a second stop has no effect.
  void Stop();
  // From the server's threads, at any time in its life: a connection was opened or
  // closed.
  void Opened();
  void Closed();

 private:
  void run(int port);

  const int cap_;
  std::mutex mu_;
  std::condition_variable wake_;
  int open_ = 0;
  bool stop_ = false;
  std::thread thread_;
};
