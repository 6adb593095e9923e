// The review page and its server as streaming mode runs them: head at start,
// footer at the end, a taken port or a deleted page never stopping monitoring.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "framesim.h"
#include "html_report.h"
#include "support/capture.h"
#include "support/child_process.h"
#include "support/rtsp_server.h"

namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 at a free port, held for the test's lifetime.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~Listener() { ::close(fd); }
};

// A port that was free a moment ago, so the test knows where to look for the server
// without reading the child's output first.
int FreePort() {
  Listener probe;
  return probe.port;
}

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
  const int port = FreePort();
  ChildProcess child = ChildProcess::Start(QUILLET_BINARY, {}, dir.path, ReviewPortEnv(port));
  const int status = child.Wait(15s);
  const std::string out = child.Output();
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
  Listener taken;
  ASSERT_GT(taken.port, 0);
  auto camera = StartCamera();
  ASSERT_TRUE(camera);
  WriteConfig(dir.path, camera->Url());
  ChildProcess child =
      ChildProcess::Start(QUILLET_BINARY, {}, dir.path,
                          {"QUILLET_REVIEW_PORT=127.0.0.1:" + std::to_string(taken.port)});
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
  const int port = FreePort();
  ChildProcess child = ChildProcess::Start(QUILLET_BINARY, {}, dir.path, ReviewPortEnv(port));
  ASSERT_TRUE(child.WaitForOutput("Processing frames from: RTSP stream: ", 25s)) << child.Output();
  EXPECT_EQ(Get(port, "/review.html"), std::string(ReviewHTMLHead()));
  child.Signal(SIGINT);
  const int status = child.Wait(15s);
  const std::string out = child.Output();
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(ReadFile(dir.path + "/review/review.html"),
            std::string(ReviewHTMLHead()) + std::string(ReviewHTMLFooter()));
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
