// The local reader must read every seven-segment number a display shows, whatever
// the font and the camera, and must never read one confidently wrong: what it is not
// sure of it reports as not confident.
#include "reading/seven_segment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "framesim.h"
#include "layout/base_frame.h"
#include "layout/detection.h"

namespace {

cv::Mat cut(const cv::Mat& frame, const Rectangle& r) {
  return frame(cv::Rect(static_cast<int>(r.Min.X), static_cast<int>(r.Min.Y),
                        static_cast<int>(r.Dx()), static_cast<int>(r.Dy())))
      .clone();
}

// ---- Crops drawn by hand -------------------------------------------------------------

// A dark crop with digits drawn by the simulator's own segment drawing: `masks` left to
// right in cells of `cellW` x `cellH` px, `gap` px apart, inside a margin.
cv::Mat drawnCrop(const std::vector<uint8_t>& masks, const SimSegmentShape& shape, int cellW = 60,
                  int cellH = 110, int gap = 14) {
  const int margin = 16;
  const int n = static_cast<int>(masks.size());
  cv::Mat img(cellH + 2 * margin, n * cellW + (n - 1) * gap + 2 * margin, CV_8UC1, cv::Scalar(0));
  for (int i = 0; i < n; ++i) {
    const int x = margin + i * (cellW + gap);
    DrawSevenSegment(img, Rect(x, margin, x + cellW, margin + cellH), masks[i], shape, 255);
  }
  return img;
}

const SimSegmentShape kBlock{10, 2, 0};
const SimSegmentShape kSlim{6, 3, 9};

TEST(SevenSegment, ReadsEveryDigitInBothStyles) {
  for (const SimSegmentShape& shape : {kBlock, kSlim}) {
    for (int d = 0; d <= 9; ++d) {
      const int value = d == 0 ? 0 : d * 11;  // "0", "11", "22", ... "99"
      std::vector<uint8_t> masks;
      for (const char c : std::to_string(value)) masks.push_back(SevenSegmentMask(c - '0'));
      const SevenSegmentReading r = ReadSevenSegment(drawnCrop(masks, shape));
      EXPECT_TRUE(r.confident) << value << " slant " << shape.slantDeg << ": " << r.reason;
      EXPECT_EQ(r.value, value) << "slant " << shape.slantDeg;
      ASSERT_EQ(r.digits.size(), masks.size()) << value;
      for (const SevenSegmentDigit& digit : r.digits) EXPECT_GE(digit.confidence, 0.9) << value;
    }
  }
}

// A checker of another reader's answer draws segments into the digits found here:
// each digit must say where it stands (its upright cell and slant) and how much ink
// each segment's place holds.
TEST(SevenSegment, EachDigitSaysWhereItStandsAndWhatEachSegmentShows) {
  for (const SimSegmentShape& shape : {kBlock, kSlim}) {
    const std::vector<uint8_t> masks = {SevenSegmentMask(4), SevenSegmentMask(8),
                                        SevenSegmentMask(7)};
    const SevenSegmentReading r = ReadSevenSegment(drawnCrop(masks, shape));
    ASSERT_TRUE(r.confident) << r.reason;
    ASSERT_EQ(r.digits.size(), 3u);
    EXPECT_NEAR(r.stroke, shape.thickness, 1.5);
    for (size_t i = 0; i < 3; ++i) {
      const SevenSegmentDigit& d = r.digits[i];
      const int cellX = 16 + static_cast<int>(i) * (60 + 14);
      // The cell's middle; a 7 has no left side, so its box may start a stroke late.
      EXPECT_NEAR(d.box.x + d.box.width / 2.0, cellX + 30, i == 2 ? 1 + shape.thickness : 3)
          << i << " slant " << shape.slantDeg;
      EXPECT_NEAR(d.box.y, 16, 2) << i;
      EXPECT_NEAR(d.box.height, 110, 3) << i;
      EXPECT_NEAR(d.slant, -std::tan(shape.slantDeg * M_PI / 180), 0.03) << i;
      for (int s = 0; s < kSegmentCount; ++s) {
        if (masks[i] & (1 << s)) {
          EXPECT_GE(d.ink[static_cast<size_t>(s)], 0.8) << i << " segment " << s;
        } else {
          EXPECT_LE(d.ink[static_cast<size_t>(s)], 0.2) << i << " segment " << s;
        }
      }
    }
  }
}

TEST(SevenSegment, EveryOtherPatternIsNotConfident) {
  // All 128 patterns between two 8s: the digits are read, anything else never is.
  const uint8_t eight = SevenSegmentMask(8);
  for (int mask = 0; mask < 128; ++mask) {
    const SevenSegmentReading r =
        ReadSevenSegment(drawnCrop({eight, static_cast<uint8_t>(mask), eight}, kBlock));
    const int digit = DigitOfSegments(static_cast<uint8_t>(mask));
    if (digit >= 0) {
      EXPECT_TRUE(r.confident) << "mask " << mask << ": " << r.reason;
      EXPECT_EQ(r.value, 808 + 10 * digit) << "mask " << mask;
    } else {
      EXPECT_FALSE(r.confident) << "mask " << mask << " read as " << r.value;
      EXPECT_EQ(r.value, -1);
    }
  }
}

TEST(SevenSegment, KnownDigitVariantsAreTheOnlyExtraPatterns) {
  int known = 0;
  for (int mask = 0; mask < 128; ++mask) known += DigitOfSegments(static_cast<uint8_t>(mask)) >= 0;
  EXPECT_EQ(known, 13);
  for (int d = 0; d <= 9; ++d) EXPECT_EQ(DigitOfSegments(SevenSegmentMask(d)), d);
  EXPECT_EQ(DigitOfSegments(kSegmentA | kSegmentB | kSegmentC | kSegmentF), 7);
  EXPECT_EQ(DigitOfSegments(kSegmentC | kSegmentD | kSegmentE | kSegmentF | kSegmentG), 6);
  EXPECT_EQ(DigitOfSegments(kSegmentA | kSegmentB | kSegmentC | kSegmentF | kSegmentG), 9);
}

TEST(SevenSegment, NothingToReadInBlankGreyOrBlackCrops) {
  cv::Mat speckle(120, 200, CV_8UC1);
  cv::RNG(3).fill(speckle, cv::RNG::UNIFORM, 0, 256);
  struct Case {
    const char* name;
    cv::Mat crop;
  } cases[] = {
      {"black", cv::Mat(120, 200, CV_8UC1, cv::Scalar(0))},
      {"grey below the lit level", cv::Mat(120, 200, CV_8UC1, cv::Scalar(120))},
      {"grey above the lit level", cv::Mat(120, 200, CV_8UC1, cv::Scalar(200))},
      {"white", cv::Mat(120, 200, CV_8UC1, cv::Scalar(255))},
      {"grey colour frame", cv::Mat(120, 200, CV_8UC3, cv::Scalar(128, 128, 128))},
      {"speckle", speckle},
      {"a few specks", cv::Mat(120, 200, CV_8UC1, cv::Scalar(0))},
      {"empty", cv::Mat()},
  };
  cases[6].crop(cv::Rect(20, 20, 3, 3)).setTo(255);
  cases[6].crop(cv::Rect(150, 90, 4, 2)).setTo(255);
  for (const Case& c : cases) {
    EXPECT_FALSE(HasLitStrokes(c.crop)) << c.name;
    const SevenSegmentReading r = ReadSevenSegment(c.crop);
    EXPECT_FALSE(r.confident) << c.name;
    EXPECT_EQ(r.value, -1) << c.name;
    EXPECT_FALSE(r.reason.empty()) << c.name;
  }
  EXPECT_TRUE(HasLitStrokes(drawnCrop({SevenSegmentMask(1)}, kBlock)));
  EXPECT_TRUE(HasLitStrokes(drawnCrop({SevenSegmentMask(9), SevenSegmentMask(7)}, kSlim)));
}

TEST(SevenSegment, DoubtfulDigitsAreNotConfident) {
  const uint8_t nine = SevenSegmentMask(9), seven = SevenSegmentMask(7);
  cv::Mat halfSegment = drawnCrop({nine, SevenSegmentMask(8)}, kBlock);
  // The second digit's middle bar half gone: neither 8 nor 0.
  halfSegment(cv::Rect(16 + 74 + 12, 16 + 50, 18, 12)).setTo(0);
  cv::Mat splitBar = drawnCrop({nine, SevenSegmentMask(8)}, kBlock);
  // The second digit's middle bar drawn in two halves, its middle gap where the
  // reader samples: neither 8 nor 0.
  splitBar(cv::Rect(16 + 74 + 20, 16 + 50, 20, 12)).setTo(0);
  cv::Mat cutLeft = drawnCrop({nine, seven}, kBlock);
  cutLeft = cutLeft(cv::Rect(20, 0, cutLeft.cols - 20, cutLeft.rows)).clone();
  cv::Mat cutTop = drawnCrop({nine, seven}, kBlock);
  cutTop = cutTop(cv::Rect(0, 30, cutTop.cols, cutTop.rows - 30)).clone();
  cv::Mat litBlocks(142, 166, CV_8UC1, cv::Scalar(0));  // two digits' outlines, filled
  litBlocks(cv::Rect(16, 16, 60, 110)).setTo(255);
  litBlocks(cv::Rect(90, 16, 60, 110)).setTo(255);
  cv::Mat shortDigit = drawnCrop({nine, seven}, kBlock);
  shortDigit(cv::Rect(16 + 74, 70, 60, 60)).setTo(0);  // the 7's lower stroke gone
  struct Case {
    const char* name;
    cv::Mat crop;
  } cases[] = {
      {"half a segment", halfSegment},
      {"a middle bar in two halves", splitBar},
      {"cut at the left edge", cutLeft},
      {"cut at the top edge", cutTop},
      {"a digit of half height", shortDigit},
      {"four digits", drawnCrop({nine, seven, nine, seven}, kBlock)},
      {"dashes", drawnCrop({kSegmentG, kSegmentG}, kBlock)},
      {"leading zero", drawnCrop({SevenSegmentMask(0), seven}, kBlock)},
      {"tiny digits", drawnCrop({nine, seven}, SimSegmentShape{1, 1, 0}, 5, 8, 3)},
      {"lit blocks", litBlocks},
  };
  for (const Case& c : cases) {
    const SevenSegmentReading r = ReadSevenSegment(c.crop);
    EXPECT_FALSE(r.confident) << c.name << " read as " << r.value;
    EXPECT_EQ(r.value, -1) << c.name;
    EXPECT_FALSE(r.reason.empty()) << c.name;
  }
}

// Condensed fonts leave seams of several stroke widths between bars and sides. The
// reader learns them from the digits that show both sides; a "1" beside a 3 or a 7
// stays a digit of its own, never the left side of an 8 or a 9.
TEST(SevenSegment, WideSeamsAreLearntAndA1StaysA1) {
  const SimSegmentShape wide{4, 7, 0}, wideSlanted{4, 6, 8};
  // Each has a digit with two sides, from which the seams are learnt.
  const int shown[] = {138, 108, 80, 188, 44, 219, 140, 100, 181, 118};
  // Nothing shows the seams: these may be not sure, but never wrong.
  const int unshown[] = {13, 17, 71, 113, 171, 31, 7, 1, 11, 137};
  for (const SimSegmentShape& shape : {wide, wideSlanted}) {
    for (int gap : {10, 16, 24}) {
      const auto read = [&](int v) {
        std::vector<uint8_t> masks;
        for (const char c : std::to_string(v)) masks.push_back(SevenSegmentMask(c - '0'));
        return ReadSevenSegment(drawnCrop(masks, shape, 60, 110, gap));
      };
      for (int v : shown) {
        const SevenSegmentReading r = read(v);
        EXPECT_TRUE(r.confident) << v << " gap " << gap << " slant " << shape.slantDeg << ": "
                                 << r.reason;
        EXPECT_EQ(r.value, v) << "gap " << gap << " slant " << shape.slantDeg;
      }
      for (int v : unshown) {
        const SevenSegmentReading r = read(v);
        if (r.confident) {
          EXPECT_EQ(r.value, v) << "gap " << gap << " slant " << shape.slantDeg;
        }
      }
    }
  }
}

// A condensed display's digits, drawn 4 times larger, turned by `tiltDeg` and shrunk
// with grey edges, then split at the base frame's threshold: strokes of 1 to 3 px
// that wobble by a pixel. Its bars stand off-centre: the seam on their left is
// `leftSeam` px, on their right `rightSeam`, the cells 26 px wide and `pitch` px
// apart (at the final size; the seams between the halves are one stroke).
cv::Mat condensedCrop(int value, double stroke, double leftSeam, double rightSeam, int pitchPx,
                      double tiltDeg) {
  constexpr int k = 4;
  const int cellW = 26 * k, cellH = 58 * k, pitch = pitchPx * k, margin = 14 * k;
  const int t = static_cast<int>(stroke * k), l = static_cast<int>(leftSeam * k);
  const int r = static_cast<int>(rightSeam * k);
  const std::string text = std::to_string(value);
  const int places = 3;
  cv::Mat big(cellH + 2 * margin, places * pitch + 2 * margin, CV_8UC1, cv::Scalar(0));
  for (size_t i = 0; i < text.size(); ++i) {
    const int x0 = margin + static_cast<int>(places - text.size() + i) * pitch, y0 = margin;
    const int x1 = x0 + cellW, y1 = y0 + cellH, ym = y0 + cellH / 2;
    const cv::Rect seg[7] = {
        {x0 + t + l, y0, cellW - 2 * t - l - r, t},          // a
        {x1 - t, y0 + t, t, ym - y0 - t - t / 2 - t},        // b
        {x1 - t, ym + t / 2 + t, t, y1 - ym - t - t / 2 - t},  // c
        {x0 + t + l, y1 - t, cellW - 2 * t - l - r, t},      // d
        {x0, ym + t / 2 + t, t, y1 - ym - t - t / 2 - t},    // e
        {x0, y0 + t, t, ym - y0 - t - t / 2 - t},            // f
        {x0 + t + l, ym - t / 2, cellW - 2 * t - l - r, t},  // g
    };
    const uint8_t mask = SevenSegmentMask(text[i] - '0');
    for (int s = 0; s < 7; ++s) {
      if (mask & (1 << s)) big(seg[s]).setTo(255);
    }
  }
  cv::Mat small;
  cv::resize(RotateImage(big, tiltDeg), small, cv::Size(big.cols / k, big.rows / k), 0, 0,
             cv::INTER_AREA);
  cv::threshold(small, small, BINARY_THRESHOLD, 255, cv::THRESH_BINARY);
  return small;
}

// Condensed digits with thin strokes and off-centre bars, at the size of a small
// frame: a wide seam on one side is learnt from a digit that needs its side to be a
// digit at all (a 0, 2, 5 or 6 without its left side is none, and no "1" spans one
// half only, as the upright of a 4, 7 or 9 does); a 1 beside a 3 stays a 1, told by
// the pitch of the other digits; a number of 1s, 4s and 7s alone, which has no digit
// with both outer bars, still stands on the line of its bottoms.
TEST(SevenSegment, CondensedDigitsWithThinStrokesAreRead) {
  const int shown[] = {36, 97, 103, 117, 147, 193, 140, 124, 57, 209, 133, 171, 88, 65};
  // Nothing here shows which side a "1" beside a 3 belongs to: not sure, never wrong.
  const int unshown[] = {13, 31, 113, 7, 1, 11, 137, 131};
  int read = 0, total = 0;
  for (double stroke : {1.5, 2.0, 3.0}) {
    for (const auto& [left, right] : {std::pair{5.0, 1.0}, std::pair{1.0, 1.0}, {1.0, 5.0}}) {
      for (const auto& [pitch, tilt] : {std::pair{48, -1.5}, {48, 0.0}, {34, 1.5}, {34, 0.0}}) {
        const std::string what = Format("stroke %.1f seams %.0f/%.0f pitch %d tilt %.1f", stroke,
                                        left, right, pitch, tilt);
        const auto readAt = [&](int v) {
          return ReadSevenSegment(condensedCrop(v, stroke, left, right, pitch, tilt));
        };
        for (int v : shown) {
          const SevenSegmentReading r = readAt(v);
          ++total;
          if (!r.confident) continue;
          EXPECT_EQ(r.value, v) << what;
          read += r.value == v;
        }
        for (int v : unshown) {
          const SevenSegmentReading r = readAt(v);
          if (r.confident) {
            EXPECT_EQ(r.value, v) << what;
          }
        }
      }
    }
  }
  EXPECT_GE(read, total * 97 / 100) << read << " of " << total;
}

TEST(SevenSegment, ColourAndRotatedCropsAreRead) {
  const cv::Mat crop =
      drawnCrop({SevenSegmentMask(1), SevenSegmentMask(0), SevenSegmentMask(0)}, kBlock);
  cv::Mat colour;
  cv::cvtColor(crop, colour, cv::COLOR_GRAY2BGR);
  EXPECT_EQ(ReadSevenSegment(colour).value, 100);
  for (double angle : {-2.0, 2.0}) {
    // As the frame loop turns a thresholded frame: grey levels along every edge.
    const SevenSegmentReading r = ReadSevenSegment(RotateImage(crop, angle));
    EXPECT_TRUE(r.confident) << angle << ": " << r.reason;
    EXPECT_EQ(r.value, 100) << angle;
  }
}

// ---- The accuracy table --------------------------------------------------------------
//
// Simulated frames go through the real pipeline: base frame, layout detection on the
// first frame of a scene, the locked rotation and areas for every later frame (whose
// camera may have moved by up to 2 degrees since), and both crops are read.

// One display and camera: what stays while a layout is locked.
struct Scene {
  int width, height;
  SimDigitStyle style;
  double thickness, spacing, slant;
  double lockedTilt;  // the tilt the layout is locked at
  int frames;
};

// What one frame varies on top of its scene.
struct Variation {
  double tilt;  // camera tilt now; the crop keeps the difference to the lock
  double blur;  // in px of a 1080-row frame, scaled with the frame
  double noise;
  double brightness;
};

struct Tally {
  int crops = 0, right = 0, wrong = 0, unsure = 0;
  void add(const Tally& o) {
    crops += o.crops;
    right += o.right;
    wrong += o.wrong;
    unsure += o.unsure;
  }
};

// Per-digit confusion: rows the digit shown, columns the digit read (10 = unsure).
using Confusion = std::array<std::array<int, 11>, 10>;

struct Outcome {
  Tally tally;
  Confusion confusion{};
  std::map<std::string, int> reasons;
  std::vector<std::string> wrongs;   // a description of each confident wrong reading
  std::vector<std::string> unsures;  // a few not-confident ones, for the log
};

std::vector<Scene> accuracyScenes() {
  struct Size {
    int w, h, frames;
  };
  // Larger frames cost more to render, so they get fewer.
  const Size sizes[] = {{640, 480, 110},  {800, 600, 90},   {1280, 720, 60},
                        {1920, 1080, 40}, {2560, 1440, 16}, {3840, 2160, 6}};
  struct Shape {
    SimDigitStyle style;
    double thickness, spacing, slant;
  };
  const Shape shapes[] = {
      {SimDigitStyle::Block, 1.0, 1.0, 0}, {SimDigitStyle::Block, 0.8, 1.3, 0},
      {SimDigitStyle::Block, 1.2, 1.0, 4}, {SimDigitStyle::Block, 0.9, 1.6, -3},
      {SimDigitStyle::Slim, 1.0, 1.0, 0},  {SimDigitStyle::Slim, 1.25, 0.8, -4},
      {SimDigitStyle::Slim, 0.85, 1.3, 2}, {SimDigitStyle::Slim, 1.1, 1.0, -9},
  };
  std::vector<Scene> scenes;
  int k = 0;
  for (const Size& s : sizes) {
    for (const Shape& sh : shapes) {
      const double lockedTilt = (k % 5 - 2) * 1.5;  // -3 .. 3 degrees
      scenes.push_back(
          Scene{s.w, s.h, sh.style, sh.thickness, sh.spacing, sh.slant, lockedTilt, s.frames});
      ++k;
    }
  }
  return scenes;
}

std::string describe(const Scene& s, const SimOptions& o, const char* area, int shown) {
  const double lean = SimLayoutFor(1000, 1920, o).segments.slantDeg;  // the style's and ours
  return Format(
      "%dx%d %s t%.2f s%.2f slant%.1f lock%.1f tilt%.2f blur%.2f noise%.1f "
      "bright%.2f seed%d %s=%d",
      s.width, s.height, s.style == SimDigitStyle::Slim ? "slim" : "block", s.thickness, s.spacing,
      lean, s.lockedTilt, o.tiltDeg, o.blur, o.noise, o.brightness, o.seed, area, shown);
}

// A confident reading's digits where they stand, every digit of any other as unsure.
void tallyDigits(Confusion& confusion, int shown, const SevenSegmentReading& r) {
  const std::string text = std::to_string(shown);
  const bool aligned = r.confident && r.digits.size() == text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    const int truth = text[i] - '0';
    confusion[truth][aligned ? r.digits[i].value : 10]++;
  }
}

