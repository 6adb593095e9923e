#include "camera/frame_source.h"
#include "camera/rtsp_source.h"

#include <dirent.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <thread>

#include "camera/keyframe_cadence.h"
#include "common/clock.h"
#include "common/log.h"
#include "framesim.h"
#include "layout/base_frame.h"
#include "layout/detection.h"
#include "reading/seven_segment.h"
#include "support/camera_recording.h"
#include "support/capture.h"
#include "support/fake_clock.h"
#include "support/rtsp_server.h"

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Against real RTSP servers on loopback.

// Short bounds so failure paths are quick, but generous enough that a loaded
// machine (an H.264 encoder starting up beside a parallel build) still opens.
RTSPOptions FastOptions() {
  RTSPOptions o;
  o.openTimeout = 15s;
  o.readTimeout = 4s;
  o.reconnectWaits = {300ms};
  o.idleReturn = 200ms;
  return o;
}

cv::Mat Solid(int w, int h, int v) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(v, v / 2, 255 - v)); }

// Grey level of a Solid frame: what cvtColor(BGR2GRAY) makes of it.
double GreyOfSolid(int v) { return 0.114 * v + 0.587 * (v / 2) + 0.299 * (255 - v); }

TEST(RTSPSource, DeliversPacedGreyFramesWithAuthentication) {
  TestRtspServerOptions so;
  so.width = 1280;
  so.height = 720;
  so.user = "viewer";
  so.password = "p w\"x";
  auto server = TestRtspServer::Start(so);
  ASSERT_TRUE(server);
  server->SetFrame(Solid(1280, 720, 200));
  const std::string url = server->UrlWithCredentials("viewer:p%20w%22x");
  // Every read is to deliver: a busy machine is given the program's own read bound.
  RTSPOptions o = FastOptions();
  o.readTimeout = 20s;
  auto src = NewRTSPSource(url, o);
  ASSERT_TRUE(src) << src.error().message;
  EXPECT_EQ((*src)->Name(), "RTSP stream: " + server->UrlWithCredentials("viewer:****"));
  std::vector<std::chrono::steady_clock::time_point> called, at;
  for (int i = 0; i < 3; ++i) {
    called.push_back(std::chrono::steady_clock::now());
    FrameRead r = (*src)->Next();
    at.push_back(std::chrono::steady_clock::now());
    ASSERT_FALSE(r.error) << r.error->message;
    ASSERT_TRUE(r.shouldContinue);
    ASSERT_EQ(r.image.type(), CV_8UC1);
    EXPECT_EQ(r.image.cols, 1280);
    EXPECT_EQ(r.image.rows, 720);
    EXPECT_NEAR(cv::mean(r.image)[0], GreyOfSolid(200), 6);
  }
  // Paced, not a stream at the camera's rate. The exact 500 ms edge is checked on
  // the fake clock. Seen from out here, a frame's time is taken somewhere inside its
  // call, and on a busy machine the work after it (the conversion) can bring two
  // returns close together; but a call can never return sooner than 500 ms after the
  // one before it began.
  EXPECT_GE(at[1] - called[0], 500ms);
  EXPECT_GE(at[2] - called[1], 500ms);
  EXPECT_TRUE((*src)->IsActive());
}

TEST(RTSPSource, FrameAfterABusyLoopIsCurrentNotBacklog) {
  TestRtspServerOptions so;
  so.h264 = false;
  auto server = TestRtspServer::Start(so);
  ASSERT_TRUE(server);
  server->SetFrame(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(40)));
  auto src = NewRTSPSource(server->Url(), FastOptions());
  ASSERT_TRUE(src) << src.error().message;
  ASSERT_FALSE((*src)->Next().image.empty());
  std::this_thread::sleep_for(300ms);
  // The scene changes while the loop is busy.
  server->SetFrame(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(220)));
  std::this_thread::sleep_for(2500ms);
  FrameRead r = (*src)->Next();
  ASSERT_FALSE(r.image.empty());
  // The new scene (about 220 after JPEG), not the old one (about 40) from the ~25
  // frames sent meanwhile.
  EXPECT_GT(cv::mean(r.image)[0], 150);
}

TEST(RTSPSource, RefusedAuthenticationFailsWithoutThePassword) {
  TestRtspServerOptions so;
  so.user = "viewer";
  so.password = "right";
  auto server = TestRtspServer::Start(so);
  ASSERT_TRUE(server);
  auto src = NewRTSPSource(server->UrlWithCredentials("viewer:wr0ng"), FastOptions());
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().message,
            "failed to connect to RTSP stream: Error opening file: rtspsrc location=\"rtsp://"
            "127.0.0.1:" +
                std::to_string(server->Port()) +
                "/cam\" user-id=\"viewer\" user-pw=\"****\" latency=0 ! decodebin ! videoconvert ! "
                "appsink drop=true max-buffers=1 sync=false");
}

// The requests of `method` the server received from index `from` on.
std::vector<std::string> RequestsOf(const TestRtspServer& server, const std::string& method,
                                    size_t from = 0) {
  std::vector<std::string> out;
  const auto all = server.Requests();
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].rfind(method + " ", 0) == 0) out.push_back(all[i]);
  }
  return out;
}

// The scheme keeps its meaning all the way to the camera, and the query arrives as
// written.
TEST(RTSPSource, SchemeAndQueryReachTheCamera) {
  TestRtspServerOptions so;
  so.h264 = false;
  auto server = TestRtspServer::Start(so);
  ASSERT_TRUE(server);
  const std::string hostPort = "127.0.0.1:" + std::to_string(server->Port());
  struct Case {
    std::string url;
    std::string describe;  // the DESCRIBE request the camera sees
    bool tcp;
  } cases[] = {
      {"rtsp://" + hostPort + "/cam?channel=1&subtype=0",
       "DESCRIBE rtsp://" + hostPort + "/cam?channel=1&subtype=0", false},
      {"rtspt://" + hostPort + "/cam?name=a%20b", "DESCRIBE rtsp://" + hostPort + "/cam?name=a%20b",
       true},
      {"rtspt://" + hostPort + "/cam", "DESCRIBE rtsp://" + hostPort + "/cam", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const size_t before = server->Requests().size();
    auto src = NewRTSPSource(c.url, FastOptions());
    ASSERT_TRUE(src) << src.error().message;
    EXPECT_FALSE((*src)->Next().image.empty());
    EXPECT_EQ(RequestsOf(*server, "DESCRIBE", before), std::vector<std::string>{c.describe});
    const auto setups = RequestsOf(*server, "SETUP", before);
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0].find("RTP/AVP/TCP") != std::string::npos, c.tcp) << setups[0];
    EXPECT_EQ(setups[0].find("client_port=") == std::string::npos, c.tcp) << setups[0];
  }
}

