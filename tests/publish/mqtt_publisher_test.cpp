#include "publish/mqtt_publisher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/capture.h"
#include "support/fake_clock.h"
#include "support/golden.h"
#include "support/loopback_listener.h"
#include "support/mqtt_broker.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Held = std::map<std::string, std::string>;

// A configuration as an operator writes it, so the defaults are the loader's.
Config MonitorConfig(int port, const std::string& deviceID, const std::string& extra = "") {
  auto cfg = ParseConfig("device_id: " + deviceID + "\nmqtt:\n  host: 127.0.0.1\n  port: " +
                         std::to_string(port) + "\n" + extra);
  EXPECT_TRUE(cfg) << cfg.error().message;
  return cfg ? *cfg : Config{};
}

std::unique_ptr<MqttPublisher> StartPublisher(const Config& cfg) {
  auto p = MqttPublisher::Start(*cfg.MQTT, cfg.DeviceID);
  EXPECT_TRUE(p) << p.error().message;
  return p ? std::move(*p) : nullptr;
}

Reading ReadingOf(int64_t spo2, int64_t hr) {
  Reading r;
  r.Value[Vital::SpO2] = spo2;
  r.Value[Vital::HR] = hr;
  return r;
}

bool WaitUntil(const std::function<bool()>& done, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return done();
}

// Waits until the broker holds every expected message under `filter`; returns
// what it holds last.
Held WaitForHeld(int port, const std::string& filter, const Held& want, milliseconds timeout) {
  Held held;
  WaitUntil(
      [&] {
        held = RetainedMessages(port, filter);
        for (const auto& [topic, payload] : want) {
          auto it = held.find(topic);
          if (it == held.end() || it->second != payload) return false;
        }
        return true;
      },
      timeout);
  return held;
}

void ExpectHolds(const Held& held, const Held& want) {
  for (const auto& [topic, payload] : want) {
    auto it = held.find(topic);
    ASSERT_NE(it, held.end()) << topic;
    EXPECT_EQ(it->second, payload) << topic;
  }
}

// Topics and discovery payloads exactly as a broker receives them: Home Assistant keys
// its entities on them, so a changed byte is a new or orphaned sensor.
TEST(MqttDiscovery, TopicsAndPayloadsAreTheAnnouncedBytes) {
  const Config cfg = MonitorConfig(1883, "bed_1");
  const MqttTopics t = MqttTopicsFor(*cfg.MQTT, cfg.DeviceID);
  std::string wire;
  for (const std::string* topic :
       {&t.availability, &t.state, &t.stateAvailability, &t.problem, &t.problemConfig}) {
    wire += *topic + "\n";
  }
  for (const MqttMessage& m : MqttDiscoveryMessages(*cfg.MQTT, cfg.DeviceID)) {
    wire += m.topic + "\n" + m.payload + "\n";
  }
  EXPECT_TRUE(MatchesGolden("mqtt_discovery.txt", wire));
}

class MqttPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (MosquittoBinary().empty()) GTEST_SKIP() << "mosquitto is not installed";
  }
};

