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
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "framesim.h"
#include "sim_reader.h"
#include "support/camera_recording.h"
#include "support/ha_standin.h"
#include "support/rtsp_server.h"
#include "support/vision_standin.h"

namespace {

const char* const kUsage =
    "usage: quillet_demo_peers --env FILE [--change-every SECONDS] [--size WxH]\n"
    "                          [--fps N] [--values SPO2/HR,SPO2/HR,...]\n"
    "                          [--key-frame-every FRAMES] [--mjpeg] [--timeline]\n"
    "                          [--recording FILE [--bitrate KBIT/S]]\n"
    "  Starts the simulated camera and the stand-ins on 127.0.0.1, writes their\n"
    "  addresses to FILE (shell syntax) and serves until SIGINT or SIGTERM. The\n"
    "  camera shows the values in turn, each for --change-every seconds, as H.264\n"
    "  with a key frame every FRAMES frames (default 10) or as Motion JPEG.\n"
    "  --timeline prints \"timeline <ms> shows <spo2> <hr>\" at each change and\n"
    "  \"timeline <ms> posted <entity> <state>\" for each state Home Assistant\n"
    "  accepts, in milliseconds since the start, for the benchmarks.\n"
    "  --recording serves a camera-like recording of the same values (scene texture,\n"
    "  sensor noise, H.264 at --bitrate, default 4000, or Motion JPEG) from FILE in a\n"
    "  loop, made first when FILE does not exist; its clock is not the time.\n";

struct Pair {
  int spo2, hr;
};
const std::vector<Pair> kValues = {{97, 72}, {96, 75}, {98, 70}, {95, 81}, {97, 78}, {94, 88}};

// "1920x1080"; false unless both sides are positive numbers.
bool ParseSize(const std::string& text, int& width, int& height) {
  char tail = 0;
  return std::sscanf(text.c_str(), "%dx%d%c", &width, &height, &tail) == 2 && width > 0 &&
         height > 0;
}

// "97/72,45/80"; false on anything else or an empty list.
bool ParseValues(const std::string& text, std::vector<Pair>& out) {
  out.clear();
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(',', start), text.size());
    Pair p{};
    char tail = 0;
    const std::string item = text.substr(start, end - start);
    if (std::sscanf(item.c_str(), "%d/%d%c", &p.spo2, &p.hr, &tail) != 2) return false;
    out.push_back(p);
    start = end + 1;
  }
  return !out.empty();
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  std::string envFile;
  int changeEvery = 8;
  TestRtspServerOptions so;
  so.width = 1280;
  so.height = 720;
  so.fps = 10;
  std::vector<Pair> values = kValues;
  bool mjpeg = false;
  bool timeline = false;
  std::string recordingFile;
  int bitrateKbps = 4000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--env" && hasValue) {
      envFile = argv[++i];
    } else if (a == "--change-every" && hasValue) {
      changeEvery = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--size" && hasValue && ParseSize(argv[i + 1], so.width, so.height)) {
      ++i;
    } else if (a == "--fps" && hasValue && std::atoi(argv[i + 1]) > 0) {
      so.fps = std::atoi(argv[++i]);
    } else if (a == "--values" && hasValue && ParseValues(argv[i + 1], values)) {
      ++i;
    } else if (a == "--key-frame-every" && hasValue && std::atoi(argv[i + 1]) > 0) {
      so.keyFrameEvery = std::atoi(argv[++i]);
    } else if (a == "--mjpeg") {
      mjpeg = true;
    } else if (a == "--timeline") {
      timeline = true;
    } else if (a == "--recording" && hasValue) {
      recordingFile = argv[++i];
    } else if (a == "--bitrate" && hasValue && std::atoi(argv[i + 1]) > 0) {
      bitrateKbps = std::atoi(argv[++i]);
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

  so.h264 = !mjpeg;
  // Every client watches one encoding of the stream, as from a real camera.
  so.shared = true;
  so.user = "demo";
  so.password = "demo pass";  // a space, so the demo also shows the quoting at work
  CameraRecordingOptions ro;
  if (!recordingFile.empty()) {
    ro.width = so.width;
    ro.height = so.height;
    ro.fps = so.fps;
    ro.values.clear();
    for (const Pair& p : values) ro.values.emplace_back(p.spo2, p.hr);
    ro.changeEverySeconds = changeEvery;
    ro.mjpeg = mjpeg;
    ro.keyFrameEvery = so.keyFrameEvery;
    ro.bitrateKbps = bitrateKbps;
    if (!std::filesystem::exists(recordingFile)) {
      std::printf("demo: recording the camera-like stream into %s\n", recordingFile.c_str());
      std::fflush(stdout);
      std::string encoder;
      const std::string failed = MakeCameraRecording(ro, recordingFile, &encoder);
      if (!failed.empty()) {
        std::fprintf(stderr, "demo: could not make the recording: %s\n", failed.c_str());
        return 1;
      }
      std::printf("demo: recorded with %s\n", encoder.c_str());
    }
    so.recording = recordingFile;
  }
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
  // The same camera in parts, for clients that take the credentials separately.
  env << "DEMO_RTSP_LOCATION=" << ShellQuote(camera->UrlWithCredentials("")) << "\n";
  env << "DEMO_RTSP_USER=demo\nDEMO_RTSP_PASSWORD=" << ShellQuote(so.password) << "\n";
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
  auto sinceStart = [&start] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
  };
  size_t requestsSeen = 0;
  size_t shown = SIZE_MAX;
  // The benchmarks time each post to a tenth of a second.
  const timespec slice{0, (timeline ? 100 : 200) * 1000 * 1000};
  const bool recorded = !so.recording.empty();
  const auto framePeriod = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / so.fps));
  for (;;) {
    auto shownSince = std::chrono::steady_clock::now();
    size_t index = static_cast<size_t>((shownSince - start) / std::chrono::seconds(changeEvery)) %
                   values.size();
    if (recorded) {
      // What the recording shows is where it is: the value of the frame served
      // last, shown since the first frame of that value was served.
      std::chrono::steady_clock::time_point servedAt;
      const int64_t position = camera->RecordingPosition(&servedAt);
      const int64_t perValue = FramesPerValue(ro);
      index = position < 0 ? 0 : static_cast<size_t>(position / perValue) % values.size();
      shownSince = position < 0 ? start : servedAt - (position % perValue) * framePeriod;
    }
    if (index != shown) {
      shown = index;
      const auto elapsed = shownSince - start;
      // The time lets the demo's verdict leave out a value shown too late to be read.
      std::printf("demo: camera now shows SpO2 %d, HR %d (at %.1f s)\n", values[index].spo2,
                  values[index].hr, std::chrono::duration<double>(elapsed).count());
      if (timeline) {
        std::printf("timeline %lld shows %d %d\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                    values[index].spo2, values[index].hr);
      }
      std::fflush(stdout);
    }
    if (timeline && ha.requestCount() > requestsSeen) {
      const auto all = ha.requests();
      for (size_t r = requestsSeen; r < all.size(); ++r) {
        const size_t at = all[r].target.find("/api/states/");
        if (all[r].method != "POST" || at == std::string::npos) continue;
        const auto body = nlohmann::json::parse(all[r].body, nullptr, false);
        const bool hasState =
            body.is_object() && body.contains("state") && body["state"].is_string();
        std::printf("timeline %lld posted %s %s\n", sinceStart(),
                    all[r].target.substr(at + 12).c_str(),
                    hasState ? body["state"].get<std::string>().c_str() : "?");
      }
      requestsSeen = all.size();
      std::fflush(stdout);
    }
    if (recorded) {
      if (sigtimedwait(&stopSet, nullptr, &slice) > 0) break;
      continue;
    }
    SimOptions sim;
    sim.width = so.width;
    sim.height = so.height;
    sim.spo2 = values[shown].spo2;
    sim.hr = values[shown].hr;
    sim.noise = 2;
    camera->SetFrame(RenderCameraFrame(sim));  // the clock strip shows the current time
    if (sigtimedwait(&stopSet, nullptr, &slice) > 0) break;
  }

  std::printf("demo: stopped at %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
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
