// The frame loop's state machine, driven by a scripted source, scripted stages and a
// fake clock: no images to speak of, no services, no sleeping.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <regex>

#include "quillet.h"
#include "support/capture.h"

namespace {

using namespace std::chrono_literals;

// Time moves only through Sleep, which returns at once, so the tests can compare durations
// exactly. The source, the stages and the loop have to share one instance, or the waits would not
// line up with the frames.
class FakeClock : public Clock {
 public:
  TimePoint now = std::chrono::system_clock::from_time_t(1'700'000'000);
  TimePoint Now() override { return now; }
  void Sleep(Duration d) override { now += d; }
};

// Hands out `frames` small colour frames, each `pace` apart on the fake clock, then
// reports its end.
class ScriptedSource : public FrameSource {
 public:
  ScriptedSource(FakeClock& clock, int frames, Duration pace = 500ms)
      : clock_(clock), left_(frames), pace_(pace) {}
  Result<void> Close() override {
    closed_ = true;
    return {};
  }
  bool IsActive() override { return !closed_ && left_ > 0; }
  std::string Name() override { return "Scripted"; }
  FrameRead Next() override {
    calls.push_back('N');
    return Read();
  }
  // Differs from Next only in the letter it records, which is how a test sees which of the two the
  // loop chose.
  FrameRead NextImmediate() override {
    calls.push_back('I');
    return Read();
  }
  std::string calls;  // 'N' or 'I' per acquisition, in order
  // Bypasses the frame count, the closed flag and the clock, so the function itself must end the
  // run by returning a read whose second member is false.
  std::function<FrameRead()> override_;  // when set, replaces the next reads

 private:
  FrameRead Read() {
    if (override_) return override_();
    if (closed_ || left_ <= 0) return {};
    // The clock moves before the frame is handed out: the first frame arrives one pace after the
    // start, and n frames span n - 1 paces from first to last.
    clock_.Sleep(pace_);
    --left_;
    // The last frame carries its image together with false. The tests expect the loop to use that
    // image and then stop without another read, so three frames give three calls.
    return FrameRead{cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(255)), left_ > 0, std::nullopt};
  }
  FakeClock& clock_;
  int left_;
  Duration pace_;
  bool closed_ = false;
};

// The defaults suit the common case: corners up to 3 fit the harness's base frame, and a rotation
// and scale other than zero let the layout lock. Rect takes two corners, not a corner and a size.
DetectionResult Found(Rectangle spo2 = Rect(1, 1, 3, 3), Rectangle hr = Rect(0, 0, 2, 2),
                      double rotation = 0.5) {
  DetectionResult d;
  d.Success = true;
  d.Rotation = rotation;
  d.Width = 800;
  d.ScaleFactor = 1.075;
  d.SpO2 = spo2;
  d.HR = hr;
  return d;
}

// Runs the real loop with every stage replaced by a script and a counter. Each queue is used up
// from the front, one entry per call, and falls back to a default once empty. The lambdas capture
// this, so a Harness must stay where it was built. Tests set up state before Run and inspect it
// afterwards.
struct Harness {
  FakeClock clock;
  LoopStages stages;
  std::deque<DetectionResult> detections;  // empty: every detection fails
  bool detectAlwaysFails = true;
  std::deque<ProcessingStatus> statuses;  // default StatusNoChange
  std::deque<Result<int64_t>> lags;
  int detectCalls = 0, transformCalls = 0, processCalls = 0, posts = 0, notifications = 0,
      marks = 0;
  bool recentMarker = false;
  bool notifyFails = false;
  Config config;
  Processor processor{&config, nullptr};
  ProcessingState state = NewProcessingState();