// An rtsps camera is checked against the system store; a self-signed one opens only
// when the operator pinned its very certificate, and its media stays inside TLS.
TEST(RTSPSource, TlsCameraIsVerifiedOrPinned) {
  ScopedTempDir dir;
  const TestCertificate camera = MakeSelfSignedCertificate(dir.path(), "camera");
  const TestCertificate other = MakeSelfSignedCertificate(dir.path(), "other");
  if (camera.certFile.empty() || other.certFile.empty()) GTEST_SKIP() << "openssl is missing";
  TestRtspServerOptions so;
  so.h264 = false;
  so.user = "viewer";
  so.password = "s3cret-pass";
  so.tlsCertFile = camera.certFile;
  so.tlsKeyFile = camera.keyFile;
  auto server = TestRtspServer::Start(so);
  ASSERT_TRUE(server);
  const std::string url = server->Url();
  ASSERT_EQ(url.rfind("rtsps://", 0), 0u);

  struct Case {
    const char* name;
    std::string pinned;
    bool opens;
  } cases[] = {
      {"system store only", "", false},
      {"another certificate pinned", other.certFile, false},
      {"its certificate pinned", camera.certFile, true},
  };
  const std::string refused =
      "camera certificate not trusted (unknown authority, not issued for this address)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RTSPOptions o = FastOptions();
    o.openTimeout = 5s;
    o.trustedCertificate = c.pinned;
    const size_t before = server->Requests().size();
    std::string why;
    auto src = NewRTSPSource(url, o, &why);
    ASSERT_EQ(static_cast<bool>(src), c.opens) << (src ? "" : src.error().message + " / " + why);
    if (!c.opens) {
      // Refused before any request was read, so no credentials left the process.
      EXPECT_TRUE(server->Requests().size() == before);
      EXPECT_EQ(why, refused);
      continue;
    }
    EXPECT_FALSE((*src)->Next().image.empty());
    const auto setups = RequestsOf(*server, "SETUP", before);
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_NE(setups[0].find("RTP/AVP/TCP"), std::string::npos) << setups[0];
  }
}

// The operator learns why in a few words, from what the camera or GStreamer said.
TEST(RTSPSource, SaysWhyTheCameraCannotBeOpened) {
  TestRtspServerOptions locked;
  locked.h264 = false;
  locked.user = "viewer";
  locked.password = "right-password";
  auto guarded = TestRtspServer::Start(locked);
  TestRtspServerOptions audio;
  audio.audioOnly = true;
  auto microphone = TestRtspServer::Start(audio);
  auto silent = SilentRtspServer::Start();
  ASSERT_TRUE(guarded && microphone && silent);
  struct Case {
    std::string url;
    std::string reason;
  } cases[] = {
      {guarded->UrlWithCredentials("viewer:wrong-password"),
       "unauthorized: the camera refused the login in the URL"},
      {microphone->Url(), "no video stream it can decode"},
      {silent->Url(), "no frame within 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RTSPOptions o = FastOptions();
    o.openTimeout = 2s;
    std::string why;
    auto src = NewRTSPSource(c.url, o, &why);
    ASSERT_FALSE(src);
    EXPECT_EQ(why, c.reason);
  }
}

TEST(RTSPSource, NothingListeningFailsQuickly) {
  int port = 0;
  {
    auto server = TestRtspServer::Start({});
    ASSERT_TRUE(server);
    port = server->Port();
  }
  const auto start = std::chrono::steady_clock::now();
  auto src = NewRTSPSource("rtsp://127.0.0.1:" + std::to_string(port) + "/cam", FastOptions());
  EXPECT_FALSE(src);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

TEST(RTSPSource, CameraThatNeverSendsVideoFailsWithinTheBound) {
  auto silent = SilentRtspServer::Start();
  ASSERT_TRUE(silent);
  RTSPOptions o = FastOptions();
  o.openTimeout = 2s;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    auto src = NewRTSPSource(silent->Url(), o);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(src);
    EXPECT_EQ(
        src.error().message.rfind("failed to connect to RTSP stream: Error opening file: ", 0), 0u);
    EXPECT_LT(took, 4s);
  }
  EXPECT_GE(silent->PlaysAnswered(), 1);
}

// Frames under 640x480 are never handed out, but reported, so the caller sees a
// camera that sends unusable frames rather than one that has gone quiet.
TEST(RTSPSource, SmallFramesAreReportedNotDelivered) {
  TestRtspServerOptions so;
  so.width = 320;
  so.height = 240;
  so.h264 = false;
  auto server = TestRtspServer::Start(so);
  ASSERT_TRUE(server);
  auto src = NewRTSPSource(server->Url(), FastOptions());
  ASSERT_TRUE(src) << src.error().message;
  for (int i = 0; i < 3; ++i) {
    FrameRead r = (*src)->Next();
    EXPECT_TRUE(r.image.empty());
    EXPECT_TRUE(r.shouldContinue);
    EXPECT_FALSE(r.error);
    ASSERT_TRUE(r.tooSmall);
    EXPECT_EQ(*r.tooSmall, cv::Size(320, 240));
    EXPECT_TRUE((*src)->NextImmediate().tooSmall);
  }
  EXPECT_GE((*src)->FrameCount(), 6);  // frames were read and dropped
}

TEST(RTSPSource, PacingDropsAt499AndDeliversAt500) {
  TestRtspServerOptions so;
  so.h264 = false;
  so.fps = 25;
  auto server = TestRtspServer::Start(so);
  ASSERT_TRUE(server);
  for (const auto& [step, framesPerDelivery] :
       {std::pair<Duration, int64_t>{499ms, 2}, std::pair<Duration, int64_t>{500ms, 1}}) {
    FakeClock clock;
    clock.onNow = step;  // every reading of the clock is `step` later
    RTSPOptions o = FastOptions();
    o.clock = &clock;
    // Every frame decoded, so that each read of the sink is one frame of the
    // camera's and the count shows where the pacing let one out. (Decoding key
    // frames only, the source waits out the pacing before it asks for a frame.)
    o.decode = DecodeMode::All;
    auto src = NewRTSPSource(server->Url(), o);
    ASSERT_TRUE(src) << src.error().message;
    ASSERT_FALSE((*src)->Next().image.empty());
    const int64_t before = (*src)->FrameCount();
    ASSERT_FALSE((*src)->Next().image.empty());
    EXPECT_EQ((*src)->FrameCount() - before, framesPerDelivery) << Millis(step);
    // NextImmediate does not pace.
    const int64_t beforeImmediate = (*src)->FrameCount();
    ASSERT_FALSE((*src)->NextImmediate().image.empty());
    EXPECT_EQ((*src)->FrameCount() - beforeImmediate, 1);
  }
}

// Closes `source` after `limit` unless destroyed first, so that a Next waiting for a
// time a scripted clock never reaches fails the test instead of hanging it.
class CloseAfter {
 public:
  CloseAfter(RTSPSource& source, Duration limit)
      : thread_([this, &source, limit] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) (void)source.Close();
        }) {}
  ~CloseAfter() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The lines of `text` that end with `message`, with their time prefix cut off:
// "I message" for an Info line.
std::vector<std::string> LinesEndingWith(const std::string& text, const std::string& message) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("] ");
    if (at == std::string::npos || line.size() < message.size() ||
        line.compare(line.size() - message.size(), message.size(), message) != 0) {
      continue;
    }
    out.push_back(line.substr(at + 2));
  }
  return out;
}

// The connection lines go to the console only, the timing line to the log file only,
// and NextImmediate leaves the pacing times alone: the next Next still measures from
// the last frame Next handed out.
TEST(RTSPSource, LogLinesAndPacingAroundNextImmediate) {
  TestRtspServerOptions so;
  so.h264 = false;
  so.fps = 25;
  auto server = TestRtspServer::Start(so);
  ASSERT_TRUE(server);
  ScopedTempDir dir;
  auto file = LogWriter::Open("run.log");
  ASSERT_TRUE(file);
  const bool savedDebugMode = DEBUG_MODE;
  LogWriter* const savedLogger = globalLogger;
  DEBUG_MODE = true;
  globalLogger = file->get();
  FakeClock clock;
  RTSPOptions o = FastOptions();
  o.clock = &clock;
  StdoutCapture out;
  auto src = NewRTSPSource(server->Url(), o);
  int64_t nextReads = -1;
  if (src) {
    CloseAfter bound(**src, 10s);
    const MonoTime start = clock.mono;
    EXPECT_FALSE((*src)->Next().image.empty());
    clock.mono = start + 400ms;
    EXPECT_FALSE((*src)->NextImmediate().image.empty());
    clock.mono = start + 500ms;
    const int64_t before = (*src)->FrameCount();
    EXPECT_FALSE((*src)->Next().image.empty());
    nextReads = (*src)->FrameCount() - before;
  }
  const std::string console = out.Finish();
  DEBUG_MODE = savedDebugMode;
  globalLogger = savedLogger;
  ASSERT_TRUE(src) << src.error().message;
  EXPECT_EQ(nextReads, 1) << "the frame at +500 ms is handed out at once";
  const std::string logged = ReadFile("run.log");
  const std::string timing = "  [TIMING] Frame acquired: +500ms since last (target: 500ms)";
  EXPECT_EQ(LinesEndingWith(logged, timing), std::vector<std::string>{"D " + timing}) << logged;
  EXPECT_TRUE(LinesEndingWith(console, timing).empty()) << console;
  for (const std::string message :
       {"📡 Connecting via GStreamer pipeline...", "📊 Processing frames at 2 per second"}) {
    EXPECT_EQ(LinesEndingWith(console, message), std::vector<std::string>{"I " + message})
        << console;
    EXPECT_TRUE(LinesEndingWith(logged, message).empty()) << logged;
  }
}

// A lost camera is reopened after 5 s, 10 s and then every 10 s (on the source's
// clock, the production schedule), for as long as the source is open; each failed
// reopen is an error the caller sees without the source ending, and the waits
// return to the caller. A camera back after 90 s delivers again within 20 s.
TEST(RTSPSource, LostCameraIsReopenedEveryTenSecondsUntilItReturns) {
  TestRtspServerOptions so;
  so.h264 = false;
  auto server = TestRtspServer::Start(so);
  ASSERT_TRUE(server);
  so.port = server->Port();
  FakeClock clock;
  RTSPOptions o = FastOptions();
  o.clock = &clock;
  o.reconnectWaits = RTSPOptions().reconnectWaits;
  o.idleReturn = 1s;
  o.openTimeout = 3s;
  auto src = NewRTSPSource(server->Url(), o);
  ASSERT_TRUE(src) << src.error().message;
  CloseAfter bound(**src, 60s);
  ASSERT_FALSE((*src)->Next().image.empty());
  server.reset();  // switched off

  const Duration backAt = 90s;
  std::vector<Duration> failedAt;  // fake time slept before each failed reopen
  int emptyHanded = 0;
  FrameRead r(cv::Mat(), true);
  for (int i = 0; i < 1000 && r.image.empty() && r.shouldContinue; ++i) {
    r = (*src)->Next();
    if (r.error) {
      EXPECT_EQ(r.error->message.rfind("reconnect failed: Error opening file: rtspsrc ", 0), 0u)
          << r.error->message;
      EXPECT_TRUE(r.shouldContinue);
      EXPECT_TRUE((*src)->IsActive());
      failedAt.push_back(clock.Slept());
    } else if (r.image.empty()) {
      ++emptyHanded;
    }
    if (!server && clock.Slept() >= backAt) server = TestRtspServer::Start(so);  // back on its port
  }
  ASSERT_FALSE(r.image.empty()) << "no frame after " << failedAt.size() << " reopens";
  // The loss itself is noticed within one idle return of the last frame, and how
  // much fake time that took depends on when the source's reads came back on a
  // loaded machine; the schedule after it must not.
  ASSERT_EQ(failedAt.size(), 9u);
  EXPECT_GE(failedAt[0], 5s);
  EXPECT_LE(failedAt[0], 5s + o.idleReturn);
  for (size_t i = 1; i < failedAt.size(); ++i) EXPECT_EQ(failedAt[i] - failedAt[i - 1], 10s) << i;
  EXPECT_EQ(clock.Slept(),
            failedAt.back() + 10s);  // the reopen 10 s after the last failed one succeeds
  EXPECT_LE(clock.Slept() - backAt, 20s);
  EXPECT_GE(emptyHanded, 90);  // at least once a second
  EXPECT_TRUE((*src)->IsActive());
}