TEST_F(MqttPublisherTest, AnnouncesOneDeviceWithTwoSensorsAndAProblemFlag) {
  MqttBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.Log();
  auto publisher = StartPublisher(MonitorConfig(broker.port(), "bed_1"));
  ASSERT_TRUE(publisher);

  const Held held = WaitForHeld(broker.port(), "#",
                                {{"quillet/bed_1/availability", "online"},
                                 {"quillet/bed_1/state_availability", "offline"},
                                 {"quillet/bed_1/problem", "OFF"}},
                                seconds(10));
  // No reading yet: nothing stands in the state.
  EXPECT_EQ(held.count("quillet/bed_1/state"), 0u);

  const nlohmann::json device = {{"identifiers", {"bed_1"}},
                                 {"manufacturer", "Velmora"},
                                 {"model", "quillet pulse-oximeter reader"},
                                 {"name", "Velmora bed_1"},
                                 {"sw_version", "v4.0-gemini"}};
  const nlohmann::json origin = {{"name", "Velmora"}, {"sw_version", "v4.0-gemini"}};
  const nlohmann::json sensorAvailability = {{{"topic", "quillet/bed_1/availability"},
                                              {"payload_available", "online"},
                                              {"payload_not_available", "offline"}},
                                             {{"topic", "quillet/bed_1/state_availability"},
                                              {"payload_available", "online"},
                                              {"payload_not_available", "offline"}}};
  struct SensorCase {
    const char* topic;
    const char* name;
    const char* uniqueID;
    const char* unit;
    const char* icon;
    const char* valueTemplate;
  };
  const SensorCase sensors[] = {
      {"homeassistant/sensor/bed_1/spo2/config", "SpO2", "bed_1_spo2", "%", "mdi:lungs",
       "{{ value_json.spo2 }}"},
      {"homeassistant/sensor/bed_1/hr/config", "Heart rate", "bed_1_hr", "bpm", "mdi:heart-pulse",
       "{{ value_json.hr }}"},
  };
  for (const auto& s : sensors) {
    SCOPED_TRACE(s.topic);
    ASSERT_EQ(held.count(s.topic), 1u);
    const auto j = nlohmann::json::parse(held.at(s.topic));
    EXPECT_EQ(j.at("name"), s.name);
    EXPECT_EQ(j.at("unique_id"), s.uniqueID);
    EXPECT_EQ(j.at("unit_of_measurement"), s.unit);
    EXPECT_EQ(j.at("state_class"), "measurement");
    EXPECT_EQ(j.at("icon"), s.icon);
    EXPECT_EQ(j.at("state_topic"), "quillet/bed_1/state");
    EXPECT_EQ(j.at("value_template"), s.valueTemplate);
    EXPECT_EQ(j.at("availability"), sensorAvailability);
    EXPECT_EQ(j.at("availability_mode"), "all");
    EXPECT_EQ(j.at("device"), device);
    EXPECT_EQ(j.at("origin"), origin);
  }
  const std::string problemTopic = "homeassistant/binary_sensor/bed_1/problem/config";
  ASSERT_EQ(held.count(problemTopic), 1u);
  const auto problem = nlohmann::json::parse(held.at(problemTopic));
  EXPECT_EQ(problem.at("name"), "Monitoring problem");
  EXPECT_EQ(problem.at("unique_id"), "bed_1_problem");
  EXPECT_EQ(problem.at("device_class"), "problem");
  EXPECT_EQ(problem.at("state_topic"), "quillet/bed_1/problem");
  EXPECT_EQ(problem.at("payload_on"), "ON");
  EXPECT_EQ(problem.at("payload_off"), "OFF");
  EXPECT_EQ(problem.at("availability_topic"), "quillet/bed_1/availability");
  EXPECT_EQ(problem.at("payload_available"), "online");
  EXPECT_EQ(problem.at("payload_not_available"), "offline");
  EXPECT_EQ(problem.at("device"), device);
  EXPECT_EQ(problem.at("origin"), origin);
}