  Harness() {
    stages.clock = &clock;
    stages.firstFramePath = "";
    // cv::Mat takes rows first, so this is 6 wide and 8 high; the layouts in the tests are chosen
    // to fit or to exceed it.
    stages.prepareBaseFrame = [](const cv::Mat&) { return cv::Mat(8, 6, CV_8UC1, cv::Scalar(0)); };
    stages.detect = [this](const cv::Mat&) {
      ++detectCalls;
      if (detections.empty()) return DetectionResult{};
      DetectionResult d = detections.front();
      detections.pop_front();
      return d;
    };
    stages.applyTransforms = [this](const cv::Mat& img, double, double scale) {
      // Found() reports a scale of 1.075, yet the loop must pass 1.0 here; any other value fails
      // the test that is running.
      EXPECT_EQ(scale, 1.0);
      ++transformCalls;
      return img.clone();
    };
    // A positive lag means the camera is behind the server, a negative one that it is ahead.
    stages.extractTimestamp = [this](const cv::Mat&) -> Result<int64_t> {
      if (lags.empty()) return 0;
      auto l = lags.front();
      lags.pop_front();
      return l;
    };
    stages.processFrame = [this](Processor&, const cv::Mat&, int64_t n, ProcessingState&,
                                 TimingData& t) {
      ++processCalls;
      ProcessingResult r;
      r.Status = StatusNoChange;
      if (!statuses.empty()) {
        r.Status = statuses.front();
        statuses.pop_front();
      }
      // Only a success asks for a post, so posts counts the successes in the script.
      r.ShouldPost = r.Status == StatusSuccess;
      r.Reading.FrameNum = n;
      t.Total = 5;
      return r;
    };
    stages.postReading = [this](Processor&, const Reading&, ProcessingState&) -> Result<void> {
      ++posts;
      // Makes the post take a measurable time: with the Total of 5 set in processFrame, a posted
      // frame's timing row comes to 25 ms.
      clock.Sleep(20ms);
      return {};
    };
    stages.sendNotification = [this](const Config* c, const std::string& title,
                                      const std::string& message) -> Result<void> {
      EXPECT_EQ(c, &config);
      EXPECT_EQ(title, "Velmora");
      EXPECT_EQ(message, "Detection failing for 5+ minutes - pulse-ox not visible?");
      // Counted before the scripted failure, so notifications holds attempts, while marks grows
      // only when the loop records one.
      ++notifications;
      if (notifyFails) return Fail("HTTP 500: down");
      return {};
    };
    stages.recentDetectionFailNotification = [this] { return recentMarker; };
    stages.markDetectionFailNotification = [this] { ++marks; };
  }

  // Returns only when the source ends, so each script has to be finite. The state stays in the
  // harness for the checks that follow.
  std::string Run(FrameSource& source) {
    StdoutCapture out;
    processFrames(source, processor, state, stages);
    return out.Finish();
  }
};

// The messages of the lines, without their time prefix.
std::vector<std::string> Messages(const std::string& out) { return LogMessages(out); }

// Compares whole lines, so the leading spaces of a message count too.
int Count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// Turns off debug mode alone but restores both flags, so a test may switch TIMING_MODE on and
// leave the clean-up to this destructor, even when an ASSERT ends it early.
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
  ScriptedSource source(h.clock, 0);
  const auto lines = Messages(h.Run(source));
  EXPECT_EQ(lines, (std::vector<std::string>{"Processing frames from: Scripted", ""}));
  // One read is enough to learn that the source has ended; the loop must not ask again.
  EXPECT_EQ(source.calls, "N");
  EXPECT_EQ(h.state.ProcessedCount, 0);
}

TEST(FrameLoop, BackoffStagesWaitAndResume) {
  DebugOff quiet;
  Harness h;
  // 7 failures, a 10 s wait drained at 500 ms a frame, then stages 5 and 6.
  ScriptedSource source(h.clock, 7 + 20 + 2);
  const auto lines = Messages(h.Run(source));
  // The seventh failure comes at 3.5 s and waits until 13.5 s, which uses up 20 frames. Counting
  // then goes on from stage 4 instead of starting over, so the last two frames log #5 and #6 a
  // second time.
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(Count(lines, "  Detection failed (#" + std::to_string(i) +
                               ") - trying next frame..."),
              i <= 4 ? 1 : 2)
        << i;
  }
  EXPECT_EQ(Count(lines, "  Detection failed (#7) - waiting 10s..."), 1);
  EXPECT_EQ(Count(lines, "⏰ Detection wait complete, resuming..."), 1);
  EXPECT_EQ(h.detectCalls, 7 + 2);
  EXPECT_EQ(h.state.DetectFailStage, 6);
  // Drained frames are neither counted nor prepared.
  EXPECT_EQ(h.state.ProcessedCount, 9);
}

