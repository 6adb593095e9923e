// The black-and-white base frame every layout rectangle is measured in, and its
// transforms: the turn by the camera's tilt and the scaling.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "common/types.h"

// Grey level above which a pixel counts as white.
constexpr int BINARY_THRESHOLD = 180;

// Turns a camera frame, grey (as the camera source hands it out) or BGR (an image
// file), into the base frame: grey, thresholded at 180 (0/255), the top 80 rows
// dropped (when there are more than 80), turned a quarter turn clockwise. Returns a
// new image, or an empty one when `raw` is neither 8-bit grey nor 8-bit BGR. Never
// modifies `raw`.
cv::Mat prepareBaseFrame(const cv::Mat& raw);

// Rotates about (cols/2, rows/2); positive turns counter-clockwise as displayed.
// Same size as `img`, uncovered corners black.
cv::Mat RotateImage(const cv::Mat& img, double angleDegrees);

// The base frame levelled only where it is read: inside each of `areas` (clipped to
// the frame) it holds what RotateImage(img, angleDegrees) holds there, to within
// the rounding of the interpolation's 1/32-pixel positions (one step of up to 8
// grey levels on a few edge pixels); everywhere else it is black. Turning two display areas instead
// of the whole 1080x1840 base frame is most of the cost of a tilted camera saved.
cv::Mat RotateAreas(const cv::Mat& img, double angleDegrees, const std::vector<Rectangle>& areas);

// Resizes both axes by `scaleFactor` (sizes truncated).
cv::Mat ScaleByFactor(const cv::Mat& img, double scaleFactor);

// Rotation (unless exactly 0, then a deep copy), then scaling (unless exactly 1.0).
cv::Mat applyTransforms(const cv::Mat& img, double rotation, double scaleFactor);
