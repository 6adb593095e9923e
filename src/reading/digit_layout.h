// Where the digits of a number stand in a display crop, found from the ink alone.
//
// The local reader places digits only as far as it can read them: when it cannot
// settle the number's rows, its spacing or its heights it gives up before it places
// any. A claim about the crop (the vision service's answer, a person's correction)
// must still be testable there, so this finder lays out the number's digit cells
// without deciding a single segment: it measures the stroke and the slant, takes the
// band of rows the ink fills, and splits the ink's columns into 1 to 3 digits that
// look like one number (each as tall as the number, a full digit or the single stroke
// of a 1, their right edges at a steady pitch). When the ink splits more than one way
// it gives every split, so that a check can refuse to decide between them.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "reading/claim_check.h"

struct DigitLayouts {
  // Every split of the ink into digits, each left to right; none when the crop shows
  // nothing shaped like a number of 1 to 3 digits. A digit cut by the crop's edge is
  // kept, marked `cut`; where it may as well be a neighbour's digit reaching in from
  // the side, the split without it is given too.
  std::vector<std::vector<ClaimDigitBox>> splits;
  double stroke = 0;   // the strokes' width in pixels; 0 when nothing was lit
  std::string reason;  // why there is no split ("" when there is one)
};

// The lit pixels of `lit` (0 or 255) that lie in a solid square of about a third of
// `stroke` on a side: a segment's stroke keeps its shape, while the scattered pixels
// that ghost segments, glow or noise lift over the threshold fall away. Strokes under
// 3 px are left as they are: their squares would be the size of the specks.
cv::Mat SolidInk(const cv::Mat& lit, double stroke);

// Lays out the digits of `crop` (8-bit, one, three or four channels; lit digits, grey
// level 128 or more, on dark, as the base frame has them). Never modifies `crop`.
DigitLayouts FindDigitLayouts(const cv::Mat& crop);