TEST(FrameLoop, BackoffTable) {
  DebugOff quiet;
  // before is the stage ahead of one more failure, so the message shows before + 1. The wait grows
  // from 10 s through 30 s to 60 s and stays there, as the row for 20 shows.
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
    ScriptedSource source(h.clock, 1);
    const auto lines = Messages(h.Run(source));
    EXPECT_EQ(Count(lines, c.message), 1);
    EXPECT_EQ(h.state.DetectFailStage, c.before + 1);
    if (c.wait == 0s) {
      // No wait means the deadline stays unset, not that it is set to the current time.
      EXPECT_FALSE(IsSet(h.state.DetectWaitUntil));
    } else {
      // Nothing moves the clock after the only frame has failed, so the difference is exactly the
      // wait.
      EXPECT_EQ(h.state.DetectWaitUntil - h.clock.now, c.wait);
    }
  }
}

TEST(FrameLoop, DrainingStopsWhenTheSourceEnds) {
  DebugOff quiet;
  Harness h;
  // Three frames cover just 1.5 s of the 60 s, so the end of the source has to stop the draining,
  // not the deadline.
  h.state.DetectWaitUntil = h.clock.now + 60s;
  ScriptedSource source(h.clock, 3);
  h.Run(source);
  EXPECT_EQ(source.calls, "NNN");
  EXPECT_EQ(h.detectCalls, 0);
  EXPECT_EQ(h.state.ProcessedCount, 0);
}

// A back-off deadline further ahead than the longest wait (60 s) means the wall
// clock was stepped back: the wait is over instead of lasting the size of the step.
TEST(FrameLoop, BackoffWaitSurvivesAClockSteppedBack) {
  DebugOff quiet;
  struct Case {
    Duration left;
    bool drained;
  } cases[] = {{60s, true}, {61s, false}, {1h, false}};
  // 60 s lies on the limit and must still be waited out, which drops the only frame. From 61 s on
  // the deadline is disbelieved and that same frame goes to detection.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.left).count());
    Harness h;
    h.state.DetectFailStage = 9;
    h.state.DetectWaitUntil = h.clock.now + c.left;
    ScriptedSource source(h.clock, 1);
    const auto lines = Messages(h.Run(source));
    EXPECT_EQ(h.detectCalls, c.drained ? 0 : 1);
    EXPECT_EQ(Count(lines, "⏰ Detection wait complete, resuming..."), c.drained ? 0 : 1);
  }
}

TEST(FrameLoop, NextImmediateAfterExactlyOneCorruptedFrame) {
  Harness h;
  h.detections = {Found()};
  h.statuses = {StatusCorrupted, StatusCorrupted, StatusCorrupted, StatusLowConfidence,
                StatusNoChange, StatusSuccess, StatusCorrupted, StatusNoChange};
  // One frame more than there are statuses: the ninth falls back to StatusNoChange and shows that
  // the count of one from frame 7 is still in force.
  ScriptedSource source(h.clock, 9);
  h.Run(source);
  // Frame 2 follows one corrupted frame; frames 3 and 4 follow two and three; low
  // confidence and no change neither raise nor reset the count; success resets it,
  // so after the last corrupted frame every frame is taken at once until a success.
  EXPECT_EQ(source.calls, "NINNNNNII");
  EXPECT_EQ(h.state.ConsecutiveFailures, 1);
  EXPECT_EQ(h.posts, 1);
}

