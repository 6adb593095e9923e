// Streaming mode with a broker beside Home Assistant: the built program as a child
// against a simulated camera, the Home Assistant and vision stand-ins and a real
// mosquitto, all on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

#include "framesim.h"
#include "sim_reader.h"
#include "support/child_process.h"
#include "support/ha_standin.h"
#include "support/mqtt_broker.h"
#include "support/rtsp_server.h"
#include "support/vision_standin.h"

namespace {

using namespace std::chrono_literals;
using Held = std::map<std::string, std::string>;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// True once the broker holds every message of `want`.
bool BrokerHolds(int port, const Held& want, std::chrono::milliseconds timeout,
                 Held* held = nullptr) {
  Held last;
  const bool ok = WaitUntil(
      [&] {
        last = RetainedMessages(port, "#");
        for (const auto& [topic, payload] : want) {
          auto it = last.find(topic);
          if (it == last.end() || it->second != payload) return false;
        }
        return true;
      },
      timeout);
  if (held) *held = last;
  return ok;
}

std::string Dump(const Held& held) {
  std::string s;
  for (const auto& [topic, payload] : held) s += topic + " " + payload + "\n";
  return s;
}

// The camera, the two stand-ins and a broker; the program runs as device "bed_1".
class StreamingMqtt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (MosquittoBinary().empty()) GTEST_SKIP() << "mosquitto is not installed";
    TestRtspServerOptions so;
    so.h264 = false;
    so.width = kWidth;
    so.height = kHeight;
    camera = TestRtspServer::Start(so);
    ASSERT_TRUE(camera);
    Show(97, 72);
    ASSERT_TRUE(ha.start());
    vision.SetReader([](const std::string& label, const cv::Mat& image) {
      return ReadSimAnswer(image, label, kWidth, kHeight);
    });
    ASSERT_TRUE(vision.Start());
  }

  void Show(int spo2, int hr) {
    SimOptions sim;
    sim.width = kWidth;
    sim.height = kHeight;
    sim.spo2 = spo2;
    sim.hr = hr;
    camera->SetFrame(RenderCameraFrame(sim));
  }

  // `login` goes into the mqtt: group, `homeAssistant` into home_assistant:.
  void Run(const MqttBroker& broker, const std::string& haURL, const std::string& login = "",
           const std::string& homeAssistant = "") {
    WriteFile(dir.path + "/config.yaml", "device_id: bed_1\ncamera:\n  rtsp_url: \"" +
                                             camera->Url() + "\"\nhome_assistant:\n  url: \"" +
                                             haURL + "\"\n  token: \"" + ha.token() + "\"\n" +
                                             homeAssistant + "mqtt:\n  host: 127.0.0.1\n  port: " +
                                             std::to_string(broker.port()) + "\n" + login);
    child =
        ChildProcess::Start(QUILLET_BINARY, {}, dir.path,
                            {"GEMINI_API_KEY=test-key", "GEMINI_API_BASE_URL=" + vision.BaseURL(),
                             "QUILLET_REVIEW_PORT=127.0.0.1:0"});
  }

  bool HAShows(const std::string& spo2, const std::string& hr) {
    return WaitUntil(
        [&] {
          return ha.stateOf("sensor.bed_1_spo2") == spo2 && ha.stateOf("sensor.bed_1_hr") == hr;
        },
        20s);
  }

  TempDir dir;
  std::unique_ptr<TestRtspServer> camera;
  hastandin::HomeAssistantStandIn ha;
  VisionStandin vision{"test-key", "gemini-2.0-flash-exp"};
  ChildProcess child;
};

