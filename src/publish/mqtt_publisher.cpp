#include "publish/mqtt_publisher.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/version.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kQoS = 1;
// Seconds of silence after which the broker gives up on us and sends the last will
// (a dead process is noticed at once anyway: its socket closes).
constexpr int kKeepaliveSeconds = 30;
// How long one network-loop call may wait for traffic; also the longest delay
// between a recorded change and its publication.
constexpr int kLoopMillis = 100;
constexpr auto kStopGrace = std::chrono::seconds(1);
// An attempt the broker has not accepted by then has failed, whatever the library
// thinks: with TLS, a refused TCP connection leaves libmosquitto waiting for a
// handshake that never comes.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Home Assistant's birth message is answered with everything at most this often, so
// a peer repeating it cannot make the monitor flood the broker.
constexpr auto kBirthResendEvery = std::chrono::seconds(5);

constexpr const char* kOnline = "online";
constexpr const char* kOffline = "offline";

void InitLibraryOnce() {
  // mosquitto_lib_init is not thread-safe, and it is needed once per process; the
  // matching cleanup would only free what the process gives back when it ends.
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// libmosquitto's text for a failure; a TLS failure gets the usual causes, since
// the library says no more than that one occurred.
std::string Reason(int rc) {
  std::string text = mosquitto_strerror(rc);
  if (rc == MOSQ_ERR_TLS) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    text += "; is the broker's certificate trusted by the system and issued for its host name?";
  }
  return text;
}

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

nlohmann::json Availability(const std::string& topic) {
  return {{"topic", topic}, {"payload_available", kOnline}, {"payload_not_available", kOffline}};
}

nlohmann::json Device(const std::string& deviceID) {
  return {{"identifiers", {deviceID}},
          {"name", "Velmora " + deviceID},
          {"manufacturer", "Velmora"},
          {"model", "quillet pulse-oximeter reader"},
          {"sw_version", VERSION}};
}

// Which program made the entities, for Home Assistant's MQTT info.
nlohmann::json Origin() { return {{"name", "Velmora"}, {"sw_version", VERSION}}; }

nlohmann::json Sensor(const MqttTopics& t, const std::string& deviceID, const VitalTraits& value) {
  return {{"name", value.name},
          {"unique_id", deviceID + "_" + value.mqttKey},
          {"state_topic", t.state},
          {"value_template", std::string("{{ value_json.") + value.mqttKey + " }}"},
          {"unit_of_measurement", value.unit},
          {"state_class", "measurement"},
          {"icon", value.mqttIcon},
          // Both must be online: the process runs, and the state is this run's and current.
          {"availability", {Availability(t.availability), Availability(t.stateAvailability)}},
          {"availability_mode", "all"},
          {"device", Device(deviceID)},
          {"origin", Origin()}};
}

}  // namespace

MqttTopics MqttTopicsFor(const MqttConfig& config, const std::string& deviceID) {
  const std::string& base = config.BaseTopic;
  const std::string& prefix = config.DiscoveryPrefix;
  MqttTopics t;
  t.availability = base + "/availability";
  t.state = base + "/state";
  t.stateAvailability = base + "/state_availability";
  t.problem = base + "/problem";
  for (Vital v : kVitals) {
    t.sensorConfig[v] = prefix + "/sensor/" + deviceID + "/" + TraitsOf(v).mqttKey + "/config";
  }
  t.problemConfig = prefix + "/binary_sensor/" + deviceID + "/problem/config";
  return t;
}

std::vector<MqttMessage> MqttDiscoveryMessages(const MqttConfig& config,
                                               const std::string& deviceID) {
  const MqttTopics t = MqttTopicsFor(config, deviceID);
  const nlohmann::json problem = {{"name", "Monitoring problem"},
                                  {"unique_id", deviceID + "_problem"},
                                  {"device_class", "problem"},
                                  {"state_topic", t.problem},
                                  {"payload_on", "ON"},
                                  {"payload_off", "OFF"},
                                  // Stays available while the sensors are not: it is what
                                  // tells that they are not.
                                  {"availability_topic", t.availability},
                                  {"payload_available", kOnline},
                                  {"payload_not_available", kOffline},
                                  {"device", Device(deviceID)},
                                  {"origin", Origin()}};
  std::vector<MqttMessage> messages;
  for (Vital v : kVitals) {
    messages.push_back({t.sensorConfig[v], Sensor(t, deviceID, TraitsOf(v)).dump()});
  }
  messages.push_back({t.problemConfig, problem.dump()});
  return messages;
}

