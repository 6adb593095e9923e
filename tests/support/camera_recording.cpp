#include "support/camera_recording.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <opencv2/imgproc.hpp>

#include "framesim.h"

namespace {

struct PipelineStop {
  void operator()(GstElement* p) const {
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
  }
};
using PipelineRef = std::unique_ptr<GstElement, PipelineStop>;
struct ObjectUnref {
  void operator()(gpointer o) const { gst_object_unref(o); }
};
using ElementRef = std::unique_ptr<GstElement, ObjectUnref>;
struct MessageUnref {
  void operator()(GstMessage* m) const { gst_message_unref(m); }
};
using MessageRef = std::unique_ptr<GstMessage, MessageUnref>;
using BusRef = std::unique_ptr<GstBus, ObjectUnref>;

// The clock burned into the recording: a fixed instant, so that the same options
// always make the same picture. A clock reader sees it far off the local clock.
constexpr std::time_t kRecordingClockStart = 1798761600;  // 2027-01-01

PipelineRef Launch(const std::string& description, std::string* why) {
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(description.c_str(), &err);
  if (err) {
    *why = err->message;
    g_error_free(err);
    if (p) gst_object_unref(p);
    return nullptr;
  }
  if (!p) *why = "no pipeline";
  return PipelineRef(p ? GST_ELEMENT(gst_object_ref_sink(p)) : nullptr);
}

ElementRef Named(GstElement* pipeline, const char* name) {
  return ElementRef(gst_bin_get_by_name(GST_BIN(pipeline), name));
}

// The first error on the pipeline's bus within `wait`, or empty at end of stream;
// "timed out" when neither came.
std::string WaitForEnd(GstElement* pipeline, std::chrono::seconds wait) {
  BusRef bus(gst_element_get_bus(pipeline));
  MessageRef msg(
      gst_bus_timed_pop_filtered(bus.get(), static_cast<GstClockTime>(wait.count()) * GST_SECOND,
                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  if (!msg) return "timed out";
  if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_EOS) return "";
  GError* err = nullptr;
  gst_message_parse_error(msg.get(), &err, nullptr);
  std::string text = err ? err->message : "error";
  if (err) g_error_free(err);
  return text;
}

// An error already on the bus, or empty.
std::string PendingError(GstElement* pipeline) {
  BusRef bus(gst_element_get_bus(pipeline));
  MessageRef msg(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
  if (!msg) return "";
  GError* err = nullptr;
  gst_message_parse_error(msg.get(), &err, nullptr);
  std::string text = err ? err->message : "error";
  if (err) g_error_free(err);
  return text;
}

bool HasElement(const char* factory) {
  GstElementFactory* f = gst_element_factory_find(factory);
  if (!f) return false;
  gst_object_unref(f);
  return true;
}

// The still scene around and behind the display, as signed offsets per colour:
// smooth coloured patches at three sizes, a few soft-edged shapes (a cable, a
// bed rail, the edge of a box) and the fine grain of surfaces. It makes the
// picture cost what a filmed scene costs to encode and decode; it stays far below
// the display's lit level, so it never reads as a segment.
cv::Mat SceneTexture(int width, int height, double amplitude, uint64_t seed) {
  cv::Mat texture(height, width, CV_32FC3, cv::Scalar::all(0));
  cv::RNG rng(seed);
  const std::pair<int, double> octaves[] = {{192, 1.0}, {48, 0.6}, {12, 0.35}};
  for (const auto& [cell, weight] : octaves) {
    cv::Mat coarse(height / cell + 3, width / cell + 3, CV_32FC3);
    rng.fill(coarse, cv::RNG::UNIFORM, -1.0, 1.0);
    cv::Mat smooth;
    cv::resize(coarse, smooth, cv::Size(coarse.cols * cell, coarse.rows * cell), 0, 0,
               cv::INTER_CUBIC);
    texture += smooth(cv::Rect(cell, cell, width, height)) * (amplitude * weight);
  }
  cv::Mat shapes(height, width, CV_32FC3, cv::Scalar::all(0));
  for (int i = 0; i < 12; ++i) {
    const cv::Point a(rng.uniform(0, width), rng.uniform(0, height));
    const cv::Point b(rng.uniform(0, width), rng.uniform(0, height));
    const double level = rng.uniform(-1.5, 1.5) * amplitude;
    const cv::Scalar colour(level * rng.uniform(0.6, 1.0), level * rng.uniform(0.6, 1.0),
                            level * rng.uniform(0.6, 1.0));
    if (i % 2 == 0) {
      cv::line(shapes, a, b, colour, rng.uniform(3, 30), cv::LINE_AA);
    } else {
      cv::rectangle(shapes, a, b, colour, cv::FILLED, cv::LINE_AA);
    }
  }
  cv::GaussianBlur(shapes, shapes, cv::Size(0, 0), 1.5);
  texture += shapes;
  cv::Mat grain(height, width, CV_32FC3);
  rng.fill(grain, cv::RNG::NORMAL, 0.0, amplitude * 0.2);
  cv::GaussianBlur(grain, grain, cv::Size(0, 0), 0.8);
  texture += grain;
  return texture;
}

// Frame `i` of the recording: the simulator's picture of the value shown then,
// with the scene's texture and fresh sensor noise below the burned-in clock, which
// the camera draws over the picture after the sensor.
class FrameMaker {
 public:
  explicit FrameMaker(const CameraRecordingOptions& o)
      : o_(o),
        clockRows_(o.height > kSimClockRows ? kSimClockRows : 0),
        texture_(SceneTexture(o.width, o.height - clockRows_, o.texture, 7)),
        noise_(o.height - clockRows_, o.width, CV_32FC3),
        rng_(11) {}

  cv::Mat Make(int64_t i) {
    const int64_t second = i / o_.fps;
    const size_t value = static_cast<size_t>(i / FramesPerValue(o_)) % o_.values.size();
    if (second != renderedSecond_ || value != renderedValue_) {
      SimOptions sim;
      sim.width = o_.width;
      sim.height = o_.height;
      sim.spo2 = o_.values[value].first;
      sim.hr = o_.values[value].second;
      sim.clockTime = std::chrono::system_clock::from_time_t(kRecordingClockStart + second);
      base_ = RenderCameraFrame(sim);
      base_(cv::Range(clockRows_, o_.height), cv::Range::all()).convertTo(scene_, CV_32FC3);
      scene_ += texture_;
      renderedSecond_ = second;
      renderedValue_ = value;
    }
    cv::Mat frame = base_.clone();
    rng_.fill(noise_, cv::RNG::NORMAL, 0.0, o_.noise);
    cv::Mat below = frame(cv::Range(clockRows_, o_.height), cv::Range::all());
    cv::Mat noisy = scene_ + noise_;
    noisy.convertTo(below, CV_8UC3);
    return frame;
  }

 private:
  CameraRecordingOptions o_;
  int clockRows_;
  cv::Mat texture_;
  cv::Mat noise_;
  cv::RNG rng_;
  cv::Mat base_;   // the simulator's frame, clock included
  cv::Mat scene_;  // below the clock, with the texture, as float
  int64_t renderedSecond_ = -1;
  size_t renderedValue_ = SIZE_MAX;
};

std::string EncoderDescription(const CameraRecordingOptions& o, std::string* words) {
  const std::string gop = std::to_string(o.keyFrameEvery);
  if (o.mjpeg) {
    *words = "jpegenc quality " + std::to_string(o.jpegQuality);
    return "jpegenc quality=" + std::to_string(o.jpegQuality);
  }
  if (HasElement("x264enc")) {
    // High profile with CABAC and no B-frames, at the camera's bitrate, as the
    // cameras' own encoders make it; key frames exactly every GOP. Sensor noise is
    // coded only below a sharp quantizer step, which x264 reaches at 4 Mbit/s only
    // with a video buffer of about two seconds (with its default 0.6 s it settles
    // at a third of the bitrate asked for).
    *words = "x264 high profile, " + std::to_string(o.bitrateKbps) + " kbit/s, key frame every " +
             gop + " frames";
    return "x264enc bitrate=" + std::to_string(o.bitrateKbps) + " key-int-max=" + gop +
           " bframes=0 vbv-buf-capacity=2000 speed-preset=veryfast option-string=scenecut=0 ! "
           "video/x-h264,profile=high ! h264parse";
  }
  *words = "openh264 baseline, " + std::to_string(o.bitrateKbps) + " kbit/s, key frame every " +
           gop + " frames";
  return "openh264enc bitrate=" + std::to_string(o.bitrateKbps * 1000) +
         " rate-control=bitrate gop-size=" + gop + " enable-frame-skip=false ! h264parse";
}

}  // namespace

int64_t FramesPerValue(const CameraRecordingOptions& o) {
  return static_cast<int64_t>(o.changeEverySeconds) * o.fps;
}

int64_t RecordingFrames(const CameraRecordingOptions& o) {
  const int64_t round = FramesPerValue(o) * static_cast<int64_t>(o.values.size());
  if (o.mjpeg || o.keyFrameEvery <= 0) return round;
  // Whole rounds of values and whole groups of pictures, so that the loop's seam
  // keeps the key-frame interval (a 32 s round with key frames every 10 s would
  // end on a group of 2 s); a few rounds at most.
  const int64_t both = std::lcm(round, static_cast<int64_t>(o.keyFrameEvery));
  return both <= 8 * round ? both : round;
}

std::string MakeCameraRecording(const CameraRecordingOptions& o, const std::string& path,
                                std::string* encoder) {
  if (o.width <= 0 || o.height <= kSimClockRows || o.fps <= 0 || o.values.empty() ||
      o.changeEverySeconds <= 0 || o.keyFrameEvery <= 0) {
    return "invalid recording options";
  }
  gst_init(nullptr, nullptr);
  std::string words;
  const std::string caps = "video/x-raw,format=BGR,width=" + std::to_string(o.width) +
                           ",height=" + std::to_string(o.height) +
                           ",framerate=" + std::to_string(o.fps) + "/1";
  std::string why;
  PipelineRef pipeline =
      Launch("appsrc name=src format=time block=true max-bytes=" +
                 std::to_string(o.width * o.height * 3 * 4) + " caps=" + caps +
                 " ! videoconvert ! video/x-raw,format=I420 ! " + EncoderDescription(o, &words) +
                 " ! matroskamux ! filesink name=file",
             &why);
  if (!pipeline) return "encoding pipeline: " + why;
  if (encoder) *encoder = words;
  const std::string partial = path + ".partial";
  g_object_set(Named(pipeline.get(), "file").get(), "location", partial.c_str(), nullptr);
  ElementRef src = Named(pipeline.get(), "src");
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return "encoding pipeline does not start: " + PendingError(pipeline.get());
  }
  FrameMaker maker(o);
  const int64_t frames = RecordingFrames(o);
  const GstClockTime duration = gst_util_uint64_scale_int(GST_SECOND, 1, o.fps);
  for (int64_t i = 0; i < frames; ++i) {
    cv::Mat frame = maker.Make(i);
    const size_t size = frame.total() * frame.elemSize();
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    gst_buffer_fill(buffer, 0, frame.data, size);
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(i) * duration;
    GST_BUFFER_DURATION(buffer) = duration;
    if (gst_app_src_push_buffer(GST_APP_SRC(src.get()), buffer) != GST_FLOW_OK) {
      const std::string pending = PendingError(pipeline.get());
      return "encoding stopped: " + (pending.empty() ? std::string("flow error") : pending);
    }
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src.get()));
  const std::string end = WaitForEnd(pipeline.get(), std::chrono::seconds(600));
  pipeline.reset();
  std::error_code ec;
  if (!end.empty()) {
    std::filesystem::remove(partial, ec);
    return "encoding: " + end;
  }
  std::filesystem::rename(partial, path, ec);
  if (ec) return "cannot rename " + partial + ": " + ec.message();
  return "";
}

