// What the service manager hears: sd_notify's messages into a stand-in socket, from
// the functions themselves and from the built program streaming a simulated camera.
#include "run/service_notify.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/clock.h"
#include "framesim.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/ha_standin.h"
#include "support/notify_socket.h"
#include "support/raw_http.h"
#include "support/recog_test_util.h"
#include "support/rtsp_server.h"

namespace {

using namespace std::chrono_literals;
using recogtest::ScopedEnv;

// The newline inside the status text must arrive as a space. Otherwise the text after it would
// form a READY=1 line of its own, and the service would count as ready while it is still
// connecting.
TEST(ServiceNotify, SaysEachStateAsTheProtocolSpellsIt) {
  NotifySocket manager;
  ASSERT_TRUE(manager.ok());
  // The variable names the socket that the messages go to, so it has to be set before the first
  // call.
  ScopedEnv env("NOTIFY_SOCKET", manager.path());
  NotifyServiceStatus("Connecting to the camera\nREADY=1");
  NotifyServiceReady();
  NotifyServiceAlive();
  NotifyServiceStopping();
  EXPECT_EQ(manager.Receive(2s), "STATUS=Connecting to the camera READY=1");
  EXPECT_EQ(manager.Receive(2s), "READY=1\nSTATUS=Streaming");
  EXPECT_EQ(manager.Receive(2s), "WATCHDOG=1");
  EXPECT_EQ(manager.Receive(2s), "STOPPING=1");
  // Shows that the four calls sent four messages and no more. The wait is short because a passing
  // run spends it in full.
  EXPECT_EQ(manager.Receive(100ms), std::nullopt);
}

TEST(ServiceNotify, WithoutAServiceManagerNothingIsSent) {
  NotifySocket manager;
  ASSERT_TRUE(manager.ok());
  // The variable is unset while the socket stays open, so a message sent there in spite of that
  // would still be received below.
  ScopedEnv env("NOTIFY_SOCKET", std::nullopt);
  NotifyServiceReady();
  NotifyServiceAlive();
  EXPECT_EQ(manager.Receive(100ms), std::nullopt);
}

// A long deliberate wait keeps the watchdog fed in slices; a stop still cuts it short.
TEST(ServiceNotify, ALongSleepStaysAlive) {
  NotifySocket manager;
  ASSERT_TRUE(manager.ok());
  ScopedEnv env("NOTIFY_SOCKET", manager.path());
  FakeClock inner;
  AliveWhileSleeping clock(inner);
  EXPECT_TRUE(clock.Sleep(12s));
  // 12 s is cut into 5 + 5 + 2. The two messages expected below fall between the slices, and none
  // follows the last one.
  EXPECT_EQ(inner.sleeps, (std::vector<Duration>{5s, 5s, 2s}));
  EXPECT_EQ(manager.Receive(1s), "WATCHDOG=1");
  EXPECT_EQ(manager.Receive(1s), "WATCHDOG=1");
  EXPECT_EQ(manager.Receive(100ms), std::nullopt);
  // 3 s fits in one slice, so there is no gap between slices in which to send a message.
  EXPECT_TRUE(clock.Sleep(3s));
  EXPECT_EQ(manager.Receive(100ms), std::nullopt);

  StopToken stop;
  // The stop is requested from within the first slice. Sleep must then return false and send
  // nothing, although 25 of the 30 seconds are still left.
  inner.onSleep = [&](Duration) { stop.Request(); };
  EXPECT_FALSE(clock.Sleep(30s, &stop));
  EXPECT_EQ(manager.Receive(100ms), std::nullopt);
}

// The run is started with review port 0, so the port it really got is known only from its output.
// Returns 0 when the line is absent, which the caller rejects.
int ReviewPortIn(const std::string& output) {
  std::smatch m;
  static const std::regex kRunning("Review server running at http://127\\.0\\.0\\.1:(\\d+)/");
  return std::regex_search(output, m, kRunning) ? std::stoi(m[1]) : 0;
}

// Under a service manager the run says where it is: connecting, ready once the camera
// streams, alive after every pass, stopping on SIGTERM; and it reports itself healthy
// while readings are posted.
TEST(ServiceNotify, AStreamingRunIsReadyAliveHealthyAndStopping) {
  // The socket has to exist before the child starts, since its path is handed over in the child's
  // environment.
  NotifySocket manager;
  ASSERT_TRUE(manager.ok());
  TestRtspServerOptions so;
  so.h264 = false;
  so.width = 1280;
  so.height = 720;
  auto camera = TestRtspServer::Start(so);
  ASSERT_TRUE(camera);
  SimOptions sim;
  sim.width = so.width;
  sim.height = so.height;
  camera->SetFrame(RenderCameraFrame(sim));
  hastandin::HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  TempDir dir;
  WriteFile(dir.path + "/config.yaml", "camera:\n  rtsp_url: \"" + camera->Url() +
                                           "\"\nhome_assistant:\n  url: \"" + ha.url() +
                                           "\"\n  token: \"" + ha.token() + "\"\n");
  // No vision key: the local reader alone reads the display.
  ChildProcess child = ChildProcess::Start(
      QUILLET_BINARY, {}, dir.path,
      {"NOTIFY_SOCKET=" + manager.path(), "QUILLET_REVIEW_PORT=127.0.0.1:0", "GEMINI_API_KEY="});

  std::string seen;
  ASSERT_TRUE(manager.WaitFor("STATUS=Connecting to the camera", 20s, &seen))
      << seen << child.Output();
  ASSERT_TRUE(manager.WaitFor("READY=1\nSTATUS=Streaming", 30s, &seen)) << seen << child.Output();
  EXPECT_NE(child.Output().find("✓ Connected! Press Ctrl+C to stop"), std::string::npos);
  // More than one message is needed to show that the signal repeats while frames are handled, not
  // just once at the start.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", 5s, &seen)) << seen << child.Output();
  }

