// The frame loop over simulated camera frames, with the real base-frame
// preparation, detection, transforms, markers and camera-clock reader; only its
// seams to the outside are fakes: a scripted source paced on the fake clock, a
// scripted recognizer, and a recording publisher and notifier. Nothing sleeps.
#include "run/frame_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "framesim.h"
#include "publish/notification_markers.h"
#include "reading/timestamp_ocr.h"
#include "review/charted_publisher.h"
#include "review/page_frame.h"
#include "review/review_crops.h"
#include "sim_reader.h"
#include "support/capture.h"
#include "support/fake_clock.h"
#include "support/fakes.h"
#include "support/scripted_source.h"
#include "support/vision_standin.h"
#include "review/review_page.h"
#include "publish/notifier.h"
#include "publish/publication.h"

namespace {

using namespace std::chrono_literals;

// A camera frame of the simulated oximeter; `spo2` < 0 shows no display at all.
// Rendered once per kind, since a test asks for the same frames many times.
cv::Mat Camera(int spo2, int width = 640, int height = 480, int hr = 72) {
  static std::map<std::tuple<int, int, int, int>, cv::Mat> rendered;
  const auto key = std::make_tuple(spo2, width, height, hr);
  auto it = rendered.find(key);
  if (it == rendered.end()) {
    SimOptions o;
    o.width = width;
    o.height = height;
    o.spo2 = spo2;
    o.hr = hr;
    o.displayPresent = spo2 >= 0;
    it = rendered.emplace(key, RenderCameraFrame(o)).first;
  }
  return it->second;
}
cv::Mat NoDisplay() { return Camera(-1); }

std::vector<cv::Mat> Repeat(const cv::Mat& frame, int n) { return std::vector<cv::Mat>(n, frame); }

struct Harness {
  ScopedTempDir cwd;  // the notification markers land here
  FakeClock clock;
  ScriptedRecognizer rec;
  Processor processor{rec, clock};
  RecordingPublisher publisher;
  RecordingNotifier notifier;
  StopToken stop;
  Publication publication{&publisher, clock, &stop};
  ProcessingState state = NewProcessingState();
  LoopOutside outside;

  Harness() {
    outside.clock = &clock;
    outside.publication = &publication;
    outside.notifier = &notifier;
    outside.stop = &stop;
    outside.firstFramePath = "";
    // Unscripted frames read as an unclear image.
    rec.fallback = [](const std::string&) -> Result<Recognized> { return Fail("unclear"); };
  }

  std::vector<std::string> Run(FrameSource& source) { return LogMessages(RunRaw(source)); }
  std::string RunRaw(FrameSource& source) {
    StdoutCapture out;
    processFrames(source, processor, state, outside);
    return out.Finish();
  }
};

int Count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

struct DebugOff {
  bool saved = DEBUG_MODE, timing = TIMING_MODE;
  DebugOff() { DEBUG_MODE = false; }
  ~DebugOff() {
    DEBUG_MODE = saved;
    TIMING_MODE = timing;
  }
};

TEST(FrameLoop, SourceEndingAtOnceOnlyPrintsTheStartLines) {
  DebugOff quiet;
  Harness h;
  ScriptedSource source(h.clock, {});
  EXPECT_EQ(h.Run(source), (std::vector<std::string>{"Processing frames from: Scripted", ""}));
  EXPECT_EQ(source.calls, "N");
  EXPECT_EQ(h.state.ProcessedCount, 0);
}

TEST(FrameLoop, BackoffStagesWaitAndResume) {
  DebugOff quiet;
  Harness h;
  // 7 failures, a 10 s wait drained at 500 ms a frame, then stages 5 and 6.
  ScriptedSource source(h.clock, Repeat(NoDisplay(), 7 + 20 + 2));
  const auto lines = h.Run(source);
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(
        Count(lines, "  Detection failed (#" + std::to_string(i) + ") - trying next frame..."),
        i <= 4 ? 1 : 2)
        << i;
  }
  EXPECT_EQ(Count(lines, "  Detection failed (#7) - waiting 10s..."), 1);
  EXPECT_EQ(Count(lines, "⏰ Detection wait complete, resuming..."), 1);
  EXPECT_EQ(Count(lines, "🔍 Running detection..."), 7 + 2);
  EXPECT_EQ(h.state.DetectFailStage, 6);
  // Drained frames are neither counted nor prepared.
  EXPECT_EQ(h.state.ProcessedCount, 9);
}