std::chrono::milliseconds MqttReconnectDelay(int attempt) {
  static constexpr std::chrono::milliseconds kSteps[] = {
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
      std::chrono::seconds(10), std::chrono::seconds(30)};
  constexpr int kLast = static_cast<int>(std::size(kSteps)) - 1;
  return kSteps[attempt < 0 ? 0 : attempt > kLast ? kLast : attempt];
}

void MqttPublisher::MosquittoDeleter::operator()(mosquitto* m) const { mosquitto_destroy(m); }

MqttPublisher::MqttPublisher(MqttConfig config, std::string deviceID, Clock& clock)
    : config_(std::move(config)),
      deviceID_(std::move(deviceID)),
      topics_(MqttTopicsFor(config_, deviceID_)),
      birthTopic_(config_.DiscoveryPrefix + "/status"),
      clock_(clock) {}

Result<std::unique_ptr<MqttPublisher>> MqttPublisher::Start(const MqttConfig& config,
                                                            const std::string& deviceID,
                                                            Clock* clock) {
  InitLibraryOnce();
  std::unique_ptr<MqttPublisher> p(
      new MqttPublisher(config, deviceID, clock ? *clock : RealClock()));
  if (auto r = p->SetUp(); !r)
    return Fail("failed to set up the MQTT client: " + r.error().message);
  if (!config.Password.empty() && !config.TLS && !IsLoopback(config.Host)) {
    logMessage(LogTarget::Both, LogLevel::Warning,
               "  ⚠️  MQTT login to %s goes unencrypted; set mqtt.tls to true to protect it",
               config.Host);
  }
  MqttPublisher* raw = p.get();
  p->thread_ = std::thread([raw] { raw->Run(); });
  return p;
}

Result<void> MqttPublisher::SetUp() {
  // The process id keeps two runs of one device apart for the moment both exist
  // (a restart while the broker still holds the old connection).
  const std::string clientID = "quillet-" + deviceID_ + "-" + std::to_string(::getpid());
  mosq_.reset(mosquitto_new(clientID.c_str(), true, this));
  if (!mosq_) return Fail("cannot create a client");
  auto check = [](int rc, const char* what) -> Result<void> {
    if (rc == MOSQ_ERR_SUCCESS) return {};
    return Fail(std::string(what) + ": " + mosquitto_strerror(rc));
  };
  if (auto r =
          check(mosquitto_int_option(mosq_.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311),
                "protocol version");
      !r) {
    return r;
  }
  if (!config_.Username.empty()) {
    const char* password = config_.Password.empty() ? nullptr : config_.Password.c_str();
    if (auto r = check(mosquitto_username_pw_set(mosq_.get(), config_.Username.c_str(), password),
                       "login");
        !r) {
      return r;
    }
  }
  if (config_.TLS) {
    // The system's CA store; the broker's host name is checked against its
    // certificate (libmosquitto does unless told to be insecure).
    if (auto r = check(mosquitto_int_option(mosq_.get(), MOSQ_OPT_TLS_USE_OS_CERTS, 1), "TLS");
        !r) {
      return r;
    }
  }
  // Set before the first connect, so a process that dies at any point after it
  // leaves "offline" behind.
  if (auto r =
          check(mosquitto_will_set(mosq_.get(), topics_.availability.c_str(),
                                   static_cast<int>(std::strlen(kOffline)), kOffline, kQoS, true),
                "last will");
      !r) {
    return r;
  }
  mosquitto_connect_callback_set(mosq_.get(), &MqttPublisher::OnConnect);
  mosquitto_disconnect_callback_set(mosq_.get(), &MqttPublisher::OnDisconnect);
  mosquitto_message_callback_set(mosq_.get(), &MqttPublisher::OnMessage);
  return {};
}

MqttPublisher::~MqttPublisher() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  stopping_.Request();
  if (thread_.joinable()) thread_.join();
}

Result<void> MqttPublisher::Publish(const Reading& reading) {
  std::lock_guard<std::mutex> lock(mu_);
  const PerVital<int64_t>& values = reading.Value;
  // The same pair again (a retry of the REST post, a re-post that heals Home
  // Assistant) is already retained; every connect sends it anew anyway.
  if (wanted_.reading != values) {
    wanted_.reading = values;
    wanted_.readingVersion++;
  }
  wanted_.unavailable = false;
  return {};
}

Result<void> MqttPublisher::MarkUnavailable() {
  std::lock_guard<std::mutex> lock(mu_);
  wanted_.unavailable = true;
  return {};
}

void MqttPublisher::MarkAvailable() {
  std::lock_guard<std::mutex> lock(mu_);
  wanted_.unavailable = false;
}

