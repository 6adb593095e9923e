// The review page and its server as streaming mode runs them: head at start, rows
// and the chart during the run, corrections on /approve, footer at the end, a taken
// port or a deleted page never stopping monitoring.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "framesim.h"
#include "review/page_frame.h"
#include "review/review_crops.h"
#include "sim_reader.h"
#include "support/capture.h"
#include "support/child_process.h"
#include "support/ha_standin.h"
#include "support/loopback_listener.h"
#include "support/raw_http.h"
#include "support/rtsp_server.h"
#include "support/vision_standin.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> ReviewPortEnv(int port) {
  return {"QUILLET_REVIEW_PORT=127.0.0.1:" + std::to_string(port)};
}

std::string Get(int port, const std::string& path) {
  return RunCommand("curl -s --max-time 5 --path-as-is http://127.0.0.1:" + std::to_string(port) +
                    path)
      .output;
}

std::unique_ptr<TestRtspServer> StartCamera() {
  TestRtspServerOptions so;
  so.h264 = false;
  so.width = 1280;
  so.height = 720;
  auto camera = TestRtspServer::Start(so);
  if (!camera) return nullptr;
  SimOptions sim;
  sim.width = so.width;
  sim.height = so.height;
  sim.displayPresent = false;  // nothing to recognise: only the page matters here
  camera->SetFrame(RenderCameraFrame(sim));
  return camera;
}

void WriteConfig(const std::string& dir, const std::string& rtspURL) {
  WriteFile(dir + "/config.yaml", "camera:\n  rtsp_url: \"" + rtspURL +
                                      "\"\nhome_assistant:\n  url: \"http://127.0.0.1:9\"\n"
                                      "  token: \"tok\"\n");
}

TEST(StreamingReview, WithoutConfigThePageHoldsTheHeadAndTheServerIsGone) {
  TempDir dir;
  const int port = FreeLoopbackPort();
  ChildProcess child = ChildProcess::Start(QUILLET_BINARY, {}, dir.path, ReviewPortEnv(port));
  const int status = child.Wait(15s);
  const std::string out = child.Output();
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const size_t init = out.find(
      "✅ Live review HTML initialized: review/review.html (refresh browser to see updates)");
  const size_t running = out.find("🌐 Review server running at http://127.0.0.1:" +
                                  std::to_string(port) + "/review.html");
  const size_t error = out.find("Error loading config: ");
  ASSERT_NE(init, std::string::npos) << out;
  ASSERT_NE(running, std::string::npos) << out;
  ASSERT_NE(error, std::string::npos) << out;
  EXPECT_LT(init, running);
  EXPECT_LT(running, error);
  EXPECT_EQ(ReadFile(dir.path + "/review/review.html"), std::string(ReviewHTMLHead()));
  // The server was stopped on the way out.
  EXPECT_EQ(RunCommand("curl -s --max-time 2 http://127.0.0.1:" + std::to_string(port) + "/")
                .status,
            7);  // couldn't connect
}

TEST(StreamingReview, TakenPortIsReportedAndMonitoringGoesOn) {
  TempDir dir;
  const LoopbackListener taken = LoopbackListener::Open({.backlog = 4});
  ASSERT_TRUE(taken.Valid()) << taken.Why();
  auto camera = StartCamera();
  ASSERT_TRUE(camera);
  WriteConfig(dir.path, camera->Url());
  ChildProcess child =
      ChildProcess::Start(QUILLET_BINARY, {}, dir.path,
                          {"QUILLET_REVIEW_PORT=127.0.0.1:" + std::to_string(taken.Port())});
  ASSERT_TRUE(child.WaitForOutput("Processing frames from: RTSP stream: ", 25s)) << child.Output();
  child.Signal(SIGINT);
  const int status = child.Wait(15s);
  const std::string out = child.Output();
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_NE(out.find(" W Review server error: "), std::string::npos) << out;
  EXPECT_NE(out.find("✓ Connected! Press Ctrl+C to stop"), std::string::npos);
  EXPECT_NE(out.find("✓ Review page completed: review/review.html (0 frames)"), std::string::npos)
      << out;
}

TEST(StreamingReview, PageIsServedDuringTheRunAndCompletedAtTheEnd) {
  TempDir dir;
  auto camera = StartCamera();
  ASSERT_TRUE(camera);
  WriteConfig(dir.path, camera->Url());
  const int port = FreeLoopbackPort();
  ChildProcess child = ChildProcess::Start(QUILLET_BINARY, {}, dir.path, ReviewPortEnv(port));
  ASSERT_TRUE(child.WaitForOutput("Processing frames from: RTSP stream: ", 25s)) << child.Output();
  EXPECT_EQ(Get(port, "/review.html"), std::string(ReviewHTMLHead()));
  child.Signal(SIGINT);
  const int status = child.Wait(15s);
  const std::string out = child.Output();
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(ReadFile(dir.path + "/review/review.html"),
            FinishedReviewPage(std::string(ReviewHTMLHead())));
  const std::vector<std::string> order = {"📝 Closing review.html...",
                                          "✓ Review page completed: review/review.html (0 frames)",
                                          "  Open it in browser to review recognition results"};
  size_t at = 0;
  for (const auto& line : order) {
    at = out.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << "\n" << out;
  }
}

