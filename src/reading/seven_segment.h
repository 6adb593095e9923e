// The local reader of the display's seven-segment numbers.
//
// The oximeter's numbers are seven-segment digits, so they can be read on the spot
// by deciding each segment on or off, without asking the vision service. The reader
// must work for any oximeter and camera: segment thickness, digit width and spacing,
// a slight slant, leftover tilt of a couple of degrees, blur, noise and brightness
// all vary. What it cannot read with certainty it reports as not confident, with
// the reason; it never guesses.
#pragma once

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

// Segment bits, as a seven-segment mask has them: bit 0 = a (top), 1 = b (upper
// right), 2 = c (lower right), 3 = d (bottom), 4 = e (lower left), 5 = f (upper
// left), 6 = g (middle).
constexpr uint8_t kSegmentA = 1 << 0, kSegmentB = 1 << 1, kSegmentC = 1 << 2, kSegmentD = 1 << 3,
                  kSegmentE = 1 << 4, kSegmentF = 1 << 5, kSegmentG = 1 << 6;

// The digit 0..9 that `segments` shows, or -1 for any other pattern.
int DigitOfSegments(uint8_t segments);

// Index of a segment in per-segment arrays: the bit's position (a = 0 ... g = 6).
constexpr int kSegmentCount = 7;

// One digit position of a number, left to right.
//
// Where it stands: `box` is the digit's cell in crop pixels with its slant taken
// out, and `slant` the slant (x moves by `slant` pixels per row down; a display
// whose digits lean right has a negative slant). A crop pixel (x, y) lies in the
// cell where (x - slant * (y - middle), y) lies in `box`, `middle` being the box's
// vertical middle (box.y + box.height / 2.0). A "1" standing alone has the box of
// its two strokes only: it may stand on either side of its cell.
//
// What it showed: `ink[s]` is the lit share of segment s's place (of its densest
// strip of a stroke's width there), 0..1; `faint[s]` the share of the place lit by
// specks, scattered pixels that make no stroke (a ghost segment or glow that noise
// lifts over the threshold here and there); both -1 where not measured. A segment
// is taken as lit only from 0.75 ink on and as dark only up to 0.15.
struct SevenSegmentDigit {
  int value = -1;         // 0..9; -1 when its segments are unclear or not a digit
  double confidence = 0;  // 0..1: how clearly its least clear segment is on or off
  uint8_t segments = 0;   // the segments taken as lit
  cv::Rect box;           // the upright cell in crop pixels; empty when not placed
  double slant = 0;       // x pixels per row down
  std::array<double, kSegmentCount> ink{-1, -1, -1, -1, -1, -1, -1};
  std::array<double, kSegmentCount> faint{-1, -1, -1, -1, -1, -1, -1};
};

struct SevenSegmentReading {
  int64_t value = -1;                     // the number shown; -1 unless confident
  bool confident = false;                 // every digit clear, known and consistent with the others
  std::vector<SevenSegmentDigit> digits;  // as far as they were found, left to right
  std::string reason;                     // why not confident ("" when confident)
  double stroke = 0;                      // the segments' stroke width in pixels; 0 if unknown
};

// The reader as an object that keeps its working images from one crop to the next,
// so that reading crops of one size allocates nothing after the first: freeing a
// few large images for every crop costs more than the reading itself once other
// threads share the process. Reads as the free functions below do. Not for two
// threads at once.
class SevenSegmentReader {
 public:
  SevenSegmentReading Read(const cv::Mat& crop);
  bool HasLitStrokes(const cv::Mat& crop);

  // The working images, reused while the crops keep their size.
  struct Scratch {
    cv::Mat grey, lit, labels, index, across, litT, alongT, along;
  };

 private:
  Scratch scratch_;
};

// True when `crop` holds lit strokes at all: some lit shape at least a fifth of the
// crop high and narrower than the crop, amid a lit share of 0.2 % to 60 %. A blank,
// black or uniformly grey crop (as a camera sends while its decoder waits for a key
// frame) has nothing to read and is not worth asking anyone about. Costs a
// threshold and a connected-component pass.
bool HasLitStrokes(const cv::Mat& crop);

// Reads the number in a display crop as the base frame has it: lit digits (grey
// level 128 or more) on a dark ground, any size; 8-bit, one or three channels. 1 to 3
// digits, no leading zero; a "1" is a single stroke. Confident only when every
// segment of every digit is clearly on or off, each pattern is a digit, the digits
// share their height and line, none is cut by the crop's edge and their spacing is
// unambiguous. Anything else is not confident, with the reason. Never modifies `crop`.
SevenSegmentReading ReadSevenSegment(const cv::Mat& crop);