TEST(RTSPSource, ServerRestartIsOneQuietReconnection) {
  TestRtspServerOptions so;
  so.h264 = false;
  auto server = TestRtspServer::Start(so);
  ASSERT_TRUE(server);
  so.port = server->Port();
  auto src = NewRTSPSource(server->Url(), FastOptions());
  ASSERT_TRUE(src) << src.error().message;
  ASSERT_FALSE((*src)->Next().image.empty());
  server->Stop();
  server.reset();
  std::thread restart([&] {
    std::this_thread::sleep_for(100ms);
    server = TestRtspServer::Start(so);
  });
  // The failed read, the wait and the reopen all happen inside these calls.
  FrameRead r;
  for (int i = 0; i < 50 && r.image.empty(); ++i) {
    r = (*src)->Next();
    ASSERT_FALSE(r.error) << r.error->message;
    ASSERT_TRUE(r.shouldContinue);
  }
  restart.join();
  EXPECT_FALSE(r.image.empty());
  EXPECT_TRUE((*src)->IsActive());
}

TEST(RTSPSource, FrozenCameraFailsTheReadAndResumes) {
  TestRtspServerOptions so;
  so.h264 = false;
  auto server = TestRtspServer::Start(so);
  ASSERT_TRUE(server);
  auto src = NewRTSPSource(server->Url(), FastOptions());
  ASSERT_TRUE(src) << src.error().message;
  ASSERT_FALSE((*src)->Next().image.empty());
  server->Freeze(true);
  std::thread thaw([&] {
    std::this_thread::sleep_for(2500ms);  // past the 2 s read bound
    server->Freeze(false);
  });
  const auto start = std::chrono::steady_clock::now();
  FrameRead r;
  for (int i = 0; i < 100 && r.image.empty(); ++i) {
    r = (*src)->Next();
    ASSERT_FALSE(r.error) << r.error->message;
  }
  thaw.join();
  EXPECT_FALSE(r.image.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
}

TEST(RTSPSource, CloseEndsAStalledReadQuickly) {
  TestRtspServerOptions so;
  so.h264 = false;
  auto server = TestRtspServer::Start(so);
  ASSERT_TRUE(server);
  RTSPOptions o = FastOptions();
  o.readTimeout = 20s;
  auto src = NewRTSPSource(server->Url(), o);
  ASSERT_TRUE(src) << src.error().message;
  ASSERT_FALSE((*src)->Next().image.empty());
  server->Freeze(true);
  std::thread closer([&] {
    std::this_thread::sleep_for(500ms);
    (void)(*src)->Close();
    (void)(*src)->Close();
  });
  const auto start = std::chrono::steady_clock::now();
  FrameRead r = (*src)->Next();
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(r.shouldContinue);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE((*src)->IsActive());
}

TEST(RTSPSource, CloseDuringThePauseTriesNoReopen) {
  TestRtspServerOptions so;
  so.h264 = false;
  auto server = TestRtspServer::Start(so);
  ASSERT_TRUE(server);
  FakeClock clock;
  RTSPOptions o = FastOptions();
  o.clock = &clock;
  o.reconnectWaits = {5s};
  auto src = NewRTSPSource(server->Url(), o);
  ASSERT_TRUE(src) << src.error().message;
  ASSERT_FALSE((*src)->Next().image.empty());
  server.reset();  // the read fails at once: the connection is gone
  // Closed from "another thread" 1.5 s into the wait.
  clock.onSleep = [&](Duration) {
    if (clock.Slept() >= 1500ms) (void)(*src)->Close();
  };
  FrameRead r;
  r.shouldContinue = true;
  for (int i = 0; i < 100 && r.shouldContinue; ++i) r = (*src)->Next();
  EXPECT_LT(clock.Slept(), 2s);  // well before the wait ends
  // No reopen was tried: against the stopped server it would have failed.
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.shouldContinue);
}

// ---------------------------------------------------------------------------
// Which frames are decoded.

// Key frames at the given seconds, and what the cadence announces after each.
struct CadenceCase {
  const char* name;
  DecodeMode mode;
  std::vector<double> keyFramesAt;
  // After each key frame: nothing (-1), or a decision: key frames only (1) or all
  // (0), with the interval announced.
  std::vector<std::pair<int, double>> announced;
  bool keyFramesOnlyAtEnd;
};

