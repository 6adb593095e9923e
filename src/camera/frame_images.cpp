#include "camera/frame_images.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <opencv2/imgproc.hpp>

#include "camera/luma_lookup.h"

namespace {

struct GstBufferDeleter {
  void operator()(GstBuffer* b) const { gst_buffer_unref(b); }
};
using GstBufferRef = std::unique_ptr<GstBuffer, GstBufferDeleter>;
struct VideoConverterDeleter {
  void operator()(GstVideoConverter* c) const { gst_video_converter_free(c); }
};
using VideoConverterRef = std::unique_ptr<GstVideoConverter, VideoConverterDeleter>;

// A buffer mapped as a video frame for the lifetime of the object.
class MappedFrame {
 public:
  MappedFrame(GstVideoInfo* info, GstBuffer* buffer, GstMapFlags flags)
      : mapped_(gst_video_frame_map(&frame_, info, buffer, flags) != 0) {}
  ~MappedFrame() {
    if (mapped_) gst_video_frame_unmap(&frame_);
  }
  MappedFrame(const MappedFrame&) = delete;
  MappedFrame& operator=(const MappedFrame&) = delete;
  bool ok() const { return mapped_; }
  GstVideoFrame* get() { return &frame_; }

 private:
  GstVideoFrame frame_{};
  bool mapped_;
};

// videoconvert's settings at the defaults of its properties, so that a frame
// converted here is the frame the element would have made whatever the decoder's
// format; one thread, as the element uses by default, and the caller's, so the
// conversion costs the loop and nothing else.
GstStructure* VideoconvertSettings() {
  // One setting per line: name, type and value.
  // clang-format off
  return gst_structure_new("GstVideoConvertConfig",
      GST_VIDEO_CONVERTER_OPT_RESAMPLER_METHOD, GST_TYPE_VIDEO_RESAMPLER_METHOD, GST_VIDEO_RESAMPLER_METHOD_LINEAR,
      GST_VIDEO_CONVERTER_OPT_CHROMA_RESAMPLER_METHOD, GST_TYPE_VIDEO_RESAMPLER_METHOD, GST_VIDEO_RESAMPLER_METHOD_LINEAR,
      GST_VIDEO_CONVERTER_OPT_DITHER_METHOD, GST_TYPE_VIDEO_DITHER_METHOD, GST_VIDEO_DITHER_BAYER,
      GST_VIDEO_CONVERTER_OPT_DITHER_QUANTIZATION, G_TYPE_UINT, 1u,
      GST_VIDEO_CONVERTER_OPT_ALPHA_MODE, GST_TYPE_VIDEO_ALPHA_MODE, GST_VIDEO_ALPHA_MODE_COPY,
      GST_VIDEO_CONVERTER_OPT_ALPHA_VALUE, G_TYPE_DOUBLE, 1.0,
      GST_VIDEO_CONVERTER_OPT_CHROMA_MODE, GST_TYPE_VIDEO_CHROMA_MODE, GST_VIDEO_CHROMA_MODE_FULL,
      GST_VIDEO_CONVERTER_OPT_MATRIX_MODE, GST_TYPE_VIDEO_MATRIX_MODE, GST_VIDEO_MATRIX_MODE_FULL,
      GST_VIDEO_CONVERTER_OPT_GAMMA_MODE, GST_TYPE_VIDEO_GAMMA_MODE, GST_VIDEO_GAMMA_MODE_NONE,
      GST_VIDEO_CONVERTER_OPT_PRIMARIES_MODE, GST_TYPE_VIDEO_PRIMARIES_MODE, GST_VIDEO_PRIMARIES_MODE_NONE,
      GST_VIDEO_CONVERTER_OPT_THREADS, G_TYPE_UINT, 1u,
      nullptr);
  // clang-format on
}

// True when the format keeps 8-bit luma alone in a plane of its own, one byte a
// pixel, untiled: that plane is the grey image.
bool HasLumaPlane(const GstVideoFormatInfo* f) {
  if (!f || GST_VIDEO_FORMAT_INFO_IS_TILED(f)) return false;
  if (!GST_VIDEO_FORMAT_INFO_IS_YUV(f) && !GST_VIDEO_FORMAT_INFO_IS_GRAY(f)) return false;
  if (GST_VIDEO_FORMAT_INFO_DEPTH(f, 0) != 8 || GST_VIDEO_FORMAT_INFO_BITS(f) != 8) return false;
  if (GST_VIDEO_FORMAT_INFO_PSTRIDE(f, 0) != 1 || GST_VIDEO_FORMAT_INFO_POFFSET(f, 0) != 0) {
    return false;
  }
  // Packed YUV (YUY2, UYVY) interleaves chroma with luma in plane 0.
  return GST_VIDEO_FORMAT_INFO_IS_GRAY(f) || GST_VIDEO_FORMAT_INFO_N_PLANES(f) > 1;
}

// The grey level BGRConverter and cvtColor(BGR2GRAY) make of each luma value in
// the format of `in`, with neutral chroma: a ramp of all 256 values is put through
// the conversion itself, so the table carries the caps' range and the converter's
// own rounding, whatever they are. Empty when the conversion fails.
cv::Mat GreyOfLuma(const GstVideoInfo& in) {
  GstVideoInfo ramp;
  if (!gst_video_info_set_interlaced_format(&ramp, GST_VIDEO_INFO_FORMAT(&in),
                                            GST_VIDEO_INTERLACE_MODE_PROGRESSIVE, 256, 4)) {
    return {};
  }
  ramp.colorimetry = in.colorimetry;
  ramp.chroma_site = in.chroma_site;
  GstBufferRef buffer(gst_buffer_new_allocate(nullptr, ramp.size, nullptr));
  if (!buffer) return {};
  gst_buffer_memset(buffer.get(), 0, 128, ramp.size);  // neutral chroma
  {
    MappedFrame frame(&ramp, buffer.get(), GST_MAP_WRITE);
    if (!frame.ok()) return {};
    for (int y = 0; y < 4; ++y) {
      auto* row = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame.get(), 0)) +
                  y * GST_VIDEO_FRAME_PLANE_STRIDE(frame.get(), 0);
      for (int x = 0; x < 256; ++x) row[x] = static_cast<uint8_t>(x);
    }
  }
  GstCaps* caps = gst_video_info_to_caps(&ramp);
  if (!caps) return {};
  GstSample* sample = gst_sample_new(buffer.get(), caps, nullptr, nullptr);
  gst_caps_unref(caps);
  BGRConverter colour;
  const cv::Mat bgr = colour.Convert(sample);
  gst_sample_unref(sample);
  if (bgr.empty()) return {};
  cv::Mat grey;
  cv::cvtColor(bgr.row(0), grey, cv::COLOR_BGR2GRAY);
  return grey.reshape(1, 1).clone();
}

}  // namespace