  const int port = ReviewPortIn(child.Output());
  ASSERT_GT(port, 0) << child.Output();
  std::string health;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Health is polled because it may turn good only some time after the camera streams. If it never
  // does, the loop ends at the deadline and the assertion below prints the last answer.
  while (std::chrono::steady_clock::now() < deadline) {
    health = rawhttp::Get(port, "/healthz");
    if (rawhttp::StatusOf(health) == 200) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(rawhttp::StatusOf(health), 200) << health << child.Output();
  const auto body = nlohmann::json::parse(rawhttp::BodyOf(health));
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["camera"], "ok");
  EXPECT_EQ(body["home_assistant"], "ok");
  // Nothing in the config sets up MQTT and the vision key is empty. Both parts report "off", which
  // must not keep the overall status from being "ok".
  EXPECT_EQ(body["mqtt"], "off");
  EXPECT_EQ(body["vision"], "off");
  EXPECT_LT(body["last_reading_age_s"].get<double>(), 60);
  EXPECT_EQ(ha.stateOf("sensor.pulse_ox_spo2"), "97");
  const std::string metrics = rawhttp::BodyOf(rawhttp::Get(port, "/metrics"));
  // The newlines on both sides pin the whole line, so a value such as 970 or a longer metric name
  // cannot match.
  EXPECT_NE(metrics.find("\nquillet_spo2_percent 97\n"), std::string::npos) << metrics;
  // The camera shows the same picture throughout, so after several passes the count must still be
  // 1.
  EXPECT_NE(metrics.find("\nquillet_readings_posted_total 1\n"), std::string::npos) << metrics;

  child.Signal(SIGTERM);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", 15s, &seen)) << child.Output();
  const int status = child.Wait(15s);
  // WIFEXITED tells a normal exit from death by the signal itself: SIGTERM has to be handled, not
  // merely end the process.
  ASSERT_TRUE(WIFEXITED(status)) << child.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
