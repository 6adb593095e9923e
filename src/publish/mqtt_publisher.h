// Home Assistant over MQTT discovery: the monitor announces itself as one device
// with two sensors and a problem flag, and keeps retained states on the broker, so
// Home Assistant shows the device after any restart of either side and sees it go
// unavailable the moment the process dies.
//
// Topics, with <base> the configured base topic ("quillet/<device id>") and
// <prefix> the discovery prefix ("homeassistant"); every message is retained, QoS 1:
//   <base>/availability         "online" while the process runs; "offline" on a clean
//                               stop, and from the broker (last will) when it dies
//   <base>/state                {"hr":64,"spo2":97}, the reading shown last (one member
//                               per display value, named by its MQTT key)
//   <base>/state_availability   "online" while <base>/state holds a reading of this
//                               run that is still current; "offline" before the
//                               first reading and while the sensors are unavailable
//   <base>/problem              "ON" while the sensors are unavailable, else "OFF"
//   <prefix>/sensor/<id>/spo2/config, <prefix>/sensor/<id>/hr/config (one per value),
//   <prefix>/binary_sensor/<id>/problem/config   discovery, sent at every connect
// The sensors are available only while both availability topics say "online", so a
// value retained by an earlier run never shows as current. The monitor listens on
// <prefix>/status: when Home Assistant says "online" there (its birth message, sent
// when it or its MQTT integration restarts) everything is sent again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "common/types.h"
#include "publish/publisher.h"

struct mosquitto;

// The topics of one device.
struct MqttTopics {
  std::string availability;
  std::string state;
  std::string stateAvailability;
  std::string problem;
  PerVital<std::string> sensorConfig;  // each value's discovery topic
  std::string problemConfig;
};

MqttTopics MqttTopicsFor(const MqttConfig& config, const std::string& deviceID);

// One retained message.
struct MqttMessage {
  std::string topic;
  std::string payload;
};

// The discovery messages of the device, in the order they are sent: each value's
// sensor in the table's order, then the problem flag. Each names its origin:
// {"name":"Velmora","sw_version":<version>}.
std::vector<MqttMessage> MqttDiscoveryMessages(const MqttConfig& config,
                                               const std::string& deviceID);

// The pause before reconnection attempt `attempt` (0 for the first after a loss):
// 1, 2, 5, 10 s, then every 30 s.
std::chrono::milliseconds MqttReconnectDelay(int attempt);

// A connection that ends sooner than this after the broker accepted it counts as a
// failed attempt: a broker that accepts and drops at once is backed off like one
// that refuses.
inline constexpr Duration kMqttConnectionStandsAfter = std::chrono::seconds(10);
// While connecting keeps failing, at most one line in this long.
inline constexpr Duration kMqttFailureLogEvery = std::chrono::seconds(60);

// Owns the broker connection and a thread of its own that runs the network loop,
// reconnects with back-off and publishes. The calls below only record what the
// broker should hold and return at once, so the frame loop never waits for the
// network; the thread publishes within about 100 ms while connected, and all of it
// again (discovery, the current states, then "online") after every connect and
// after Home Assistant's birth message (at most once in 5 s). Every attempt has a
// client set up afresh, so no failed attempt (a TLS handshake with a broker not yet
// up) can spoil the next.
//
// Log lines (both targets): "✓ MQTT connected to <host>:<port> as <device id>" on the
// first connect; when attempts fail, "  ⚠️  MQTT connection to <host>:<port> failed:
// <reason>" (or "... lost: <reason>" for a connection the broker had accepted) for
// the first, then at most one "MQTT still failing (<n> attempts): <reason>" a
// minute, and "✓ MQTT reconnected to <host>:<port>, device and states published
// again" once a connection has stood for kMqttConnectionStandsAfter. A password is
// never part of a line; a refused login shows the broker's reason, as "Connection
// Refused: not authorised.".
class MqttPublisher final : public Publisher {
 public:
  // Creates the client, sets the last will and starts the thread, which connects in
  // the background: a broker that is down at start is retried like a lost one. Fails
  // only when the client cannot be set up ("failed to set up the MQTT client: ...").
  // `clock` (null: the real clock) times the back-off, the log throttle and how long
  // a connection stood; it must be safe to call from the publisher's thread.
  static Result<std::unique_ptr<MqttPublisher>> Start(const MqttConfig& config,
                                                      const std::string& deviceID,
                                                      Clock* clock = nullptr);