TEST(FrameLoop, LayoutThatNoLongerFitsIsDropped) {
  DebugOff quiet;
  Harness h;
  // The base frame is 6 wide and 8 high; an area reaching x = 7 does not fit.
  h.detections = {Found(Rect(0, 0, 7, 2)), Found()};
  // Frame 1 detects the layout that is too wide and drops it, frame 2 detects again and locks, and
  // frame 3 reuses the lock: two detections, two processed frames.
  ScriptedSource source(h.clock, 3);
  const auto lines = Messages(h.Run(source));
  EXPECT_EQ(Count(lines, "Layout coordinates exceed frame dimensions! Resetting detection."), 1);
  EXPECT_EQ(h.detectCalls, 2);
  EXPECT_EQ(h.processCalls, 2);  // the dropped frame is not processed
  EXPECT_FALSE(h.state.NeedsDetection());
  EXPECT_EQ(h.state.DetectFailStage, 0);
  // Exactly at the edge still fits: only maximum corners are compared.
  Harness edge;
  edge.detections = {Found(Rect(0, 0, 6, 8), Rect(5, 7, 6, 8))};
  ScriptedSource one(edge.clock, 1);
  edge.Run(one);
  EXPECT_EQ(edge.processCalls, 1);
}

TEST(FrameLoop, DetectionLocksAndPrintsTheLayout) {
  DebugOff quiet;
  Harness h;
  h.detections = {DetectionResult{}, DetectionResult{}, Found(Rect(50, 864, 700, 1113),
                                                              Rect(50, 0, 700, 5), 0.367)};
  // Base frame big enough for the areas.
  h.stages.prepareBaseFrame = [](const cv::Mat&) { return cv::Mat(1920, 1000, CV_8UC1); };
  // Two frames fail, the third locks and is processed at once, and the fourth runs on the lock
  // without another detection.
  ScriptedSource source(h.clock, 4);
  const auto lines = Messages(h.Run(source));
  // The second width is the first times the scale: 800 × 1.075 = 860.
  const std::vector<std::string> want = {
      "✅ Detection recovered after 2 attempts", "✓ Detection complete:", "  Rotation: 0.367°",
      "  Scale: 1.075 (width 800px → 860px)",    "  SpO2: X[50-700] Y[864-1113]",
      "  HR:   X[50-700] Y[0-5]"};
  // The six lines must follow one another without a gap, but other output may come before or after
  // them.
  auto at = std::search(lines.begin(), lines.end(), want.begin(), want.end());
  EXPECT_NE(at, lines.end());
  EXPECT_EQ(h.state.LockedRotation, 0.367);
  EXPECT_EQ(h.state.LockedScale, 1.075);
  EXPECT_EQ(h.detectCalls, 3);
  EXPECT_EQ(h.transformCalls, 2);
  EXPECT_EQ(h.processCalls, 2);
}

TEST(FrameLoop, ZeroRotationUsesTheBaseFrameAndZeroScaleKeepsSearching) {
  DebugOff quiet;
  Harness h;
  DetectionResult zeroScale = Found(Rect(0, 0, 2, 2), Rect(0, 0, 2, 2), 0);
  // A scale of 0 does not count as locked, so both frames run detection again, yet each is still
  // processed with the layout it has just found.
  zeroScale.ScaleFactor = 0;
  h.detections = {zeroScale, zeroScale};
  ScriptedSource source(h.clock, 2);
  h.Run(source);
  EXPECT_EQ(h.transformCalls, 0);
  EXPECT_EQ(h.detectCalls, 2);  // LayoutValid alone does not lock
  EXPECT_EQ(h.processCalls, 2);
}

TEST(FrameLoop, DetectionFailureNotificationOncePerRun) {
  DebugOff quiet;
  Harness h;
  // Frames every 40 s of failures: > 300 s is reached at the 9th failure (320 s).
  ScriptedSource source(h.clock, 12, 40s);
  h.state.DetectWaitUntil = TimePoint{};
  // Keep every failure a quick retry so each frame is a detection attempt.
  h.stages.detect = [&h](const cv::Mat&) {
    ++h.detectCalls;
    // Set back before the loop counts this failure, so each one is logged as the first. Without it
    // the seventh would start a wait, and the frames drained meanwhile would not be detection
    // attempts.
    h.state.DetectFailStage = 0;
    return DetectionResult{};
  };
  h.Run(source);
  EXPECT_EQ(h.notifications, 1);
  EXPECT_EQ(h.marks, 1);
  // This flag is what keeps failures 10 to 12, which are also past the limit, from sending again.
  EXPECT_TRUE(h.state.NotifiedDetectionFailure);
}