TEST(KeyFrameCadence, DecidesOnTheIntervalOfKeyFrames) {
  const std::pair<int, double> none{-1, 0};
  const CadenceCase cases[] = {
      {"one a second", DecodeMode::Auto, {0, 1, 2, 3, 4}, {none, none, none, {1, 1.0}, none}, true},
      {"one a second with jitter up to 1.2 s",
       DecodeMode::Auto,
       {0, 1.2, 2.1, 3.3, 4.2},
       {none, none, none, {1, 1.1}, none},
       true},
      {"twice a second", DecodeMode::Auto, {0, 0.5, 1.0, 1.5}, {none, none, none, {1, 0.5}}, true},
      {"every 10 s", DecodeMode::Auto, {0, 10, 20}, {none, {0, 10}, none}, false},
      {"every 2 s", DecodeMode::Auto, {0, 2, 4}, {none, {0, 2}, none}, false},
      {"just too far apart",
       DecodeMode::Auto,
       {0, 1.3, 2.6, 3.9, 5.2},
       {none, {0, 1.3}, none, none, none},
       false},
      {"camera turned from 1 s to 10 s",
       DecodeMode::Auto,
       {0, 1, 2, 3, 13},
       {none, none, none, {1, 1}, {0, 10}},
       false},
      {"camera turned from 10 s to 1 s",
       DecodeMode::Auto,
       {0, 10, 11, 12, 13},
       {none, {0, 10}, none, none, {1, 1}},
       true},
      {"one long gap breaks the run",
       DecodeMode::Auto,
       {0, 1, 2, 4, 5, 6, 7},
       {none, none, none, {0, 2}, none, none, {1, 1}},
       true},
      // Once on key frames only, a key frame lost on the way (a gap of 2 s) is borne;
      // a second one within eight intervals, or a gap longer than 2.5 s, switch back.
      {"one lost key frame is borne",
       DecodeMode::Auto,
       {0, 1, 2, 3, 5, 6, 7, 8},
       {none, none, none, {1, 1}, none, none, none, none},
       true},
      {"a jittery camera keeps its key frames only",
       DecodeMode::Auto,
       {0, 1, 2, 3, 4.2, 5.0, 6.2, 7.0, 8.2, 9.0},
       {none, none, none, {1, 1}, none, none, none, none, none, none},
       true},
      {"late key frames far apart are each borne",
       DecodeMode::Auto,
       {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14.9},
       {none, none, none, {1, 1}, none, none, none, none, none, none, none, none, none, none},
       true},
      {"key frames lost again and again",
       DecodeMode::Auto,
       {0, 1, 2, 3, 5, 6, 8},
       {none, none, none, {1, 1}, none, none, {0, 2}},
       false},
      {"a gap longer than 2.5 s",
       DecodeMode::Auto,
       {0, 1, 2, 3, 5.6},
       {none, none, none, {1, 1}, {0, 2.6}},
       false},
      {"key frames drifting to 1.4 s apart",
       DecodeMode::Auto,
       {0, 1, 2, 3, 4.4, 5.8},
       {none, none, none, {1, 1}, none, {0, 1.4}},
       false},
      {"headers apart from their frame count once",
       DecodeMode::Auto,
       {0, 0, 1, 1, 2, 2, 3},
       {none, none, none, none, none, none, {1, 1}},
       true},
      {"a clock that goes back restarts the watch",
       DecodeMode::Auto,
       {5, 6, 7, 1, 2, 3, 4},
       {none, none, none, none, none, none, {1, 1}},
       true},
      {"forced all", DecodeMode::All, {0, 1, 2, 3}, {none, {0, 1}, none, none}, false},
      {"forced key frames", DecodeMode::KeyFrames, {0, 10, 20}, {none, {1, 10}, none}, true},
  };
  for (const CadenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    KeyFrameCadence cadence(c.mode);
    ASSERT_EQ(c.keyFramesAt.size(), c.announced.size());
    for (size_t i = 0; i < c.keyFramesAt.size(); ++i) {
      SCOPED_TRACE(i);
      const auto at =
          std::chrono::duration_cast<Duration>(std::chrono::duration<double>(c.keyFramesAt[i]));
      const std::optional<CadenceDecision> d = cadence.OnKeyFrame(at);
      if (c.announced[i].first < 0) {
        EXPECT_FALSE(d);
        continue;
      }
      ASSERT_TRUE(d);
      EXPECT_EQ(d->keyFramesOnly, c.announced[i].first == 1);
      EXPECT_NEAR(std::chrono::duration<double>(d->interval).count(), c.announced[i].second, 0.01);
    }
    EXPECT_EQ(cadence.KeyFramesOnly(), c.keyFramesOnlyAtEnd);
  }
}

// Key frames now and then without a timestamp, on a machine up for two hours:
// timed by the arrival clock they would sit 7,200 s from their neighbours and
// flip the mode back and forth on every one.
TEST(KeyFrameClock, AStreamKeepsTheClockItsFirstKeyFrameChose) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const Duration uptime = seconds(7200);
  KeyFrameClock byStream;
  KeyFrameCadence cadence(DecodeMode::Auto);
  int announced = 0;
  for (int i = 0; i < 20; ++i) {
    const Duration t = milliseconds(500 * i);
    const std::optional<Duration> own = i % 3 == 2 ? std::nullopt : std::optional<Duration>(t);
    const std::optional<Duration> at = byStream.Place(own, uptime + t);
    EXPECT_EQ(at.has_value(), own.has_value()) << i;
    if (at && cadence.OnKeyFrame(*at)) ++announced;
  }
  EXPECT_TRUE(cadence.KeyFramesOnly());
  EXPECT_EQ(announced, 1);

  // A stream without timestamps is timed by arrival throughout, even when a
  // later buffer carries one.
  KeyFrameClock byArrival;
  EXPECT_EQ(byArrival.Place(std::nullopt, uptime), uptime);
  EXPECT_EQ(byArrival.Place(seconds(1), uptime + seconds(1)), uptime + seconds(1));
}

TEST(KeyFrameCadence, DecodedIntervalIsTheKeyFramesOrTheFirstAfterEachPacingWait) {
  using std::chrono::milliseconds;
  struct {
    int keyMs, expectedMs;
  } const cases[] = {
      {1000, 1000},  // a key frame a second: each is decoded
      {1200, 1200},  // jitter: still each
      {500, 500},    // exactly the pacing
      {300, 600},    // the second key frame after a handed-out one
      {40, 520},     // Motion JPEG at 25 frames a second: the 13th frame
      {100, 500},    // Motion JPEG at 10 frames a second: the 5th
      {0, 500},      // no interval known: the pacing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyMs);
    EXPECT_EQ(DecodedKeyFrameInterval(milliseconds(c.keyMs), milliseconds(500)),
              Duration(milliseconds(c.expectedMs)));
  }
}

struct ModeCase {
  const char* name;
  bool h264;
  int keyFrameEvery;  // frames, at 10 a second
  DecodeMode mode;
  bool keyFramesOnly;
};

// The lines of `console` that announce a mode of decoding, without their time.
std::vector<std::string> DecodingLines(const std::string& console) {
  std::vector<std::string> out;
  std::istringstream in(console);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("📷 Decoding");
    if (at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

class DecodeModeTest : public ::testing::TestWithParam<ModeCase> {};

// The stream gets its mode from its key frames, says so once, and a stream decoded
// from its key frames has decoded hardly more frames than it handed out.
TEST_P(DecodeModeTest, KeyFramesOnlyWhenTheyComeOftenEnough) {
  const ModeCase& c = GetParam();
  TestRtspServerOptions so;
  so.h264 = c.h264;
  so.keyFrameEvery = c.keyFrameEvery;
  so.fps = 10;
  auto server = TestRtspServer::Start(so);
  ASSERT_TRUE(server);
  SimOptions sim;
  sim.width = so.width;
  sim.height = so.height;
  sim.noise = 4;
  server->SetFrame(RenderCameraFrame(sim));
  RTSPOptions o = FastOptions();
  o.decode = c.mode;
  // Long enough for the decision: three intervals for auto to switch to key frames,
  // two for any other announcement.
  const double interval = c.keyFrameEvery / 10.0;
  const auto settle = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
      interval * (c.mode == DecodeMode::Auto && c.keyFramesOnly ? 3.5 : 2.3)));
  StdoutCapture out;
  auto src = NewRTSPSource(server->Url(), o);
  int64_t handedOut = 0;
  int64_t decoded = 0;
  if (src) {
    CloseAfter bound(**src, 30s);
    const auto until = std::chrono::steady_clock::now() + settle;
    while (std::chrono::steady_clock::now() < until && (*src)->IsActive()) (void)(*src)->Next();
    const int64_t before = (*src)->FramesDecoded();
    for (int i = 0; i < 4; ++i) handedOut += (*src)->Next().image.empty() ? 0 : 1;
    decoded = (*src)->FramesDecoded() - before;
    EXPECT_EQ((*src)->KeyFramesOnly(), c.keyFramesOnly);
  }
  const std::string console = out.Finish();
  ASSERT_TRUE(src) << src.error().message;
  EXPECT_EQ(handedOut, 4);
  // Once, with the interval the camera keeps (the test camera's frames come a
  // little late on a busy machine).
  const std::vector<std::string> lines = DecodingLines(console);
  ASSERT_EQ(lines.size(), 1u) << console;
  const std::string prefix = c.keyFramesOnly ? "📷 Decoding key frames only (one every "
                                             : "📷 Decoding every frame (key frames every ";
  ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  const std::string rest = lines[0].substr(prefix.size());
  EXPECT_EQ(rest.substr(rest.size() - 3), " s)") << lines[0];
  // Key frames only: the interval at which they are decoded, never less than the
  // pacing's half second (Motion JPEG sends ten a second here).
  const double logged = c.keyFramesOnly ? std::ceil(0.5 / interval - 1e-9) * interval : interval;
  EXPECT_NEAR(std::stod(rest), logged, logged * 0.2 + 0.05) << lines[0];
  if (c.keyFramesOnly) {
    // One decoded frame per frame handed out, and perhaps one asked for and lost to
    // the pacing's edge.
    EXPECT_LE(decoded, 6) << console;
  } else {
    EXPECT_GE(decoded, 15) << console;  // 2 s at 10 frames a second
  }
}

