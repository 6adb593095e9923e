/*
 * Turns a camera frame into the black-and-white image that layout detection measures, and offers
 * the turns and scalings applied to such images afterwards. Each function returns its own image
 * and leaves its input alone. RotateAreas repeats RotateImage's turn for selected rectangles only,
 * so both must keep the same centre and interpolation.
 */
#include "layout/base_frame.h"

#include <opencv2/imgproc.hpp>

#include "common/log.h"

cv::Mat prepareBaseFrame(const cv::Mat& raw) {
  if (raw.empty() || (raw.type() != CV_8UC3 && raw.type() != CV_8UC1)) return cv::Mat();
  cv::Mat gray = raw;
  // The header shares raw's pixels until here; the one-channel result needs a new buffer, so raw
  // stays intact.
  if (raw.channels() == 3) cv::cvtColor(raw, gray, cv::COLOR_BGR2GRAY);
  cv::Mat thresholded;
  // The comparison is strict: grey 180 becomes 0 and 181 becomes 255.
  cv::threshold(gray, thresholded, BINARY_THRESHOLD, 255, cv::THRESH_BINARY);
  if (thresholded.rows > 80) {
    thresholded = thresholded(cv::Range(80, thresholded.rows), cv::Range::all()).clone();
  }
  cv::Mat rotated;
  // A pixel at row r, column c of an image H rows high lands at row c, column H-1-r.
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

cv::Mat RotateAreas(const cv::Mat& img, double angleDegrees, const std::vector<Rectangle>& areas) {
  const cv::Point2f center(static_cast<float>(img.cols / 2), static_cast<float>(img.rows / 2));
  const cv::Mat whole = cv::getRotationMatrix2D(center, angleDegrees, 1.0);
  cv::Mat level = cv::Mat::zeros(img.size(), img.type());
  const cv::Rect frame(0, 0, img.cols, img.rows);
  for (const Rectangle& a : areas) {
    const cv::Rect r = frame & cv::Rect(static_cast<int>(a.Min.X), static_cast<int>(a.Min.Y),
                                        static_cast<int>(a.Dx()), static_cast<int>(a.Dy()));
    if (r.empty()) continue;
    // The same turn, with the area's corner as the origin of the output.
    cv::Mat shifted = whole.clone();
    // Moves the target origin to the area's corner: with r.x = 54, what the whole turn puts in
    // column 54 lands in column 0.
    shifted.at<double>(0, 2) -= r.x;
    shifted.at<double>(1, 2) -= r.y;
    // A view into level, not a copy. Its size and type already match the output, so warpAffine
    // writes straight into level.
    cv::Mat out = level(r);
    cv::warpAffine(img, out, shifted, r.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar(0));
  }
  if (DEBUG) printRaw("DEBUG: Applied rotation: %.3f°\n", angleDegrees);
  return level;
}

cv::Mat ScaleByFactor(const cv::Mat& img, double scaleFactor) {
  // For example, 1080 columns at 0.86 give 928.8, stored as 928. Both sizes must stay above zero,
  // or resize throws.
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
  // The clone keeps the result from sharing pixels with img when neither transform applies.
  cv::Mat rotated = rotation != 0 ? RotateImage(img, rotation) : img.clone();
  if (scaleFactor != 1.0) return ScaleByFactor(rotated, scaleFactor);
  return rotated;
}