TEST(FrameLoop, BackoffTable) {
  DebugOff quiet;
  struct Case {
    int64_t before;
    std::string message;
    Duration wait;
  } cases[] = {
      {0, "  Detection failed (#1) - trying next frame...", 0s},
      {5, "  Detection failed (#6) - trying next frame...", 0s},
      {6, "  Detection failed (#7) - waiting 10s...", 10s},
      {7, "  Detection failed (#8) - waiting 30s...", 30s},
      {8, "  Detection failed (#9) - waiting 60s...", 60s},
      {20, "  Detection failed (#21) - waiting 60s...", 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Harness h;
    h.state.DetectFailStage = c.before;
    ScriptedSource source(h.clock, {NoDisplay()});
    EXPECT_EQ(Count(h.Run(source), c.message), 1);
    EXPECT_EQ(h.state.DetectFailStage, c.before + 1);
    if (c.wait == 0s) {
      EXPECT_FALSE(IsSet(h.state.DetectWaitUntil));
    } else {
      EXPECT_EQ(h.state.DetectWaitUntil - h.clock.mono, c.wait);
    }
  }
}

TEST(FrameLoop, DrainingStopsWhenTheSourceEnds) {
  DebugOff quiet;
  Harness h;
  h.state.DetectWaitUntil = h.clock.mono + 60s;
  ScriptedSource source(h.clock, Repeat(NoDisplay(), 3));
  const auto lines = h.Run(source);
  EXPECT_EQ(source.calls, "NNN");
  EXPECT_EQ(Count(lines, "🔍 Running detection..."), 0);
  EXPECT_EQ(h.state.ProcessedCount, 0);
}

// One corrupted frame earns one unpaced retry; whatever that retry brings, the
// loop goes back to paced acquisitions.
TEST(FrameLoop, ExactlyOneImmediateRetryAfterACorruptedFrame) {
  DebugOff quiet;
  struct Case {
    const char* name;
    std::vector<cv::Mat> frames;
    std::deque<Result<int64_t>> answers;  // SpO2, HR per frame that is read
    std::string calls;
    int64_t failures;
    size_t published;
  };
  const Case cases[] = {
      // Implausible SpO2 20, then the display stays the same: the frames after the
      // retry are unchanged, which leaves the count at 1 but takes them paced.
      {"one corrupted, then the same display", Repeat(Camera(61), 6), {20, 72}, "NINNNN", 1, 0},
      // Frames 3 and 4 follow two and three corrupted frames; low confidence and no
      // change neither raise nor reset the count; success resets it, and the next
      // corrupted frame earns a retry of its own.
      {"runs of failures and a success",
       {Camera(61), Camera(62), Camera(63), Camera(64), Camera(64), Camera(66), Camera(67),
        Camera(68), Camera(68)},
       {20, 72, 20, 72, 20, 72, Fail("unclear"), 72, 96, 72, 20, 72, 96, 72},
       "NINNNNNIN",
       1,
       1},
      // A retry that brings no frame is spent all the same.
      {"the retry brings an empty frame",
       {Camera(61), cv::Mat(), Camera(61), Camera(61)},
       {20, 72},
       "NINN",
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.rec.answers = c.answers;
    ScriptedSource source(h.clock, c.frames);
    h.Run(source);
    EXPECT_EQ(source.calls, c.calls);
    EXPECT_EQ(h.state.ConsecutiveFailures, c.failures);
    EXPECT_EQ(h.publisher.published.size(), c.published);
    EXPECT_TRUE(h.rec.answers.empty());
  }
}

// Every reading the display shows reaches the publication: a new one is sent once,
// the same pair on new crops or on unchanged crops is not sent again.
TEST(FrameLoop, NewReadingsArePublishedOnce) {
  DebugOff quiet;
  Harness h;
  h.rec.answers = {96, 72, 96, 72};
  ScriptedSource source(h.clock, {Camera(96), Camera(96), Camera(61), Camera(61)});
  h.Run(source);
  ASSERT_EQ(h.publisher.published.size(), 1u);
  EXPECT_EQ(h.publication.LastPosted().Value[Vital::SpO2], 96);
  EXPECT_EQ(h.publication.SuccessCount(), 1);
  EXPECT_EQ(h.publisher.unavailable, 0);
}

TEST(FrameLoop, DetectionFailureNotificationOncePerRun) {
  DebugOff quiet;
  Harness h;
  // Frames every 40 s: more than 300 s of failures is reached at 360 s.
  ScriptedSource source(h.clock, Repeat(NoDisplay(), 12), 40s);
  h.Run(source);
  EXPECT_EQ(h.notifier.sent,
            std::vector<std::string>{
                "Velmora: Detection failing for 5+ minutes - pulse-ox not visible?"});
  EXPECT_TRUE(std::filesystem::exists(".detection_fail_notified"));
  EXPECT_TRUE(h.state.NotifiedDetectionFailure);
}

TEST(FrameLoop, NotificationTimingAndFailures) {
  DebugOff quiet;
  struct Case {
    const char* name;
    Duration pace;
    int frames;
    bool recent;
    bool fails;
    int wantSent;
    bool wantMarker, wantWarning;
  } cases[] = {
      // 300 s exactly is not "more than 300 s".
      {"exactly 300 s", 100s, 4, false, false, 0, false, false},
      {"301 s", 301s, 2, false, false, 1, true, false},
      {"marker recent", 400s, 3, true, false, 0, true, false},
      {"send fails, not retried", 400s, 4, false, true, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.recent) markDetectionFailNotification(h.clock);
    if (c.fails) h.notifier.failWith = "HTTP 500: down";
    ScriptedSource source(h.clock, Repeat(NoDisplay(), c.frames), c.pace);
    const auto lines = h.Run(source);
    EXPECT_EQ(static_cast<int>(h.notifier.sent.size()), c.wantSent);
    EXPECT_EQ(std::filesystem::exists(".detection_fail_notified"), c.wantMarker);
    EXPECT_EQ(Count(lines, "  Failed to send notification: HTTP 500: down"), c.wantWarning ? 1 : 0);
  }
}

// While a recent marker holds the notification back it is looked at again at every
// failure; a successful detection starts a new run of failures, which notifies again
// once the marker of the first has aged past the hour.
TEST(FrameLoop, RecentMarkerIsRecheckedAndSuccessStartsANewRun) {
  DebugOff quiet;
  Harness h;
  FakeClock earlier;
  earlier.wall = h.clock.wall - 2900s;
  markDetectionFailNotification(earlier);
  std::vector<cv::Mat> frames = Repeat(NoDisplay(), 4);
  frames.push_back(Camera(97, 1280, 720));  // locks a layout of the larger frame
  for (const cv::Mat& f : Repeat(NoDisplay(), 19))
    frames.push_back(f);  // which then no longer fits
  ScriptedSource source(h.clock, frames, 200s);
  const auto lines = h.Run(source);
  // Held back at 600 s (the marker is 3500 s old), sent at 800 s; the second run
  // starts at 1400 s and sends at 4600 s, 3800 s after the first.
  const std::string failing = "Velmora: Detection failing for 5+ minutes - pulse-ox not visible?";
  EXPECT_EQ(h.notifier.sent, (std::vector<std::string>{failing, failing}));
  EXPECT_EQ(Count(lines, "✓ Detection complete:"), 1);
  EXPECT_EQ(
      Count(lines, "Camera frame size changed from 1280x720 to 640x480! Resetting detection."), 1);
}

TEST(FrameLoop, CameraClockCheckedOnEveryTenthFrame) {
  DebugOff quiet;
  Harness h;
  CameraClockReader clockReader;
  h.outside.clockReader = &clockReader;
  // Frame k arrives at k x 500 ms; every tenth shows its clock `lag` behind.
  const std::map<int, int> lags = {{10, 3}, {20, -3}, {30, 4}, {40, -4}};
  std::vector<cv::Mat> frames;
  for (int k = 1; k <= 50; ++k) {
    SimOptions o;
    o.width = 1280;
    o.height = 720;
    const auto lag = lags.find(k);
    o.clockTime =
        h.clock.wall + k * 500ms - std::chrono::seconds(lag == lags.end() ? 0 : lag->second);
    frames.push_back(k == 50 ? cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(0))
                             : RenderCameraFrame(o));
  }
  ScriptedSource source(h.clock, frames);
  const auto lines = h.Run(source);
  EXPECT_EQ(Count(lines, "  Camera timestamp lag: 4s behind server"), 1);
  EXPECT_EQ(Count(lines, "  Camera timestamp ahead: 4s ahead of server"), 1);
  int failed = 0, checks = 0;
  for (const auto& l : lines) {
    if (l.rfind("  Timestamp OCR failed: ", 0) == 0) ++failed;
    if (l.rfind("  Camera timestamp ", 0) == 0 || l.rfind("  Timestamp OCR", 0) == 0) ++checks;
  }
  EXPECT_EQ(failed, 1);  // the black 50th frame shows no clock
  EXPECT_EQ(checks, 3);  // lags of exactly 3 s either way print nothing
  EXPECT_EQ(h.state.TimestampCheckCounter, 0);
}

TEST(FrameLoop, TimingHeaderOnRows1And21And41) {
  DebugOff quiet;
  TIMING_MODE = true;
  Harness h;
  h.rec.answers = {97, 72};
  h.publisher.onPublish = [&h](const Reading&) { h.clock.Advance(20ms); };
  ScriptedSource source(h.clock, Repeat(Camera(97), 45));
  const std::string out = h.RunRaw(source);
  std::vector<int> headerBefore;
  std::istringstream in(out);
  std::string l;
  int row = 0;
  bool header = false;
  while (std::getline(in, l)) {
    if (l.rfind("Frame | Acquire", 0) == 0) header = true;
    if (l.rfind("#", 0) == 0) {
      ++row;
      if (header) headerBefore.push_back(row);
      header = false;
    }
  }
  EXPECT_EQ(row, 45);
  EXPECT_EQ(headerBefore, (std::vector<int>{1, 21, 41}));
  // The posted frame's row carries the post's time; the total is the whole
  // iteration, the acquisition included.
  EXPECT_NE(out.find("#1    |   500ms |   0ms |    0ms |    0ms |       0ms |     0ms |    0ms "
                     "|     0ms |  20ms |  520ms"),
            std::string::npos)
      << out.substr(0, 400);
  TIMING_MODE = false;
  Harness off;
  ScriptedSource source2(off.clock, Repeat(Camera(97), 3));
  EXPECT_EQ(off.RunRaw(source2).find("Frame |"), std::string::npos);
  EXPECT_EQ(off.state.TimingFrameCount, 3);
}

// The rows of the timing table as numbers: frame, then the ten columns in order.
std::vector<std::vector<int64_t>> TimingRows(const std::string& out) {
  std::vector<std::vector<int64_t>> rows;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) != 0) continue;
    std::vector<int64_t> row;
    std::istringstream cells(line.substr(1));
    std::string cell;
    while (std::getline(cells, cell, '|')) row.push_back(std::stoll(cell));
    rows.push_back(row);
  }
  return rows;
}