INSTANTIATE_TEST_SUITE_P(
    RTSPSource, DecodeModeTest,
    ::testing::Values(ModeCase{"H264KeyFrameEachSecond", true, 10, DecodeMode::Auto, true},
                      ModeCase{"H264KeyFrameEvery3s", true, 30, DecodeMode::Auto, false},
                      ModeCase{"H264KeyFrameEvery300ms", true, 3, DecodeMode::Auto, true},
                      ModeCase{"H264EachSecondAllAskedFor", true, 10, DecodeMode::All, false},
                      ModeCase{"H264Every1500msKeyFramesAskedFor", true, 15, DecodeMode::KeyFrames,
                               true},
                      ModeCase{"MotionJPEG", false, 1, DecodeMode::Auto, true}),
    [](const ::testing::TestParamInfo<ModeCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Conversion of decoded frames: the pixels the videoconvert element would give.

struct SampleUnref {
  void operator()(GstSample* s) const { gst_sample_unref(s); }
};
using SampleRef = std::unique_ptr<GstSample, SampleUnref>;
struct ObjectUnref {
  void operator()(gpointer o) const { gst_object_unref(o); }
};
struct PipelineStop {
  void operator()(GstElement* p) const {
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
  }
};
using TestPipeline = std::unique_ptr<GstElement, PipelineStop>;

TestPipeline Launch(const std::string& description) {
  gst_init(nullptr, nullptr);
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(description.c_str(), &err);
  if (err) {
    ADD_FAILURE() << description << ": " << err->message;
    g_error_free(err);
  }
  return TestPipeline(p ? GST_ELEMENT(gst_object_ref_sink(p)) : nullptr);
}

std::unique_ptr<GstElement, ObjectUnref> Named(GstElement* pipeline, const char* name) {
  return std::unique_ptr<GstElement, ObjectUnref>(gst_bin_get_by_name(GST_BIN(pipeline), name));
}

// The first `count` frames that `description` hands to an application sink that
// takes any raw format, as the camera source's sink does.
std::vector<SampleRef> Record(const std::string& description, size_t count) {
  std::vector<SampleRef> out;
  TestPipeline p = Launch(description + " ! appsink name=sink sync=false caps=video/x-raw");
  if (!p) return out;
  auto sink = Named(p.get(), "sink");
  gst_element_set_state(p.get(), GST_STATE_PLAYING);
  while (out.size() < count) {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND);
    if (!s) break;
    out.emplace_back(s);
  }
  return out;
}

// The frame as the pipeline used to hand it over: converted by videoconvert to
// BGR inside GStreamer, then copied row by row out of the sink's buffer.
cv::Mat ThroughVideoconvert(GstSample* decoded) {
  TestPipeline p = Launch(
      "appsrc name=src format=time ! videoconvert ! "
      "appsink name=sink sync=false caps=video/x-raw,format=BGR");
  if (!p) return {};
  auto src = Named(p.get(), "src");
  auto sink = Named(p.get(), "sink");
  g_object_set(src.get(), "caps", gst_sample_get_caps(decoded), nullptr);
  gst_element_set_state(p.get(), GST_STATE_PLAYING);
  gst_app_src_push_sample(GST_APP_SRC(src.get()), decoded);
  gst_app_src_end_of_stream(GST_APP_SRC(src.get()));
  SampleRef bgr(gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND));
  if (!bgr) return {};
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, gst_sample_get_caps(bgr.get())) ||
      GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGR) {
    return {};
  }
  GstBuffer* buffer = gst_sample_get_buffer(bgr.get());
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return {};
  cv::Mat out = cv::Mat(GST_VIDEO_INFO_HEIGHT(&info), GST_VIDEO_INFO_WIDTH(&info), CV_8UC3,
                        map.data, static_cast<size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)))
                    .clone();
  gst_buffer_unmap(buffer, &map);
  return out;
}

// Every frame converted by BGRConverter equals, pixel for pixel, the one
// videoconvert makes: decoded camera streams as the source receives them, and
// the other formats a decoder may hand over, odd sizes and 10-bit input included.
// Frames as decoders hand them over, each with where it came from: the camera
// streams as the source receives them (H.264 and Motion JPEG through decodebin),
// and the other formats a decoder may hand over, odd sizes and 10-bit input
// included.
struct RecordedFrames {
  std::string from;
  std::vector<SampleRef> samples;
  std::optional<SimOptions> shown;  // what a camera stream shows
};

