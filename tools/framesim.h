// Camera-frame simulator: renders what the camera sees of the pulse oximeter, for
// tests, benchmarks, the demo and the streaming tests.
//
// The display is drawn in base-frame coordinates (the grid the detector works in:
// camera frame without its top 80 rows, turned a quarter turn clockwise) and then
// mapped back through the inverse of that geometry, so a rendered frame prepared
// by prepareBaseFrame shows the display exactly where SimLayoutFor says it is.
//
// Everything is deterministic: the same options give the same pixels (the noise
// comes from `seed`; only the clock text depends on the wall clock, and not when
// `clockTime` is given).
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"

// How the oximeter draws its digits. The reader of the display must not depend
// on one font, so the simulator has two.
enum class SimDigitStyle {
  Block,  // upright, thick segments with thin seams, digits set close together
  Slim,   // thinner segments, wider seams and spacing, leaning forward
};

struct SimOptions {
  int width = 1920, height = 1080;     // camera frame size
  int spo2 = 97, hr = 72;              // values shown; 0..999, a negative value shows "--"
  double tiltDeg = 0;                  // camera tilt; positive: the display's right end lower
  double noise = 0;                    // gaussian noise sigma in grey levels
  double blur = 0;                     // gaussian blur sigma in px (0 = none)
  double brightness = 1.0;             // multiplies the display's light
  int shiftX = 0, shiftY = 0;          // shift of the display in base-frame px
  bool displayPresent = true;          // false: no display in view
  int clockOffsetSeconds = 0;          // camera clock = now - offset (positive = behind)
  std::optional<TimePoint> clockTime;  // explicit clock time (overrides now - offset)
  unsigned seed = 1;                   // noise seed, deterministic
  // The burned-in clock is an overlay drawn after the sensor, so by default it is
  // crisp; set this to put the noise and blur on it too.
  bool degradeClock = false;
  // Digit shape: the style, then adjustments on top of it.
  SimDigitStyle digitStyle = SimDigitStyle::Block;
  double thicknessScale = 1.0;  // factor on the style's segment thickness
  double spacingScale = 1.0;    // factor on the style's space between digits
  double slantDeg = 0;          // added to the style's slant; positive leans the tops right
};

// Camera frames of more than this many rows carry the clock in their top rows,
// which the base-frame preparation drops.
constexpr int kSimClockRows = 80;

// Grey levels of the display as rendered before brightness, noise and blur.
constexpr int kSimLitLevel = 235;
constexpr int kSimDarkLevel = 25;

// The shape of one digit's segments, in pixels.
struct SimSegmentShape {
  int thickness = 0;
  int seam = 0;         // dark gap between neighbouring segments
  double slantDeg = 0;  // shear about the cell's middle row; positive leans the tops right
};

// Where the simulator draws, in base-frame pixels of an untilted, unshifted
// display (minimum corner inclusive, maximum exclusive).
struct SimDisplayLayout {
  int baseWidth = 0, baseHeight = 0;
  Rectangle graphLeft, graphRight;  // the two baseline sections of the graph band
  PerVital<Rectangle> area;         // the detector's fixed areas for this frame size
  // Digit cells, three per area, left to right; the number is right-aligned.
  PerVital<std::vector<Rectangle>> cells;
  std::vector<Rectangle> lowerBands;  // further bands below the digits
  // Segment thickness of the digits, in pixels (also in `segments`).
  int segmentThickness = 0;
  SimSegmentShape segments;
};

// The number `o` shows for a display value.
int ShownValue(const SimOptions& o, Vital v);

// The base frame's size for a camera frame: (height - 80) x width when the frame
// has more than 80 rows, else height x width.
cv::Size SimBaseSize(int cameraWidth, int cameraHeight);

// The display layout for a base frame of the given size, with the digit shape
// of `o` (Block digits by default). A slanted digit leans within its cell.
SimDisplayLayout SimLayoutFor(int baseWidth, int baseHeight);
SimDisplayLayout SimLayoutFor(int baseWidth, int baseHeight, const SimOptions& o);

// Seven-segment mask of a digit 0..9: bit 0 = a (top), 1 = b (upper right),
// 2 = c (lower right), 3 = d (bottom), 4 = e (lower left), 5 = f (upper left),
// 6 = g (middle). Returns 0 for anything else.
uint8_t SevenSegmentMask(int digit);

// Draws the segments of `mask` filling `cell` (its pixels set to `value`). The
// first form draws Block digits: upright, seams of a sixth of the thickness.
void DrawSevenSegment(cv::Mat& img, const Rectangle& cell, uint8_t mask, int thickness,
                      uint8_t value);
void DrawSevenSegment(cv::Mat& img, const Rectangle& cell, uint8_t mask,
                      const SimSegmentShape& shape, uint8_t value);

// The clock text burned into the frame, "YYYY-MM-DD HH:MM:SS" in local time.
std::string SimClockText(const SimOptions& o);
std::string FormatCameraClock(TimePoint t);

// The display alone in base-frame coordinates (8UC1, SimBaseSize), with tilt,
// shift and brightness applied but without noise and blur.
cv::Mat RenderBaseDisplay(const SimOptions& o);

// A camera's softness and sensor noise on an 8-bit grey image, in place: Gaussian
// blur of `blur` sigma, then Gaussian noise of `noise` sigma drawn from `seed`.
void AddCameraBlurAndNoise(cv::Mat& grey, double blur, double noise, uint64_t seed);

// The camera frame (BGR 8UC3, o.width x o.height). Sizes below 1 are taken as 1.
cv::Mat RenderCameraFrame(const SimOptions& o);
