// The unchanged-crop confirmation as it was before its faster paths: every step over
// the whole of both images, the stroke measured on both each time. Kept as the
// reference the faster one is tested and measured against; no log line.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "reading/crop_compare.h"

namespace cropreference {

// Makes a 0/255 mask from a 1-, 3- or 4-channel image: grey 128 is lit, 127 is not. The input's
// pixels stay untouched.
inline cv::Mat litMask(const cv::Mat& img) {
  cv::Mat grey;
  if (img.channels() == 3) {
    cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
  } else if (img.channels() == 4) {
    cv::cvtColor(img, grey, cv::COLOR_BGRA2GRAY);
  } else {
    grey = img;
  }
  if (grey.depth() != CV_8U) grey.convertTo(grey, CV_8U);
  cv::Mat mask;
  cv::threshold(grey, mask, 127, 255, cv::THRESH_BINARY);
  return mask;
}

// Appends the distances to the nearest dark pixel found along the middle of the strokes, each
// about half a stroke's width. The opening first drops specks and lines thinner than 3 pixels.
inline void collectRidgeValues(const cv::Mat& mask, std::vector<float>& out) {
  cv::Mat opened;
  cv::morphologyEx(mask, opened, cv::MORPH_OPEN, cv::Mat::ones(3, 3, CV_8U));
  if (cv::countNonZero(opened) == 0) return;
  cv::Mat dist;
  cv::distanceTransform(opened, dist, cv::DIST_L2, cv::DIST_MASK_5);
  cv::Mat localMax;
  cv::dilate(dist, localMax, cv::Mat::ones(3, 3, CV_8U));
  for (int y = 0; y < dist.rows; ++y) {
    const float* d = dist.ptr<float>(y);
    const float* m = localMax.ptr<float>(y);
    for (int x = 0; x < dist.cols; ++x) {
      // Equal neighbours all count, so a flat ridge is kept whole; the test against 1 keeps out
      // the background, where 0 >= 0 would hold.
      if (d[x] >= 1.0f && d[x] >= m[x]) out.push_back(d[x]);
    }
  }
}

// Twice the median ridge value of both masks pooled; 0 when neither has a ridge. Values 2, 3, 3, 4
// take index 2, so the stroke is 6 pixels.
inline double estimateStrokeWidth(const cv::Mat& maskA, const cv::Mat& maskB) {
  std::vector<float> ridge;
  collectRidgeValues(maskA, ridge);
  collectRidgeValues(maskB, ridge);
  if (ridge.empty()) return 0;
  auto mid = ridge.begin() + static_cast<std::ptrdiff_t>(ridge.size() / 2);
  std::nth_element(ridge.begin(), mid, ridge.end());
  return 2.0 * static_cast<double>(*mid);
}

// The part of `a` that `b` covers with its corner at (dx, dy), in a's coordinates. Two 100x40
// images at (5, 0) share 95x40 from x = 5.
inline cv::Rect overlapInA(const cv::Size& a, const cv::Size& b, int dx, int dy) {
  return cv::Rect(0, 0, a.width, a.height) & cv::Rect(dx, dy, b.width, b.height);
}

// Lit pixels outside the overlap count as differences too, or sliding the images apart would look
// like a better match. With 50 and 48 lit, 45 and 46 of them inside, and 7 differing there: 7 + 5
// + 2 = 14.
inline int differenceCount(const cv::Mat& maskA, const cv::Mat& maskB, int litA, int litB,
                           cv::Point at) {
  const cv::Rect inA = overlapInA(maskA.size(), maskB.size(), at.x, at.y);
  if (inA.empty()) return litA + litB;
  const cv::Rect inB = inA - at;
  cv::Mat x;
  cv::bitwise_xor(maskA(inA), maskB(inB), x);
  return cv::countNonZero(x) + (litA - cv::countNonZero(maskA(inA))) +
         (litB - cv::countNonZero(maskB(inB)));
}

// Walks downhill from `start` to the best of the eight neighbours until none is strictly better,
// staying within `radius` on both axes. It finds a local minimum.
inline cv::Point refine(const cv::Mat& maskA, const cv::Mat& maskB, int litA, int litB,
                        cv::Point start, int radius) {
  cv::Point best = start;
  int bestCount = differenceCount(maskA, maskB, litA, litB, best);
  for (int step = 0; step < radius * 2; ++step) {
    const cv::Point centre = best;
    for (int j = -1; j <= 1; ++j) {
      for (int i = -1; i <= 1; ++i) {
        const cv::Point p = centre + cv::Point(i, j);
        if (p == centre || std::abs(p.x - start.x) > radius || std::abs(p.y - start.y) > radius) {
          continue;
        }
        const int count = differenceCount(maskA, maskB, litA, litB, p);
        if (count < bestCount) {
          bestCount = count;
          best = p;
        }
      }
    }
    if (best == centre) break;
  }
  return best;
}

// Uses `diff` up: a region is painted dark as it is counted, so its remaining points in the list
// are skipped.
inline int largestRegionArea(cv::Mat& diff) {
  std::vector<cv::Point> lit;
  cv::findNonZero(diff, lit);
  int largest = 0;
  for (const cv::Point& p : lit) {
    if (diff.at<uint8_t>(p) == 0) continue;
    largest = std::max(
        largest, cv::floodFill(diff, p, cv::Scalar(0), nullptr, cv::Scalar(), cv::Scalar(), 8));
  }
  return largest;
}

// ConfirmSameImage as it was.
inline Confirmation ConfirmSameImage(const cv::Mat& a, const cv::Mat& b, int dx, int dy) {
  if (a.empty() || b.empty()) return Confirmation{false, -1};
  try {
    const cv::Mat maskA = litMask(a), maskB = litMask(b);
    const int litA = cv::countNonZero(maskA), litB = cv::countNonZero(maskB);
    if (litA == 0 && litB == 0) return Confirmation{true, 0};
    const double stroke = estimateStrokeWidth(maskA, maskB);
    if (stroke < 4.0) return Confirmation{false, -1};
    // The search reaches a quarter of the stroke: 1 pixel for a stroke of 4, 3 for a stroke of 10.
    const int radius = std::max(1, static_cast<int>(std::lround(0.25 * stroke)));
    const cv::Point at = refine(maskA, maskB, litA, litB, cv::Point(dx, dy), radius);
    if (overlapInA(maskA.size(), maskB.size(), at.x, at.y).empty()) return Confirmation{false, -1};
    const cv::Rect rectA(0, 0, maskA.cols, maskA.rows), rectB(at.x, at.y, maskB.cols, maskB.rows);
    // The canvas spans both images; its corner is subtracted below because `at` may be negative.
    const cv::Rect canvas = rectA | rectB;
    cv::Mat placedA = cv::Mat::zeros(canvas.size(), CV_8U);
    cv::Mat placedB = cv::Mat::zeros(canvas.size(), CV_8U);
    maskA.copyTo(placedA(rectA - canvas.tl()));
    maskB.copyTo(placedB(rectB - canvas.tl()));
    cv::Mat diff;
    cv::bitwise_xor(placedA, placedB, diff);
    // An odd kernel that wipes out thin edge differences: 3 for a stroke of 10, 5 for 12.
    const int kernel = std::max(3, 2 * static_cast<int>(stroke / 6.0) + 1);
    cv::morphologyEx(diff, diff, cv::MORPH_OPEN, cv::Mat::ones(kernel, kernel, CV_8U));
    const double limit = 0.5 * stroke * stroke;
    const int total = cv::countNonZero(diff);
    // No region can exceed the total, so a total within the limit (50 pixels for a stroke of 10)
    // settles it without the flood fill; the ratio then comes from the total.
    const int largest = total <= limit ? total : largestRegionArea(diff);
    return Confirmation{largest <= limit, largest / limit};
  } catch (const cv::Exception&) {
    return Confirmation{false, -1};
  }
}

}  // namespace cropreference
