// Display layout detection: the black-and-white base frame, its transforms, the
// display's bands and baseline, the camera's tilt and the two display areas.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "types.h"

// Grey level above which a pixel counts as white.
constexpr int BINARY_THRESHOLD = 180;

// Turns a BGR camera frame into the base frame: grey, thresholded at 180 (0/255),
// the top 80 rows dropped (when there are more than 80), turned a quarter turn
// clockwise. Returns a new image, or an empty one when `raw` is not an 8-bit
// three-channel image. Never modifies `raw`.
cv::Mat prepareBaseFrame(const cv::Mat& raw);

// Rotates about (cols/2, rows/2); positive turns counter-clockwise as displayed.
// Same size as `img`, uncovered corners black.
cv::Mat RotateImage(const cv::Mat& img, double angleDegrees);

// Resizes both axes by `scaleFactor` (sizes truncated).
cv::Mat ScaleByFactor(const cv::Mat& img, double scaleFactor);

// Rotation (unless exactly 0, then a deep copy), then scaling (unless exactly 1.0).
cv::Mat applyTransforms(const cv::Mat& img, double rotation, double scaleFactor);

// The outcome of one layout detection. A failed detection has every field zero.
struct DetectionResult {
  double Rotation = 0;
  int64_t Width = 0;
  double ScaleFactor = 0;
  Rectangle SpO2;
  Rectangle HR;
  bool Success = false;
};

// Layout detection on a base frame; never modifies `binary`.
DetectionResult DetectRotationAndWidth(const cv::Mat& binary);
