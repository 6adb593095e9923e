// A real MQTT broker for tests: Debian's mosquitto on a free loopback port, with a
// configuration file the test writes, stopped by its pid. Plus a small client that
// reads what the broker holds.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "support/child_process.h"

// The broker binary, or empty when mosquitto is not installed.
std::string MosquittoBinary();

struct MqttBrokerOptions {
  // With both set the broker accepts only this login.
  std::string username;
  std::string password;
  // Serve TLS with a fresh self-signed certificate for 127.0.0.1 (needs openssl).
  bool tls = false;
};

class MqttBroker {
 public:
  // Picks a free port and starts the broker; ok() tells whether it listens.
  explicit MqttBroker(MqttBrokerOptions options = {});
  ~MqttBroker();
  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  bool ok() const { return running_; }
  int port() const { return port_; }
  // The self-signed certificate of a TLS broker (PEM), to trust in a test.
  std::string certificatePath() const { return dir_.path + "/broker.crt"; }
  // Ends the broker with `sig` (SIGKILL: as a crash) and reaps it.
  void Stop(int sig);
  // Starts it again on the same port, without persistence: it holds nothing.
  bool Restart();
  // What the broker wrote to its log.
  std::string Log() const;

 private:
  bool Launch();

  MqttBrokerOptions options_;
  TempDir dir_;
  int port_ = 0;
  ChildProcess process_;
  bool running_ = false;
};

// Every retained message under `filter` ("quillet/#") as the broker holds it now,
// topic to payload; read by a fresh client that logs in with `username` and
// `password` when given. Waits at most about 3 s.
std::map<std::string, std::string> RetainedMessages(int port, const std::string& filter,
                                                    const std::string& username = "",
                                                    const std::string& password = "");

// Polls RetainedMessages until `topic` holds `payload` or `timeout` passes.
bool WaitForRetained(int port, const std::string& topic, const std::string& payload,
                     std::chrono::milliseconds timeout);