std::vector<RecordedFrames> RecordEveryFormat() {
  std::vector<RecordedFrames> recorded;
  TestRtspServerOptions h264;
  h264.width = 1280;
  h264.height = 720;
  h264.fps = 25;
  TestRtspServerOptions mjpeg;
  mjpeg.h264 = false;
  mjpeg.fps = 25;
  for (const TestRtspServerOptions& so : {h264, mjpeg}) {
    auto server = TestRtspServer::Start(so);
    if (!server) {
      ADD_FAILURE() << "no test camera";
      continue;
    }
    SimOptions sim;
    sim.width = so.width;
    sim.height = so.height;
    sim.noise = 6;
    sim.tiltDeg = 1.5;
    sim.spo2 = 98;
    sim.hr = 61;
    server->SetFrame(RenderCameraFrame(sim));
    const std::string from = "rtspsrc location=" + server->Url() + " latency=0 ! decodebin";
    recorded.push_back(RecordedFrames{from, Record(from, 4), sim});
  }
  for (const char* format :
       {"I420,width=641,height=481", "NV12,width=640,height=480", "YUY2,width=642,height=480",
        "Y42B,width=640,height=480", "Y444,width=640,height=480", "I420_10LE,width=640,height=480",
        "RGBx,width=641,height=480", "BGR,width=641,height=480", "GRAY8,width=640,height=480",
        "I420,width=640,height=480,colorimetry=bt709",
        "I420,width=640,height=480,colorimetry=jpeg"}) {
    const std::string from =
        std::string("videotestsrc pattern=snow num-buffers=2 ! video/x-raw,format=") + format;
    recorded.push_back(RecordedFrames{from, Record(from, 2), std::nullopt});
  }
  return recorded;
}

// Every frame converted by BGRConverter equals, pixel for pixel, the one
// videoconvert makes.
TEST(BGRConverter, SamePixelsAsVideoconvert) {
  const std::vector<RecordedFrames> recorded = RecordEveryFormat();
  BGRConverter converter;  // one for all inputs: a change of format must be noticed
  for (const auto& [from, samples, shown] : recorded) {
    SCOPED_TRACE(from);
    ASSERT_FALSE(samples.empty());
    for (const SampleRef& sample : samples) {
      const cv::Mat want = ThroughVideoconvert(sample.get());
      ASSERT_FALSE(want.empty());
      const cv::Mat got = converter.Convert(sample.get());
      ASSERT_EQ(got.type(), CV_8UC3);
      ASSERT_EQ(got.size(), want.size());
      cv::Mat differs;
      cv::compare(got.reshape(1), want.reshape(1), differs, cv::CMP_NE);
      EXPECT_EQ(cv::countNonZero(differs), 0);
    }
  }
}

// The display areas of a camera frame, cut from its levelled base frame, and the
// layout they were found with.
struct ReadOff {
  DetectionResult layout;
  cv::Mat base;
  int64_t spo2 = -1, hr = -1;
};

ReadOff ReadDisplay(const cv::Mat& frame) {
  ReadOff out;
  out.base = prepareBaseFrame(frame);
  out.layout = DetectRotationAndWidth(out.base);
  if (!out.layout.Success) return out;
  const cv::Mat level =
      out.layout.Rotation == 0 ? out.base : applyTransforms(out.base, out.layout.Rotation, 1.0);
  auto cut = [&](const Rectangle& r) {
    return level(cv::Rect(static_cast<int>(r.Min.X), static_cast<int>(r.Min.Y),
                          static_cast<int>(r.Dx()), static_cast<int>(r.Dy())));
  };
  out.spo2 = ReadSevenSegment(cut(out.layout.Area[Vital::SpO2])).value;
  out.hr = ReadSevenSegment(cut(out.layout.Area[Vital::HR])).value;
  return out;
}

// Grey taken from the decoder's luma plane is the grey of the BGR frame the source
// used to hand out, to within one level, for every format; a camera frame gives
// nearly the same base frame, the same layout and the same readings.
TEST(GreyConverter, LumaIsTheGreyOfTheColourFrame) {
  const std::vector<RecordedFrames> recorded = RecordEveryFormat();
  GreyConverter grey;  // one for all inputs, as the source keeps one
  BGRConverter colour;
  for (const auto& [from, samples, shown] : recorded) {
    SCOPED_TRACE(from);
    ASSERT_FALSE(samples.empty());
    for (const SampleRef& sample : samples) {
      const cv::Mat bgr = colour.Convert(sample.get());
      ASSERT_FALSE(bgr.empty());
      cv::Mat want;
      cv::cvtColor(bgr, want, cv::COLOR_BGR2GRAY);
      const cv::Mat got = grey.Convert(sample.get());
      ASSERT_EQ(got.type(), CV_8UC1);
      ASSERT_EQ(got.size(), want.size());
      cv::Mat diff;
      cv::absdiff(got, want, diff);
      double worst = 0;
      cv::minMaxLoc(diff, nullptr, &worst);
      EXPECT_LE(worst, 1);
      if (!shown) continue;
      const ReadOff fromGrey = ReadDisplay(got);
      const ReadOff fromColour = ReadDisplay(bgr);
      EXPECT_LE(cv::countNonZero(fromGrey.base != fromColour.base), 20);
      ASSERT_TRUE(fromColour.layout.Success);
      ASSERT_TRUE(fromGrey.layout.Success);
      EXPECT_EQ(fromGrey.layout.Rotation, fromColour.layout.Rotation);
      EXPECT_EQ(fromGrey.layout.Width, fromColour.layout.Width);
      EXPECT_EQ(fromGrey.layout.Area[Vital::SpO2], fromColour.layout.Area[Vital::SpO2]);
      EXPECT_EQ(fromGrey.layout.Area[Vital::HR], fromColour.layout.Area[Vital::HR]);
      EXPECT_EQ(fromColour.spo2, shown->spo2);
      EXPECT_EQ(fromColour.hr, shown->hr);
      EXPECT_EQ(fromGrey.spo2, fromColour.spo2);
      EXPECT_EQ(fromGrey.hr, fromColour.hr);
    }
  }
}

