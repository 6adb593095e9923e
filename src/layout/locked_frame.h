// The base frame of a locked layout, prepared only where it is read.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "common/types.h"

// The pixels of the base frame of `frameSize` (its columns and rows) that
// RotateAreas(base, rotation, areas) reads to fill `areas`: each area itself when
// `rotation` is 0, otherwise the box its pixels are turned from, with a margin for
// the interpolation's neighbours and rounding; clipped to the frame, empty ones
// left out.
std::vector<Rectangle> RotationSources(cv::Size frameSize, double rotation,
                                       const std::vector<Rectangle>& areas);

// The base frame of `raw` as prepareBaseFrame makes it, but only inside `regions`
// (clipped to the frame): everywhere else it is black. The same size as
// prepareBaseFrame(raw), and inside the regions the same pixels, since grey,
// threshold, cut and quarter turn all work pixel by pixel: each region is taken
// from the camera frame where the quarter turn brings it from. Once the layout is
// locked only the display areas are read, and thresholding and turning the whole
// 1080p frame for them cost more than the rest of the loop's work on a frame.
// Empty when `raw` is neither 8-bit grey nor 8-bit BGR. Never modifies `raw`.
cv::Mat prepareBaseFrameRegions(const cv::Mat& raw, const std::vector<Rectangle>& regions);

// The base frame a locked layout is read from: prepareBaseFrameRegions of `raw` over
// the RotationSources of the display areas. Turned by RotateAreas with
// `rotation` (or, at 0, cut as it is), it gives the same display areas as the whole
// prepared base frame would.
cv::Mat prepareLockedBaseFrame(const cv::Mat& raw, double rotation, const ScreenLayout& layout);

// prepareLockedBaseFrame into one image kept from frame to frame: otherwise every
// frame allocates and blackens a whole base frame only to fill two areas of it.
// The kept image is handed out again only once nobody holds the last one handed
// out; while someone does, a new one is made, so no image handed out is ever
// overwritten. Only one thread may use an instance.
class LockedFramePreparer {
 public:
  cv::Mat Prepare(const cv::Mat& raw, double rotation, const ScreenLayout& layout);

 private:
  cv::Mat image_;
  std::vector<Rectangle> regions_;  // where image_ is not black
};
