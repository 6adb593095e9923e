// Streaming mode end to end: the built program as a child process in a fresh
// working directory, against a real RTSP server on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "framesim.h"
#include "sim_reader.h"
#include "support/child_process.h"
#include "support/ha_standin.h"
#include "support/rtsp_server.h"
#include "support/vision_standin.h"

namespace {

using namespace std::chrono_literals;

const char* const kPassword = "s3cret pw";
// Every run's review server on a free loopback port, not 8085 on every interface.
const char* const kReviewPort = "QUILLET_REVIEW_PORT=127.0.0.1:0";

std::string ConfigFor(const std::string& rtspURL, const std::string& haURL = "http://127.0.0.1:9",
                      const std::string& token = "tok-xyz") {
  return "camera:\n  rtsp_url: \"" + rtspURL + "\"\nhome_assistant:\n  url: \"" + haURL +
         "\"\n  token: \"" + token + "\"\n";
}

struct StreamRun {
  TempDir dir;
  std::unique_ptr<TestRtspServer> camera;
  std::unique_ptr<hastandin::HomeAssistantStandIn> ha;
  ChildProcess child;
};

// A simulated camera (the oximeter as the simulator draws it) behind RTSP
// authentication, and a Home Assistant stand-in, both on loopback.
std::unique_ptr<StreamRun> StartRun(bool withCamera = true) {
  auto run = std::make_unique<StreamRun>();
  if (withCamera) {
    TestRtspServerOptions so;
    so.h264 = false;
    so.width = 1280;
    so.height = 720;
    so.user = "viewer";
    so.password = kPassword;
    run->camera = TestRtspServer::Start(so);
    if (!run->camera) return nullptr;
    SimOptions sim;
    sim.width = so.width;
    sim.height = so.height;
    run->camera->SetFrame(RenderCameraFrame(sim));
    run->ha = std::make_unique<hastandin::HomeAssistantStandIn>();
    if (!run->ha->start()) return nullptr;
    WriteFile(run->dir.path + "/config.yaml",
              ConfigFor(run->camera->UrlWithCredentials("viewer:s3cret%20pw"), run->ha->url(),
                        run->ha->token()));
  }
  run->child = ChildProcess::Start(QUILLET_BINARY, {}, run->dir.path, {kReviewPort});
  return run;
}

std::string LogFileText(const std::string& dir) {
  auto logs = ListFiles(dir, "tindrel_");
  return logs.size() == 1 ? ReadFile(logs[0]) : std::string();
}

TEST(StreamingMode, WithoutConfigStopsEarlyAndCleanly) {
  auto run = StartRun(false);
  const int status = run->child.Wait(10s);
  ASSERT_TRUE(WIFEXITED(status)) << run->child.Output();
  EXPECT_EQ(WEXITSTATUS(status), 1) << "nothing is watched: a supervisor must see it";
  const std::string out = run->child.Output();
  EXPECT_NE(out.find("🗑️  Cleaning output directories..."), std::string::npos);
  EXPECT_NE(out.find(" E Error loading config: failed to read config file: "), std::string::npos)
      << out;
  EXPECT_NE(out.find(" I   Copy config.example.yaml to config.yaml and edit it, or run "
                     "scripts/demo to see quillet work without a camera.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Connecting to RTSP stream..."), std::string::npos);
  EXPECT_EQ(out.find("Gemini OCR Stats"), std::string::npos);
  const auto logs = ListFiles(run->dir.path, "tindrel_");
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = ReadFile(logs[0]);
  EXPECT_NE(log.find("📝 Logging to: tindrel_"), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST(StreamingMode, SigtermMidRunFinishesWithStatistics) {
  auto run = StartRun();
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->child.WaitForOutput("Processing frames from: RTSP stream: ", 20s))
      << run->child.Output();
  std::this_thread::sleep_for(1500ms);  // a few frames through the loop
  run->child.Signal(SIGTERM);
  run->child.Signal(SIGTERM);  // the second one is absorbed
  const int status = run->child.Wait(10s);
  const std::string out = run->child.Output();
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::string port = std::to_string(run->camera->Port());
  EXPECT_NE(out.find("Processing frames from: RTSP stream: rtsp://viewer:****@127.0.0.1:" + port +
                     "/cam\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("📡 Connecting via GStreamer pipeline...\n"), std::string::npos);
  EXPECT_NE(out.find("✓ Connected! Press Ctrl+C to stop\n"), std::string::npos);
  EXPECT_NE(out.find("Posting to HASS: " + run->ha->url() + "\n"), std::string::npos);
  const size_t stop = out.find("🛑 Received stop signal, finishing up...");
  ASSERT_NE(stop, std::string::npos) << out;
  EXPECT_EQ(out.find("🛑 Received stop signal", stop + 1), std::string::npos);
  // Two empty lines before it.
  const size_t lineStart = out.rfind('\n', stop);
  const std::string before = out.substr(0, lineStart + 1);
  ASSERT_GE(before.size(), 2u);
  const std::string tail[] = {"📊 Gemini OCR Stats:\n",        "   API calls: 0\n",
                              "   Cache hits: 0\n",           "   Total tokens: 0\n",
                              "   Estimated cost: $0.0000\n", "   Requests sent: 0\n",
                              "   Local readings: ",          "   Disagreements: 0\n",
                              "   Unchecked answers: 0\n",    "📝 Closing review.html...\n"};
  size_t pos = stop;
  for (const auto& line : tail) {
    const size_t at = out.find(line, pos);
    EXPECT_NE(at, std::string::npos) << line;
    if (at != std::string::npos) pos = at;
  }
  // No password anywhere.
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  EXPECT_EQ(LogFileText(run->dir.path).find("s3cret"), std::string::npos);
}

TEST(StreamingMode, StartNotificationOncePerHour) {
  auto run = StartRun();
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->child.WaitForOutput("Processing frames from: RTSP stream: ", 20s))
      << run->child.Output();
  run->child.Signal(SIGINT);
  const int status = run->child.Wait(10s);
  ASSERT_TRUE(WIFEXITED(status)) << status << run->child.Output();
  ASSERT_EQ(run->ha->notifications(), std::vector<std::string>{"Monitoring started"});
  const auto requests = run->ha->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/api/services/notify/signal");
  EXPECT_NE(requests[0].body.find("\"title\":\"Velmora\""), std::string::npos) << requests[0].body;
  EXPECT_FALSE(ListFiles(run->dir.path, ".startup_notified").empty());

  // A restart within the hour, in the same working directory, sends none.
  run->child = ChildProcess::Start(QUILLET_BINARY, {}, run->dir.path, {kReviewPort});
  ASSERT_TRUE(run->child.WaitForOutput("Processing frames from: RTSP stream: ", 20s))
      << run->child.Output();
  run->child.Signal(SIGTERM);
  ASSERT_TRUE(WIFEXITED(run->child.Wait(10s)));
  EXPECT_EQ(run->ha->notifications().size(), 1u);
  EXPECT_EQ(run->child.Output().find("Failed to send startup notification"), std::string::npos);
  EXPECT_EQ(run->child.Output().find(run->ha->token()), std::string::npos);
}

// The whole road: the camera shows a pair, the recognizer asks the vision
// stand-in, the pair is posted; a new pair on the display is posted after it.
TEST(StreamingMode, ValuesTheCameraShowsArePostedInOrder) {
  auto run = std::make_unique<StreamRun>();
  TestRtspServerOptions so;
  so.h264 = false;
  so.width = 1280;
  so.height = 720;
  run->camera = TestRtspServer::Start(so);
  ASSERT_TRUE(run->camera);
  SimOptions sim;
  sim.width = so.width;
  sim.height = so.height;
  sim.spo2 = 97;
  sim.hr = 72;
  run->camera->SetFrame(RenderCameraFrame(sim));
  run->ha = std::make_unique<hastandin::HomeAssistantStandIn>();
  ASSERT_TRUE(run->ha->start());
  VisionStandin vision("test-key", "gemini-2.0-flash-exp");
  // Answers from the crop it is sent, whatever the camera shows by then.
  vision.SetReader([&so](const std::string& label, const cv::Mat& image) {
    return ReadSimAnswer(image, label, so.width, so.height);
  });
  ASSERT_TRUE(vision.Start());
  WriteFile(run->dir.path + "/config.yaml",
            ConfigFor(run->camera->Url(), run->ha->url(), run->ha->token()));
  run->child = ChildProcess::Start(
      QUILLET_BINARY, {}, run->dir.path,
      {"GEMINI_API_KEY=test-key", "GEMINI_API_BASE_URL=" + vision.BaseURL(), kReviewPort});

  auto waitForState = [&](const std::string& entity, const std::string& value) {
    for (int i = 0; i < 300; ++i) {
      if (run->ha->stateOf(entity) == value) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_TRUE(waitForState("sensor.pulse_ox_spo2", "97")) << run->child.Output();
  ASSERT_TRUE(waitForState("sensor.pulse_ox_hr", "72")) << run->child.Output();

  sim.spo2 = 95;
  sim.hr = 81;
  run->camera->SetFrame(RenderCameraFrame(sim));
  ASSERT_TRUE(waitForState("sensor.pulse_ox_spo2", "95")) << run->child.Output();
  ASSERT_TRUE(waitForState("sensor.pulse_ox_hr", "81")) << run->child.Output();
  run->child.Signal(SIGTERM);
  const int status = run->child.Wait(15s);
  ASSERT_TRUE(WIFEXITED(status)) << run->child.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> spo2Posts;
  for (const auto& r : run->ha->requests()) {
    if (r.target == "/api/states/sensor.pulse_ox_spo2") spo2Posts.push_back(r.body);
  }
  ASSERT_EQ(spo2Posts.size(), 2u);
  EXPECT_NE(spo2Posts[0].find("\"state\":\"97\""), std::string::npos) << spo2Posts[0];
  EXPECT_NE(spo2Posts[1].find("\"state\":\"95\""), std::string::npos) << spo2Posts[1];
}

// The camera shows a new pair every 700 ms, so the ninth call to the vision service
// within a minute has to wait for the rate limit. SIGTERM then ends the run within
// 3 s, with the statistics and the page footer, and nothing is posted after the
// stop line.
TEST(StreamingMode, SigtermWhileTheRateLimiterWaitsEndsPromptly) {
  auto run = std::make_unique<StreamRun>();
  TestRtspServerOptions so;
  so.h264 = false;
  so.width = 1280;
  so.height = 720;
  run->camera = TestRtspServer::Start(so);
  ASSERT_TRUE(run->camera);
  auto show = [&](int i) {
    SimOptions sim;
    sim.width = so.width;
    sim.height = so.height;
    sim.spo2 = 90 + i % 10;
    sim.hr = 60 + i % 10;
    run->camera->SetFrame(RenderCameraFrame(sim));
  };
  show(0);
  run->ha = std::make_unique<hastandin::HomeAssistantStandIn>();
  ASSERT_TRUE(run->ha->start());
  VisionStandin vision("test-key", "gemini-2.0-flash-exp");
  vision.SetReader([&so](const std::string& label, const cv::Mat& image) {
    return ReadSimAnswer(image, label, so.width, so.height);
  });
  ASSERT_TRUE(vision.Start());
  // Without the local reader: with it the loop never waits for the rate limit.
  WriteFile(run->dir.path + "/config.yaml",
            ConfigFor(run->camera->Url(), run->ha->url(), run->ha->token()) +
                "recognition:\n  local_reader: false\n");
  run->child = ChildProcess::Start(
      QUILLET_BINARY, {}, run->dir.path,
      {"GEMINI_API_KEY=test-key", "GEMINI_API_BASE_URL=" + vision.BaseURL(), kReviewPort});

  std::atomic<bool> changing{true};
  std::thread display([&] {
    for (int i = 1; changing.load() && i < 200; ++i) {
      std::this_thread::sleep_for(700ms);
      show(i);
    }
  });
  const bool waiting = run->child.WaitForOutput("⏳ Rate limit: waiting ", 60s);
  changing = false;
  display.join();
  ASSERT_TRUE(waiting) << run->child.Output();
  const size_t postsBefore = run->ha->requestCount();

  const auto start = std::chrono::steady_clock::now();
  run->child.Signal(SIGTERM);
  const int status = run->child.Wait(15s);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string out = run->child.Output();
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(took, 3s) << out;
  const size_t stop = out.find("🛑 Received stop signal, finishing up...");
  ASSERT_NE(stop, std::string::npos) << out;
  EXPECT_NE(out.find("   API calls: 8\n", stop), std::string::npos) << out;
  EXPECT_NE(out.find("✓ Review page completed: review/review.html", stop), std::string::npos)
      << out;
  EXPECT_EQ(out.find("📊 SpO2:", stop), std::string::npos) << out;
  EXPECT_EQ(run->ha->requestCount(), postsBefore);
  EXPECT_EQ(vision.RequestCount(), 8u);
}

// A signal while the start notification is under way ends the run in order too:
// the notification is cut short, the loop takes no frame, the footer is written.
TEST(StreamingMode, SignalDuringTheStartNotificationEndsInOrder) {
  TempDir dir;
  TestRtspServerOptions so;
  so.h264 = false;
  auto camera = TestRtspServer::Start(so);
  ASSERT_TRUE(camera);
  SimOptions sim;
  sim.width = so.width;
  sim.height = so.height;
  camera->SetFrame(RenderCameraFrame(sim));
  hastandin::HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  ha.setModeFor("/api/services/notify/signal", hastandin::Mode::Slow);  // holds it 12 s
  WriteFile(dir.path + "/config.yaml", ConfigFor(camera->Url(), ha.url(), ha.token()));
  ChildProcess child = ChildProcess::Start(QUILLET_BINARY, {}, dir.path, {kReviewPort});
  bool notifying = false;
  for (int i = 0; i < 400 && !notifying; ++i) {
    notifying = ha.requestCount() > 0;
    if (!notifying) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(notifying) << child.Output();
  const auto start = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  const int status = child.Wait(15s);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string out = child.Output();
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(took, 3s) << out;
  EXPECT_NE(out.find("🛑 Received stop signal, finishing up..."), std::string::npos) << out;
  EXPECT_NE(out.find("  Failed to send startup notification: HTTP error: cancelled: stopping"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("📊 Gemini OCR Stats:"), std::string::npos) << out;
  EXPECT_NE(out.find("✓ Review page completed: review/review.html (0 frames)"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("🔍 Running detection..."), std::string::npos) << out;
  EXPECT_TRUE(ListFiles(dir.path, ".startup_notified").empty());
}

TEST(StreamingMode, FailedStartNotificationIsLoggedAndMonitoringGoesOn) {
  auto run = StartRun();
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->child.WaitForOutput("Processing frames from: RTSP stream: ", 20s));
  run->child.Signal(SIGTERM);
  ASSERT_TRUE(WIFEXITED(run->child.Wait(10s)));
  TempDir second;
  run->ha->setMode(hastandin::Mode::Status500);
  WriteFile(second.path + "/config.yaml",
            ConfigFor(run->camera->UrlWithCredentials("viewer:s3cret%20pw"), run->ha->url(),
                      run->ha->token()));
  ChildProcess child = ChildProcess::Start(QUILLET_BINARY, {}, second.path, {kReviewPort});
  ASSERT_TRUE(child.WaitForOutput("Processing frames from: RTSP stream: ", 20s)) << child.Output();
  child.Signal(SIGTERM);
  ASSERT_TRUE(WIFEXITED(child.Wait(10s)));
  EXPECT_NE(child.Output().find(" W   Failed to send startup notification: "), std::string::npos)
      << child.Output();
  EXPECT_TRUE(ListFiles(second.path, ".startup_notified").empty());
  EXPECT_NE(LogFileText(second.path).find("Failed to send startup notification"),
            std::string::npos);
}

TEST(StreamingMode, SigtermWhileTheCameraIsFrozenExitsPromptly) {
  auto run = StartRun();
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->child.WaitForOutput("Processing frames from: RTSP stream: ", 20s))
      << run->child.Output();
  run->camera->Freeze(true);
  std::this_thread::sleep_for(1s);
  const auto start = std::chrono::steady_clock::now();
  run->child.Signal(SIGTERM);
  const int status = run->child.Wait(10s);
  ASSERT_TRUE(WIFEXITED(status)) << run->child.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_NE(run->child.Output().find("📝 Closing review.html..."), std::string::npos);
}

TEST(StreamingMode, SignalWhileConnectingEndsAtOnce) {
  TempDir dir;
  auto silent = SilentRtspServer::Start();
  ASSERT_TRUE(silent);
  WriteFile(dir.path + "/config.yaml", ConfigFor(silent->Url()));
  ChildProcess child = ChildProcess::Start(QUILLET_BINARY, {}, dir.path, {kReviewPort});
  ASSERT_TRUE(child.WaitForOutput("📡 Connecting via GStreamer pipeline...", 10s));
  child.Signal(SIGINT);
  const int status = child.Wait(5s);
  ASSERT_TRUE(WIFSIGNALED(status)) << child.Output();
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(child.Output().find("🛑"), std::string::npos);
}

TEST(StreamingMode, UnusableURLIsRetriedWithoutShowingThePassword) {
  TempDir dir;
  WriteFile(dir.path + "/config.yaml", ConfigFor("rtsp://viewer:s3cret@/cam"));
  ChildProcess child = ChildProcess::Start(QUILLET_BINARY, {}, dir.path, {kReviewPort});
  ASSERT_TRUE(child.WaitForOutput("Retrying in 5 seconds...", 10s)) << child.Output();
  child.Signal(SIGTERM);  // still connecting: ends the process at once
  const int status = child.Wait(5s);
  EXPECT_TRUE(WIFSIGNALED(status));
  const std::string out = child.Output();
  EXPECT_NE(out.find(" W Failed to connect: invalid RTSP URL: empty host\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("📡 Connecting via GStreamer pipeline..."), std::string::npos);
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

// A config that names neither address, or that nests an alias in itself, ends the
// run at once with the load error; nothing is connected.
TEST(StreamingMode, UselessOrHostileConfigStopsAtOnce) {
  const struct {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"", "config file sets neither camera.rtsp_url nor home_assistant.url"},
      {"x: &a [*a]\n", "failed to parse config file: line 1, column 8: aliases are not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    TempDir dir;
    WriteFile(dir.path + "/config.yaml", c.yaml);
    ChildProcess child = ChildProcess::Start(QUILLET_BINARY, {}, dir.path, {kReviewPort});
    const int status = child.Wait(10s);
    const std::string out = child.Output();
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(out.find(std::string(" E Error loading config: ") + c.error + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Connecting to RTSP stream..."), std::string::npos);
  }
}

// A config.yaml copied from the example and not edited: the run names what is still
// the example's and never tries the example's camera address.
TEST(StreamingMode, TheExamplesCameraAddressIsNamedAndNeverTried) {
  TempDir dir;
  WriteFile(dir.path + "/config.yaml",
            ReadFile(std::string(QUILLET_SOURCE_DIR) + "/config.example.yaml"));
  ChildProcess child = ChildProcess::Start(QUILLET_BINARY, {}, dir.path, {kReviewPort});
  const int status = child.Wait(10s);
  const std::string out = child.Output();
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 1) << "like any configuration that watches nothing";
  EXPECT_NE(out.find(" E Error: camera.rtsp_url is still the example's address "
                     "(rtsp://user:****@192.168.1.50:554/stream1): put your camera's RTSP "
                     "address into config.yaml\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" W ⚠️  home_assistant.token is still the example's placeholder: "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Connecting to RTSP stream..."), std::string::npos) << out;
  EXPECT_EQ(out.find("Connecting via GStreamer"), std::string::npos);
  const auto logs = ListFiles(dir.path, "tindrel_");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(ReadFile(logs[0]).find("camera.rtsp_url is still the example's address"),
            std::string::npos);
}

// The line after the failure says why, in the camera's words.
TEST(StreamingMode, RefusedCameraSaysWhy) {
  TestRtspServerOptions so;
  so.h264 = false;
  so.user = "viewer";
  so.password = "right-password";
  auto camera = TestRtspServer::Start(so);
  ASSERT_TRUE(camera);
  TempDir dir;
  WriteFile(dir.path + "/config.yaml", ConfigFor(camera->UrlWithCredentials("viewer:wr0ng-pass")));
  ChildProcess child = ChildProcess::Start(QUILLET_BINARY, {}, dir.path, {kReviewPort});
  ASSERT_TRUE(child.WaitForOutput("Retrying in 5 seconds...", 30s)) << child.Output();
  child.Signal(SIGTERM);
  (void)child.Wait(5s);
  const std::string out = child.Output();
  const std::string failed =
      "] W Failed to connect to the camera at rtsp://viewer:****@127.0.0.1:" +
      std::to_string(camera->Port()) + "/";
  const size_t at = out.find(failed);
  ASSERT_NE(at, std::string::npos) << out;
  // The next line, after its "[14:03:27.045] " stamp.
  const size_t next = out.find('\n', at) + 1 + std::string("[14:03:27.045] ").size();
  EXPECT_EQ(out.substr(next, out.find('\n', next) + 1 - next),
            "W   Camera: unauthorized: the camera refused the login in the URL\n")
      << out;
  EXPECT_EQ(out.find("wr0ng-pass"), std::string::npos);
  EXPECT_EQ(out.find("decodebin"), std::string::npos) << "the pipeline only with /debug";
}

// A camera switched off does not end monitoring: the failed reopen is logged, the
// camera is reopened once it is back on its port, and only the stop signal ends the
// run.
TEST(StreamingMode, LostCameraIsReconnectedAndMonitoringGoesOn) {
  auto run = std::make_unique<StreamRun>();
  TestRtspServerOptions so;
  so.h264 = false;
  so.width = 1280;
  so.height = 720;
  so.user = "viewer";
  so.password = kPassword;
  run->camera = TestRtspServer::Start(so);
  ASSERT_TRUE(run->camera);
  so.port = run->camera->Port();
  SimOptions sim;
  sim.width = so.width;
  sim.height = so.height;
  const cv::Mat frame = RenderCameraFrame(sim);
  run->camera->SetFrame(frame);
  run->ha = std::make_unique<hastandin::HomeAssistantStandIn>();
  ASSERT_TRUE(run->ha->start());
  WriteFile(run->dir.path + "/config.yaml",
            ConfigFor(run->camera->UrlWithCredentials("viewer:s3cret%20pw"), run->ha->url(),
                      run->ha->token()));
  run->child = ChildProcess::Start(QUILLET_BINARY, {}, run->dir.path, {kReviewPort});
  ASSERT_TRUE(run->child.WaitForOutput("Processing frames from: RTSP stream: ", 20s))
      << run->child.Output();
  std::this_thread::sleep_for(500ms);
  run->camera.reset();  // switched off: the first reopen, 5 s later, is refused
  ASSERT_TRUE(run->child.WaitForOutput(
      " E Error reading frame: reconnect failed: Error opening file: rtspsrc ", 20s))
      << run->child.Output();
  run->camera = TestRtspServer::Start(so);  // back on its port: the next reopen, 10 s on
  ASSERT_TRUE(run->camera);
  run->camera->SetFrame(frame);
  ASSERT_TRUE(run->child.WaitForOutput("📡 Camera reconnected", 20s)) << run->child.Output();
  run->child.Signal(SIGTERM);
  const int status = run->child.Wait(10s);
  const std::string out = run->child.Output();
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(out.find("user-pw=\"****\""), std::string::npos);
  EXPECT_NE(out.find("📊 Gemini OCR Stats:"), std::string::npos);
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

// A file-size limit (ulimit -f, a unit's LimitFSIZE) makes every writer fail as a
// full disk would: the log file, the saved images, the review page, the markers and
// the cache file each warn, once, and the readings the camera shows are still
// posted; the process is not killed by the limit's signal.
TEST(StreamingMode, AFileSizeLimitIsAFullDiskNotTheEnd) {
  if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is missing";
  auto run = std::make_unique<StreamRun>();
  TestRtspServerOptions so;
  so.h264 = false;
  so.width = 1280;
  so.height = 720;
  run->camera = TestRtspServer::Start(so);
  ASSERT_TRUE(run->camera);
  SimOptions sim;
  sim.width = so.width;
  sim.height = so.height;
  sim.spo2 = 97;
  sim.hr = 72;
  run->camera->SetFrame(RenderCameraFrame(sim));
  run->ha = std::make_unique<hastandin::HomeAssistantStandIn>();
  ASSERT_TRUE(run->ha->start());
  VisionStandin vision("test-key", "gemini-2.0-flash-exp");
  vision.SetReader([&so](const std::string& label, const cv::Mat& image) {
    return ReadSimAnswer(image, label, so.width, so.height);
  });
  ASSERT_TRUE(vision.Start());
  WriteFile(run->dir.path + "/config.yaml",
            ConfigFor(run->camera->Url(), run->ha->url(), run->ha->token()) +
                "recognition:\n  local_reader: false\n  cache_dir: cache\n");
  // Room for the first lines of the log and the markers, not for a base frame, a review
  // page or a cache file.
  // The limit is quillet's alone: its output goes through a pipe to a cat that
  // writes the output file, and exec keeps the pid, so signals reach quillet.
  const std::string command =
      std::string("exec /usr/bin/prlimit --fsize=400 '") + QUILLET_BINARY + "' > >(exec cat) 2>&1";
  run->child = ChildProcess::Start(
      "/bin/bash", {"-c", command}, run->dir.path,
      {"GEMINI_API_KEY=test-key", "GEMINI_API_BASE_URL=" + vision.BaseURL(), kReviewPort});

  auto waitForState = [&](const std::string& entity, const std::string& value) {
    for (int i = 0; i < 400; ++i) {
      if (run->ha->stateOf(entity) == value) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_TRUE(waitForState("sensor.pulse_ox_spo2", "97")) << run->child.Output();
  ASSERT_TRUE(waitForState("sensor.pulse_ox_hr", "72")) << run->child.Output();
  sim.spo2 = 95;
  sim.hr = 81;
  run->camera->SetFrame(RenderCameraFrame(sim));
  ASSERT_TRUE(waitForState("sensor.pulse_ox_spo2", "95")) << run->child.Output();
  ASSERT_TRUE(waitForState("sensor.pulse_ox_hr", "81")) << run->child.Output();
  run->child.Signal(SIGTERM);
  const int status = run->child.Wait(15s);
  run->child.WaitForOutput("  Open it in browser to review recognition results\n", 2s);
  const std::string out = run->child.Output();
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status) << "\n" << out;
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Each writer says so once, however often it failed.
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Warning: log file write failed: File too large"), 1u) << out;
  EXPECT_EQ(count("Could not save base frame: write test_output/pre_threshold_gray.png: File too "
                  "large"),
            1u)
      << out;
  EXPECT_EQ(count("review/review.html: File too large"), 3u)
      << "the head, the first update, the footer: " << out;
  EXPECT_EQ(count("failed to open digit cache in cache: "), 1u) << out;
  EXPECT_NE(out.find("✓ Connected! Press Ctrl+C to stop"), std::string::npos) << out;
}

}  // namespace