TEST(FrameLoop, NotificationTimingAndFailures) {
  DebugOff quiet;
  // The run is timed from its first failure, so four frames at 100 s span 300 s, and two at 301 s
  // span 301 s. wantSent counts attempts and wantMarks recorded notices: a failed send leaves no
  // mark, yet the later frames of the same run do not try again.
  struct Case {
    const char* name;
    Duration pace;
    int frames;
    bool recent;
    bool fails;
    int wantSent, wantMarks;
    bool wantWarning;
  } cases[] = {
      // 300 s exactly is not "more than 300 s".
      {"exactly 300 s", 100s, 4, false, false, 0, 0, false},
      {"301 s", 301s, 2, false, false, 1, 1, false},
      {"marker recent", 400s, 3, true, false, 0, 0, false},
      {"send fails, not retried", 400s, 4, false, true, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.recentMarker = c.recent;
    h.notifyFails = c.fails;
    h.stages.detect = [&h](const cv::Mat&) {
      ++h.detectCalls;
      h.state.DetectFailStage = 0;
      return DetectionResult{};
    };
    ScriptedSource source(h.clock, c.frames, c.pace);
    const auto lines = Messages(h.Run(source));
    EXPECT_EQ(h.notifications, c.wantSent);
    EXPECT_EQ(h.marks, c.wantMarks);
    EXPECT_EQ(Count(lines, "  Failed to send notification: HTTP 500: down"),
              c.wantWarning ? 1 : 0);
  }
}

TEST(FrameLoop, RecentMarkerIsRecheckedAndSuccessStartsANewRun) {
  DebugOff quiet;
  Harness h;
  int frame = 0;
  // frame counts detection calls, so the marker looks recent up to the second one. At the third,
  // 400 s into the run, the time limit is passed and the marker no longer holds the notice back.
  h.stages.recentDetectionFailNotification = [&] { return frame < 3; };
  h.stages.detect = [&](const cv::Mat&) {
    ++frame;
    h.state.DetectFailStage = 0;
    if (frame == 5) return Found();
    return DetectionResult{};
  };
  // Frames 1-4 fail (sent at frame 3 once the marker has aged), 5 locks, then the
  // layout is dropped and frames 7-9 fail again in a new run.
  h.stages.prepareBaseFrame = [&](const cv::Mat&) {
    return frame == 5 ? cv::Mat(1, 1, CV_8UC1) : cv::Mat(8, 6, CV_8UC1);
  };
  ScriptedSource source(h.clock, 10, 200s);
  h.Run(source);
  // The success has to clear both the start of the run and its notified flag. The second run
  // begins with frame 7 and passes 300 s at frame 9, after 400 s.
  EXPECT_EQ(h.notifications, 2);
}

TEST(FrameLoop, CameraClockCheckedOnEveryTenthFrame) {
  DebugOff quiet;
  Harness h;
  h.detections = {Found()};
  // One entry for each check in 50 frames. A difference of 3 s either way passes silently, 4 s is
  // logged, and a failed reading is logged without stopping the loop.
  h.lags = {Result<int64_t>(3), Result<int64_t>(-3), Result<int64_t>(4), Result<int64_t>(-4),
            Result<int64_t>(tl::make_unexpected(Error{"no text"}))};
  ScriptedSource source(h.clock, 50);
  const auto lines = Messages(h.Run(source));
  EXPECT_TRUE(h.lags.empty());
  EXPECT_EQ(Count(lines, "  Camera timestamp lag: 4s behind server"), 1);
  EXPECT_EQ(Count(lines, "  Camera timestamp ahead: 4s ahead of server"), 1);
  EXPECT_EQ(Count(lines, "  Timestamp OCR failed: no text"), 1);
  // Zero after frame 50 shows that this frame completed a check and restarted the count of ten.
  EXPECT_EQ(h.state.TimestampCheckCounter, 0);
}

TEST(FrameLoop, TimingHeaderOnRows1And21And41) {
  DebugOff quiet;
  TIMING_MODE = true;
  Harness h;
  h.detections = {Found()};
  h.statuses = {StatusSuccess};
  ScriptedSource source(h.clock, 45);
  const std::string out = h.Run(source);
  std::vector<int> headerBefore;
  std::istringstream in(out);
  std::string l;
  int row = 0;
  bool header = false;
  // Remembers a header until the next row, so headerBefore holds the number of the row below each
  // one. Rows are told apart by their leading #.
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
  // The posted frame's row carries the post's time, added to the total.
  EXPECT_NE(out.find("#1    |   500ms |     0ms |   0ms |    0ms |       0ms |     0ms |    0ms "
                     "|     0ms |  20ms |   25ms"),
            std::string::npos)
      << out.substr(0, 400);
  TIMING_MODE = false;
  Harness off;
  off.detections = {Found()};
  ScriptedSource source2(off.clock, 3);
  EXPECT_EQ(off.Run(source2).find("Frame |"), std::string::npos);
  // Frames are counted even while the table is not printed.
  EXPECT_EQ(off.state.TimingFrameCount, 3);
}

TEST(FrameLoop, AcquisitionErrorsAreLoggedAndTheLoopGoesOn) {
  DebugOff quiet;
  Harness h;
  int calls = 0;
  ScriptedSource source(h.clock, 0);
  // The source was built with no frames, which does not matter here because override_ is asked
  // first. The three reads are an error that allows going on, an empty image without an error, and
  // an error that ends the source.
  source.override_ = [&]() -> FrameRead {
    ++calls;
    if (calls == 1) return FrameRead{cv::Mat(), true, Error{"glitch"}};
    if (calls == 2) return FrameRead{cv::Mat(), true, std::nullopt};
    return FrameRead{cv::Mat(), false, Error{"reconnect failed: gone"}};
  };
  const auto lines = Messages(h.Run(source));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Count(lines, "Error reading frame: glitch"), 1);
  EXPECT_EQ(Count(lines, "Error reading frame: reconnect failed: gone"), 1);
}

