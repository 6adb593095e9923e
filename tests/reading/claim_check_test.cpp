// A claimed number is tested against the digits a crop shows: the one number shown
// stands, every other is refuted, and what cannot be tested is said to be unchecked.
#include "reading/claim_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "digit_crops.h"
#include "framesim.h"
#include "reading/seven_segment.h"

namespace {

// A seven-segment font: stroke, seam between segments, lean (columns per row), and
// whether the sides stop short of the outer bars, as on most real displays (then a 1
// is shorter than the other digits, a 4 has no top and a 7 no bottom edge).
struct Font {
  const char* name;
  int cellW, cellH, stroke, seam;
  double slant;
  bool shortSides;
};

const Font kFonts[] = {
    {"block", 60, 110, 10, 2, 0, false},       {"slanted", 56, 104, 7, 3, 0.16, false},
    {"gapped", 58, 106, 9, 3, 0, true},        {"gapped slanted", 52, 100, 8, 2, 0.1, true},
    {"thin and small", 22, 38, 3, 1, 0, true},
};

struct Drawn {
  cv::Mat crop;
  std::vector<ClaimDigitBox> boxes;
};

// Fills the upright rectangle (u0, y0)-(u1, y1), leaned by `slant` about row `cy`.
void fillLeaning(cv::Mat& img, double u0, double y0, double u1, double y1, double slant, double cy,
                 uint8_t level) {
  const auto at = [&](double u, double y) {
    return cv::Point(static_cast<int>(std::lround(u + slant * (cy - y))),
                     static_cast<int>(std::lround(y)));
  };
  const cv::Point corners[4] = {at(u0, y0), at(u1 - 1, y0), at(u1 - 1, y1 - 1), at(u0, y1 - 1)};
  cv::fillConvexPoly(img, corners, 4, cv::Scalar(level));
}

// Draws the segments of `mask` in the cell at (x, y); unlit segments at `ghost`
// (0: not at all).
void drawDigit(cv::Mat& img, int x, int y, uint8_t mask, const Font& f, uint8_t ghost) {
  const double t = f.stroke, g = f.seam, w = f.cellW, h = f.cellH, ym = h / 2;
  const double inset = f.shortSides ? t / 2 + g : 0;
  const double seg[7][4] = {
      {t + g, 0, w - t - g, t},                    // a
      {w - t, inset, w, ym - g},                   // b
      {w - t, ym + g, w, h - inset},               // c
      {t + g, h - t, w - t - g, h},                // d
      {0, ym + g, t, h - inset},                   // e
      {0, inset, t, ym - g},                       // f
      {t + g, ym - t / 2, w - t - g, ym + t / 2},  // g
  };
  for (int s = 0; s < 7; ++s) {
    const bool on = (mask >> s) & 1;
    if (!on && ghost == 0) continue;
    fillLeaning(img, x + seg[s][0], y + seg[s][1], x + seg[s][2], y + seg[s][3], f.slant, y + ym,
                on ? 255 : ghost);
  }
}

// The reader's box of a digit drawn into `alone` with `f`'s slant about row `cy`: the
// bounding box of the digit drawn upright, moved to where the slant about the box's
// own middle puts it.
ClaimDigitBox readerBox(const cv::Mat& upright, const Font& f, double cy) {
  cv::Rect b = cv::boundingRect(upright);
  const double middle = b.y + b.height / 2.0;
  b.x += static_cast<int>(std::lround(f.slant * (cy - middle)));
  return {b, -f.slant};
}

// `text` in cells a third of a cell apart, each box as the reader gives it.
// `camera`, when given, is applied to the digits before their boxes are taken.
template <class Camera>
Drawn drawNumber(const std::string& text, const Font& f, uint8_t ghost, Camera camera) {
  const int margin = f.cellH / 4 + static_cast<int>(f.slant * f.cellH), pitch = f.cellW * 4 / 3;
  const int n = static_cast<int>(text.size());
  Drawn d;
  d.crop = cv::Mat(f.cellH + 2 * margin, 2 * margin + n * pitch, CV_8UC1, cv::Scalar(0));
  for (int i = 0; i < n; ++i) {
    cv::Mat upright(d.crop.size(), CV_8UC1, cv::Scalar(0));
    const uint8_t mask = SevenSegmentMask(text[static_cast<size_t>(i)] - '0');
    Font straight = f;
    straight.slant = 0;
    drawDigit(upright, margin + i * pitch, margin, mask, straight, 0);
    d.boxes.push_back(readerBox(camera(upright), f, margin + f.cellH / 2.0));
    drawDigit(d.crop, margin + i * pitch, margin, mask, f, ghost);
  }
  d.crop = camera(d.crop);
  return d;
}

Drawn drawNumber(const std::string& text, const Font& f, uint8_t ghost = 0) {
  return drawNumber(text, f, ghost, [](const cv::Mat& m) { return m; });
}

const char* verdictName(ClaimVerdict v) {
  switch (v) {
    case ClaimVerdict::Consistent:
      return "consistent";
    case ClaimVerdict::Refuted:
      return "refuted";
    case ClaimVerdict::Unchecked:
      return "unchecked";
  }
  return "?";
}

const int kShown[] = {0, 7, 41, 70, 97, 100, 111, 147, 188, 204};

TEST(ClaimCheck, OnlyTheNumberShownStands) {
  for (const Font& f : kFonts) {
    for (int shown : kShown) {
      const Drawn d = drawNumber(std::to_string(shown), f);
      for (int claim = 0; claim <= 999; ++claim) {
        const ClaimCheck c = CheckClaim(d.crop, d.boxes, claim);
        const ClaimVerdict want = claim == shown ? ClaimVerdict::Consistent : ClaimVerdict::Refuted;
        ASSERT_EQ(c.verdict, want) << f.name << ": " << shown << " claimed as " << claim << " is "
                                   << verdictName(c.verdict) << " (" << c.reason << ")";
      }
    }
  }
}

// What a camera does to a drawn crop: a leftover tilt, blur and noise, then the base
// frame's threshold.
cv::Mat throughCamera(const cv::Mat& drawn, double tiltDeg, double blur, double noise,
                      unsigned seed) {
  const cv::Point2f centre(drawn.cols / 2.0f, drawn.rows / 2.0f);
  cv::Mat turned, grey, base;
  cv::warpAffine(drawn, turned, cv::getRotationMatrix2D(centre, -tiltDeg, 1.0), drawn.size(),
                 cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  turned.convertTo(grey, CV_32F);
  if (blur > 0) cv::GaussianBlur(grey, grey, cv::Size(), blur);
  cv::Mat n(grey.size(), CV_32F);
  cv::theRNG().state = seed;
  cv::randn(n, 0, noise);
  grey += n;
  grey.convertTo(base, CV_8U);
  cv::threshold(base, base, 179, 255, cv::THRESH_BINARY);
  return base;
}

TEST(ClaimCheck, HoldsThroughTiltBlurAndNoise) {
  const struct { double tilt, blur, noise; } kLooks[] = {{2, 1.0, 8}, {-2, 1.5, 12}, {1, 0.6, 4}};
  for (const Font& f : {kFonts[0], kFonts[1], kFonts[2], kFonts[3]}) {
    for (const auto& look : kLooks) {
      for (int shown : {41, 70, 97, 118, 188}) {
        const std::string text = std::to_string(shown);
        const Drawn d = drawNumber(text, f, 0, [&](const cv::Mat& m) {
          return throughCamera(m, look.tilt, look.blur, look.noise, 7);
        });
        for (int claim = 0; claim <= 299; ++claim) {
          const ClaimCheck c = CheckClaim(d.crop, d.boxes, claim);
          const ClaimVerdict want =
              claim == shown ? ClaimVerdict::Consistent : ClaimVerdict::Refuted;
          ASSERT_EQ(c.verdict, want) << f.name << " tilt " << look.tilt << ": " << shown
                                     << " claimed as " << claim << " (" << c.reason << ")";
        }
      }
    }
  }
}

TEST(ClaimCheck, SaysWhichSegmentContradicts) {
  const Drawn d = drawNumber("72", kFonts[0]);
  const struct {
    int64_t claim;
    const char* reason;
  } kCases[] = {
      {75, "digit 2: segment b is lit, a 5 has none"},
      {78, "digit 2: segment c is dark, a 8 has it"},
      {12, "digit 1: segment a is lit, a 1 has none"},
      {172, "the display shows 2 digits, not 3"},
      {-72, "a display shows no negative number"},
  };
  for (const auto& c : kCases) {
    const ClaimCheck got = CheckClaim(d.crop, d.boxes, c.claim);
    EXPECT_EQ(got.verdict, ClaimVerdict::Refuted) << c.claim;
    EXPECT_EQ(got.reason, c.reason) << c.claim;
  }
}

// Unlit segments a little under the threshold with sensor noise on top (an LCD's
// ghost segments, an LED display's glow), thresholded as the base frame is: the
// speckle they leave lights no segment.
TEST(ClaimCheck, GhostSegmentsLightNothing) {
  for (const Font& f : {kFonts[0], kFonts[2]}) {
    for (int shown : {45, 55, 150, 204, 97}) {
      Drawn d = drawNumber(std::to_string(shown), f, 150);
      for (unsigned seed = 1; seed <= 3; ++seed) {
        cv::Mat noisy;
        d.crop.convertTo(noisy, CV_16S);
        cv::Mat noise(noisy.size(), CV_16S);
        cv::theRNG().state = seed;
        cv::randn(noise, 0, 20);
        noisy += noise;
        cv::Mat grey, base;
        noisy.convertTo(grey, CV_8U);
        cv::threshold(grey, base, 179, 255, cv::THRESH_BINARY);
        for (int claim = 0; claim <= 299; ++claim) {
          const ClaimCheck c = CheckClaim(base, d.boxes, claim);
          const ClaimVerdict want =
              claim == shown ? ClaimVerdict::Consistent : ClaimVerdict::Refuted;
          ASSERT_EQ(c.verdict, want) << f.name << " seed " << seed << ": " << shown
                                     << " claimed as " << claim << " (" << c.reason << ")";
        }
      }
    }
  }
}

TEST(ClaimCheck, WhatCannotBeTestedIsUnchecked) {
  const Drawn d = drawNumber("97", kFonts[0]);
  const Drawn tiny = drawNumber("97", Font{"tiny", 6, 9, 1, 1, 0, false});
  const cv::Mat colour(40, 40, CV_16UC1, cv::Scalar(0));
  const struct {
    const char* what;
    cv::Mat crop;
    std::vector<ClaimDigitBox> boxes;
    const char* reason;
  } kCases[] = {
      {"no boxes", d.crop, {}, "no digit boxes to test"},
      {"boxes too small", tiny.crop, tiny.boxes, "digit boxes too small to test"},
      {"boxes outside the crop",
       d.crop,
       {{cv::Rect(-50, -50, 20, 20), 0}},
       "digit boxes too small to test"},
      {"not an 8-bit image", colour, d.boxes, "not an 8-bit image"},
  };
  for (const auto& c : kCases) {
    const ClaimCheck got = CheckClaim(c.crop, c.boxes, 97);
    EXPECT_EQ(got.verdict, ClaimVerdict::Unchecked) << c.what;
    EXPECT_EQ(got.reason, c.reason) << c.what;
    EXPECT_EQ(got.digitsTested, 0) << c.what;
  }
}

// Colour crops are read as their grey levels, and a claim's check never changes the
// crop it looks at.
TEST(ClaimCheck, ReadsColourCropsAndLeavesThemAlone) {
  const Drawn d = drawNumber("86", kFonts[1]);
  cv::Mat bgr;
  cv::cvtColor(d.crop, bgr, cv::COLOR_GRAY2BGR);
  const cv::Mat before = bgr.clone();
  EXPECT_EQ(CheckClaim(bgr, d.boxes, 86).verdict, ClaimVerdict::Consistent);
  EXPECT_EQ(CheckClaim(bgr, d.boxes, 88).verdict, ClaimVerdict::Refuted);
  EXPECT_EQ(cv::norm(bgr, before, cv::NORM_INF), 0);
  const ClaimCheck c = CheckClaim(bgr, d.boxes, 86);
  EXPECT_EQ(c.digitsTested, 2);
}

}  // namespace

namespace {

// The boxes the local reader finds in the recognizer's own crops, under varied camera
// looks: the number shown is never refuted and nearly always stands (where a segment
// of it is as unclear to the check as to the reader, it is left unchecked), near
// misses of it are refuted.
TEST(ClaimCheck, WorksOnTheReadersBoxes) {
  int placed = 0, total = 0, stood = 0;
  for (int value = 30; value <= 220; value += 7) {
    for (unsigned look = 1; look <= 4; ++look) {
      const cv::Mat crop = RenderDigitCrop(value, VariedLook(look * 31 + value));
      const SevenSegmentReading r = ReadSevenSegment(crop);
      const std::vector<ClaimDigitBox> boxes = ClaimBoxesOf(r);
      ++total;
      if (boxes.empty()) continue;
      ++placed;
      const ClaimCheck same = CheckClaim(crop, boxes, value);
      EXPECT_NE(same.verdict, ClaimVerdict::Refuted)
          << value << " look " << look << ": " << same.reason << " (reader: " << r.reason << ")";
      stood += same.verdict == ClaimVerdict::Consistent;
      for (int64_t other : {value + 1, value - 1, value + 10, value - 10, value * 10 + 1}) {
        const ClaimCheck c = CheckClaim(crop, boxes, other);
        EXPECT_EQ(c.verdict, ClaimVerdict::Refuted)
            << value << " look " << look << " claimed as " << other << ": " << c.reason;
      }
    }
  }
  EXPECT_GE(placed * 10, total * 9) << placed << " of " << total << " crops placed";
  EXPECT_GE(stood * 100, placed * 97) << stood << " of " << placed << " stood";
}

}  // namespace
