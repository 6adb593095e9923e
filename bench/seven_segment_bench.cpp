// Cost of the local seven-segment reader on the crop the frame processor cuts from
// a simulated 1920x1080 camera frame (the SpO2 area, about 350 x 250 px).
// The times are the whole process's CPU: OpenCV's pool, where it has one, works on
// other threads. The second argument runs the reader as the program does (no pool:
// SetOpenCvWorkerThreads) or with OpenCV's default pool of one thread per core.
// Run: build/quillet_bench --benchmark_filter=Local --benchmark_repetitions=10
//        --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>

#include "common/worker_threads.h"
#include "framesim.h"
#include "layout/base_frame.h"
#include "layout/detection.h"
#include "reading/seven_segment.h"

namespace {

cv::Mat SpO2Crop(SimDigitStyle style) {
  SimOptions o;
  o.spo2 = 98;
  o.hr = 117;
  o.digitStyle = style;
  o.tiltDeg = 1.2;
  o.noise = 6;
  o.blur = 0.8;
  o.clockTime = std::chrono::system_clock::from_time_t(1700000000);
  cv::Mat base = prepareBaseFrame(RenderCameraFrame(o));
  const DetectionResult d = DetectRotationAndWidth(base);
  if (d.Rotation != 0) base = applyTransforms(base, d.Rotation, 1.0);
  const Rectangle& r = d.Area[Vital::SpO2];
  return base(cv::Rect(static_cast<int>(r.Min.X), static_cast<int>(r.Min.Y),
                       static_cast<int>(r.Dx()), static_cast<int>(r.Dy())))
      .clone();
}

// As the recognizer reads: one reader, its working images kept from crop to crop.
void BM_LocalRead(benchmark::State& state) {
  const bool pool = state.range(1) != 0;
  if (pool) {
    cv::setNumThreads(-1);  // OpenCV's default
  } else {
    SetOpenCvWorkerThreads();
  }
  const cv::Mat crop = SpO2Crop(state.range(0) == 0 ? SimDigitStyle::Block : SimDigitStyle::Slim);
  SevenSegmentReader reader;
  if (!reader.Read(crop).confident) state.SkipWithError("the crop does not read");
  for (auto _ : state) benchmark::DoNotOptimize(reader.Read(crop));
  state.SetLabel(std::to_string(crop.cols) + "x" + std::to_string(crop.rows) +
                 (state.range(0) == 0 ? " block" : " slim") + (pool ? " pool" : " no pool"));
  SetOpenCvWorkerThreads();
}
BENCHMARK(BM_LocalRead)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The test for a crop with nothing to read, made before anything else.
void BM_HasLitStrokes(benchmark::State& state) {
  const cv::Mat crop = SpO2Crop(SimDigitStyle::Block);
  SevenSegmentReader reader;
  for (auto _ : state) benchmark::DoNotOptimize(reader.HasLitStrokes(crop));
}
BENCHMARK(BM_HasLitStrokes)->Unit(benchmark::kMillisecond);

}  // namespace