std::shared_ptr<LoadedRecording> LoadedRecording::Load(const std::string& path, std::string* why) {
  gst_init(nullptr, nullptr);
  std::string reason;
  PipelineRef pipeline =
      Launch("filesrc name=file ! matroskademux ! appsink name=sink sync=false", &reason);
  if (!pipeline) {
    *why = reason;
    return nullptr;
  }
  g_object_set(Named(pipeline.get(), "file").get(), "location", path.c_str(), nullptr);
  ElementRef sink = Named(pipeline.get(), "sink");
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    *why = "cannot read " + path + ": " + PendingError(pipeline.get());
    return nullptr;
  }
  std::shared_ptr<LoadedRecording> r(new LoadedRecording());
  for (;;) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND);
    if (!sample) break;
    if (!r->caps_) r->caps_ = gst_caps_ref(gst_sample_get_caps(sample));
    if (GstBuffer* b = gst_sample_get_buffer(sample)) r->frames_.push_back(gst_buffer_ref(b));
    gst_sample_unref(sample);
  }
  const bool eos = gst_app_sink_is_eos(GST_APP_SINK(sink.get()));
  const std::string error = PendingError(pipeline.get());
  if (!eos || !error.empty() || r->frames_.empty() || !r->caps_) {
    *why = "cannot read " + path + ": " + (error.empty() ? std::string("no frames") : error);
    return nullptr;
  }
  const GstStructure* s = gst_caps_get_structure(r->caps_, 0);
  r->h264_ = gst_structure_has_name(s, "video/x-h264");
  return r;
}

LoadedRecording::~LoadedRecording() {
  for (GstBuffer* b : frames_) gst_buffer_unref(b);
  if (caps_) gst_caps_unref(caps_);
}

GstBuffer* LoadedRecording::Frame(size_t i) const {
  GstBuffer* b = gst_buffer_copy(frames_[i % frames_.size()]);
  GST_BUFFER_PTS(b) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DTS(b) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(b) = GST_CLOCK_TIME_NONE;
  return b;
}