TEST(StreamingReview, DeletedPageIsReportedAndNotRecreated) {
  TempDir dir;
  auto camera = StartCamera();
  ASSERT_TRUE(camera);
  WriteConfig(dir.path, camera->Url());
  ChildProcess child =
      ChildProcess::Start(QUILLET_BINARY, {}, dir.path, {"QUILLET_REVIEW_PORT=127.0.0.1:0"});
  ASSERT_TRUE(child.WaitForOutput("Processing frames from: RTSP stream: ", 25s)) << child.Output();
  std::filesystem::remove(dir.path + "/review/review.html");
  child.Signal(SIGTERM);
  const int status = child.Wait(15s);
  const std::string out = child.Output();
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(out.find(" E Error closing review HTML: "), std::string::npos) << out;
  EXPECT_EQ(out.find("✓ Review page completed"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/review/review.html"));
}

// The rows of a page: frame number and SpO2 value, newest first.
std::vector<std::pair<int, int>> RowsOf(const std::string& page) {
  static const std::regex row(
      R"re(id="img_(\d+)_spo2"[^\n]*\n\s*<div class="ocr-value [a-z-]+">(\d+|\?)</div>)re");
  std::vector<std::pair<int, int>> rows;
  for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it) {
    rows.emplace_back(std::stoi((*it)[1]), (*it)[2] == "?" ? -1 : std::stoi((*it)[2]));
  }
  return rows;
}

template <class Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// A short night: the vision stand-in takes the camera's 96 for a 98, and that goes
// out. The page shows a row per recognised frame with its crops and the chart; a
// correction on /approve is taken (a foreign page's and an implausible one are not);
// when the display shows the 96 again, the cache answers with the corrected value,
// Home Assistant gets 96 and no paid call is made for it. The review server listens
// where config.yaml says.
TEST(StreamingReview, RowsChartAndACorrectionThroughAWholeRun) {
  TempDir dir;
  TestRtspServerOptions so;
  so.h264 = false;
  so.width = 1280;
  so.height = 720;
  auto camera = TestRtspServer::Start(so);
  ASSERT_TRUE(camera);
  SimOptions sim;
  sim.width = so.width;
  sim.height = so.height;
  sim.spo2 = 96;
  sim.hr = 72;
  camera->SetFrame(RenderCameraFrame(sim));
  hastandin::HomeAssistantStandIn ha;
  ASSERT_TRUE(ha.start());
  VisionStandin vision("test-key", "gemini-2.0-flash-exp");
  vision.SetReader([&so](const std::string& label, const cv::Mat& image) {
    const std::string answer = ReadSimAnswer(image, label, so.width, so.height);
    return label == "SpO2" && answer == "96" ? std::string("98") : answer;
  });
  ASSERT_TRUE(vision.Start());
  const int port = FreeLoopbackPort();
  WriteFile(dir.path + "/config.yaml",
            "camera:\n  rtsp_url: \"" + camera->Url() + "\"\nhome_assistant:\n  url: \"" +
                ha.url() + "\"\n  token: \"" + ha.token() + "\"\nreview:\n  listen: \"127.0.0.1:" +
                std::to_string(port) +
                "\"\n"
                // The service alone, so that its misreading goes out: the local reader
                // would stop it.
                "recognition:\n  local_reader: false\n");
  // An empty QUILLET_REVIEW_PORT leaves the address to config.yaml.
  ChildProcess child = ChildProcess::Start(
      QUILLET_BINARY, {}, dir.path,
      {"GEMINI_API_KEY=test-key", "GEMINI_API_BASE_URL=" + vision.BaseURL(),
       "QUILLET_REVIEW_PORT="});
  auto spo2Is = [&](const char* value) {
    return WaitUntil([&] { return ha.stateOf("sensor.pulse_ox_spo2") == value; }, 30s);
  };
  ASSERT_TRUE(spo2Is("98")) << child.Output();

  std::string page;
  std::vector<std::pair<int, int>> rows;
  ASSERT_TRUE(WaitUntil(
      [&] {
        page = rawhttp::BodyOf(rawhttp::Get(port, "/review.html"));
        rows = RowsOf(page);
        return !rows.empty();
      },
      15s))
      << page;
  EXPECT_NE(page.find("<svg id=\"trend\""), std::string::npos);
  const int frame = rows.back().first;
  EXPECT_EQ(rows.back().second, 98);
  const std::string image =
      rawhttp::Get(port, "/" + ReviewCropFile(frame, Vital::SpO2));
  EXPECT_EQ(rawhttp::StatusOf(image), 200);
  EXPECT_EQ(rawhttp::HeaderOf(image, "Content-Type"), "image/png");
  EXPECT_EQ(rawhttp::BodyOf(image).substr(1, 3), "PNG");

  const std::string own = "Content-Type: application/json\r\nOrigin: http://127.0.0.1:" +
                          std::to_string(port) + "\r\n";
  const std::string body =
      R"({"frame":)" + std::to_string(frame) + R"(,"display":"spo2","number":)";
  EXPECT_EQ(rawhttp::StatusOf(rawhttp::Post(
                port, "/approve", body + "96}",
                "Content-Type: application/json\r\nOrigin: http://evil.example\r\n")),
            403);
  EXPECT_EQ(rawhttp::StatusOf(rawhttp::Post(port, "/approve", body + "30}", own)), 422);
  const std::string accepted = rawhttp::Post(port, "/approve", body + "96}", own);
  ASSERT_EQ(rawhttp::StatusOf(accepted), 200) << accepted;
  EXPECT_EQ(rawhttp::BodyOf(accepted), R"({"status":"ok"})");
  const size_t asked = vision.RequestCount();

  sim.spo2 = 94;
  sim.hr = 75;
  camera->SetFrame(RenderCameraFrame(sim));
  ASSERT_TRUE(spo2Is("94")) << child.Output();
  sim.spo2 = 96;
  sim.hr = 72;
  camera->SetFrame(RenderCameraFrame(sim));
  ASSERT_TRUE(spo2Is("96")) << child.Output();
  // SpO2 is posted first; the HR follows.
  EXPECT_TRUE(WaitUntil([&] { return ha.stateOf("sensor.pulse_ox_hr") == "72"; }, 10s));
  EXPECT_EQ(vision.RequestCount(), asked + 2) << "only the 94 and the 75 were asked";

  child.Signal(SIGTERM);
  const int status = child.Wait(15s);
  const std::string out = child.Output();
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(out.find("🌐 Review server running at http://127.0.0.1:" + std::to_string(port) +
                     "/review.html"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("✏️  Review: frame " + std::to_string(frame) + " SpO2 corrected to 96"),
            std::string::npos)
      << out;
  const auto logs = ListFiles(dir.path, "tindrel_");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(ReadFile(logs[0]).find("SpO2 corrected to 96"), std::string::npos);

  // The finished page: every row the run counted, each with its two crops on disk.
  const std::string final = ReadFile(dir.path + "/review/review.html");
  const auto finalRows = RowsOf(final);
  ASSERT_GE(finalRows.size(), 3u) << "the 98, the 94 and the corrected 96";
  EXPECT_EQ(finalRows.front().second, 96);
  EXPECT_NE(out.find("✓ Review page completed: review/review.html (" +
                     std::to_string(finalRows.size()) + " frames)"),
            std::string::npos)
      << out;
  const std::string footer(ReviewHTMLFooter());
  EXPECT_EQ(final.substr(final.size() - footer.size()), footer);
  for (const auto& [n, value] : finalRows) {
    for (Vital d : kVitals) {
      EXPECT_TRUE(std::filesystem::exists(dir.path + "/review/" + ReviewCropFile(n, d))) << n;
    }
  }
}

}  // namespace

namespace {

TEST(StreamingMode, HomeAssistantURLIsShownWithItsPasswordMasked) {
  TempDir dir;
  auto camera = StartCamera();
  ASSERT_TRUE(camera);
  WriteFile(dir.path + "/config.yaml",
            "camera:\n  rtsp_url: \"" + camera->Url() +
                "\"\nhome_assistant:\n  url: \"http://ha-user:ha-s3cret@127.0.0.1:9\"\n"
                "  token: \"tok\"\n");
  ChildProcess child = ChildProcess::Start(QUILLET_BINARY, {}, dir.path);
  ASSERT_TRUE(child.WaitForOutput("Processing frames from: RTSP stream: ", 25s)) << child.Output();
  child.Signal(SIGINT);
  child.Wait(15s);
  const std::string out = child.Output();
  EXPECT_NE(out.find("Posting to HASS: http://ha-user:****@127.0.0.1:9\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("ha-s3cret"), std::string::npos);
  for (const auto& log : ListFiles(dir.path, "tindrel_")) {
    EXPECT_EQ(ReadFile(log).find("ha-s3cret"), std::string::npos);
  }
}

}  // namespace