TEST_F(MqttPublisherTest, RetainedStatesFollowReadingsAndAvailability) {
  MqttBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.Log();
  auto publisher = StartPublisher(MonitorConfig(broker.port(), "pulse_ox"));
  ASSERT_TRUE(publisher);

  struct Step {
    const char* name;
    std::function<void(MqttPublisher&)> act;
    const char* state;
    const char* stateAvailability;
    const char* problem;
  };
  const Step steps[] = {
      {"a reading", [](MqttPublisher& p) { p.Publish(ReadingOf(97, 64)); },
       R"({"hr":64,"spo2":97})", "online", "OFF"},
      {"unavailable keeps the last value but hides it",
       [](MqttPublisher& p) { p.MarkUnavailable(); }, R"({"hr":64,"spo2":97})", "offline", "ON"},
      {"available again", [](MqttPublisher& p) { p.MarkAvailable(); }, R"({"hr":64,"spo2":97})",
       "online", "OFF"},
      {"a new reading", [](MqttPublisher& p) { p.Publish(ReadingOf(95, 70)); },
       R"({"hr":70,"spo2":95})", "online", "OFF"},
      {"a reading ends an unavailable spell",
       [](MqttPublisher& p) {
         p.MarkUnavailable();
         p.Publish(ReadingOf(96, 71));
       },
       R"({"hr":71,"spo2":96})", "online", "OFF"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(*publisher);
    const Held want = {{"quillet/pulse_ox/state", step.state},
                       {"quillet/pulse_ox/state_availability", step.stateAvailability},
                       {"quillet/pulse_ox/problem", step.problem},
                       {"quillet/pulse_ox/availability", "online"}};
    ExpectHolds(WaitForHeld(broker.port(), "quillet/#", want, seconds(5)), want);
  }
}

TEST_F(MqttPublisherTest, CleanStopLeavesOfflineAndTheNextRunHidesTheOldValue) {
  MqttBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.Log();
  const Config cfg = MonitorConfig(broker.port(), "pulse_ox");
  auto first = StartPublisher(cfg);
  ASSERT_TRUE(first);
  first->Publish(ReadingOf(97, 64));
  ASSERT_TRUE(WaitForRetained(broker.port(), "quillet/pulse_ox/state", R"({"hr":64,"spo2":97})",
                              seconds(10)));
  first.reset();
  EXPECT_TRUE(
      WaitForRetained(broker.port(), "quillet/pulse_ox/availability", "offline", seconds(5)));

  // The next run is online at once, but until it reads the display itself the value
  // of the earlier run does not count as current.
  auto second = StartPublisher(cfg);
  ASSERT_TRUE(second);
  const Held want = {{"quillet/pulse_ox/availability", "online"},
                     {"quillet/pulse_ox/state", R"({"hr":64,"spo2":97})"},
                     {"quillet/pulse_ox/state_availability", "offline"}};
  ExpectHolds(WaitForHeld(broker.port(), "quillet/#", want, seconds(10)), want);
}

TEST_F(MqttPublisherTest, BrokerRestartedWithoutPersistenceIsHealed) {
  MqttBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.Log();
  StdoutCapture out;
  // The back-off passes at once; the recovery is told once the new connection stood.
  LockedFakeClock clock;
  const Config cfg = MonitorConfig(broker.port(), "pulse_ox");
  auto started = MqttPublisher::Start(*cfg.MQTT, cfg.DeviceID, &clock);
  ASSERT_TRUE(started) << started.error().message;
  auto publisher = std::move(*started);
  publisher->Publish(ReadingOf(97, 64));
  ASSERT_TRUE(WaitForRetained(broker.port(), "quillet/pulse_ox/state", R"({"hr":64,"spo2":97})",
                              seconds(10)));

  broker.Stop(SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !publisher->Connected(); }, seconds(10)));
  // A reading while the broker is away is what it must hold once it is back.
  publisher->Publish(ReadingOf(93, 80));
  ASSERT_TRUE(broker.Restart()) << broker.Log();

  const Held want = {{"quillet/pulse_ox/availability", "online"},
                     {"quillet/pulse_ox/state", R"({"hr":80,"spo2":93})"},
                     {"quillet/pulse_ox/state_availability", "online"},
                     {"quillet/pulse_ox/problem", "OFF"}};
  const Held held = WaitForHeld(broker.port(), "#", want, seconds(30));
  ExpectHolds(held, want);
  for (const char* topic :
       {"homeassistant/sensor/pulse_ox/spo2/config", "homeassistant/sensor/pulse_ox/hr/config",
        "homeassistant/binary_sensor/pulse_ox/problem/config"}) {
    EXPECT_EQ(held.count(topic), 1u) << topic;
  }
  clock.Advance(kMqttConnectionStandsAfter);
  std::this_thread::sleep_for(milliseconds(500));  // a few rounds of the network loop
  publisher.reset();
  const std::string log = out.Finish();
  const std::string where = "127.0.0.1:" + std::to_string(broker.port());
  EXPECT_NE(log.find("✓ MQTT connected to " + where + " as pulse_ox"), std::string::npos) << log;
  EXPECT_NE(log.find("  ⚠️  MQTT connection to " + where + " lost: "), std::string::npos)
      << log;
  EXPECT_NE(log.find("✓ MQTT reconnected to " + where + ", device and states published again"),
            std::string::npos)
      << log;
}