struct BGRConverter::State {
  GstVideoInfo in{};  // the input format `converter` was made for
  VideoConverterRef converter;
};

BGRConverter::BGRConverter() : state_(std::make_unique<State>()) {}
BGRConverter::~BGRConverter() = default;

cv::Mat BGRConverter::Convert(GstSample* sample) {
  GstCaps* caps = sample ? gst_sample_get_caps(sample) : nullptr;
  GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
  GstVideoInfo in;
  if (!caps || !buffer || !gst_video_info_from_caps(&in, caps)) return {};
  const int width = GST_VIDEO_INFO_WIDTH(&in);
  const int height = GST_VIDEO_INFO_HEIGHT(&in);
  if (width <= 0 || height <= 0) return {};
  // The element keeps rate, aspect and interlacing; only the format changes.
  GstVideoInfo out;
  if (!gst_video_info_set_interlaced_format(
          &out, GST_VIDEO_FORMAT_BGR, GST_VIDEO_INFO_INTERLACE_MODE(&in), static_cast<guint>(width),
          static_cast<guint>(height))) {
    return {};
  }
  out.fps_n = in.fps_n;
  out.fps_d = in.fps_d;
  out.par_n = in.par_n;
  out.par_d = in.par_d;
  // The image's rows are packed; GStreamer would pad each to four bytes.
  out.stride[0] = width * 3;
  out.size = static_cast<gsize>(width) * 3 * static_cast<gsize>(height);
  if (!state_->converter || !gst_video_info_is_equal(&state_->in, &in)) {
    state_->converter.reset(gst_video_converter_new(&in, &out, VideoconvertSettings()));
    state_->in = in;
  }
  if (!state_->converter) return {};

  MappedFrame src(&in, buffer, GST_MAP_READ);
  if (!src.ok()) return {};  // the buffer is smaller than its caps say
  cv::Mat image(height, width, CV_8UC3);
  GstBufferRef target(gst_buffer_new_wrapped_full(static_cast<GstMemoryFlags>(0), image.data,
                                                  out.size, 0, out.size, nullptr, nullptr));
  {
    MappedFrame dst(&out, target.get(), GST_MAP_WRITE);
    if (!dst.ok()) return {};
    gst_video_converter_frame(state_->converter.get(), src.get(), dst.get());
  }
  return image;
}

struct GreyConverter::State {
  GstVideoInfo in{};  // the input format `table` was made for
  bool known = false;
  cv::Mat table;  // luma to grey; empty: the luma as it is
};

GreyConverter::GreyConverter() : state_(std::make_unique<State>()) {}
GreyConverter::~GreyConverter() = default;

cv::Mat GreyConverter::Convert(GstSample* sample) {
  GstCaps* caps = sample ? gst_sample_get_caps(sample) : nullptr;
  GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
  GstVideoInfo info;
  if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)) return {};
  if (!HasLumaPlane(info.finfo)) {
    const cv::Mat bgr = colour_.Convert(sample);
    if (bgr.empty()) return {};
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    return grey;
  }
  const int width = GST_VIDEO_INFO_WIDTH(&info);
  const int height = GST_VIDEO_INFO_HEIGHT(&info);
  if (width <= 0 || height <= 0) return {};
  if (!state_->known || !gst_video_info_is_equal(&state_->in, &info)) {
    state_->in = info;
    state_->known = true;
    state_->table = GreyOfLuma(info);
    // A table that changes nothing is skipped.
    if (!state_->table.empty()) {
      cv::Mat identity(1, 256, CV_8U);
      for (int v = 0; v < 256; ++v) identity.at<uchar>(v) = static_cast<uchar>(v);
      if (cv::countNonZero(identity != state_->table) == 0) state_->table.release();
    }
  }
  MappedFrame frame(&info, buffer, GST_MAP_READ);
  if (!frame.ok()) return {};  // the buffer is smaller than its caps say
  const cv::Mat luma(height, width, CV_8UC1, GST_VIDEO_FRAME_PLANE_DATA(frame.get(), 0),
                     static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(frame.get(), 0)));
  cv::Mat grey;
  if (state_->table.empty()) {
    luma.copyTo(grey);
  } else {
    LookUpBytes(luma, state_->table, grey);
  }
  return grey;
}