// The benchmarks' camera-like stream: a recording of the display as a camera films
// it (texture, colour, fresh noise in every frame), served in a loop. Both values of
// a round are read off the frames it delivers, and again once the loop has come
// round, in the mode its key frames call for.
TEST(RTSPSource, ServesACameraLikeRecordingInALoop) {
  CameraRecordingOptions ro;
  ro.width = 640;
  ro.height = 480;
  ro.fps = 10;
  ro.values = {{97, 72}, {88, 104}};
  ro.changeEverySeconds = 1;
  ro.keyFrameEvery = 10;
  ro.bitrateKbps = 1500;
  char dir[] = "/tmp/quillet-recording.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string file = std::string(dir) + "/cam.mkv";
  const std::string made = MakeCameraRecording(ro, file);
  ASSERT_EQ(made, "");
  TestRtspServerOptions so;
  so.fps = ro.fps;
  so.recording = file;
  auto server = TestRtspServer::Start(so);
  ASSERT_TRUE(server);
  StdoutCapture out;
  auto src = NewRTSPSource(server->Url(), FastOptions());
  std::vector<std::pair<int64_t, int64_t>> read;
  int64_t position = -1;
  if (src) {
    CloseAfter bound(**src, 30s);
    // Two rounds of the loop at two frames a second, and a little more.
    for (int i = 0; i < 10 && (*src)->IsActive(); ++i) {
      FrameRead r = (*src)->Next();
      if (r.image.empty()) continue;
      EXPECT_EQ(r.image.size(), cv::Size(640, 480));
      const ReadOff seen = ReadDisplay(r.image);
      read.emplace_back(seen.spo2, seen.hr);
    }
    position = server->RecordingPosition(nullptr);
    EXPECT_TRUE((*src)->KeyFramesOnly());
  }
  const std::string console = out.Finish();
  ASSERT_TRUE(src) << src.error().message;
  server.reset();
  std::remove(file.c_str());
  ::rmdir(dir);
  EXPECT_GE(position, 2 * RecordingFrames(ro)) << "the recording did not loop";
  const auto count = [&](std::pair<int64_t, int64_t> v) {
    return std::count(read.begin(), read.end(), v);
  };
  // Each value is shown for 1 s of a 2 s round: at least two frames of each.
  EXPECT_GE(count({97, 72}), 2) << console;
  EXPECT_GE(count({88, 104}), 2) << console;
  EXPECT_EQ(count({97, 72}) + count({88, 104}), static_cast<long>(read.size()))
      << "a frame read as neither value";
}

// A camera joined in the middle of a group of pictures: its first frames are no key
// frames, and decoded without their reference they would be grey smears. The first
// frame handed out is the first key frame's picture, with the display readable.
TEST(RTSPSource, JoinedBetweenKeyFramesTheFirstFrameIsAWholePicture) {
  TestRtspServerOptions so;
  so.fps = 10;
  so.keyFrameEvery = 30;  // 3 s
  so.shared = true;       // one encoding for every client, as from a camera
  auto server = TestRtspServer::Start(so);
  ASSERT_TRUE(server);
  SimOptions sim;
  sim.width = so.width;
  sim.height = so.height;
  sim.spo2 = 94;
  sim.hr = 61;
  server->SetFrame(RenderCameraFrame(sim));
  // The first viewer starts the encoding; the second joins well after its first key
  // frame, before the next.
  auto first = NewRTSPSource(server->Url(), FastOptions());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_FALSE((*first)->Next().image.empty());
  std::this_thread::sleep_for(1s);
  auto joined = NewRTSPSource(server->Url(), FastOptions());
  ASSERT_TRUE(joined) << joined.error().message;
  CloseAfter bound(**joined, 30s);
  const FrameRead r = (*joined)->Next();
  ASSERT_FALSE(r.image.empty());
  const ReadOff seen = ReadDisplay(r.image);
  EXPECT_TRUE(seen.layout.Success) << "the first frame is no whole picture";
  EXPECT_EQ(seen.spo2, 94);
  EXPECT_EQ(seen.hr, 61);
}

TEST(GreyConverter, UnreadableSamplesGiveEmptyImages) {
  gst_init(nullptr, nullptr);
  GreyConverter converter;
  GstCaps* caps = gst_caps_from_string("video/x-raw,format=I420,width=640,height=480");
  GstBuffer* shortBuffer = gst_buffer_new_allocate(nullptr, 1000, nullptr);
  SampleRef sample(gst_sample_new(shortBuffer, caps, nullptr, nullptr));
  gst_buffer_unref(shortBuffer);
  gst_caps_unref(caps);
  EXPECT_TRUE(converter.Convert(sample.get()).empty());
  EXPECT_TRUE(converter.Convert(nullptr).empty());
}

TEST(BGRConverter, UnreadableSamplesGiveEmptyImages) {
  gst_init(nullptr, nullptr);
  BGRConverter converter;
  auto sampleOf = [](const char* caps, gsize bytes) {
    GstCaps* c = gst_caps_from_string(caps);
    GstBuffer* b = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    SampleRef s(gst_sample_new(b, c, nullptr, nullptr));
    gst_buffer_unref(b);
    gst_caps_unref(c);
    return s;
  };
  const struct {
    const char* caps;
    gsize bytes;
  } cases[] = {
      {"video/x-raw,format=I420,width=640,height=480,framerate=25/1", 1000},  // short buffer
      {"audio/x-raw,format=S16LE,rate=8000,channels=1,layout=interleaved", 640 * 480},
      {"video/x-raw,width=640,height=480", 640 * 480 * 2},  // no format
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    EXPECT_TRUE(converter.Convert(sampleOf(c.caps, c.bytes).get()).empty());
  }
  EXPECT_TRUE(converter.Convert(nullptr).empty());
  // The converter still works after refusing.
  SampleRef good =
      sampleOf("video/x-raw,format=GRAY8,width=640,height=480,framerate=25/1", 640 * 480);
  EXPECT_EQ(converter.Convert(good.get()).size(), cv::Size(640, 480));
}

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Resident memory in kB, from /proc/self/status.
long ResidentKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(RTSPSource, ReconnectCyclesLeakNothing) {
  TestRtspServerOptions so;
  so.h264 = false;
  so.width = 640;
  so.height = 480;
  auto server = TestRtspServer::Start(so);
  ASSERT_TRUE(server);
  auto cycle = [&] {
    auto src = NewRTSPSource(server->Url(), FastOptions());
    ASSERT_TRUE(src) << src.error().message;
    ASSERT_FALSE((*src)->NextImmediate().image.empty());
  };
  for (int i = 0; i < 5; ++i) cycle();  // warm-up: plugin loading, pools
  std::this_thread::sleep_for(300ms);
  const int fds = CountEntries("/proc/self/fd");
  const int threads = CountEntries("/proc/self/task");
  const long rss = ResidentKB();
  for (int i = 0; i < 30; ++i) cycle();
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(CountEntries("/proc/self/fd"), fds + 2);
  EXPECT_LE(CountEntries("/proc/self/task"), threads + 2);
  // A leaked pipeline holds decoder and buffer pools of several MB each. (Under
  // AddressSanitizer freed memory stays in its quarantine, so resident size says
  // nothing there; its leak checker covers that build.)
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(ResidentKB() - rss, 16 * 1024);
#else
  (void)rss;
#endif
}

}  // namespace