TEST(FrameLoop, FirstBaseFrameIsSavedOnce) {
  DebugOff quiet;
  ScopedTempDir dir;
  std::filesystem::create_directory("test_output");
  Harness h;
  h.stages.firstFramePath = "test_output/pre_threshold_gray.png";
  ScriptedSource source(h.clock, 2);
  const auto lines = Messages(h.Run(source));
  // Two frames but one message, so the second frame must not save again. Both detections fail
  // here, so saving does not depend on a layout being found.
  EXPECT_EQ(Count(lines, "💾 Saved base frame to test_output/pre_threshold_gray.png"), 1);
  EXPECT_TRUE(std::filesystem::exists("test_output/pre_threshold_gray.png"));
}

TEST(ProcessingStateTest, LockAndReset) {
  ProcessingState s = NewProcessingState();
  EXPECT_TRUE(s.NeedsDetection());
  EXPECT_EQ(s.LastPosted.SpO2, -1);
  EXPECT_EQ(s.LastPosted.HR, -1);
  EXPECT_EQ(s.MaxRetries, 1);
  EXPECT_EQ(s.TickDuration, std::chrono::seconds(300));
  // A rotation of 0 is a valid lock, which is why the unlocked state is marked by 9999 and not by
  // zero.
  s.LockedRotation = 0;
  s.LockedScale = 1.0;
  s.LayoutValid = true;
  s.Layout = ScreenLayout{};
  EXPECT_FALSE(s.NeedsDetection());
  s.PrevSpO2Img = cv::Mat(2, 2, CV_8UC1);
  s.HasPrevImages = true;
  s.LastPosted.SpO2 = 97;
  s.DetectFailStage = 3;
  // Resetting gives up only the lock and the layout. The previous images, the last posted values
  // and the back-off stage outlive it, so losing the layout does not make the loop forget what it
  // has posted or how often detection has failed.
  s.ResetDetection();
  EXPECT_TRUE(s.NeedsDetection());
  EXPECT_FALSE(s.Layout.has_value());
  EXPECT_EQ(s.LockedRotation, 9999);
  EXPECT_TRUE(s.HasPrevImages);
  EXPECT_FALSE(s.PrevSpO2Img.empty());
  EXPECT_EQ(s.LastPosted.SpO2, 97);
  EXPECT_EQ(s.DetectFailStage, 3);
}

}  // namespace