// The columns split the whole iteration: every step lies in one of them (the turn
// by a locked rotation and the camera-clock reading too), and they add up to Total.
TEST(FrameLoop, TimingColumnsAddUpToTheWholeIteration) {
  DebugOff quiet;
  TIMING_MODE = true;
  Harness h;
  CameraClockReader clockReader;
  h.outside.clockReader = &clockReader;
  // Every reading of the clock moves it on, so steps without a wait of their own
  // take time as well.
  h.clock.onNow = 1ms;
  int read = 0;
  h.rec.fallback = [&](const std::string& label) -> Result<Recognized> {
    h.clock.Advance(120ms);
    return Recognized{label == "SpO2" ? 90 + read++ % 10 : 72, ValueSource::Service};
  };
  h.publisher.onPublish = [&h](const Reading&) { h.clock.Advance(30ms); };
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 11; ++i) {  // the 10th has its clock read
    SimOptions o;
    o.width = 1280;
    o.height = 720;
    o.tiltDeg = 2;
    o.spo2 = 90 + i % 10;
    frames.push_back(RenderCameraFrame(o));
  }
  ScriptedSource source(h.clock, frames);
  const std::string out = h.RunRaw(source);
  EXPECT_NE(h.state.LockedRotation, 0);
  const auto rows = TimingRows(out);
  ASSERT_EQ(rows.size(), 11u) << out;
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "frame " << row[0]);
    ASSERT_EQ(row.size(), 11u);
    int64_t parts = 0;
    for (size_t i = 1; i + 1 < row.size(); ++i) parts += row[i];
    EXPECT_EQ(parts, row[10]);
    EXPECT_GE(row[1], 500);  // Acquire
    EXPECT_GE(row[5], 120);  // OCR_SpO2
    EXPECT_GE(row[6], 120);  // OCR_HR
    EXPECT_GE(row[9], 30);   // HASS
  }
}

