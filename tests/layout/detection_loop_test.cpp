// The frame loop with the real base-frame preparation, detection and
// transforms on simulated camera frames: locking, the fit check and the
// back-off driven by what detection actually finds. Recognition is scripted.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "framesim.h"
#include "layout/base_frame.h"
#include "run/frame_loop.h"
#include "support/capture.h"
#include "support/fake_clock.h"
#include "support/fakes.h"
#include "support/scripted_source.h"

namespace {

struct Handed {
  cv::Mat spo2Crop;
  ScreenLayout layout;
};

// Records what recognition was handed of each processed frame: its SpO2 crop and
// the layout locked at the time.
struct RecordingRecognizer : Recognizer {
  explicit RecordingRecognizer(const ProcessingState& s) : state(s) {}
  Result<Recognized> Recognize(const cv::Mat& crop, const std::string& label) override {
    if (label == "SpO2") handed.push_back(Handed{crop.clone(), *state.Layout});
    return Fail("not read");
  }
  const ProcessingState& state;
  std::vector<Handed> handed;
};

struct LoopRun {
  std::string out;
  std::vector<Handed> handed;  // one per frame the processor received
  ProcessingState state = NewProcessingState();
};

LoopRun RunLoop(std::vector<cv::Mat> frames) {
  LoopRun run;
  ScopedTempDir cwd;
  FakeClock clock;
  RecordingRecognizer recognizer(run.state);
  Processor processor(recognizer, clock);
  LoopOutside outside;
  outside.clock = &clock;
  outside.firstFramePath.clear();
  ScriptedSource source(std::move(frames));
  StdoutCapture capture;
  processFrames(source, processor, run.state, outside);
  run.out = capture.Finish();
  run.handed = std::move(recognizer.handed);
  return run;
}

int Count(const std::string& out, const std::string& what) {
  int n = 0;
  for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
  return n;
}

cv::Mat Camera(int width, int height, double tilt, bool display = true, int spo2 = 97) {
  SimOptions o;
  o.width = width;
  o.height = height;
  o.tiltDeg = tilt;
  o.displayPresent = display;
  o.spo2 = spo2;
  o.noise = 5;
  return RenderCameraFrame(o);
}

TEST(DetectionInTheLoop, LocksRefitsAndRecovers) {
  const LoopRun run = RunLoop({
      Camera(1920, 1080, 0, false),
      Camera(1920, 1080, 0, false),
      Camera(1920, 1080, 2.0),
      Camera(1920, 1080, 2.0, true, 98),  // another number, so that it is read again
      Camera(1280, 720, 0),               // the camera changed resolution: the lock is dropped
      Camera(1280, 720, 0),
  });
  const std::string& out = run.out;
  EXPECT_EQ(Count(out, "  Detection failed (#1) - trying next frame...\n"), 1) << out;
  EXPECT_EQ(Count(out, "  Detection failed (#2) - trying next frame...\n"), 1) << out;
  EXPECT_EQ(Count(out, "✅ Detection recovered after 2 attempts\n"), 1) << out;
  // Frames 1-3, then 5, the first of the new size; 4 and 6 run under a lock.
  EXPECT_EQ(Count(out, "🔍 Running detection...\n"), 4) << out;
  EXPECT_EQ(Count(out, "✓ Detection complete:\n"), 2) << out;
  EXPECT_EQ(
      Count(out, "Camera frame size changed from 1920x1080 to 1280x720! Resetting detection.\n"), 1)
      << out;
  EXPECT_EQ(Count(out, "Layout coordinates exceed frame dimensions!"), 0) << out;
  EXPECT_EQ(Count(out, "  HR:   X[256-480] Y[576-742]\n"), 1) << out;

  // Frames 3 and 4 under the first lock, frame 5 under the second (frame 6 shows the
  // same crops, which are not read again).
  ASSERT_EQ(run.handed.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(run.handed[i].layout.Area[Vital::HR], Rect(400, 864, 750, 1113));
    EXPECT_EQ(run.handed[i].spo2Crop.size(), cv::Size(350, 249));
  }
  EXPECT_EQ(run.handed[2].layout.Area[Vital::SpO2], Rect(32, 576, 256, 742));
  EXPECT_NEAR(run.state.LockedRotation, 0, 0.2);

  // The processor got the tilted frame turned level: its SpO2 digits are where
  // an untilted display puts them.
  const cv::Rect spo2(50, 864, 350, 249);
  const cv::Mat level = prepareBaseFrame(Camera(1920, 1080, 0));
  cv::Mat got;
  cv::threshold(run.handed[0].spo2Crop, got, BINARY_THRESHOLD, 255, cv::THRESH_BINARY);
  const double overlap = cv::countNonZero(got & level(spo2)) /
                         static_cast<double>(cv::countNonZero(got | level(spo2)));
  EXPECT_GT(overlap, 0.85);
}

TEST(DetectionInTheLoop, MissingDisplayBacksOff) {
  std::vector<cv::Mat> frames(8, Camera(1920, 1080, 0, false));
  const LoopRun run = RunLoop(frames);
  for (int stage = 1; stage <= 6; ++stage) {
    EXPECT_EQ(Count(run.out,
                    "  Detection failed (#" + std::to_string(stage) + ") - trying next frame...\n"),
              1)
        << stage;
  }
  EXPECT_EQ(Count(run.out, "  Detection failed (#7) - waiting 10s...\n"), 1) << run.out;
  // The eighth frame arrives during the wait and is drained unlooked-at.
  EXPECT_EQ(run.state.ProcessedCount, 7);
  EXPECT_TRUE(run.handed.empty());
  EXPECT_FALSE(run.state.LayoutValid);
}

}  // namespace
