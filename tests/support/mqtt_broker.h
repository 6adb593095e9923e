// A real MQTT broker for tests: Debian's mosquitto on a free loopback port, with a
// configuration file the test writes, stopped by its pid. Plus a small client that
// reads what the broker holds.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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

struct mosquitto;

// A client that subscribes to `filter` on the broker at `port` and keeps every
// message it receives, retained or live, in the order of arrival; it can publish
// too (as Home Assistant would its birth message). Runs its own network thread
// until destroyed.
class MqttWatcher {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
  };
  MqttWatcher(int port, const std::string& filter);
  ~MqttWatcher();
  MqttWatcher(const MqttWatcher&) = delete;
  MqttWatcher& operator=(const MqttWatcher&) = delete;

  // Whether the subscription was granted within about 5 s of construction.
  bool ok() const { return looping_; }
  std::vector<Message> Messages() const;
  // Waits until at least `count` messages came; false on timeout.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout) const;
  void Clear();
  // Publishes one QoS 1 message, not retained.
  bool Publish(const std::string& topic, const std::string& payload);

 private:
  mosquitto* client_ = nullptr;
  mutable std::mutex mu_;
  std::vector<Message> messages_;
  std::atomic<bool> subscribed_{false};
  bool looping_ = false;  // the library's thread runs the client
};
