/*
 * Reduces a crop to grey, then splits it at one fixed level.
 */
#include "reading/lit_mask.h"

#include <opencv2/imgproc.hpp>

bool LitMask(const cv::Mat& crop, cv::Mat& lit) {
  if (crop.empty() || crop.depth() != CV_8U) return false;
  cv::Mat grey;
  switch (crop.channels()) {
    case 1:
      grey = crop;
      break;
    case 3:
      cv::cvtColor(crop, grey, cv::COLOR_BGR2GRAY);
      break;
    case 4:
      cv::cvtColor(crop, grey, cv::COLOR_BGRA2GRAY);
      break;
    default:
      return false;
  }
  // THRESH_BINARY lights only values strictly above its threshold, so passing 127 makes 128 count
  // as lit.
  cv::threshold(grey, lit, kLitLevel - 1, 255, cv::THRESH_BINARY);
  return true;
}