TEST_F(MqttPublisherTest, ABrokerDownAtStartIsReachedOnceItListens) {
  MqttBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.Log();
  broker.Stop(SIGTERM);
  StdoutCapture out;
  auto publisher = StartPublisher(MonitorConfig(broker.port(), "pulse_ox"));
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(WaitUntil([&] { return !publisher->LastError().empty(); }, seconds(5)));
  ASSERT_TRUE(broker.Restart()) << broker.Log();
  EXPECT_TRUE(
      WaitForRetained(broker.port(), "quillet/pulse_ox/availability", "online", seconds(30)));
  publisher.reset();
  const std::string log = out.Finish();
  EXPECT_NE(log.find("  ⚠️  MQTT connection to 127.0.0.1:" + std::to_string(broker.port()) +
                     " failed: Connection refused"),
            std::string::npos)
      << log;
}

// Kills the child on every way out of the test.
struct KilledOnExit {
  pid_t pid;
  ~KilledOnExit() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(MqttPublisherTest, AProcessKilledOutrightIsMarkedOfflineByItsLastWill) {
  MqttBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.Log();
  const Config cfg = MonitorConfig(broker.port(), "pulse_ox");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto p = MqttPublisher::Start(*cfg.MQTT, cfg.DeviceID);
    if (!p) ::_exit(2);
    for (int i = 0; i < 100 && !(*p)->Connected(); ++i) ::usleep(100 * 1000);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    for (;;) ::pause();  // until killed
  }
  KilledOnExit child{pid};
  ::close(ready[1]);
  pollfd pfd{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 15000), 1);
  ::close(ready[0]);
  ASSERT_TRUE(
      WaitForRetained(broker.port(), "quillet/pulse_ox/availability", "online", seconds(10)));

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  child.pid = -1;
  EXPECT_TRUE(
      WaitForRetained(broker.port(), "quillet/pulse_ox/availability", "offline", seconds(10)));
}

TEST_F(MqttPublisherTest, ALoginIsCheckedAndAWrongPasswordIsAClearError) {
  MqttBroker broker({"quillet", "right-secret"});
  ASSERT_TRUE(broker.ok()) << broker.Log();
  struct LoginCase {
    const char* password;
    bool connects;
  };
  for (const LoginCase c : {LoginCase{"wrong-secret", false}, LoginCase{"right-secret", true}}) {
    SCOPED_TRACE(c.password);
    StdoutCapture out;
    auto publisher = StartPublisher(
        MonitorConfig(broker.port(), "pulse_ox",
                      std::string("  username: quillet\n  password: ") + c.password + "\n"));
    ASSERT_TRUE(publisher);
    if (c.connects) {
      EXPECT_TRUE(WaitUntil([&] { return publisher->Connected(); }, seconds(10)));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return !publisher->LastError().empty(); }, seconds(10)));
      EXPECT_EQ(publisher->LastError(), "Connection Refused: not authorised.");
      EXPECT_FALSE(publisher->Connected());
    }
    publisher.reset();
    const std::string log = out.Finish();
    EXPECT_EQ(log.find(c.password), std::string::npos) << log;
    if (!c.connects) {
      EXPECT_NE(log.find("  ⚠️  MQTT connection to 127.0.0.1:" + std::to_string(broker.port()) +
                         " failed: Connection Refused: not authorised."),
                std::string::npos)
          << log;
    }
  }
}

TEST_F(MqttPublisherTest, TwoMonitorsOnOneBrokerKeepApart) {
  MqttBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.Log();
  auto bed1 = StartPublisher(MonitorConfig(broker.port(), "bed_1"));
  auto bed2 = StartPublisher(MonitorConfig(broker.port(), "bed_2"));
  ASSERT_TRUE(bed1 && bed2);
  bed1->Publish(ReadingOf(97, 64));
  bed2->Publish(ReadingOf(91, 102));
  bed2->MarkUnavailable();

  const Held want = {{"quillet/bed_1/state", R"({"hr":64,"spo2":97})"},
                     {"quillet/bed_1/problem", "OFF"},
                     {"quillet/bed_2/state", R"({"hr":102,"spo2":91})"},
                     {"quillet/bed_2/problem", "ON"}};
  const Held held = WaitForHeld(broker.port(), "#", want, seconds(10));
  ExpectHolds(held, want);
  std::set<std::string> uniqueIDs;
  int configs = 0;
  for (const auto& [topic, payload] : held) {
    if (topic.size() < 7 || topic.compare(topic.size() - 7, 7, "/config") != 0) continue;
    configs++;
    uniqueIDs.insert(nlohmann::json::parse(payload).at("unique_id").get<std::string>());
  }
  EXPECT_EQ(configs, 6);
  EXPECT_EQ(uniqueIDs.size(), 6u);

  bed1.reset();
  const Held after = {{"quillet/bed_1/availability", "offline"},
                      {"quillet/bed_2/availability", "online"}};
  ExpectHolds(WaitForHeld(broker.port(), "quillet/#", after, seconds(5)), after);
}

