// Cost of the per-frame layout work on a simulated 1920x1080 camera frame.
// Run: build/quillet_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "layout/base_frame.h"
#include "layout/detection.h"
#include "framesim.h"

namespace {

cv::Mat CameraFrame() {
  SimOptions o;
  o.tiltDeg = 1.5;
  o.noise = 6;
  o.clockTime = std::chrono::system_clock::from_time_t(1700000000);
  return RenderCameraFrame(o);
}

// Every processed frame: grey, threshold, cut, quarter turn.
void BM_PrepareBaseFrame(benchmark::State& state) {
  const cv::Mat raw = CameraFrame();
  for (auto _ : state) benchmark::DoNotOptimize(prepareBaseFrame(raw));
}
BENCHMARK(BM_PrepareBaseFrame)->Unit(benchmark::kMillisecond);

// Only while no layout is locked.
void BM_DetectRotationAndWidth(benchmark::State& state) {
  const cv::Mat base = prepareBaseFrame(CameraFrame());
  for (auto _ : state) benchmark::DoNotOptimize(DetectRotationAndWidth(base));
}
BENCHMARK(BM_DetectRotationAndWidth)->Unit(benchmark::kMillisecond);

// Every locked frame with a non-zero rotation; the loop never scales.
void BM_ApplyTransforms(benchmark::State& state) {
  const cv::Mat base = prepareBaseFrame(CameraFrame());
  for (auto _ : state) benchmark::DoNotOptimize(applyTransforms(base, 1.5, 1.0));
}
BENCHMARK(BM_ApplyTransforms)->Unit(benchmark::kMillisecond);

void BM_RenderCameraFrame(benchmark::State& state) {
  SimOptions o;
  o.tiltDeg = 1.5;
  o.noise = 6;
  for (auto _ : state) benchmark::DoNotOptimize(RenderCameraFrame(o));
}
BENCHMARK(BM_RenderCameraFrame)->Unit(benchmark::kMillisecond);

}  // namespace
