#include "layout/locked_frame.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "layout/base_frame.h"

namespace {

// The camera rows above this are the clock strip, which the base frame leaves out.
constexpr int kDroppedRows = 80;

// Beyond the box the turned pixels come from: one for the second neighbour of
// bilinear interpolation, one for the rounding of positions to 1/32 pixel.
constexpr int kInterpolationMargin = 2;

cv::Rect CvRect(const Rectangle& r) {
  return cv::Rect(static_cast<int>(r.Min.X), static_cast<int>(r.Min.Y), static_cast<int>(r.Dx()),
                  static_cast<int>(r.Dy()));
}

Rectangle RectangleOf(const cv::Rect& r) { return Rect(r.x, r.y, r.x + r.width, r.y + r.height); }

cv::Size BaseFrameSize(const cv::Mat& raw) {
  const int width = raw.rows > kDroppedRows ? raw.rows - kDroppedRows : raw.rows;
  return cv::Size(width, raw.cols);
}

}  // namespace

std::vector<Rectangle> RotationSources(cv::Size frameSize, double rotation,
                                       const std::vector<Rectangle>& areas) {
  const cv::Rect frame(0, 0, frameSize.width, frameSize.height);
  std::vector<Rectangle> sources;
  // The turn as RotateAreas makes it; warpAffine reads each output pixel from where
  // the inverse turn puts it.
  const cv::Point2f center(static_cast<float>(frameSize.width / 2),
                           static_cast<float>(frameSize.height / 2));
  cv::Mat back;
  cv::invertAffineTransform(cv::getRotationMatrix2D(center, rotation, 1.0), back);
  for (const Rectangle& a : areas) {
    const cv::Rect r = frame & CvRect(a);
    if (r.empty()) continue;
    if (rotation == 0) {
      sources.push_back(RectangleOf(r));
      continue;
    }
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    for (const cv::Point corner : {r.tl(), cv::Point(r.x + r.width - 1, r.y),
                                   cv::Point(r.x, r.y + r.height - 1), r.br() - cv::Point(1, 1)}) {
      const double x = back.at<double>(0, 0) * corner.x + back.at<double>(0, 1) * corner.y +
                       back.at<double>(0, 2);
      const double y = back.at<double>(1, 0) * corner.x + back.at<double>(1, 1) * corner.y +
                       back.at<double>(1, 2);
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
    }
    // Far outside the frame the box is only clipped away; the clamp keeps the
    // conversion to int defined for any turn.
    auto clamp = [](double v, int limit) {
      return static_cast<int>(std::clamp(v, -1.0, static_cast<double>(limit) + 1));
    };
    const int x0 = clamp(std::floor(minX), frame.width) - kInterpolationMargin;
    const int y0 = clamp(std::floor(minY), frame.height) - kInterpolationMargin;
    const int x1 = clamp(std::floor(maxX), frame.width) + 1 + kInterpolationMargin;
    const int y1 = clamp(std::floor(maxY), frame.height) + 1 + kInterpolationMargin;
    const cv::Rect source = frame & cv::Rect(x0, y0, x1 - x0, y1 - y0);
    if (!source.empty()) sources.push_back(RectangleOf(source));
  }
  return sources;
}

namespace {

bool Preparable(const cv::Mat& raw) {
  return !raw.empty() && (raw.type() == CV_8UC3 || raw.type() == CV_8UC1);
}

// Writes the base frame of `raw` into `base` (of its size) inside `regions`.
void FillRegions(const cv::Mat& raw, const std::vector<Rectangle>& regions, cv::Mat& base) {
  const cv::Rect frame(0, 0, base.cols, base.rows);
  for (const Rectangle& region : regions) {
    const cv::Rect r = frame & CvRect(region);
    if (r.empty()) continue;
    // The quarter turn clockwise brings camera row raw.rows - 1 - x to base column
    // x, and camera column y to base row y.
    const cv::Mat camera = raw(cv::Rect(r.y, raw.rows - r.x - r.width, r.height, r.width));
    cv::Mat grey = camera;
    if (camera.channels() == 3) cv::cvtColor(camera, grey, cv::COLOR_BGR2GRAY);
    cv::Mat thresholded;
    cv::threshold(grey, thresholded, BINARY_THRESHOLD, 255, cv::THRESH_BINARY);
    cv::Mat turned = base(r);
    cv::rotate(thresholded, turned, cv::ROTATE_90_CLOCKWISE);
  }
}

}  // namespace

cv::Mat prepareBaseFrameRegions(const cv::Mat& raw, const std::vector<Rectangle>& regions) {
  if (!Preparable(raw)) return cv::Mat();
  cv::Mat base = cv::Mat::zeros(BaseFrameSize(raw), CV_8UC1);
  FillRegions(raw, regions, base);
  return base;
}

cv::Mat prepareLockedBaseFrame(const cv::Mat& raw, double rotation, const ScreenLayout& layout) {
  return prepareBaseFrameRegions(raw,
                                 RotationSources(BaseFrameSize(raw), rotation, layout.Areas()));
}

cv::Mat LockedFramePreparer::Prepare(const cv::Mat& raw, double rotation,
                                     const ScreenLayout& layout) {
  if (!Preparable(raw)) return cv::Mat();
  const cv::Size size = BaseFrameSize(raw);
  std::vector<Rectangle> regions = RotationSources(size, rotation, layout.Areas());
  // Held by this instance alone: no image handed out still shares its pixels.
  const bool reusable = !image_.empty() && image_.size() == size && image_.u &&
                        image_.u->refcount == 1;
  if (!reusable) {
    // A new image: assigning zeros to image_ would write them into the pixels
    // it still shares.
    image_ = cv::Mat(size, CV_8UC1, cv::Scalar(0));
  } else if (regions != regions_) {
    for (const Rectangle& r : regions_) image_(CvRect(r)).setTo(0);
  }
  FillRegions(raw, regions, image_);
  regions_ = std::move(regions);
  return image_;
}