bool MqttPublisher::Connected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connected_;
}

std::string MqttPublisher::LastError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastError_;
}

int64_t MqttPublisher::Reconnects() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reconnects_;
}

std::string MqttPublisher::Where() const {
  return config_.Host + ":" + std::to_string(config_.Port);
}

// The network thread. libmosquitto's own thread gives up for good when the very
// first connect fails or a handshake goes wrong, and cannot be stopped promptly
// while it reconnects; this one retries for as long as the run lasts and ends
// within one loop call of a stop.
void MqttPublisher::Run() {
  bool socketOpen = ConnectOnce();
  MonoTime retryAt = clock_.Now() + MqttReconnectDelay(failures_ - 1);
  while (true) {
    if (!socketOpen) {
      if (!WaitUntil(retryAt)) break;
      // A client whose attempt failed can be left unable to try again (a TLS
      // handshake that met no broker); every attempt starts from a fresh one.
      if (auto fresh = SetUp(); !fresh) {
        NoteFailure(fresh.error().message);
      } else {
        socketOpen = ConnectOnce();
      }
      if (!socketOpen) retryAt = clock_.Now() + MqttReconnectDelay(failures_ - 1);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) break;
    }
    int rc = mosquitto_loop(mosq_.get(), kLoopMillis, 1);
    if (rc == MOSQ_ERR_SUCCESS && !upSince_ && !justConnected_) {
      if (auto failed = AttemptFailed(); !failed.empty()) {
        refusal_ = failed;
        rc = MOSQ_ERR_NO_CONN;
      }
    }
    if (justConnected_) {
      justConnected_ = false;
      OnUp();
    } else if (connected_) {
      WatchConnection();
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        connected_ = false;
      }
      if (upSince_) CheckStood();
      NoteFailure(refusal_.empty() ? Reason(rc) : refusal_);
      refusal_.clear();
      upSince_.reset();
      socketOpen = false;
      // A connection that stood is tried again after the shortest pause; one that
      // never came up, or came up only to be dropped, backs off further.
      retryAt = clock_.Now() + MqttReconnectDelay(failures_ - 1);
    }
  }
  StopCleanly();
}

bool MqttPublisher::WaitUntil(MonoTime when) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return false;
    }
    const MonoTime now = clock_.Now();
    if (now >= when) return true;
    if (!clock_.Sleep(when - now, &stopping_)) return false;
  }
}

// Starts one connection attempt; the broker's answer arrives in the loop.
bool MqttPublisher::ConnectOnce() {
  attemptStarted_ = clock_.Now();
  const int rc = mosquitto_connect_async(mosq_.get(), config_.Host.c_str(),
                                         static_cast<int>(config_.Port), kKeepaliveSeconds);
  if (rc == MOSQ_ERR_SUCCESS) return true;
  NoteFailure(Reason(rc));
  return false;
}

// Why the attempt under way has failed although the library reports nothing: the
// socket's own error (a refused connection), or no answer in time. Empty while it
// may still succeed.
std::string MqttPublisher::AttemptFailed() {
  const int fd = mosquitto_socket(mosq_.get());
  if (fd >= 0) {
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error != 0) {
      return std::strerror(error);
    }
    // The library may have taken the error already; a socket with no peer that
    // reports a hang-up is a connection that failed, not one still being made.
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 && errno == ENOTCONN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) {
        return "the connection could not be made";
      }
    }
  }
  if (clock_.Now() - attemptStarted_ >= kConnectTimeout) return "no answer within 10 s";
  return "";
}

// The broker accepted the connection: listen for Home Assistant's birth and publish
// everything. Only once the connection has stood does it end a run of failures.
void MqttPublisher::OnUp() {
  if (acceptedBefore_) {
    std::lock_guard<std::mutex> lock(mu_);
    ++reconnects_;
  }
  acceptedBefore_ = true;
  upSince_ = clock_.Now();
  stood_ = false;
  birthHeard_ = false;
  mosquitto_subscribe(mosq_.get(), nullptr, birthTopic_.c_str(), kQoS);
  if (failures_ == 0) LogConnected();
  PublishAll();
}

void MqttPublisher::CheckStood() {
  if (stood_ || !upSince_ || clock_.Now() - *upSince_ < kMqttConnectionStandsAfter) return;
  stood_ = true;
  if (failures_ > 0) LogConnected();
  failures_ = 0;
}

