// Cost of one digit-cache lookup as the cache grows. Entries are distinct 140x85
// black-and-white digit crops; the query matches none of them closely, so every
// entry is compared (the cost of a miss, the common case while the cache grows).
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "gemini_ocr.h"

namespace {

cv::Mat Crop(int value, int variant) {
  cv::Mat img(85, 140, CV_8UC1, cv::Scalar(0));
  cv::putText(img, std::to_string(value), cv::Point(6 + variant % 7, 66 + variant % 5),
              cv::FONT_HERSHEY_SIMPLEX, 1.9, cv::Scalar(255), 5 + variant % 3);
  return img;
}

void BM_FindBestCacheMatch(benchmark::State& state) {
  OCRCache cache;
  for (int i = 0; i < state.range(0); ++i) cache.Add(Crop(30 + i % 191, i / 191), i, {});
  const cv::Mat query = Crop(188, 3);
  for (auto _ : state) {
    CacheMatch m = findBestCacheMatch(query, cache);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_FindBestCacheMatch)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