TEST(FrameLoop, AcquisitionErrorsAreLoggedAndTheLoopGoesOn) {
  DebugOff quiet;
  Harness h;
  int calls = 0;
  ScriptedSource source(h.clock, {});
  source.override_ = [&]() -> FrameRead {
    ++calls;
    if (calls == 1) return FrameRead{cv::Mat(), true, Error{"glitch"}};
    if (calls == 2) return FrameRead{cv::Mat(), true, std::nullopt};
    return FrameRead{cv::Mat(), false, Error{"reconnect failed: gone"}};
  };
  const auto lines = h.Run(source);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Count(lines, "Error reading frame: glitch"), 1);
  EXPECT_EQ(Count(lines, "Error reading frame: reconnect failed: gone"), 1);
}

TEST(FrameLoop, FirstBaseFrameIsSavedOnce) {
  DebugOff quiet;
  Harness h;
  std::filesystem::create_directory("test_output");
  h.outside.firstFramePath = "test_output/pre_threshold_gray.png";
  ScriptedSource source(h.clock, Repeat(NoDisplay(), 2));
  const auto lines = h.Run(source);
  EXPECT_EQ(Count(lines, "💾 Saved base frame to test_output/pre_threshold_gray.png"), 1);
  EXPECT_TRUE(std::filesystem::exists("test_output/pre_threshold_gray.png"));
}

// On a full disk the image is not there, so it is not announced as saved.
TEST(FrameLoop, FirstBaseFrameThatCannotBeWrittenIsNotAnnounced) {
  DebugOff quiet;
  Harness h;
  std::filesystem::create_directory("test_output");
  std::filesystem::create_symlink("/dev/full", "test_output/pre_threshold_gray.png");
  h.outside.firstFramePath = "test_output/pre_threshold_gray.png";
  ScriptedSource source(h.clock, Repeat(NoDisplay(), 2));
  const auto lines = h.Run(source);
  EXPECT_EQ(Count(lines, "💾 Saved base frame to test_output/pre_threshold_gray.png"), 0);
  EXPECT_EQ(Count(lines,
                  "Could not save base frame: write test_output/pre_threshold_gray.png: "
                  "No space left on device"),
            1);
}

// A reading completed after the stop line is not posted: the stop comes while the
// HR crop is being read, as a signal can at any moment.
TEST(FrameLoop, NothingIsPostedOnceStopping) {
  DebugOff quiet;
  Harness h;
  h.rec.answers = {96, 72};
  ScriptedSource source(h.clock, {Camera(96), Camera(61), Camera(62)});
  h.rec.fallback = [&](const std::string& label) -> Result<Recognized> {
    if (label == "HR") {
      h.stop.Request();
      (void)source.Close();
    }
    return Recognized{label == "HR" ? 75 : 95, ValueSource::Service};
  };
  const auto lines = h.Run(source);
  ASSERT_EQ(h.publisher.published.size(), 1u);  // 96/72 only; 95/75 came after the stop
  EXPECT_EQ(h.publisher.published[0].Value[Vital::SpO2], 96);
  EXPECT_EQ(Count(lines, "📊 SpO2: 95%  HR: 75 bpm"), 1);
  EXPECT_EQ(h.state.ProcessedCount, 2);
}

// A stop while the recognizer waits for the rate limit ends the wait at once (no
// time passes on the clock), asks the service nothing more and posts nothing more.
TEST(FrameLoop, StopDuringTheRateLimitWaitEndsTheRunAtOnce) {
  DebugOff quiet;
  Harness h;
  VisionStandin vision("loop-key", GeminiModel);
  ASSERT_TRUE(vision.Start());
  vision.SetReader([](const std::string& label, const cv::Mat& image) {
    return ReadSimAnswer(image, label, 640, 480);
  });
  RecognizerSettings settings;
  settings.service.apiKey = "loop-key";
  settings.service.baseURL = vision.BaseURL();
  settings.localReader = false;  // with it, nothing ever waits for the rate limit
  DisplayRecognizer recognizer(settings, h.clock, &h.stop);
  Processor processor(recognizer, h.clock);
  // Four new pairs make eight calls; the fifth pair's first call has to wait.
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 6; ++i) frames.push_back(Camera(90 + i, 640, 480, 60 + i));
  ScriptedSource source(h.clock, frames);
  MonoTime stoppedAt{};
  h.clock.onSleep = [&](Duration) {
    stoppedAt = h.clock.mono;
    h.stop.Request();  // what the stop-signal thread does
    (void)source.Close();
  };
  StdoutCapture out;
  processFrames(source, processor, h.state, h.outside);
  const auto lines = LogMessages(out.Finish());
  EXPECT_EQ(Count(lines, "⏳ Rate limit: waiting 59s..."), 1);
  EXPECT_EQ(h.clock.mono, stoppedAt);
  EXPECT_EQ(vision.RequestCount(), 8u);
  ASSERT_EQ(h.publisher.published.size(), 4u);
  EXPECT_EQ(h.publisher.published.back().Value[Vital::SpO2], 93);
  EXPECT_EQ(h.publisher.published.back().Value[Vital::HR], 63);
  EXPECT_EQ(h.state.ProcessedCount, 5);
}

// The real recognizer with the local reader, over simulated frames whose values
// change with every frame, beside a vision stand-in that reads what it is sent.
struct LocalReading {
  Harness h;
  VisionStandin vision{"loop-key", GeminiModel};
  RecognizerSettings settings;
  std::unique_ptr<DisplayRecognizer> recognizer;
  std::unique_ptr<Processor> processor;

  bool Start() {
    if (!vision.Start()) return false;
    vision.SetReader([](const std::string& label, const cv::Mat& image) {
      return ReadSimAnswer(image, label, 640, 480);
    });
    settings.service.apiKey = "loop-key";
    settings.service.baseURL = vision.BaseURL();
    recognizer = std::make_unique<DisplayRecognizer>(settings, h.clock, &h.stop);
    processor = std::make_unique<Processor>(*recognizer, h.clock);
    return true;
  }
  std::vector<std::string> Run(const std::vector<int>& spo2Values) {
    std::vector<cv::Mat> frames;
    for (int v : spo2Values) frames.push_back(Camera(v));
    ScriptedSource source(h.clock, frames);
    StdoutCapture out;
    processFrames(source, *processor, h.state, h.outside);
    return LogMessages(out.Finish());
  }
  std::vector<int64_t> PostedSpO2() const {
    std::vector<int64_t> v;
    for (const Reading& r : h.publisher.published) v.push_back(r.Value[Vital::SpO2]);
    return v;
  }
};

// The service down: every change is still posted in the frame that shows it, and
// the loop never waits on the service or the rate limit.
TEST(FrameLoop, ServiceDownEveryChangeIsPostedAtOnce) {
  DebugOff quiet;
  LocalReading run;
  ASSERT_TRUE(run.Start());
  run.vision.SetMode(VisionStandin::Mode::ServerError);
  (void)run.Run({90, 91, 92, 93, 94, 95, 96, 97, 98, 99});
  EXPECT_EQ(run.PostedSpO2(), (std::vector<int64_t>{90, 91, 92, 93, 94, 95, 96, 97, 98, 99}));
  EXPECT_EQ(run.vision.RequestCount(), 1u);  // then it is left alone for a while
  EXPECT_EQ(run.recognizer->Counters().LocalReadings, 20);
  EXPECT_TRUE(run.h.clock.sleeps.empty());
}

// A service that misreads one value: that value is never posted; the others are.
TEST(FrameLoop, AValueTheServiceMisreadsIsNeverPosted) {
  DebugOff quiet;
  LocalReading run;
  ASSERT_TRUE(run.Start());
  run.vision.SetReader([](const std::string& label, const cv::Mat& image) {
    const std::string answer = ReadSimAnswer(image, label, 640, 480);
    return answer == "95" ? std::string("96") : answer;
  });
  const auto lines = run.Run({94, 95, 95, 96});
  EXPECT_EQ(run.PostedSpO2(), (std::vector<int64_t>{94, 96}));
  EXPECT_EQ(Count(lines, "  ⚠️  Readers disagree on SpO2: vision 96, local 95 - not posted"),
            1);
  EXPECT_EQ(run.recognizer->Counters().Disagreements, 1);
}

// Every frame that went to recognition gets its row with its crops, however it
// ended; frames whose crops did not change get none. Posted readings reach the chart.
TEST(FrameLoop, EveryRecognisedFrameGetsItsReviewRow) {
  DebugOff quiet;
  Harness h;
  std::filesystem::create_directory("review");
  ASSERT_TRUE(initReviewHTML());
  ReviewPage page(h.clock);
  ChartedPublisher charted(h.publisher, page);
  Publication publication(&charted, h.clock, &h.stop);
  h.outside.review = &page;
  h.outside.publication = &publication;
  h.rec.answers = {96, 72, 96, 72, 12, 72};
  ScriptedSource source(h.clock, {Camera(96), Camera(96), Camera(96), Camera(61), Camera(90)});
  h.Run(source);
  page.Flush();

  const auto& rows = page.Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].FrameNum, 1);
  EXPECT_TRUE(rows[0].NewReading);
  EXPECT_EQ(rows[0].Value[Vital::SpO2], 96);
  EXPECT_EQ(rows[0].Source[Vital::SpO2], "vision");
  EXPECT_EQ(rows[1].FrameNum, 4);
  EXPECT_FALSE(rows[1].NewReading) << "read again, equal to the pair posted";
  EXPECT_FALSE(rows[1].Failed);
  EXPECT_EQ(rows[2].FrameNum, 5);
  EXPECT_TRUE(rows[2].Failed);
  EXPECT_EQ(rows[2].FailureReason, "implausible values");
  for (int frame = 1; frame <= 5; ++frame) {
    const bool row = frame == 1 || frame == 4 || frame == 5;
    EXPECT_EQ(std::filesystem::exists("review/" + ReviewCropFile(frame, Vital::SpO2)), row)
        << frame;
  }
  ASSERT_EQ(page.Trend().size(), 1u);
  EXPECT_EQ(page.Trend()[0].Value[Vital::SpO2], 96);
  const std::string html = ReadFile("review/review.html");
  EXPECT_NE(html.find("id=\"img_5_hr\""), std::string::npos);
  EXPECT_NE(html.find("Refused: implausible values"), std::string::npos);
}

// A camera that stays away for 90 s: frames stop (the source comes back empty-handed
// every second, as the camera source does while it reconnects), then return.
class OutageSource : public FrameSource {
 public:
  OutageSource(FakeClock& clock, cv::Mat frame, Duration downFrom, Duration downUntil, Duration end)
      : clock_(clock),
        frame_(std::move(frame)),
        start_(clock.mono),
        from_(downFrom),
        until_(downUntil),
        end_(end) {}
  Result<void> Close() override {
    closed_ = true;
    return {};
  }
  bool IsActive() override { return !closed_; }
  std::string Name() override { return "Outage"; }
  FrameRead Next() override {
    const Duration t = clock_.mono - start_;
    if (closed_ || t >= end_) return {};
    if (t >= from_ && t < until_) {
      clock_.Advance(1s);
      if (++idle_ % 10 == 0) return FrameRead{cv::Mat(), true, Error{"reconnect failed: refused"}};
      return FrameRead{cv::Mat(), true};
    }
    clock_.Advance(500ms);
    return FrameRead{frame_.clone(), true};
  }
  FrameRead NextImmediate() override { return Next(); }

 private:
  FakeClock& clock_;
  cv::Mat frame_;
  MonoTime start_;
  Duration from_, until_, end_;
  int idle_ = 0;
  bool closed_ = false;
};

TEST(FrameLoop, CameraAwayFor90sIsUnavailableNotifiedAndReadAgainOnItsReturn) {
  DebugOff quiet;
  Harness h;
  h.rec.answers = {96, 72};
  const MonoTime t0 = h.clock.mono;
  std::vector<Duration> unavailableAt, publishedAt;
  h.publisher.onUnavailable = [&] { unavailableAt.push_back(h.clock.mono - t0); };
  h.publisher.onPublish = [&](const Reading&) { publishedAt.push_back(h.clock.mono - t0); };
  OutageSource source(h.clock, Camera(96), 10s, 100s, 130s);
  const auto lines = h.Run(source);
  // Readings until 10 s; nothing can be trusted from 70 s on.
  ASSERT_FALSE(unavailableAt.empty());
  EXPECT_GE(unavailableAt[0], 69s);
  EXPECT_LE(unavailableAt[0], 71s);
  EXPECT_EQ(h.notifier.sent, (std::vector<std::string>{"Velmora: Camera lost: no frames for 60 s",
                                                       "Velmora: Camera back: frames again"}));
  EXPECT_TRUE(std::filesystem::exists(".camera_lost_notified"));
  // The display shows the same pair as before the outage: it is sent again at once.
  ASSERT_FALSE(publishedAt.empty());
  EXPECT_GE(publishedAt.back(), 100s);
  EXPECT_LE(publishedAt.back(), 101s);
  EXPECT_EQ(h.publisher.published.back().Value[Vital::SpO2], 96);
  EXPECT_EQ(Count(lines, "Error reading frame: reconnect failed: refused"), 9);
  EXPECT_EQ(Count(lines, "  ⚠️  Camera lost: no frames for 60 s"), 1);
  EXPECT_EQ(Count(lines, "  ✓ Camera back: frames again"), 1);
}

