// Display-area crops as the recognizer sees them (140 x 85, black and white with grey
// edges from the resize), rendered without a whole camera frame: the same digits,
// segment thickness and cell layout as the frame simulator, with one "look" of the
// camera (tilt, shift, light, blur, noise) applied before the threshold. Cheap enough
// to fill a cache of ten thousand entries in a few seconds.
#pragma once

#include <opencv2/core.hpp>

struct CropLook {
  double tiltDeg = 0;  // display tilt, as SimOptions::tiltDeg
  int shiftX = 0;      // display shift in base-frame px
  int shiftY = 0;
  double brightness = 1.0;
  double blur = 0;    // gaussian sigma in px
  double noise = 0;   // gaussian sigma in grey levels
  unsigned seed = 1;  // noise seed
};

// A varied but plausible look: tilt within 1 degree, shifts within 3 px, light from
// 80 to 120 %, blur up to 1.2 px, noise up to 14 grey levels; the same `n` always
// gives the same look.
CropLook VariedLook(unsigned n);

// The HR area of a 1280 x 720 camera frame showing `value` (0..999, right-aligned in
// three digit cells), thresholded as the base frame is and resized to 140 x 85.
cv::Mat RenderDigitCrop(int value, const CropLook& look);
