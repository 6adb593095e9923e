// Cost of testing a claimed number against the crop the frame processor cuts from a
// simulated 1920x1080 camera frame (the SpO2 area), in the digit boxes the local
// reader found: what every vision answer costs on top of the local reading.
// Run: build/quillet_bench --benchmark_filter=ClaimCheck --benchmark_repetitions=10
//        --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "common/worker_threads.h"
#include "framesim.h"
#include "layout/base_frame.h"
#include "layout/detection.h"
#include "reading/claim_check.h"
#include "reading/digit_layout.h"
#include "reading/seven_segment.h"

namespace {

cv::Mat SpO2Crop() {
  SimOptions o;
  o.spo2 = 98;
  o.hr = 117;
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

// The claim the crop shows (0) or a near miss of it (1): both test every digit. The
// second argument hands over the stroke width the reader measured (1), as the
// recognizer does, or measures it again (0).
void BM_ClaimCheck(benchmark::State& state) {
  SetOpenCvWorkerThreads();
  const cv::Mat crop = SpO2Crop();
  const SevenSegmentReading reading = SevenSegmentReader().Read(crop);
  const std::vector<ClaimDigitBox> boxes = ClaimBoxesOf(reading);
  const int64_t claim = state.range(0) == 0 ? 98 : 99;
  const ClaimVerdict want = state.range(0) == 0 ? ClaimVerdict::Consistent : ClaimVerdict::Refuted;
  const double stroke = state.range(1) != 0 ? reading.stroke : 0;
  if (CheckClaim(crop, boxes, claim, stroke).verdict != want) {
    state.SkipWithError("unexpected verdict");
  }
  for (auto _ : state) benchmark::DoNotOptimize(CheckClaim(crop, boxes, claim, stroke));
  state.SetLabel(std::to_string(crop.cols) + "x" + std::to_string(crop.rows) +
                 (state.range(0) == 0 ? " shown" : " near miss") +
                 (stroke > 0 ? ", reader's stroke" : ", stroke measured"));
}
BENCHMARK(BM_ClaimCheck)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// What the check adds where the reader is not sure: laying the crop's digits out from
// the ink, once per answer.
void BM_DigitLayout(benchmark::State& state) {
  SetOpenCvWorkerThreads();
  const cv::Mat crop = SpO2Crop();
  if (FindDigitLayouts(crop).splits.size() != 1) state.SkipWithError("unexpected layout");
  for (auto _ : state) benchmark::DoNotOptimize(FindDigitLayouts(crop));
  state.SetLabel(std::to_string(crop.cols) + "x" + std::to_string(crop.rows));
}
BENCHMARK(BM_DigitLayout)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