TEST_F(StreamingMqtt, TheBrokerKeepsTheDeviceThroughABrokerRestartAndAKill) {
  MqttBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.Log();
  Run(broker, ha.url());

  // REST posts under the entity ids of the device id; the broker gets the same.
  ASSERT_TRUE(HAShows("97", "72")) << child.Output();
  const Held shown = {{"quillet/bed_1/availability", "online"},
                      {"quillet/bed_1/state", R"({"hr":72,"spo2":97})"},
                      {"quillet/bed_1/state_availability", "online"},
                      {"quillet/bed_1/problem", "OFF"}};
  Held held;
  ASSERT_TRUE(BrokerHolds(broker.port(), shown, 20s, &held)) << Dump(held) << child.Output();
  for (const char* topic :
       {"homeassistant/sensor/bed_1/spo2/config", "homeassistant/sensor/bed_1/hr/config",
        "homeassistant/binary_sensor/bed_1/problem/config"}) {
    EXPECT_EQ(held.count(topic), 1u) << topic;
  }
  EXPECT_EQ(ha.stateOf("sensor.pulse_ox_spo2"), std::nullopt);

  // Restarted without persistence, the broker holds nothing until the program is back.
  broker.Stop(SIGKILL);
  ASSERT_TRUE(broker.Restart()) << broker.Log();
  EXPECT_TRUE(BrokerHolds(broker.port(), shown, 30s, &held)) << Dump(held) << child.Output();
  EXPECT_EQ(held.count("homeassistant/sensor/bed_1/spo2/config"), 1u);

  Show(95, 81);
  ASSERT_TRUE(HAShows("95", "81")) << child.Output();
  EXPECT_TRUE(
      BrokerHolds(broker.port(), {{"quillet/bed_1/state", R"({"hr":81,"spo2":95})"}}, 10s, &held))
      << Dump(held);

  child.Signal(SIGKILL);
  child.Wait(5s);
  EXPECT_TRUE(BrokerHolds(broker.port(), {{"quillet/bed_1/availability", "offline"}}, 10s, &held))
      << Dump(held);
}

// States over MQTT alone: the broker follows the display and REST carries nothing but
// the notifications, whose title names the monitor.
TEST_F(StreamingMqtt, WithoutRestStatesTheBrokerAloneHoldsTheReadings) {
  MqttBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.Log();
  Run(broker, ha.url(), "", "  post_states: false\n");
  Held held;
  ASSERT_TRUE(BrokerHolds(broker.port(),
                          {{"quillet/bed_1/state", R"({"hr":72,"spo2":97})"},
                           {"quillet/bed_1/state_availability", "online"}},
                          30s, &held))
      << Dump(held) << child.Output();
  Show(95, 81);
  ASSERT_TRUE(
      BrokerHolds(broker.port(), {{"quillet/bed_1/state", R"({"hr":81,"spo2":95})"}}, 20s, &held))
      << Dump(held) << child.Output();
  child.Signal(SIGTERM);
  const int status = child.Wait(15s);
  ASSERT_TRUE(WIFEXITED(status)) << child.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::string out = child.Output();
  EXPECT_NE(out.find("Posting over MQTT only (home_assistant.post_states: false)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Notifying through HASS: " + ha.url() + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Posting to HASS"), std::string::npos) << out;
  const auto requests = ha.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/services/notify/signal");
  const auto sent = ha.notificationsSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].title, "Velmora bed_1");
  EXPECT_EQ(sent[0].message, "Monitoring started");
}

TEST_F(StreamingMqtt, HomeAssistantDownStillReachesTheBrokerAndAStopSaysOffline) {
  MqttBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.Log();
  Run(broker, "http://127.0.0.1:9");  // nothing listens there
  Held held;
  EXPECT_TRUE(BrokerHolds(
      broker.port(),
      {{"quillet/bed_1/state", R"({"hr":72,"spo2":97})"}, {"quillet/bed_1/availability", "online"}},
      30s, &held))
      << Dump(held) << child.Output();
  child.Signal(SIGTERM);
  const int status = child.Wait(15s);
  ASSERT_TRUE(WIFEXITED(status)) << child.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(BrokerHolds(broker.port(), {{"quillet/bed_1/availability", "offline"}}, 5s, &held))
      << Dump(held);
}

TEST_F(StreamingMqtt, AWrongBrokerPasswordIsAClearErrorAndRestStillPosts) {
  MqttBroker broker({"quillet", "right-secret"});
  ASSERT_TRUE(broker.ok()) << broker.Log();
  Run(broker, ha.url(), "  username: quillet\n  password: wrong-secret\n");
  ASSERT_TRUE(HAShows("97", "72")) << child.Output();
  const std::string line =
      "  ⚠️  MQTT connection to 127.0.0.1:" + std::to_string(broker.port()) +
      " failed: Connection Refused: not authorised.";
  EXPECT_TRUE(child.WaitForOutput(line, 10s)) << child.Output();
  child.Signal(SIGTERM);
  const int status = child.Wait(15s);
  ASSERT_TRUE(WIFEXITED(status)) << child.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string out = child.Output();
  EXPECT_EQ(out.find("wrong-secret"), std::string::npos);
  const auto logs = ListFiles(dir.path, "tindrel_");
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = ReadFile(logs[0]);
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong-secret"), std::string::npos);
}

}  // namespace
