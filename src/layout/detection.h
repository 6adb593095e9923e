// Display layout detection on a base frame: the display's bands and baseline, the
// camera's tilt and the two display areas.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "common/types.h"

// Rectangles below are in base-frame pixels, minimum inclusive, maximum exclusive:
// a contour over rows 100..149 has minY 100 and maxY 150.

// One horizontal band of white: the union of the boxes merged into it.
struct Band {
  int64_t minX = 0, maxX = 0, minY = 0, maxY = 0;
};

// (DetectBands collects the contours' bounding rectangles as `Box` records; that
// record stays inside detection.cpp, since Leptonica owns the global name Box.)

// The bounding rectangle of one contour of the graph band, rows in base-frame
// coordinates; width = maxX - minX, height = maxY - minY.
struct Section {
  int64_t minX = 0, maxX = 0, minY = 0, maxY = 0, width = 0, height = 0;
};

// The white bands of `binary` (8UC1, 0/255), topmost first. Horizontal features
// narrower than 15 px are opened away; contours taller than 6/10 of the frame and
// more than 8 times as high as wide are skipped as borders; boxes lower than
// `minHeight` are dropped; a box starting at most 5 rows below the last band's
// maxY merges into it. Empty when nothing qualifies. Never modifies `binary`.
std::vector<Band> DetectBands(const cv::Mat& binary, int64_t minHeight);

// What findBaseline found. On error both points are absent and horizontalWidth
// is 0; sectionCount is the number of baseline sections seen either way.
struct BaselineResult {
  std::optional<Point> leftPoint, rightPoint;
  int64_t horizontalWidth = 0;
  int64_t sectionCount = 0;
  std::optional<Error> error;
};

// Finds the graph band's two baseline sections (contours of `binary` within the
// band's rows through row graphBand.maxY, at least 5 wide and 50 high) and the
// lowest white pixel 10 columns inside the outer edge of each. Fails with
// "found %d sections (need exactly 2)" or "could not find rotation endpoints".
// While DEBUG is set it writes test_output/debug_all_contours.png. Reads only
// inside the frame; never modifies `binary`.
BaselineResult findBaseline(const cv::Mat& binary, const Band& graphBand);

// The lowest row in minY..maxY (both inclusive) whose pixel in column `x` is 255,
// as the point (x, row); absent when there is none. Rows and columns outside the
// frame count as black and are not read.
std::optional<Point> findLowestWhitePixel(const cv::Mat& binary, int64_t x, int64_t minY,
                                          int64_t maxY);

// The outcome of one layout detection. A failed detection has every field zero.
struct DetectionResult {
  double Rotation = 0;
  int64_t Width = 0;
  double ScaleFactor = 0;
  PerVital<Rectangle> Area;  // each value's display area
  bool Success = false;
};

// Least box height of a band, baseline target width.
constexpr int64_t kMinBandHeight = 40;
constexpr double kBaselineTargetWidth = 860.0;

// Layout detection on a base frame. Fails (every field zero) only when the frame
// holds no band. Otherwise Rotation is the tilt of the graph band's baseline in
// degrees (positive when its right end lies lower), Width the baseline's width and
// ScaleFactor 860 / Width; when the baseline is not found they fall back to 0, the
// frame's width and 1.0. The SpO2 and HR areas are the left and right halves of the fixed
// digit band (x 0.05..0.75 of the width, y 0.45..0.58 of the height, truncated)
// and depend on the frame's size alone. While DEBUG is set it prints its
// "DEBUG:" lines and writes the debug images under test_output/. Works on a
// private copy: `binary` is never modified. A frame that is not 8UC1 fails.
DetectionResult DetectRotationAndWidth(const cv::Mat& binary);
