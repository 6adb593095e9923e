// Whether a display crop could show a number someone else claims it shows.
//
// The vision service, or a person correcting a review row, may name a number the
// local reader could not read, or could not read confidently. The crop still says a
// lot: the digit boxes the reader found tell where each digit stands, and a
// seven-segment digit is a fixed pattern of segments. So the claimed number's pattern
// is laid into those boxes and every segment is tested against the ink: a segment
// that is clearly lit where the claim has none, or dark where the claim has one,
// refutes the claim, and so does a different count of digits. What cannot be tested
// (no boxes, boxes too small to sample) leaves the claim unchecked, never confirmed.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "reading/seven_segment.h"

// One digit's place in the crop, as the reader found it (SevenSegmentDigit's `box`
// and `slant`).
struct ClaimDigitBox {
  // The digit's upright cell in crop pixels, its slant taken out: a crop pixel (x, y)
  // lies in the cell where (x - slant * (y - middle), y) lies in `box`, `middle` being
  // box.y + box.height / 2.0.
  cv::Rect box;
  // x pixels per row down (a display whose digits lean right has a negative slant).
  double slant = 0;
  // Cut by the crop's edge: the digit counts, but its segments are not tested.
  bool cut = false;
};

// The boxes of the digits `reading` found, left to right; none for a digit it did not
// place.
std::vector<ClaimDigitBox> ClaimBoxesOf(const SevenSegmentReading& reading);

enum class ClaimVerdict {
  Consistent,  // every segment of every digit agrees with the claim, or is unclear
  Refuted,     // some segment, or the count of digits, contradicts it
  Unchecked,   // nothing could be tested, or the places it was tested in disagree
};

struct ClaimCheck {
  ClaimVerdict verdict = ClaimVerdict::Unchecked;
  // Why refuted or unchecked ("digit 2: segment g is lit, a 0 has none"); "" when
  // consistent.
  std::string reason;
  int digitsTested = 0;  // digits whose segments were tested
};

// Tests the claim that `crop` (8-bit, one, three or four channels; lit digits, grey
// level 128 or more, on dark, as the base frame has them) shows `claimed`, given the
// digits the reader found in it, left to right. A negative claim is refuted. Never
// modifies `crop`; a box reaching beyond the crop is clipped to it. `stroke` is the
// segments' stroke width in pixels when the reader measured it (its
// SevenSegmentReading::stroke); 0 measures it here, inside the boxes. A box marked
// `cut` counts as a digit and is not tested.
ClaimCheck CheckClaim(const cv::Mat& crop, const std::vector<ClaimDigitBox>& digits,
                      int64_t claimed, double stroke = 0);

struct DigitLayouts;

// What the display says about the claim that `crop` shows `claimed`, given what the
// local reader made of that crop: a confident reading of another number refutes it
// ("the display reads 97 here"), a confident reading of the same number confirms it.
// Otherwise the claim is tested (CheckClaim) in the digit boxes the reader found and in
// every split of the crop's ink into digits that FindDigitLayouts gives, whether or not
// the reader placed any: it is refuted only when every one of them contradicts it (the
// refutation then says "the display does not show 96 here: <why>", the first one's
// why, the reader's when it has boxes), consistent only when none does, and unchecked
// when they disagree ("the digits could stand more than one way") or when nothing
// could be tested (the finder's reason, as "no digits shaped like a number").
ClaimCheck CheckClaimAgainstReading(const cv::Mat& crop, const SevenSegmentReading& reading,
                                    int64_t claimed);
// The same with the crop's layouts found already, for testing many claims on one crop.
ClaimCheck CheckClaimAgainstReading(const cv::Mat& crop, const SevenSegmentReading& reading,
                                    const DigitLayouts& layouts, int64_t claimed);

// The segment pattern the display would show for one digit 0..9 (bits as
// seven_segment.h numbers them: a top, b upper right, c lower right, d bottom,
// e lower left, f upper left, g middle) and the segments some displays light or
// leave dark for that digit (a 6 with or without its top, a 7 with or without its
// upper left stroke, a 9 with or without its bottom). Both 0 for anything else.
struct ClaimPattern {
  uint8_t lit = 0;
  uint8_t either = 0;
};
ClaimPattern ClaimPatternOf(int digit);
