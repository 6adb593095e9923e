// What the review page costs the frame loop's thread over a minute of a night: a
// camera frame a second handed to the page, and a display that changes every 8 s, so
// that a new row makes a rewrite due every 8 s. Without a review server to tell who
// looks (0), the frame picture is drawn and encoded at every rewrite; beside one, it
// is drawn only while someone looks: nobody (1), or a look every frame (2). The page
// holds its full share of rows (kMaxReviewRows), as it does after the first hours.
// Run: build/quillet_bench --benchmark_filter=ReviewPage --benchmark_repetitions=5
//        --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>

#include "common/worker_threads.h"
#include "framesim.h"
#include "layout/base_frame.h"
#include "layout/detection.h"
#include "review/page_frame.h"
#include "review/picture_demand.h"
#include "review/review_page.h"
#include "review/review_rows.h"
#include "support/fake_clock.h"

namespace {

constexpr int kFramesPerMinute = 60;
constexpr int kRowEvery = 8;

// A fresh directory with review/ in it, made current while it lives.
class PageDirectory {
 public:
  PageDirectory() {
    std::string dir = (std::filesystem::temp_directory_path() / "quillet-page-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    path_ = dir;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
    std::filesystem::create_directory("review");
    if (!initReviewHTML()) std::abort();
  }
  ~PageDirectory() {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(path_);
  }
  PageDirectory(const PageDirectory&) = delete;
  PageDirectory& operator=(const PageDirectory&) = delete;

 private:
  std::filesystem::path path_;
  std::filesystem::path old_;
};

// The row of a frame whose numbers the recognizer read anew, with its two crops.
ProcessingResult readFrame(int64_t frameNum, const cv::Mat& camera, const ScreenLayout& layout) {
  ProcessingResult r;
  r.Status = StatusSuccess;
  r.Reading.FrameNum = frameNum;
  r.Reading.Value[Vital::SpO2] = 97;
  r.Reading.Value[Vital::HR] = 72;
  r.Reading.Timestamp = "01:02:03.004";
  const cv::Mat base = prepareBaseFrame(camera);
  for (Vital v : kVitals) {
    const Rectangle& a = layout.Area[v];
    r.Crop[v] = base(cv::Rect(static_cast<int>(a.Min.X), static_cast<int>(a.Min.Y),
                              static_cast<int>(a.Dx()), static_cast<int>(a.Dy())))
                    .clone();
    r.Source[v] = ValueSource::Service;
    r.Conf[v] = 1;
  }
  r.ShouldPost = true;
  return r;
}

void BM_ReviewPageMinute(benchmark::State& state) {
  const int watching = static_cast<int>(state.range(0));
  SetOpenCvWorkerThreads();  // as the program does at its start
  SimOptions o;
  o.noise = 2;
  cv::Mat camera;
  cv::cvtColor(RenderCameraFrame(o), camera, cv::COLOR_BGR2GRAY);
  const DetectionResult d = DetectRotationAndWidth(prepareBaseFrame(camera));
  const ScreenLayout layout{d.Area};
  const ProcessingResult read = readFrame(1, camera, layout);
  ProcessingResult unchanged;
  unchanged.Status = StatusNoChange;

  PageDirectory directory;
  FakeClock clock;
  PictureDemand demand;
  ReviewPage page(clock, watching == 0 ? nullptr : &demand);
  int64_t frameNum = 0;
  // A night's page holds its whole share of rows, each rewrite renders them all.
  for (size_t i = 0; i < kMaxReviewRows; ++i) {
    clock.Advance(std::chrono::seconds(1));
    ProcessingResult r = read;
    r.Reading.FrameNum = ++frameNum;
    page.AddFrame(r);
  }
  for (auto _ : state) {
    for (int i = 0; i < kFramesPerMinute; ++i) {
      clock.Advance(std::chrono::seconds(1));
      ++frameNum;
      if (watching == 2) demand.PictureRequested();
      page.ShowCameraFrame(camera, layout, frameNum);
      if (frameNum % kRowEvery == 0) {
        ProcessingResult r = read;
        r.Reading.FrameNum = frameNum;
        page.AddFrame(r);
      } else {
        page.AddFrame(unchanged);
      }
    }
  }
  state.counters["frame"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kFramesPerMinute),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReviewPageMinute)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
