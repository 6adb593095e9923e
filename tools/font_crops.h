// Display-area crops of numbers drawn in a seven-segment font file (a TrueType font
// such as Debian's DSEG7), as the base frame would show them: lit digits on a dark
// ground after the camera's look and the base frame's threshold. They show the
// local reader digits it was not built from: other proportions, a "1" of two bars,
// a 7 and a 4 without their outer bars, slants and condensed forms.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "digit_crops.h"

// Where the number stands in its crop: `positions` digit places right-aligned at
// `rightMargin` px from the crop's right edge, digits `digitHeight` px high and
// centred vertically.
struct FontCropGeometry {
  cv::Size crop;
  int digitHeight = 0;
  int rightMargin = 0;
  int positions = 3;
};

// The SpO2 area of the frame simulator's layout for a camera frame of this size,
// with its digits' height: the crop a real frame of that size gives the reader.
FontCropGeometry SimAreaGeometry(int cameraWidth, int cameraHeight);

// Where Debian's fonts-dseg puts its fonts.
constexpr const char* kDsegFontDir = "/usr/share/fonts/truetype/dseg";

// The seven-segment digit fonts among the DSEG files in `dir` (DSEG7*.ttf but the
// SEGG-CHAN faces, which draw pictures), sorted; empty when there are none.
std::vector<std::string> SevenSegmentFontFiles(const std::string& dir);

// The fourteen-segment digit fonts among them (DSEG14*.ttf), sorted: digits drawn
// on another grid, some of them in forms no seven-segment display shows.
std::vector<std::string> FourteenSegmentFontFiles(const std::string& dir);

// A camera's look, varied but plausible: tilt within 2 degrees, blur of 0.2 to 1.2
// px times `blurScale`, noise of 2 to 12 grey levels, light from 85 to 110 %. The
// same `n` always gives the same look; every fourth (n = 0, 4, ...) is clean.
CropLook CameraLikeLook(unsigned n, double blurScale);

// Turns `look` into the ghost-segment look: unlit segments at a grey level just
// under the base frame's threshold (returned, 159..178), noise of 4 to 12 levels.
int GhostLook(unsigned n, CropLook& look);

// A font's digits. The font is loaded once; rendering is not for two threads at once.
class FontDigits {
 public:
  static tl::expected<FontDigits, std::string> Load(const std::string& path);

  // `value` (0..999) right-aligned in the geometry's places, in the look's tilt,
  // light (on the lit segments), blur and noise, thresholded as the base frame is.
  // With `ghostLevel` > 0 every unlit segment of each place shows at that grey level
  // (an LCD's ghost segments, an LED display's glow). `strokeDelta` px (at the crop's
  // size) make the font's strokes that much bolder, or thinner when negative: a
  // display the font's own weights do not show.
  cv::Mat Render(int value, const FontCropGeometry& geometry, const CropLook& look,
                 int ghostLevel = 0, double strokeDelta = 0) const;

 private:
  struct Font;
  std::shared_ptr<Font> font_;
};