void readCrop(Outcome& out, const cv::Mat& crop, int shown, const std::string& what) {
  const SevenSegmentReading r = ReadSevenSegment(crop);
  out.tally.crops++;
  tallyDigits(out.confusion, shown, r);
  if (!r.confident) {
    out.tally.unsure++;
    out.reasons[r.reason]++;
    if (out.unsures.size() < 10) out.unsures.push_back(what + ": " + r.reason);
  } else if (r.value == shown) {
    out.tally.right++;
  } else {
    out.tally.wrong++;
    out.wrongs.push_back(what + " read as " + std::to_string(r.value));
  }
}

// Every frame of one scene; `firstFrame` numbers the frames across scenes so that
// the values shown run through 0..250 in both areas.
Outcome runScene(const Scene& scene, int firstFrame) {
  Outcome out;
  SimOptions base;
  base.width = scene.width;
  base.height = scene.height;
  base.digitStyle = scene.style;
  base.thicknessScale = scene.thickness;
  base.spacingScale = scene.spacing;
  base.slantDeg = scene.slant;
  base.clockTime = std::chrono::system_clock::from_time_t(1700000000);

  SimOptions lockFrame = base;
  lockFrame.tiltDeg = scene.lockedTilt;
  const DetectionResult lock =
      DetectRotationAndWidth(prepareBaseFrame(RenderCameraFrame(lockFrame)));
  if (!lock.Success) {
    ADD_FAILURE() << "no layout locked for " << scene.width << "x" << scene.height;
    return out;
  }
  std::mt19937 rng(static_cast<unsigned>(firstFrame) * 7919u + 17u);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double sizeScale = scene.height / 1080.0;
  for (int f = 0; f < scene.frames; ++f) {
    const int k = firstFrame + f;
    SimOptions o = base;
    o.spo2 = (k * 7) % 251;
    o.hr = (k * 7 + 125) % 251;
    o.tiltDeg = scene.lockedTilt + (unit(rng) * 4.0 - 2.0);
    o.blur = unit(rng) < 0.3 ? 0.0 : unit(rng) * 1.8 * sizeScale;
    o.noise = unit(rng) * 14.0;
    o.brightness = 0.85 + unit(rng) * 0.35;
    o.seed = static_cast<unsigned>(k + 1);
    cv::Mat frame = prepareBaseFrame(RenderCameraFrame(o));
    if (lock.Rotation != 0) frame = applyTransforms(frame, lock.Rotation, 1.0);
    readCrop(out, cut(frame, lock.Area[Vital::SpO2]), o.spo2, describe(scene, o, "SpO2", o.spo2));
    readCrop(out, cut(frame, lock.Area[Vital::HR]), o.hr, describe(scene, o, "HR", o.hr));
  }
  return out;
}

