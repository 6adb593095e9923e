// The demo's outside world on loopback: a simulated RTSP camera showing the
// oximeter (values changing every few seconds, live burned-in clock), a Home
// Assistant stand-in and a Gemini stand-in that reads the digits in the image it
// is sent, as the real service would, so that its answer is the crop's own number
// and never what the camera happens to show when the request arrives. Writes the
// addresses to an environment file, runs until SIGINT or SIGTERM, then prints what
// Home Assistant received.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "framesim.h"
#include "sim_reader.h"
#include "support/ha_standin.h"
#include "support/rtsp_server.h"
#include "support/vision_standin.h"

namespace {

const char* const kUsage =
    "usage: quillet_demo_peers --env FILE [--change-every SECONDS]\n"
    "  Starts the simulated camera and the stand-ins on 127.0.0.1, writes their\n"
    "  addresses to FILE (shell syntax) and serves until SIGINT or SIGTERM.\n";

struct Pair {
  int spo2, hr;
};
const Pair kValues[] = {{97, 72}, {96, 75}, {98, 70}, {95, 81}, {97, 78}, {94, 88}};

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  std::string envFile;
  int changeEvery = 8;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--env" && i + 1 < argc) {
      envFile = argv[++i];
    } else if (a == "--change-every" && i + 1 < argc) {
      changeEvery = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (envFile.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  sigset_t stopSet;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGINT);
  sigaddset(&stopSet, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);  // before any thread starts

  TestRtspServerOptions so;
  so.width = 1280;
  so.height = 720;
  so.fps = 10;
  so.h264 = true;
  so.user = "demo";
  so.password = "demo pass";  // a space, so the demo also shows the quoting at work
  auto camera = TestRtspServer::Start(so);
  if (!camera) {
    std::fputs("demo: could not start the simulated camera\n", stderr);
    return 1;
  }
  hastandin::HomeAssistantStandIn ha;
  std::string why;
  if (!ha.start(&why)) {
    std::fprintf(stderr, "demo: could not start the Home Assistant stand-in: %s\n", why.c_str());
    return 1;
  }
  std::ofstream env(envFile, std::ios::trunc);
  env << "DEMO_RTSP_URL=" << ShellQuote(camera->UrlWithCredentials("demo:demo%20pass")) << "\n";
  env << "DEMO_HA_URL=" << ShellQuote(ha.url()) << "\n";
  env << "DEMO_HA_TOKEN=" << ShellQuote(ha.token()) << "\n";
  VisionStandin vision("demo-key", "gemini-2.0-flash-exp");
  vision.SetReader([&so](const std::string& label, const cv::Mat& image) {
    return ReadSimAnswer(image, label, so.width, so.height);
  });
  if (!vision.Start()) {
    std::fputs("demo: could not start the Gemini stand-in\n", stderr);
    return 1;
  }
  env << "DEMO_GEMINI_BASE_URL=" << ShellQuote(vision.BaseURL()) << "\n";
  env << "DEMO_GEMINI_KEY=demo-key\n";
  env.close();
  std::printf("demo: camera %s, Home Assistant %s\n",
              camera->UrlWithCredentials("demo:****").c_str(), ha.url().c_str());
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  size_t shown = SIZE_MAX;
  const timespec slice{0, 200 * 1000 * 1000};
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const size_t index =
        static_cast<size_t>(elapsed / std::chrono::seconds(changeEvery)) % std::size(kValues);
    if (index != shown) {
      shown = index;
      std::printf("demo: camera now shows SpO2 %d, HR %d\n", kValues[index].spo2,
                  kValues[index].hr);
      std::fflush(stdout);
    }
    SimOptions sim;
    sim.width = so.width;
    sim.height = so.height;
    sim.spo2 = kValues[shown].spo2;
    sim.hr = kValues[shown].hr;
    sim.noise = 2;
    camera->SetFrame(RenderCameraFrame(sim));  // the clock strip shows the current time
    if (sigtimedwait(&stopSet, nullptr, &slice) > 0) break;
  }

  camera.reset();
  std::printf("\n=== What Home Assistant received ===\n");
  int n = 0;
  for (const auto& r : ha.requests()) {
    std::printf("  %s %s %s\n", r.method.c_str(), r.target.c_str(), r.body.c_str());
    ++n;
  }
  if (n == 0) std::printf("  (nothing)\n");
  std::fflush(stdout);
  ha.stop();
  return 0;
}
