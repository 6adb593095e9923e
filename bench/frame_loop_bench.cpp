// The frame loop's own work per frame once the layout is locked and the display
// does not change: the steady state of a monitor, where nothing is read or posted
// and each frame costs only what the loop does to find that out. The frames are
// grey 1920x1080 camera frames, as the camera source hands them out, with a little
// sensor noise, so consecutive crops are never byte-equal.
// Run: build/quillet_bench --benchmark_filter=Loop --benchmark_repetitions=5
//        --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/worker_threads.h"
#include "framesim.h"
#include "layout/base_frame.h"
#include "layout/detection.h"
#include "layout/locked_frame.h"
#include "reading/crop_compare.h"
#include "reading/timestamp_ocr.h"
#include "review/frame_picture.h"
#include "run/frame_loop.h"
#include "support/fakes.h"
#include "support/scripted_source.h"

namespace {

// Distinct noise renderings of the same display, cycled through.
constexpr int kRenderings = 4;
// Frames per pass of the loop: a multiple of ten, so every pass reads the camera's
// clock as often as the running loop does.
constexpr int kFramesPerPass = 20;

cv::Mat GreyCameraFrame(double tilt, unsigned seed) {
  SetOpenCvWorkerThreads();  // as the program does at its start
  SimOptions o;
  o.tiltDeg = tilt;
  o.noise = 2;
  o.seed = seed;
  cv::Mat grey;
  cv::cvtColor(RenderCameraFrame(o), grey, cv::COLOR_BGR2GRAY);
  return grey;
}

std::vector<cv::Mat> Frames(double tilt) {
  std::vector<cv::Mat> frames;
  for (int i = 0; i < kFramesPerPass; ++i) frames.push_back(GreyCameraFrame(tilt, 1 + i % kRenderings));
  return frames;
}

// Each step of a locked frame alone.

void BM_LoopStepPrepareBaseFrame(benchmark::State& state) {
  const cv::Mat raw = GreyCameraFrame(0, 1);
  for (auto _ : state) benchmark::DoNotOptimize(prepareBaseFrame(raw));
}
BENCHMARK(BM_LoopStepPrepareBaseFrame)->Unit(benchmark::kMicrosecond);

// What a locked frame prepares instead: the display areas and what their turn reads.
void BM_LoopStepPrepareLocked(benchmark::State& state) {
  const double tilt = static_cast<double>(state.range(0)) / 10.0;
  const cv::Mat raw = GreyCameraFrame(tilt, 1);
  const DetectionResult d = DetectRotationAndWidth(prepareBaseFrame(raw));
  LockedFramePreparer preparer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(preparer.Prepare(raw, d.Rotation, ScreenLayout{d.Area}));
  }
}
BENCHMARK(BM_LoopStepPrepareLocked)->Arg(0)->Arg(15)->Unit(benchmark::kMicrosecond);

void BM_LoopStepLevelTilted(benchmark::State& state) {
  const cv::Mat base = prepareBaseFrame(GreyCameraFrame(1.5, 1));
  const DetectionResult d = DetectRotationAndWidth(base);
  const std::vector<Rectangle> areas = ScreenLayout{d.Area}.Areas();
  for (auto _ : state) benchmark::DoNotOptimize(RotateAreas(base, d.Rotation, areas));
}
BENCHMARK(BM_LoopStepLevelTilted)->Unit(benchmark::kMicrosecond);

// The two crops of one frame and of the frame before, as the processor cuts them.
struct CropPairs {
  cv::Mat spo2, hr, prevSpO2, prevHR;
};

CropPairs UnchangedCrops(double tilt) {
  const cv::Mat a = prepareBaseFrame(GreyCameraFrame(tilt, 1));
  const cv::Mat b = prepareBaseFrame(GreyCameraFrame(tilt, 2));
  const DetectionResult d = DetectRotationAndWidth(a);
  auto crop = [&](const cv::Mat& f, const Rectangle& r) {
    const cv::Mat level =
        d.Rotation == 0 ? f : RotateAreas(f, d.Rotation, ScreenLayout{d.Area}.Areas());
    return level(cv::Rect(static_cast<int>(r.Min.X), static_cast<int>(r.Min.Y),
                          static_cast<int>(r.Dx()), static_cast<int>(r.Dy())))
        .clone();
  };
  const Rectangle &spo2 = d.Area[Vital::SpO2], &hr = d.Area[Vital::HR];
  return CropPairs{crop(b, spo2), crop(b, hr), crop(a, spo2), crop(a, hr)};
}

