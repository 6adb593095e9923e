/*
 * Runs a real mosquitto process for tests and talks to it through libmosquitto. The broker's
 * constructor writes any certificate and password file first, then a config naming a probed port,
 * and Launch polls that port until it accepts a connection. RetainedMessages opens a short-lived
 * client and drives its network loop on the calling thread, while MqttWatcher hands its loop to
 * the library's thread after the subscription is answered, so its message list is shared under a
 * mutex. WaitForRetained and WaitForCount poll on top of these until a deadline.
 */
#include "support/mqtt_broker.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/capture.h"
#include "support/loopback_listener.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Makes a full connection and closes it at once without sending any MQTT, which is enough to show
// that something listens on the port.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Several readers and watchers may start on different threads; call_once makes the later ones wait
// until the first has initialised the library.
void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// Filled by callbacks that run inside mosquitto_loop on the reader's own thread, so it needs no
// lock. lastActivity moves on with the subscription's answer and with each retained message.
struct Snapshot {
  std::map<std::string, std::string> retained;
  bool subscribed = false;
  SteadyClock::time_point lastActivity = SteadyClock::now();
};

}  // namespace

std::string MosquittoBinary() {
  for (const char* path : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

MqttBroker::MqttBroker(MqttBrokerOptions options) : options_(std::move(options)) {
  // Without the binary or a directory, or when a helper command below fails, the constructor
  // returns before any launch.
  if (MosquittoBinary().empty() || dir_.path.empty()) return;
  const std::string conf = dir_.path + "/mosquitto.conf";
  if (options_.tls) {
    const CommandResult made = RunCommand(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        dir_.path + "/broker.key' -out '" + dir_.path + "/broker.crt' 2>&1");
    if (made.status != 0) return;
  }
  if (!options_.username.empty()) {
    const CommandResult made = RunCommand("mosquitto_passwd -b -c '" + dir_.path + "/passwd' '" +
                                          options_.username + "' '" + options_.password + "' 2>&1");
    if (made.status != 0) return;
  }
  // The probe has released the port before the broker binds it, so another process can get in
  // between. Each of the three tries therefore takes a new port and rewrites the config.
  for (int tries = 0; tries < 3 && !running_; ++tries) {
    port_ = FreeLoopbackPort();
    std::string text = "listener " + std::to_string(port_) + " 127.0.0.1\n";
    text += "persistence false\n";
    text += "log_dest stdout\n";
    // Run as root, mosquitto would drop to its own user and lose the test's files.
    if (::getuid() == 0) text += "user root\n";
    if (options_.username.empty()) {
      text += "allow_anonymous true\n";
    } else {
      text += "allow_anonymous false\npassword_file " + dir_.path + "/passwd\n";
    }
    if (options_.tls) {
      text += "certfile " + dir_.path + "/broker.crt\nkeyfile " + dir_.path + "/broker.key\n";
    }
    WriteFile(conf, text);
    Launch();
  }
}

MqttBroker::~MqttBroker() { Stop(SIGTERM); }

// Waits up to five seconds for the port to accept, checking every 20 ms. It reads the config
// already on disk, so Restart comes back on the same port with the same settings.
bool MqttBroker::Launch() {
  process_ =
      ChildProcess::Start(MosquittoBinary(), {"-c", dir_.path + "/mosquitto.conf"}, dir_.path);
  const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
  while (SteadyClock::now() < deadline) {
    if (Accepts(port_)) {
      running_ = true;
      return true;
    }
    int status = 0;
    // WNOHANG keeps the check from blocking while the broker is still starting. Once the child is
    // reaped its pid may be reused, so it is set to -1 and Stop will leave it alone.
    if (::waitpid(process_.pid, &status, WNOHANG) == process_.pid) {
      process_.pid = -1;  // it ended: the port was taken, perhaps
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop(SIGKILL);
  return false;
}

void MqttBroker::Stop(int sig) {
  if (process_.pid > 0) {
    process_.Signal(sig);
    process_.Wait(std::chrono::seconds(5));
  }
  running_ = false;
}

// SIGKILL gives the broker no chance to close its sessions in order, and with persistence off the
// new process starts without the old one's retained messages.
bool MqttBroker::Restart() {
  Stop(SIGKILL);
  // The port was ours a moment ago; a few tries cover a socket still closing.
  for (int tries = 0; tries < 20; ++tries) {
    if (Launch()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string MqttBroker::Log() const { return process_.outputPath.empty() ? "" : process_.Output(); }

std::map<std::string, std::string> RetainedMessages(int port, const std::string& filter,
                                                    const std::string& username,
                                                    const std::string& password) {
  InitLibraryOnce();
  // A broker drops an existing client when another connects under the same id. The pid separates
  // test processes and the counter separates calls within one.
  static std::atomic<int> counter{0};
  const std::string id =
      "retained-reader-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  Snapshot snap;
  mosquitto* m = mosquitto_new(id.c_str(), true, &snap);
  if (!m) return {};
  if (!username.empty()) mosquitto_username_pw_set(m, username.c_str(), password.c_str());
  mosquitto_message_callback_set(m, [](mosquitto*, void* s, const mosquitto_message* msg) {
    auto* sn = static_cast<Snapshot*>(s);
    // Retained copies come flagged; a live message is what someone publishes now.
    if (!msg->retain) return;
    // Keyed by the message's own topic, so a wildcard filter yields one entry for each matching
    // topic.
    sn->retained[msg->topic] =
        std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    sn->lastActivity = SteadyClock::now();
  });
  mosquitto_subscribe_callback_set(m, [](mosquitto*, void* s, int, int, const int*) {
    auto* sn = static_cast<Snapshot*>(s);
    sn->subscribed = true;
    sn->lastActivity = SteadyClock::now();
  });
  if (mosquitto_connect(m, "127.0.0.1", port, 10) == MOSQ_ERR_SUCCESS &&
      mosquitto_subscribe(m, nullptr, filter.c_str(), 1) == MOSQ_ERR_SUCCESS) {
    // The broker sends the retained messages right after the subscription is
    // granted; a short quiet spell after that means all of them are in.
    const auto deadline = SteadyClock::now() + std::chrono::seconds(3);
    while (SteadyClock::now() < deadline) {
      if (mosquitto_loop(m, 50, 1) != MOSQ_ERR_SUCCESS) break;
      // Silence counts only after the subscription is answered. With nothing retained, the result
      // is an empty map about 300 ms after that answer; the three-second deadline bounds a broker
      // that never answers.
      if (snap.subscribed &&
          SteadyClock::now() - snap.lastActivity > std::chrono::milliseconds(300)) {
        break;
      }
    }
    mosquitto_disconnect(m);
  }
  mosquitto_destroy(m);
  return snap.retained;
}

// The topic also serves as the filter and is looked up literally, so it must hold no wildcards.
// The read is anonymous. It happens at least once even with a zero timeout, and one begun just
// before the deadline may run past it.
bool WaitForRetained(int port, const std::string& topic, const std::string& payload,
                     std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  do {
    const auto held = RetainedMessages(port, topic);
    const auto it = held.find(topic);
    if (it != held.end() && it->second == payload) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (SteadyClock::now() < deadline);
  return false;
}

MqttWatcher::MqttWatcher(int port, const std::string& filter) {
  InitLibraryOnce();
  static std::atomic<int> counter{0};
  const std::string id = "watcher-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  client_ = mosquitto_new(id.c_str(), true, this);
  if (!client_) return;
  mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
    auto* w = static_cast<MqttWatcher*>(self);
    // After the constructor hands over, this runs on the library's thread while tests read or
    // clear the list.
    std::lock_guard lock(w->mu_);
    w->messages_.push_back(
        {m->topic,
         std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
         m->retain});
  });
  mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
    static_cast<MqttWatcher*>(self)->subscribed_ = true;
  });
  if (mosquitto_connect(client_, "127.0.0.1", port, 10) != MOSQ_ERR_SUCCESS) return;
  if (mosquitto_subscribe(client_, nullptr, filter.c_str(), 1) != MOSQ_ERR_SUCCESS) return;
  // Until the grant arrives the loop runs here; then the library's thread takes over.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
  while (SteadyClock::now() < deadline && !subscribed_) {
    if (mosquitto_loop(client_, 50, 1) != MOSQ_ERR_SUCCESS) break;
  }
  // looping_ stays unset unless the thread really started; Publish and the destructor both depend
  // on it.
  if (subscribed_) looping_ = mosquitto_loop_start(client_) == MOSQ_ERR_SUCCESS;
}

MqttWatcher::~MqttWatcher() {
  if (!client_) return;
  // The disconnect comes first because loop_stop without force waits for the thread, which ends
  // only once the client has disconnected. Destroying the client before that would free it under
  // the running thread.
  mosquitto_disconnect(client_);
  if (looping_) mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

std::vector<MqttWatcher::Message> MqttWatcher::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

bool MqttWatcher::WaitForCount(size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    if (Messages().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches a message that arrived during the final sleep, and gives a zero timeout
  // its single check.
  return Messages().size() >= count;
}

void MqttWatcher::Clear() {
  std::lock_guard lock(mu_);
  messages_.clear();
}

// Sent with QoS 1 and not retained. True means the library took the message, not that the broker
// has acknowledged it; the loop thread carries on the exchange, hence the check on looping_.
bool MqttWatcher::Publish(const std::string& topic, const std::string& payload) {
  if (!looping_) return false;
  return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 1, false) == MOSQ_ERR_SUCCESS;
}
