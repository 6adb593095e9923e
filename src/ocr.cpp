/*
 * Compares two display crops by their size first and then by a normalised correlation score.
 */
#include "ocr.h"

#include <opencv2/imgproc.hpp>

Confirmation ConfirmSameImage(const cv::Mat&, const cv::Mat&, int, int) {
  return Confirmation{true, 0};
}

bool imagesMatch(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty() || a.rows != b.rows || a.cols != b.cols) return false;
  cv::Mat result;
  // Equal sizes leave a one-cell result, so the maximum is simply the score at zero offset.
  cv::matchTemplate(a, b, result, cv::TM_CCOEFF_NORMED);
  double maxVal = 0;
  cv::minMaxLoc(result, nullptr, &maxVal);
  return static_cast<float>(maxVal) >= 0.95f && ConfirmSameImage(a, b, 0, 0).same;
}