// Both crops against those of the frame before, each pair on its own.
void BM_LoopStepUnchangedCheck(benchmark::State& state) {
  const CropPairs c = UnchangedCrops(static_cast<double>(state.range(0)) / 10.0);
  for (auto _ : state) {
    const bool same = imagesMatch(c.spo2, c.prevSpO2) && imagesMatch(c.hr, c.prevHR);
    if (!same) state.SkipWithError("the unchanged crops did not match");
    benchmark::DoNotOptimize(same);
  }
}
BENCHMARK(BM_LoopStepUnchangedCheck)->Arg(0)->Arg(15)->Unit(benchmark::kMicrosecond);

// The same as the processor does it, against remembered crops that stay.
void BM_LoopStepUnchangedCheckKept(benchmark::State& state) {
  const CropPairs c = UnchangedCrops(static_cast<double>(state.range(0)) / 10.0);
  RememberedImage spo2, hr;
  for (auto _ : state) {
    const bool same = spo2.Matches(c.spo2, c.prevSpO2) && hr.Matches(c.hr, c.prevHR);
    if (!same) state.SkipWithError("the unchanged crops did not match");
    benchmark::DoNotOptimize(same);
  }
}
BENCHMARK(BM_LoopStepUnchangedCheckKept)->Arg(0)->Arg(15)->Unit(benchmark::kMicrosecond);

// Every tenth frame, by the engine: one strip read over and over never shows every
// digit, so the learnt glyphs never take over (clock_read_bench.cpp measures the
// readings of a running clock).
void BM_LoopStepClockRead(benchmark::State& state) {
  const cv::Mat raw = GreyCameraFrame(0, 1);
  CameraClockReader reader;
  if (!reader.Lag(raw)) {
    state.SkipWithError("the camera clock could not be read");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(reader.Lag(raw));
}
BENCHMARK(BM_LoopStepClockRead)->Unit(benchmark::kMillisecond);

// Whole frames through the loop, clock reading included; "frame" is the time per
// frame. Argument: the camera's tilt in tenths of a degree.
void BM_LoopLockedFrame(benchmark::State& state) {
  const double tilt = static_cast<double>(state.range(0)) / 10.0;
  const std::vector<cv::Mat> frames = Frames(tilt);
  ScriptedRecognizer recognizer;
  recognizer.fallback = [](const std::string& label) -> Result<Recognized> {
    return Recognized{label == "SpO2" ? 97 : 72, ValueSource::Service};
  };
  Processor processor(recognizer, RealClock());
  ProcessingState state_ = NewProcessingState();
  CameraClockReader clockReader;
  LoopOutside outside;
  outside.clockReader = &clockReader;
  outside.firstFramePath = "";
  // Locks the layout and reads the display once, as at the start of a run.
  ScriptedSource first(std::vector<cv::Mat>{frames[0]});
  processFrames(first, processor, state_, outside);
  if (!state_.Layout || !processor.Remembered().Held) {
    state.SkipWithError("the layout did not lock");
    return;
  }
  const int64_t recognized = static_cast<int64_t>(recognizer.labels.size());
  for (auto _ : state) {
    ScriptedSource source(frames);
    processFrames(source, processor, state_, outside);
  }
  if (static_cast<int64_t>(recognizer.labels.size()) != recognized) {
    state.SkipWithError("an unchanged display was read again");
  }
  state.counters["frame"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kFramesPerPass),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoopLockedFrame)->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

// The review page's picture, drawn from a camera frame at a page rewrite (at most
// every few seconds while rows change, every minute otherwise).
void BM_LoopReviewPicture(benchmark::State& state) {
  const double tilt = static_cast<double>(state.range(0)) / 10.0;
  const cv::Mat raw = GreyCameraFrame(tilt, 1);
  const DetectionResult d = DetectRotationAndWidth(prepareBaseFrame(raw));
  for (auto _ : state) {
    const cv::Mat base = prepareBaseFrame(raw);
    const cv::Mat level = d.Rotation == 0 ? base : RotateImage(base, d.Rotation);
    const cv::Mat picture = DrawFramePicture(level, ScreenLayout{d.Area});
    std::vector<uchar> png;
    cv::imencode(".png", picture, png);
    benchmark::DoNotOptimize(png.data());
  }
}
BENCHMARK(BM_LoopReviewPicture)->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond);
