// Images of decoded camera frames: BGR as videoconvert makes it, and grey taken
// from the decoder's own luma plane.
#pragma once

#include <memory>
#include <opencv2/core.hpp>

typedef struct _GstSample GstSample;

// Turns decoded video frames into BGR images exactly as the pipeline's
// videoconvert element does with its default settings, so a frame converted here
// is pixel-for-pixel the frame that element would have handed over. The camera
// source takes frames from the decoder in its own format and converts only those
// it hands out; converting every frame of a 25 fps camera to use two a second
// cost more than the decoding. Keeps the converter of the last input format; only
// one thread may use an instance.
class BGRConverter {
 public:
  BGRConverter();
  ~BGRConverter();
  BGRConverter(const BGRConverter&) = delete;
  BGRConverter& operator=(const BGRConverter&) = delete;

  // A new, owned 8-bit three-channel BGR image of the frame in `sample` (any raw
  // video format, borrowed for the call), or an empty image when the sample holds
  // no video frame that can be read.
  cv::Mat Convert(GstSample* sample);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Turns decoded video frames into the grey images the frame loop works on. The
// loop thresholds grey, so a colour conversion of a whole 1080p frame, only to
// weigh the colours back into grey, costs more than all the loop's own work. For
// planar and semi-planar YUV with 8-bit luma (I420, YV12, NV12, NV21, NV16, Y41B,
// Y42B, Y444, GRAY8: what H.264 and JPEG decoders hand over) the image is the luma
// plane, mapped through a table where the caps say the range is limited (16..235
// stretched to 0..255). The table is what BGRConverter and cvtColor(BGR2GRAY) make
// of each luma value with neutral chroma, measured once per input format, so grey
// display pixels come out as they did from the colour frame, to within one level.
// Formats without such a plane go through BGRConverter and cvtColor. Only one
// thread may use an instance.
class GreyConverter {
 public:
  GreyConverter();
  ~GreyConverter();
  GreyConverter(const GreyConverter&) = delete;
  GreyConverter& operator=(const GreyConverter&) = delete;

  // A new, owned 8-bit one-channel image of the frame in `sample` (borrowed for the
  // call), or an empty image when the sample holds no video frame that can be read.
  cv::Mat Convert(GstSample* sample);

 private:
  struct State;
  std::unique_ptr<State> state_;
  BGRConverter colour_;  // for formats without a luma plane
};
