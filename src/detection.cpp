/*
 * Reduces camera frames to black-and-white base frames and supplies rotation and scaling for
 * images. prepareBaseFrame answers unsuitable input with an empty image, so callers must test its
 * result. applyTransforms runs RotateImage before ScaleByFactor, and each step writes a new image.
 */
#include "detection.h"

#include <opencv2/imgproc.hpp>

#include "helpers.h"

cv::Mat prepareBaseFrame(const cv::Mat& raw) {
  if (raw.empty() || raw.type() != CV_8UC3) return cv::Mat();
  cv::Mat gray;
  cv::cvtColor(raw, gray, cv::COLOR_BGR2GRAY);
  cv::Mat thresholded;
  cv::threshold(gray, thresholded, BINARY_THRESHOLD, 255, cv::THRESH_BINARY);
  // Cropping before the quarter turn removes the top of the camera picture; afterwards those rows
  // would be columns at the right. A 480-row frame keeps 400 rows, which become 400 columns.
  if (thresholded.rows > 80) {
    thresholded = thresholded(cv::Range(80, thresholded.rows), cv::Range::all()).clone();
  }
  cv::Mat rotated;
  cv::rotate(thresholded, rotated, cv::ROTATE_90_CLOCKWISE);
  return rotated;
}

cv::Mat RotateImage(const cv::Mat& img, double angleDegrees) {
  const cv::Point2f center(static_cast<float>(img.cols / 2), static_cast<float>(img.rows / 2));
  const cv::Mat rotMat = cv::getRotationMatrix2D(center, angleDegrees, 1.0);
  cv::Mat rotated;
  cv::warpAffine(img, rotated, rotMat, img.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar(0));
  if (DEBUG) printRaw("DEBUG: Applied rotation: %.3f°\n", angleDegrees);
  return rotated;
}

cv::Mat ScaleByFactor(const cv::Mat& img, double scaleFactor) {
  // The cast drops the fraction, so 85 columns at 0.5 become 42. Both sides must reach at least 1,
  // because cv::resize rejects an empty size.
  const int newWidth = static_cast<int>(img.cols * scaleFactor);
  const int newHeight = static_cast<int>(img.rows * scaleFactor);
  cv::Mat scaled;
  cv::resize(img, scaled, cv::Size(newWidth, newHeight), 0, 0, cv::INTER_LINEAR);
  if (DEBUG) {
    printRaw("DEBUG: Scaled image from %dx%d to %dx%d (scale factor: %.3f)\n", img.cols, img.rows,
             newWidth, newHeight, scaleFactor);
  }
  return scaled;
}

cv::Mat applyTransforms(const cv::Mat& img, double rotation, double scaleFactor) {
  cv::Mat rotated = rotation != 0 ? RotateImage(img, rotation) : img.clone();
  if (scaleFactor != 1.0) return ScaleByFactor(rotated, scaleFactor);
  return rotated;
}

DetectionResult DetectRotationAndWidth(const cv::Mat& binary) {
  // Layout detection arrives with the band and baseline finder; until then the
  // display is never found and the loop backs off.
  (void)binary;
  return DetectionResult{};
}
