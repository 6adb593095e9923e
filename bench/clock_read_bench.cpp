// The camera-clock reading as the frame loop makes it in steady streaming: one
// reader kept for the run, a grey frame every tenth processed frame, the clock
// going on between readings. "reading" is the time per reading (the engine's
// loading of its language data, once a run, left out).
//   BM_ClockReadSimulated/0: the simulator's clock, an hour of readings ten
//     seconds apart by a fresh reader, so every glyph the hour shows first costs
//     an engine reading: the start of a run.
//   BM_ClockReadSimulated/1: the next hour, by the reader that read the first.
//   BM_ClockReadRecording: the decoded key frames of the camera-like recording that
//     bench/stream_cpu.sh makes (H.264 at a camera's bitrate) in
//     <build>/bench-recordings, one a second, read in turn by one reader.
// Run: build/quillet_bench --benchmark_filter=ClockRead --benchmark_repetitions=5
//        --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <unistd.h>

#include <filesystem>
#include <opencv2/imgproc.hpp>

#include "camera/frame_images.h"
#include "framesim.h"
#include "reading/timestamp_ocr.h"

namespace {

constexpr int kReadingsPerHour = 360;

// A reader whose engine is loaded: a reading of a blank strip loads it and
// learns nothing.
void LoadEngine(CameraClockReader& reader) {
  benchmark::DoNotOptimize(reader.Lag(cv::Mat(720, 1280, CV_8UC1, cv::Scalar(12))));
}

std::vector<cv::Mat> SimulatedHour(int hour) {
  std::vector<cv::Mat> frames;
  const std::time_t start = 1798761600 + 9 * 3600 + 55 * 60 + 3 + hour * 3600;
  for (int i = 0; i < kReadingsPerHour; ++i) {
    SimOptions o;
    // 1280 wide draws the clock as 1920 does, at a third of the cost.
    o.width = 1280;
    o.height = 720;
    o.noise = 2;
    o.seed = static_cast<unsigned>(i + 1);
    o.clockTime = std::chrono::system_clock::from_time_t(start + 10 * i);
    cv::Mat grey;
    cv::cvtColor(RenderCameraFrame(o), grey, cv::COLOR_BGR2GRAY);
    frames.push_back(grey);
  }
  return frames;
}

bool ReadAll(CameraClockReader& reader, const std::vector<cv::Mat>& frames) {
  for (const cv::Mat& frame : frames) {
    if (!reader.Lag(frame)) return false;
  }
  return true;
}

void BM_ClockReadSimulated(benchmark::State& state) {
  static const std::vector<cv::Mat> first = SimulatedHour(0);
  static const std::vector<cv::Mat> second = SimulatedHour(1);
  const bool later = state.range(0) == 1;
  int64_t readings = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CameraClockReader reader;
    LoadEngine(reader);
    const bool warmed = !later || ReadAll(reader, first);
    state.ResumeTiming();
    if (!warmed || !ReadAll(reader, later ? second : first)) {
      state.SkipWithError("the camera clock could not be read");
      return;
    }
    readings += kReadingsPerHour;
  }
  state.counters["reading"] = benchmark::Counter(
      static_cast<double>(readings), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ClockReadSimulated)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

std::filesystem::path RecordingsDir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("bench-recordings") : exe.parent_path() / "bench-recordings";
}

// The camera-like recording with a key frame every second, or an empty path.
std::filesystem::path Recording() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(RecordingsDir(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("gop1-", 0) == 0 && e.path().extension() == ".mkv") return e.path();
  }
  return {};
}

// The first frame of every second of the recording, grey as the camera source
// makes it from the decoder's own frames.
std::vector<cv::Mat> DecodedSeconds(const std::filesystem::path& path) {
  gst_init(nullptr, nullptr);
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "filesrc name=file ! matroskademux ! h264parse ! avdec_h264 ! appsink name=sink sync=false",
      &err);
  if (!pipeline) {
    if (err) g_error_free(err);
    return {};
  }
  GstElement* file = gst_bin_get_by_name(GST_BIN(pipeline), "file");
  g_object_set(file, "location", path.c_str(), nullptr);
  gst_object_unref(file);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  std::vector<cv::Mat> seconds;
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
    GreyConverter grey;
    for (int i = 0;; ++i) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
      if (!sample) break;
      if (i % 25 == 0) seconds.push_back(grey.Convert(sample));
      gst_sample_unref(sample);
    }
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return seconds;
}

void BM_ClockReadRecording(benchmark::State& state) {
  const std::filesystem::path path = Recording();
  if (path.empty()) {
    state.SkipWithError(("no camera-like recording in " + RecordingsDir().string() +
                         " (bench/stream_cpu.sh makes it)")
                            .c_str());
    return;
  }
  static const std::vector<cv::Mat> frames = DecodedSeconds(path);
  if (frames.empty() || frames[0].empty()) {
    state.SkipWithError(("could not decode " + path.string()).c_str());
    return;
  }
  CameraClockReader reader;
  LoadEngine(reader);
  size_t next = 0;
  for (auto _ : state) {
    if (!reader.Lag(frames[next])) {
      state.SkipWithError("the camera clock could not be read");
      return;
    }
    next = (next + 1) % frames.size();
  }
  state.counters["reading"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ClockReadRecording)->Unit(benchmark::kMillisecond);

}  // namespace