TEST_F(MqttPublisherTest, TlsTrustsOnlyWhatTheSystemStoreTrusts) {
  MqttBroker broker({"", "", /*tls=*/true});
  if (!broker.ok()) GTEST_SKIP() << "no TLS broker (openssl missing?): " << broker.Log();
  const Config cfg = MonitorConfig(broker.port(), "pulse_ox", "  tls: true\n");
  {
    // A self-signed certificate the system does not trust is refused.
    auto publisher = StartPublisher(cfg);
    ASSERT_TRUE(publisher);
    ASSERT_TRUE(WaitUntil([&] { return !publisher->LastError().empty(); }, seconds(10)));
    EXPECT_NE(publisher->LastError().find("TLS"), std::string::npos) << publisher->LastError();
    EXPECT_FALSE(publisher->Connected());
  }
  // The system store is OpenSSL's default paths; pointing them at the broker's
  // certificate makes it trusted, and the same configuration connects.
  ::setenv("SSL_CERT_FILE", broker.certificatePath().c_str(), 1);
  auto publisher = StartPublisher(cfg);
  ASSERT_TRUE(publisher);
  EXPECT_TRUE(WaitUntil([&] { return publisher->Connected(); }, seconds(10)))
      << publisher->LastError();
  publisher.reset();
  ::unsetenv("SSL_CERT_FILE");
}

TEST(MqttReconnectDelay, BacksOffToThirtySeconds) {
  const std::pair<int, int> cases[] = {{-1, 1}, {0, 1},  {1, 2},  {2, 5},
                                       {3, 10}, {4, 30}, {5, 30}, {1000, 30}};
  for (const auto& [attempt, secs] : cases) {
    EXPECT_EQ(MqttReconnectDelay(attempt), seconds(secs)) << attempt;
  }
}

// A trusted TLS broker that is not up at the first attempts is reached once it
// listens: no failed handshake spoils the attempts after it.
TEST_F(MqttPublisherTest, TlsBrokerUpOnlyAfterTheFirstAttemptsIsReached) {
  MqttBroker broker({"", "", /*tls=*/true});
  if (!broker.ok()) GTEST_SKIP() << "no TLS broker (openssl missing?): " << broker.Log();
  ::setenv("SSL_CERT_FILE", broker.certificatePath().c_str(), 1);
  broker.Stop(SIGTERM);
  StdoutCapture out;
  auto publisher = StartPublisher(MonitorConfig(broker.port(), "pulse_ox", "  tls: true\n"));
  ASSERT_TRUE(publisher);
  const bool failed = WaitUntil([&] { return !publisher->LastError().empty(); }, seconds(5));
  std::this_thread::sleep_for(milliseconds(1500));  // the second attempt fails too
  const bool restarted = broker.Restart();
  const bool connected = WaitUntil([&] { return publisher->Connected(); }, seconds(25));
  const std::string lastError = publisher->LastError();
  publisher.reset();
  ::unsetenv("SSL_CERT_FILE");
  const std::string log = out.Finish();
  ASSERT_TRUE(failed) << log;
  ASSERT_TRUE(restarted) << broker.Log();
  EXPECT_TRUE(connected) << lastError << "\n" << log;
  EXPECT_EQ(log.find("Invalid function arguments"), std::string::npos) << log;
  EXPECT_NE(log.find("  ⚠️  MQTT connection to 127.0.0.1:" + std::to_string(broker.port()) +
                     " failed: "),
            std::string::npos)
      << log;
}

// At start the states go out before "online": an earlier run left its reading
// retained with state_availability "online", and Home Assistant must never see both
// availability topics online over that old reading. Home Assistant's birth message
// ("online" on <prefix>/status) brings discovery, states and "online" again; any
// other payload there brings nothing.
TEST_F(MqttPublisherTest, StatesGoOutBeforeOnlineAndAgainOnHomeAssistantsBirth) {
  MqttBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.Log();
  const Config cfg = MonitorConfig(broker.port(), "pulse_ox");
  {
    auto earlier = StartPublisher(cfg);
    ASSERT_TRUE(earlier);
    earlier->Publish(ReadingOf(97, 64));
    ASSERT_TRUE(WaitForRetained(broker.port(), "quillet/pulse_ox/state_availability", "online",
                                seconds(10)));
  }
  ASSERT_TRUE(
      WaitForRetained(broker.port(), "quillet/pulse_ox/availability", "offline", seconds(10)));

  MqttWatcher watcher(broker.port(), "#");
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE(watcher.WaitForCount(7, seconds(5)));  // what the earlier run left
  watcher.Clear();
  auto publisher = StartPublisher(cfg);
  ASSERT_TRUE(publisher);
  const auto live = [&](const std::string& topic) {
    std::vector<std::string> payloads;
    for (const auto& m : watcher.Messages()) {
      if (!m.retained && m.topic == topic) payloads.push_back(m.payload);
    }
    return payloads;
  };
  ASSERT_TRUE(
      WaitUntil([&] { return !live("quillet/pulse_ox/availability").empty(); }, seconds(10)));
  const auto started = watcher.Messages();
  int stateOffline = -1, online = -1;
  for (int i = 0; i < static_cast<int>(started.size()); ++i) {
    if (started[i].topic == "quillet/pulse_ox/state_availability" && stateOffline < 0) {
      EXPECT_EQ(started[i].payload, "offline");
      stateOffline = i;
    }
    if (started[i].topic == "quillet/pulse_ox/availability" && online < 0) {
      EXPECT_EQ(started[i].payload, "online");
      online = i;
    }
  }
  ASSERT_GE(stateOffline, 0);
  EXPECT_LT(stateOffline, online) << "\"online\" went out while the old reading read as current";

  publisher->Publish(ReadingOf(95, 70));
  ASSERT_TRUE(WaitUntil([&] { return live("quillet/pulse_ox/state").size() == 1; }, seconds(5)));
  // Something else on the status topic is not a birth.
  watcher.Clear();
  ASSERT_TRUE(watcher.Publish("homeassistant/status", "offline"));
  std::this_thread::sleep_for(seconds(6));
  for (const auto& m : watcher.Messages()) EXPECT_EQ(m.topic, "homeassistant/status");

  watcher.Clear();
  ASSERT_TRUE(watcher.Publish("homeassistant/status", "online"));
  const Held want = {{"homeassistant/sensor/pulse_ox/spo2/config", ""},
                     {"homeassistant/sensor/pulse_ox/hr/config", ""},
                     {"homeassistant/binary_sensor/pulse_ox/problem/config", ""},
                     {"quillet/pulse_ox/state", R"({"hr":70,"spo2":95})"},
                     {"quillet/pulse_ox/state_availability", "online"},
                     {"quillet/pulse_ox/problem", "OFF"},
                     {"quillet/pulse_ox/availability", "online"}};
  const auto allAgain = [&] {
    for (const auto& [topic, payload] : want) {
      const auto got = live(topic);
      if (got.empty() || (!payload.empty() && got.back() != payload)) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(allAgain, seconds(10)));
  const auto again = watcher.Messages();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().topic, "quillet/pulse_ox/availability") << "\"online\" comes last";
}