void printConfusion(const Confusion& c) {
  std::string text =
      "digit shown \\ read:  0     1     2     3     4     5     6     7     8     9     ?\n";
  for (int d = 0; d < 10; ++d) {
    text += Format("                 %d", d);
    for (int g = 0; g <= 10; ++g) text += Format("%6d", c[d][g]);
    text += "\n";
  }
  std::fputs(text.c_str(), stdout);
}

TEST(SevenSegmentAccuracy, SimulatedDisplaysThroughThePipeline) {
  const std::vector<Scene> scenes = accuracyScenes();
  std::vector<int> firstFrame;
  int frames = 0;
  for (const Scene& s : scenes) {
    firstFrame.push_back(frames);
    frames += s.frames;
  }
  std::vector<Outcome> outcomes(scenes.size());
  const auto start = std::chrono::steady_clock::now();
  {
    // Rendering dominates; a few threads keep the table's run time modest.
    const unsigned workers = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 6u);
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (size_t i = next++; i < scenes.size(); i = next++) {
          outcomes[i] = runScene(scenes[i], firstFrame[i]);
        }
      });
    }
    for (std::thread& t : pool) t.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  Outcome all;
  std::map<std::string, Tally> bySize, byStyle;
  for (size_t i = 0; i < scenes.size(); ++i) {
    const Outcome& o = outcomes[i];
    all.tally.add(o.tally);
    for (int d = 0; d < 10; ++d) {
      for (int g = 0; g <= 10; ++g) all.confusion[d][g] += o.confusion[d][g];
    }
    for (const auto& [reason, n] : o.reasons) all.reasons[reason] += n;
    all.wrongs.insert(all.wrongs.end(), o.wrongs.begin(), o.wrongs.end());
    all.unsures.insert(all.unsures.end(), o.unsures.begin(), o.unsures.end());
    bySize[Format("%dx%d", scenes[i].width, scenes[i].height)].add(o.tally);
    byStyle[scenes[i].style == SimDigitStyle::Slim ? "slim" : "block"].add(o.tally);
  }
  std::printf("%d crops in %.1f s: %d right, %d wrong, %d not confident (%.2f %% right)\n",
              all.tally.crops, seconds, all.tally.right, all.tally.wrong, all.tally.unsure,
              100.0 * all.tally.right / std::max(1, all.tally.crops));
  for (const auto& [name, t] : bySize) {
    std::printf("  %-10s %5d crops %5d right %3d wrong %4d unsure\n", name.c_str(), t.crops,
                t.right, t.wrong, t.unsure);
  }
  for (const auto& [name, t] : byStyle) {
    std::printf("  %-10s %5d crops %5d right %3d wrong %4d unsure\n", name.c_str(), t.crops,
                t.right, t.wrong, t.unsure);
  }
  printConfusion(all.confusion);
  for (const auto& [reason, n] : all.reasons) std::printf("  unsure %5d: %s\n", n, reason.c_str());
  for (size_t i = 0; i < std::min<size_t>(all.unsures.size(), 20); ++i) {
    std::printf("  unsure: %s\n", all.unsures[i].c_str());
  }
  for (const std::string& w : all.wrongs) std::printf("  WRONG: %s\n", w.c_str());

  EXPECT_GE(all.tally.crops, 5000);
  EXPECT_EQ(all.tally.wrong, 0);
  EXPECT_GE(all.tally.right * 100, all.tally.crops * 99);
}

}  // namespace