// With several monitors, each notification says which one speaks; the default
// device keeps the plain title.
TEST(FrameLoop, EveryNotificationOfANamedMonitorSaysWhichOne) {
  DebugOff quiet;
  EXPECT_EQ(NotificationTitle(kDefaultDeviceID), "Velmora");
  EXPECT_EQ(NotificationTitle("bed_1"), "Velmora bed_1");
  {
    Harness h;
    h.outside.notificationTitle = NotificationTitle("bed_1");
    ScriptedSource source(h.clock, Repeat(NoDisplay(), 12), 40s);
    h.Run(source);
    EXPECT_EQ(h.notifier.sent,
              std::vector<std::string>{
                  "Velmora bed_1: Detection failing for 5+ minutes - pulse-ox not visible?"});
  }
  {
    Harness h;
    h.outside.notificationTitle = NotificationTitle("bed_1");
    h.rec.answers = {96, 72};
    OutageSource source(h.clock, Camera(96), 10s, 100s, 130s);
    h.Run(source);
    EXPECT_EQ(h.notifier.sent,
              (std::vector<std::string>{"Velmora bed_1: Camera lost: no frames for 60 s",
                                        "Velmora bed_1: Camera back: frames again"}));
  }
}

// Any change of the frame size locks the layout anew, a larger frame too.
TEST(FrameLoop, FrameSizeGrowingMidRunIsDetectedAgain) {
  DebugOff quiet;
  Harness h;
  ScriptedSource source(h.clock,
                        {Camera(96), Camera(95), Camera(96, 1280, 720), Camera(95, 1280, 720)});
  const auto lines = h.Run(source);
  EXPECT_EQ(Count(lines, "✓ Detection complete:"), 2);
  EXPECT_EQ(
      Count(lines, "Camera frame size changed from 640x480 to 1280x720! Resetting detection."), 1);
  EXPECT_EQ(h.state.Layout->Area[Vital::SpO2],
            Rect(32, 576, 256, 742));  // the larger frame's areas
}

// Frames too small to use: one warning per run of them, and no reading meanwhile, so
// the sensors go unavailable; the camera is not lost, frames keep arriving.
TEST(FrameLoop, FramesTooSmallWarnOncePerRunAndCountAsNoReading) {
  DebugOff quiet;
  Harness h;
  h.rec.answers = {96, 72};
  const MonoTime t0 = h.clock.mono;
  std::vector<Duration> publishedAt;
  h.publisher.onPublish = [&](const Reading&) { publishedAt.push_back(h.clock.mono - t0); };
  int reads = 0;
  ScriptedSource source(h.clock, {});
  source.override_ = [&]() -> FrameRead {
    ++reads;
    h.clock.Advance(500ms);
    if (reads > 400) return {};
    const bool small = (reads > 2 && reads <= 200) || (reads > 300 && reads <= 310);
    if (small) return FrameRead{cv::Mat(), true, std::nullopt, cv::Size(320, 240)};
    return FrameRead{Camera(96), true};
  };
  const auto lines = h.Run(source);
  EXPECT_EQ(Count(lines, "  ⚠️  Camera frames too small: 320x240 (need 640x480)"), 2);
  // Readings until 1 s; unavailable from 61 s, sent again 30 s later; the reading
  // again as soon as usable frames return at 100.5 s.
  EXPECT_EQ(h.publisher.unavailable, 2);
  EXPECT_NE(std::find(publishedAt.begin(), publishedAt.end(), Duration(100500ms)),
            publishedAt.end());
  EXPECT_TRUE(h.notifier.sent.empty());
}

}  // namespace