  // A clean stop: publishes "offline" and disconnects when connected (waiting at
  // most about 1 s for the broker), then ends the thread.
  ~MqttPublisher() override;
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // The newest reading: state, sensors available, problem off. Never fails: a
  // broker that is away gets it when it is back.
  Result<void> Publish(const Reading& reading) override;
  // No reading can be trusted: sensors unavailable, problem on. The last reading
  // stays in <base>/state. Never fails, as above.
  Result<void> MarkUnavailable() override;
  // Readings are trusted again: problem off, and the sensors available again once
  // this run has published a reading.
  void MarkAvailable();

  // Whether the broker accepted the connection and it still stands.
  bool Connected() const;
  // The reason of the last failed or lost connection; empty before any.
  std::string LastError() const;
  // Connections made again after the first one.
  int64_t Reconnects() const;

 private:
  // What the broker should hold, apart from discovery and "online".
  struct Wanted {
    std::optional<PerVital<int64_t>> reading;
    uint64_t readingVersion = 0;
    bool unavailable = false;
  };
  // What this connection has published of it.
  struct Sent {
    uint64_t readingVersion = 0;
    std::optional<bool> stateAvailable;
    std::optional<bool> problem;
  };

  MqttPublisher(MqttConfig config, std::string deviceID, Clock& clock);
  Result<void> SetUp();
  void Run();
  // Waits until `when` on the clock; false when a stop came first.
  bool WaitUntil(MonoTime when);
  bool ConnectOnce();
  std::string AttemptFailed();
  void OnUp();
  // Ends the run of failures once the connection in hand has stood long enough.
  void CheckStood();
  void WatchConnection();
  void PublishAll();
  void PublishChanges();
  void Publish(const std::string& topic, const std::string& payload);
  void StopCleanly();
  void NoteFailure(const std::string& reason);
  void LogConnected();
  std::string Where() const;

  static void OnConnect(mosquitto* mosq, void* self, int rc);
  static void OnDisconnect(mosquitto* mosq, void* self, int rc);
  static void OnMessage(mosquitto* mosq, void* self, const struct mosquitto_message* message);

  const MqttConfig config_;
  const std::string deviceID_;
  const MqttTopics topics_;
  const std::string birthTopic_;  // <prefix>/status
  Clock& clock_;

  struct MosquittoDeleter {
    void operator()(mosquitto* m) const;
  };
  std::unique_ptr<mosquitto, MosquittoDeleter> mosq_;

  mutable std::mutex mu_;
  bool stop_ = false;
  StopToken stopping_;  // cuts the back-off wait short
  Wanted wanted_;
  std::string lastError_;
  int64_t reconnects_ = 0;

  // Only the network thread touches these.
  Sent sent_;
  bool connected_ = false;           // also read by Connected(), under mu_
  bool justConnected_ = false;       // set by the connect callback, handled after the loop call
  bool everConnected_ = false;       // the first connect was logged
  bool acceptedBefore_ = false;      // a connection of this run was accepted earlier
  std::string refusal_;              // the broker's reason for refusing this attempt
  int failures_ = 0;                 // failed attempts since a connection last stood
  std::optional<MonoTime> upSince_;  // when the broker accepted the connection in hand
  bool stood_ = false;               // that connection has stood kMqttConnectionStandsAfter
  MonoTime lastFailureLine_{};
  bool birthHeard_ = false;  // Home Assistant said "online"; set by the message callback
  MonoTime lastPublishAll_{};
  MonoTime attemptStarted_{};

  std::thread thread_;
};
