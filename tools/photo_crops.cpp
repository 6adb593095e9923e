/*
 * Turns a photograph into a black and white crop by taking two grey levels from its inverted
 * histogram and cutting halfway between them.
 */
#include "photo_crops.h"

#include <algorithm>
#include <array>
#include <opencv2/imgproc.hpp>

namespace {

// Grey level at `share` (0..1) of the image's histogram.
int percentile(const cv::Mat& grey, double share) {
  std::array<int, 256> counts{};
  for (int y = 0; y < grey.rows; ++y) {
    const uint8_t* row = grey.ptr<uint8_t>(y);
    for (int x = 0; x < grey.cols; ++x) ++counts[row[x]];
  }
  // With 1000 pixels and a share of 0.99, the result is the first level that at least 990 pixels
  // do not exceed.
  const double want = share * static_cast<double>(grey.total());
  double seen = 0;
  for (int v = 0; v < 256; ++v) {
    seen += counts[static_cast<size_t>(v)];
    if (seen >= want) return v;
  }
  return 255;
}

// Less than this between ground and ink is a smudge, not a lit segment.
constexpr int kLeastContrast = 40;

}  // namespace

cv::Mat PreparePhotoCrop(const cv::Mat& photo) {
  if (photo.empty() || photo.depth() != CV_8U) return cv::Mat();
  cv::Mat grey;
  if (photo.channels() == 3) {
    cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
  } else if (photo.channels() == 4) {
    cv::cvtColor(photo, grey, cv::COLOR_BGRA2GRAY);
  } else {
    // Plain assignment would share the pixels, and the in-place inversion below would change the
    // caller's photograph.
    grey = photo.clone();
  }
  cv::bitwise_not(grey, grey);
  const int ground = percentile(grey, 0.5), ink = percentile(grey, 0.99);
  cv::Mat lit(grey.size(), CV_8UC1, cv::Scalar(0));
  if (ink - ground >= kLeastContrast) {
    // Ground 60 and ink 200 split at 130: 131 and up turn white, 130 stays black.
    cv::threshold(grey, lit, (ground + ink) / 2, 255, cv::THRESH_BINARY);
  }
  // Under 10 rows the division gives 0, so one row is the least.
  const int pad = std::max(1, grey.rows / 10);
  cv::Mat out;
  cv::copyMakeBorder(lit, out, pad, pad, 0, 0, cv::BORDER_CONSTANT, cv::Scalar(0));
  return out;
}
