// Cost of the unchanged-crop check on two full-size display crops of a 1920x1080
// camera frame: the direct correlation against matchTemplate's, which it replaced.
// Run: build/quillet_bench --benchmark_filter=Crop --benchmark_repetitions=10
//        --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "framesim.h"
#include "layout/base_frame.h"
#include "layout/detection.h"
#include "reading/crop_compare.h"

namespace {

// The SpO2 crop of a camera frame showing `spo2`, cut where the frame loop cuts it.
cv::Mat SpO2Crop(int spo2, unsigned seed) {
  SimOptions o;
  o.spo2 = spo2;
  o.noise = 6;
  o.seed = seed;
  const cv::Mat base = prepareBaseFrame(RenderCameraFrame(o));
  const DetectionResult d = DetectRotationAndWidth(base);
  const Rectangle& r = d.Area[Vital::SpO2];
  return base(cv::Rect(static_cast<int>(r.Min.X), static_cast<int>(r.Min.Y),
                       static_cast<int>(r.Dx()), static_cast<int>(r.Dy())))
      .clone();
}

void BM_CropCorrelationDirect(benchmark::State& state) {
  const cv::Mat a = SpO2Crop(96, 1), b = SpO2Crop(96, 2);
  for (auto _ : state) benchmark::DoNotOptimize(CorrelationCoefficient(a, b));
}
BENCHMARK(BM_CropCorrelationDirect)->Unit(benchmark::kMicrosecond);

void BM_CropCorrelationMatchTemplate(benchmark::State& state) {
  const cv::Mat a = SpO2Crop(96, 1), b = SpO2Crop(96, 2);
  for (auto _ : state) {
    cv::Mat result;
    cv::matchTemplate(a, b, result, cv::TM_CCOEFF_NORMED);
    benchmark::DoNotOptimize(result.at<float>(0, 0));
  }
}
BENCHMARK(BM_CropCorrelationMatchTemplate)->Unit(benchmark::kMicrosecond);

// The whole check on an unchanged pair: correlation, then the confirmation.
void BM_ImagesMatchUnchanged(benchmark::State& state) {
  const cv::Mat a = SpO2Crop(96, 1), b = SpO2Crop(96, 2);
  for (auto _ : state) benchmark::DoNotOptimize(imagesMatch(a, b));
}
BENCHMARK(BM_ImagesMatchUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
