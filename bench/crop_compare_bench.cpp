// Cost of the unchanged-crop check on two full-size display crops of a 1920x1080
// camera frame: the direct correlation against matchTemplate's, which it replaced,
// and the whole check as the processor and the digit cache make it on two camera
// views of one display, whose lit masks differ by noise along every edge.
// Run: build/quillet_bench --benchmark_filter=Crop --benchmark_repetitions=10
//        --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "common/worker_threads.h"
#include "framesim.h"
#include "layout/base_frame.h"
#include "layout/detection.h"
#include "reading/crop_compare.h"
#include "reading/ocr_cache.h"

namespace {

// A crop of a camera frame showing `spo2`, cut where the frame loop cuts it. With a
// little blur, as a camera's lens and encoder give, the noise moves the edges of the
// lit mask from one frame to the next.
cv::Mat Crop(Vital v, int spo2, unsigned seed, double blur = 0) {
  SetOpenCvWorkerThreads();  // as the program does at its start
  SimOptions o;
  o.spo2 = spo2;
  o.noise = 6;
  o.seed = seed;
  o.blur = blur;
  const cv::Mat base = prepareBaseFrame(RenderCameraFrame(o));
  const DetectionResult d = DetectRotationAndWidth(base);
  const Rectangle& r = d.Area[v];
  return base(cv::Rect(static_cast<int>(r.Min.X), static_cast<int>(r.Min.Y),
                       static_cast<int>(r.Dx()), static_cast<int>(r.Dy())))
      .clone();
}

cv::Mat SpO2Crop(int spo2, unsigned seed) { return Crop(Vital::SpO2, spo2, seed); }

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

// What the processor does on every frame of a steady display: both crops against the
// remembered ones, whose analysis is kept. Time per frame.
void BM_RememberedUnchangedFrame(benchmark::State& state) {
  const cv::Mat spo2 = Crop(Vital::SpO2, 96, 2, 0.8), hr = Crop(Vital::HR, 96, 2, 0.8);
  const cv::Mat keptSpO2 = Crop(Vital::SpO2, 96, 1, 0.8), keptHR = Crop(Vital::HR, 96, 1, 0.8);
  RememberedImage checkSpO2, checkHR;
  for (auto _ : state) {
    const bool same = checkSpO2.Matches(spo2, keptSpO2) && checkHR.Matches(hr, keptHR);
    if (!same) state.SkipWithError("the unchanged crops did not match");
    benchmark::DoNotOptimize(same);
  }
}
BENCHMARK(BM_RememberedUnchangedFrame)->Unit(benchmark::kMicrosecond);

// The digit cache's confirmation of a hit: two views of one number at its crop size,
// at the place the cache's match puts them.
void BM_ConfirmCacheHit(benchmark::State& state) {
  const cv::Mat query = resizeForOCR(Crop(Vital::SpO2, 96, 2, 0.8));
  OCRCache cache;
  cache.Add(resizeForOCR(Crop(Vital::SpO2, 96, 1, 0.8)), 96, {});
  const DigitMatch match = findBestCacheMatch(query, cache);
  for (auto _ : state) {
    const Confirmation c = confirmCacheMatch(query, match);
    if (!c.same) state.SkipWithError("the cache crops were not confirmed");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ConfirmCacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace
