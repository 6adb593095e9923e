// Comparison of display crops: is this the same picture as before?
#pragma once

#include <opencv2/core.hpp>

// The outcome of a whole-image confirmation of a correlation candidate.
struct Confirmation {
  bool same = false;  // no segment-sized difference between the aligned images
  double score = 0;   // how far the largest difference is from the limit (for the log)
};

// Aligns `b` onto `a` so that b(x, y) lies over a(x + dx, y + dy) and decides whether
// the two show the same digits. A correlation score alone cannot tell digits that
// differ by one segment apart.
Confirmation ConfirmSameImage(const cv::Mat& a, const cv::Mat& b, int dx, int dy);

// True when both images are non-empty, equally sized, correlate at 0.95 or more
// (TM_CCOEFF_NORMED) and the whole-image confirmation agrees.
bool imagesMatch(const cv::Mat& a, const cv::Mat& b);