void MqttPublisher::WatchConnection() {
  CheckStood();
  const MonoTime now = clock_.Now();
  if (birthHeard_ && now - lastPublishAll_ >= kBirthResendEvery) {
    birthHeard_ = false;
    logMessage(LogTarget::Both, LogLevel::Info,
               "✓ Home Assistant is online again: MQTT device and states published again");
    PublishAll();
    return;
  }
  PublishChanges();
}

void MqttPublisher::LogConnected() {
  if (everConnected_) {
    logMessage(LogTarget::Both, LogLevel::Info,
               "✓ MQTT reconnected to %s, device and states published again", Where());
  } else {
    logMessage(LogTarget::Both, LogLevel::Info, "✓ MQTT connected to %s as %s", Where(), deviceID_);
  }
  everConnected_ = true;
}

void MqttPublisher::OnConnect(mosquitto*, void* self, int rc) {
  auto* p = static_cast<MqttPublisher*>(self);
  if (rc != 0) {
    p->refusal_ = mosquitto_connack_string(rc);
    return;
  }
  p->justConnected_ = true;
  std::lock_guard<std::mutex> lock(p->mu_);
  p->connected_ = true;
}

void MqttPublisher::OnDisconnect(mosquitto*, void* self, int) {
  auto* p = static_cast<MqttPublisher*>(self);
  std::lock_guard<std::mutex> lock(p->mu_);
  p->connected_ = false;
}

void MqttPublisher::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* p = static_cast<MqttPublisher*>(self);
  if (!message || !message->topic || p->birthTopic_ != message->topic) return;
  const std::string_view payload(static_cast<const char*>(message->payload),
                                 message->payload ? static_cast<size_t>(message->payloadlen) : 0);
  if (payload == kOnline) p->birthHeard_ = true;
}

void MqttPublisher::NoteFailure(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastError_ = reason;
  }
  const bool lost = upSince_.has_value();
  const MonoTime now = clock_.Now();
  ++failures_;
  // The first failure, then one line a minute: a broker that stays away, or one that
  // drops every connection it accepts, must not write a line per attempt.
  if (failures_ == 1) {
    lastFailureLine_ = now;
    logMessage(LogTarget::Both, LogLevel::Warning, "  ⚠️  MQTT connection to %s %s: %s",
               Where(), lost ? "lost" : "failed", reason);
  } else if (now - lastFailureLine_ >= kMqttFailureLogEvery) {
    lastFailureLine_ = now;
    logMessage(LogTarget::Both, LogLevel::Warning, "MQTT still failing (%d attempts): %s",
               failures_, reason);
  }
}

void MqttPublisher::PublishAll() {
  lastPublishAll_ = clock_.Now();
  for (const auto& m : MqttDiscoveryMessages(config_, deviceID_)) Publish(m.topic, m.payload);
  // The states first: until state_availability says otherwise, an old run's retained
  // reading could show as current the moment "online" arrives.
  sent_ = Sent{};
  PublishChanges();
  Publish(topics_.availability, kOnline);
}

void MqttPublisher::PublishChanges() {
  Wanted w;
  {
    std::lock_guard<std::mutex> lock(mu_);
    w = wanted_;
  }
  if (w.reading && w.readingVersion != sent_.readingVersion) {
    nlohmann::json state = nlohmann::json::object();
    for (Vital v : kVitals) state[TraitsOf(v).mqttKey] = (*w.reading)[v];
    Publish(topics_.state, state.dump());
    sent_.readingVersion = w.readingVersion;
  }
  const bool stateAvailable = w.reading.has_value() && !w.unavailable;
  if (sent_.stateAvailable != stateAvailable) {
    Publish(topics_.stateAvailability, stateAvailable ? kOnline : kOffline);
    sent_.stateAvailable = stateAvailable;
  }
  if (sent_.problem != w.unavailable) {
    Publish(topics_.problem, w.unavailable ? "ON" : "OFF");
    sent_.problem = w.unavailable;
  }
}

void MqttPublisher::Publish(const std::string& topic, const std::string& payload) {
  // A failure here means the connection just broke; the loop notices, and the next
  // connect publishes everything again.
  mosquitto_publish(mosq_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
                    payload.data(), kQoS, true);
}

void MqttPublisher::StopCleanly() {
  // A broker we are not connected to hears nothing now; it keeps the last will of
  // the connection it lost, which also says "offline".
  if (!connected_) return;
  Publish(topics_.availability, kOffline);
  mosquitto_disconnect(mosq_.get());
  const auto deadline = SteadyClock::now() + kStopGrace;
  while (connected_ && SteadyClock::now() < deadline) {
    if (mosquitto_loop(mosq_.get(), kLoopMillis, 1) != MOSQ_ERR_SUCCESS) break;
  }
}