// A broker stand-in that accepts every MQTT connection and ends it `holdFor` (on
// the test's clock) after its CONNACK, noting when each came.
class DroppingBroker {
 public:
  DroppingBroker(LockedFakeClock& clock, Duration holdFor) : clock_(clock), holdFor_(holdFor) {
    listener_ = LoopbackListener::Open();
    if (!listener_.Valid()) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~DroppingBroker() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_.Port(); }
  std::vector<MonoTime> Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  void Serve() {
    while (!quit_) {
      const int fd = listener_.Accept(milliseconds(20));
      if (fd < 0) continue;
      {
        std::lock_guard lock(mu_);
        accepted_.push_back(clock_.Now());
      }
      // The CONNECT packet, whatever it holds, is answered "accepted".
      char buf[512];
      pollfd c{fd, POLLIN, 0};
      if (::poll(&c, 1, 2000) > 0 && ::read(fd, buf, sizeof buf) > 0) {
        const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
        (void)!::write(fd, connack, sizeof connack);
      }
      if (holdFor_ > Duration::zero()) {
        // The client took the CONNACK in, on the time it came, once it sends again
        // (its subscription and the discovery); only then does time pass.
        pollfd sent{fd, POLLIN, 0};
        (void)::poll(&sent, 1, 5000);
        clock_.Advance(holdFor_);
        // Long enough in real time for the client's loop to see the time that passed.
        std::this_thread::sleep_for(milliseconds(400));
      }
      ::close(fd);
    }
  }

  LockedFakeClock& clock_;
  const Duration holdFor_;
  LoopbackListener listener_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<MonoTime> accepted_;
};

// A broker that accepts and drops each connection at once is backed off as one that
// refuses (1, 2, 5, 10 s, then every 30 s), with the first failure and then at most
// one line a minute in the log; one whose connections stand 10 s is tried again
// after the shortest pause every time.
TEST(MqttPublisherBackoff, ADropRightAfterTheAcceptCountsAsAFailure) {
  using std::chrono::seconds;
  const struct {
    const char* name;
    Duration holdFor;
    std::vector<int> acceptedAt;  // seconds since the start, within the first 120
    std::vector<std::string> lines;
  } cases[] = {
      {"dropped at once",
       Duration::zero(),
       {0, 1, 3, 8, 18, 48, 78, 108},
       {"✓ MQTT connected to @ as pulse_ox",
        "  ⚠️  MQTT connection to @ lost: The connection was lost.",
        "MQTT still failing (7 attempts): The connection was lost."}},
      {"dropped after 15 s",
       seconds(15),
       {0, 16, 32, 48, 64, 80, 96, 112},
       {"✓ MQTT connected to @ as pulse_ox",
        "  ⚠️  MQTT connection to @ lost: The connection was lost.",
        "✓ MQTT reconnected to @, device and states published again",
        "  ⚠️  MQTT connection to @ lost: The connection was lost."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LockedFakeClock clock;
    const MonoTime start = clock.Now();
    clock.EndAt(start + seconds(125));
    DroppingBroker broker(clock, c.holdFor);
    ASSERT_GT(broker.port(), 0);
    const Config cfg = MonitorConfig(broker.port(), "pulse_ox");
    StdoutCapture out;
    {
      auto p = MqttPublisher::Start(*cfg.MQTT, cfg.DeviceID, &clock);
      ASSERT_TRUE(p) << p.error().message;
      ASSERT_TRUE(WaitUntil([&] { return clock.Now() - start >= seconds(125); }, seconds(60)))
          << "stuck at " << std::chrono::duration_cast<seconds>(clock.Now() - start).count();
    }
    const std::string log = out.Finish();
    std::vector<int> acceptedAt;
    for (MonoTime t : broker.Accepted()) {
      const auto at = std::chrono::duration_cast<seconds>(t - start).count();
      if (at < 120) acceptedAt.push_back(static_cast<int>(at));
    }
    EXPECT_EQ(acceptedAt, c.acceptedAt);
    // The lines of the first 120 s of each case (the second repeats after 16 s).
    const std::string where = "127.0.0.1:" + std::to_string(broker.port());
    std::vector<std::string> want;
    for (std::string line : c.lines) {
      if (const size_t at = line.find('@'); at != std::string::npos) line.replace(at, 1, where);
      want.push_back(line);
    }
    std::vector<std::string> got = LogMessages(log);
    if (got.size() > want.size()) got.resize(want.size());
    EXPECT_EQ(got, want) << log;
    if (c.holdFor == Duration::zero()) {
      EXPECT_EQ(LogMessages(log).size(), want.size()) << log;
    }
  }
}

}  // namespace
