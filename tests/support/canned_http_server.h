// An HTTP/1.1 server on 127.0.0.1 (a free port) that answers every request with
// one fixed status and a body it makes while sending it: a given beginning, then
// filler up to the announced size. A test can so send a 100 MB answer without
// holding 100 MB itself, and measure what the client keeps of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "support/loopback_listener.h"

class CannedHttpServer {
 public:
  struct Answer {
    int status = 200;
    std::string begin;  // the first bytes of the body
    size_t size = 0;    // the whole body, at least begin.size()
    std::string contentType = "application/json";
  };

  // Listens and serves one connection at a time; null when the socket cannot be
  // set up.
  static std::unique_ptr<CannedHttpServer> Start(const Answer& answer);
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string Url() const;
  int RequestCount() const { return requests_.load(); }
  // Body bytes the kernel accepted so far; less than the size when the client
  // stopped reading.
  int64_t BodyBytesSent() const { return sent_.load(); }

 private:
  CannedHttpServer() = default;
  void Serve();
  void Answer1(int fd);

  Answer answer_;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int64_t> sent_{0};
  std::thread thread_;
};
