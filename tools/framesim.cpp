#include "framesim.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <opencv2/imgproc.hpp>

#include "common/format.h"

namespace {

int Trunc(double v) { return static_cast<int>(v); }
int Round(double v) { return static_cast<int>(std::lround(v)); }

cv::Rect ToCv(const Rectangle& r) {
  return cv::Rect(static_cast<int>(r.Min.X), static_cast<int>(r.Min.Y), static_cast<int>(r.Dx()),
                  static_cast<int>(r.Dy()));
}

// Fills `r` clipped to the image.
void FillRect(cv::Mat& img, const Rectangle& r, uint8_t value) {
  const cv::Rect clipped = ToCv(r) & cv::Rect(0, 0, img.cols, img.rows);
  if (clipped.area() > 0) img(clipped).setTo(value);
}

// What each style draws before the option's adjustments.
struct StyleDefaults {
  double thickness;    // share of the digit's height
  int marginPermille;  // space on either side of a digit, per mille of its third
  double seam;         // share of the thickness, at least 1 px
  double slantDeg;
};

StyleDefaults DefaultsOf(SimDigitStyle style) {
  switch (style) {
    case SimDigitStyle::Slim:
      return StyleDefaults{0.055, 150, 0.45, 9.0};
    case SimDigitStyle::Block:
    default:
      return StyleDefaults{0.09, 80, 1.0 / 6.0, 0.0};
  }
}

// Three cells per area, the inner part of each holding one digit.
std::vector<Rectangle> DigitCells(const Rectangle& area, int marginPermille) {
  std::vector<Rectangle> cells;
  const int64_t w = area.Dx();
  const int64_t h = area.Dy();
  const int64_t marginY = h / 10;
  for (int i = 0; i < 3; ++i) {
    const int64_t x0 = area.Min.X + w * i / 3;
    const int64_t x1 = area.Min.X + w * (i + 1) / 3;
    const int64_t marginX = (x1 - x0) * marginPermille / 1000;
    cells.push_back(Rect(x0 + marginX, area.Min.Y + marginY, x1 - marginX, area.Max.Y - marginY));
  }
  return cells;
}

// Fills the segment `r` of a digit sheared about row `midY`, clipped to the image.
void FillSheared(cv::Mat& img, const Rectangle& r, double shear, int64_t midY, uint8_t value) {
  if (r.Empty()) return;
  constexpr int kShift = 8;  // sub-pixel bits, so the lean is smooth
  const auto pt = [&](double x, double y) {
    const double sx = x + (static_cast<double>(midY) - y) * shear;
    return cv::Point(Round(sx * (1 << kShift)), Round(y * (1 << kShift)));
  };
  const double x0 = static_cast<double>(r.Min.X), x1 = static_cast<double>(r.Max.X - 1);
  const double y0 = static_cast<double>(r.Min.Y), y1 = static_cast<double>(r.Max.Y - 1);
  const cv::Point corners[4] = {pt(x0, y0), pt(x1, y0), pt(x1, y1), pt(x0, y1)};
  cv::fillConvexPoly(img, corners, 4, cv::Scalar(value), cv::LINE_8, kShift);
}

// The graph band's filled pulse trace: a flat baseline at the bottom and a
// pulsing top edge, at least 70% of the band high everywhere.
void DrawGraphSection(cv::Mat& img, const Rectangle& r, double phase, uint8_t value) {
  const int64_t h = r.Dy();
  for (int64_t x = r.Min.X; x < r.Max.X; ++x) {
    const double t = static_cast<double>(x - r.Min.X) / 90.0 + phase;
    const double pulse = std::pow(0.5 + 0.5 * std::sin(2 * M_PI * t), 3.0);
    const int64_t top = r.Min.Y + Round(0.3 * static_cast<double>(h) * (1.0 - pulse));
    FillRect(img, Rect(x, top, x + 1, r.Max.Y), value);
  }
}

std::string ValueText(int value) {
  if (value < 0) return "--";
  return std::to_string(std::min(value, 999));
}

void DrawNumber(cv::Mat& img, const std::vector<Rectangle>& cells, int value,
                const SimSegmentShape& shape, uint8_t lit) {
  const std::string text = ValueText(value);
  const size_t first = cells.size() - text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t mask = text[i] == '-' ? uint8_t{1 << 6} : SevenSegmentMask(text[i] - '0');
    DrawSevenSegment(img, cells[first + i], mask, shape, lit);
  }
}

// What the oximeter prints above each value.
const char* PrintedLabel(Vital v) {
  switch (v) {
    case Vital::SpO2:
      return "%SpO2";
    case Vital::HR:
      return "PR bpm";
  }
  return "";
}

void DrawLabels(cv::Mat& img, const SimDisplayLayout& l, uint8_t lit) {
  const double scale = std::max(0.4, l.baseHeight / 1920.0 * 1.1);
  const int y = static_cast<int>(l.area[Vital::SpO2].Min.Y) - std::max(4, l.baseHeight / 100);
  for (Vital v : kVitals) {
    cv::putText(img, PrintedLabel(v), cv::Point(static_cast<int>(l.area[v].Min.X), y),
                cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(lit), 2);
  }
}

// The display, level and in place, in base-frame coordinates.
cv::Mat DrawLevelDisplay(const SimOptions& o, const SimDisplayLayout& l) {
  cv::Mat img(l.baseHeight, l.baseWidth, CV_8UC1, cv::Scalar(kSimDarkLevel));
  const auto lit = static_cast<uint8_t>(kSimLitLevel);
  DrawGraphSection(img, l.graphLeft, 0.0, lit);
  DrawGraphSection(img, l.graphRight, 0.37, lit);
  DrawLabels(img, l, lit);
  for (Vital v : kVitals) DrawNumber(img, l.cells[v], ShownValue(o, v), l.segments, lit);
  for (const Rectangle& b : l.lowerBands) FillRect(img, b, lit);
  return img;
}

// What the camera sees without the oximeter: a dim table top and a grey box,
// nothing bright enough to pass the threshold.
cv::Mat DrawEmptyScene(const SimDisplayLayout& l) {
  cv::Mat img(l.baseHeight, l.baseWidth, CV_8UC1, cv::Scalar(kSimDarkLevel));
  FillRect(img, Rect(l.baseWidth / 5, l.baseHeight / 3, l.baseWidth * 3 / 5, l.baseHeight * 2 / 3),
           110);
  return img;
}

// Translation by the shift, then rotation about the point RotateImage turns
// about, so that the detector's correction undoes the tilt exactly.
cv::Mat PlaceDisplay(const cv::Mat& level, const SimOptions& o) {
  if (o.tiltDeg == 0 && o.shiftX == 0 && o.shiftY == 0) return level;
  const cv::Point2f center(static_cast<float>(level.cols / 2), static_cast<float>(level.rows / 2));
  cv::Mat m = cv::getRotationMatrix2D(center, -o.tiltDeg, 1.0);
  m.at<double>(0, 2) += m.at<double>(0, 0) * o.shiftX + m.at<double>(0, 1) * o.shiftY;
  m.at<double>(1, 2) += m.at<double>(1, 0) * o.shiftX + m.at<double>(1, 1) * o.shiftY;
  cv::Mat placed;
  cv::warpAffine(level, placed, m, level.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar(kSimDarkLevel));
  return placed;
}

void Degrade(cv::Mat& grey, const SimOptions& o) {
  AddCameraBlurAndNoise(grey, o.blur, o.noise, o.seed);
}

void DrawClock(cv::Mat& strip, const std::string& text) {
  strip.setTo(cv::Scalar(12));
  const int font = cv::FONT_HERSHEY_SIMPLEX;
  const int thickness = 3;
  int baseline = 0;
  const cv::Size unit = cv::getTextSize(text, font, 1.0, thickness, &baseline);
  // About 40 px high digits, narrowed when the strip is not 1024 wide.
  double scale = 40.0 / unit.height;
  const int usable = std::min(strip.cols, 1024) - 16;
  if (unit.width * scale > usable) scale = usable / static_cast<double>(unit.width);
  if (scale <= 0) return;
  const int textHeight = Round(unit.height * scale);
  const int y = std::min(strip.rows, 68) / 2 + textHeight / 2;
  cv::putText(strip, text, cv::Point(8, y), font, scale, cv::Scalar(235), thickness, cv::LINE_AA);
}

}  // namespace

int ShownValue(const SimOptions& o, Vital v) {
  switch (v) {
    case Vital::SpO2:
      return o.spo2;
    case Vital::HR:
      return o.hr;
  }
  return -1;
}

cv::Size SimBaseSize(int cameraWidth, int cameraHeight) {
  if (cameraHeight > kSimClockRows) return cv::Size(cameraHeight - kSimClockRows, cameraWidth);
  return cv::Size(cameraHeight, cameraWidth);
}

SimDisplayLayout SimLayoutFor(int baseWidth, int baseHeight) {
  return SimLayoutFor(baseWidth, baseHeight, SimOptions{});
}

SimDisplayLayout SimLayoutFor(int baseWidth, int baseHeight, const SimOptions& o) {
  const StyleDefaults style = DefaultsOf(o.digitStyle);
  SimDisplayLayout l;
  l.baseWidth = baseWidth;
  l.baseHeight = baseHeight;
  const double W = baseWidth, H = baseHeight;

  // The baseline spans 86% of the width, 860 px on a 1000 px base frame, so the
  // scale factor of an untilted default frame is 1.0.
  const int graphTop = Round(0.08 * H);
  const int graphBottom = graphTop + std::max(Round(0.055 * H), 60);
  l.graphLeft = Rect(Round(0.07 * W), graphTop, Round(0.47 * W), graphBottom);
  l.graphRight = Rect(Round(0.53 * W), graphTop, Round(0.93 * W), graphBottom);

  // The same arithmetic as the detector's fixed digit band.
  const int minX = Trunc(0.05 * W), maxX = Trunc(0.75 * W);
  const int minY = Trunc(0.45 * H), maxY = Trunc(0.58 * H);
  const int midX = minX + (maxX - minX) / 2;
  l.area[Vital::SpO2] = Rect(minX, minY, midX, maxY);
  l.area[Vital::HR] = Rect(midX, minY, maxX, maxY);
  const int margin = std::clamp(Round(style.marginPermille * o.spacingScale), 0, 400);
  for (Vital v : kVitals) l.cells[v] = DigitCells(l.area[v], margin);
  const double digitHeight = static_cast<double>(l.cells[Vital::SpO2][0].Dy());
  l.segmentThickness = std::max(2, Round(style.thickness * o.thicknessScale * digitHeight));
  l.segments.thickness = l.segmentThickness;
  l.segments.seam = std::max(1, Trunc(l.segmentThickness * style.seam));
  l.segments.slantDeg = style.slantDeg + o.slantDeg;

  // Perfusion bar and status row.
  l.lowerBands.push_back(Rect(Round(0.05 * W), Round(0.66 * H), Round(0.55 * W), Round(0.70 * H)));
  l.lowerBands.push_back(Rect(Round(0.70 * W), Round(0.80 * H), Round(0.90 * W), Round(0.84 * H)));
  return l;
}

uint8_t SevenSegmentMask(int digit) {
  // Bits: a b c d e f g from bit 0.
  static constexpr uint8_t kMasks[10] = {
      0b0111111,  // 0: a b c d e f
      0b0000110,  // 1: b c
      0b1011011,  // 2: a b d e g
      0b1001111,  // 3: a b c d g
      0b1100110,  // 4: b c f g
      0b1101101,  // 5: a c d f g
      0b1111101,  // 6: a c d e f g
      0b0000111,  // 7: a b c
      0b1111111,  // 8: all
      0b1101111,  // 9: a b c d f g
  };
  if (digit < 0 || digit > 9) return 0;
  return kMasks[digit];
}

void DrawSevenSegment(cv::Mat& img, const Rectangle& cell, uint8_t mask, int thickness,
                      uint8_t value) {
  DrawSevenSegment(img, cell, mask, SimSegmentShape{thickness, std::max(1, thickness / 6), 0.0},
                   value);
}

void DrawSevenSegment(cv::Mat& img, const Rectangle& cell, uint8_t mask,
                      const SimSegmentShape& shape, uint8_t value) {
  const double shear = std::tan(shape.slantDeg * M_PI / 180.0);
  const int64_t ym = cell.Min.Y + cell.Dy() / 2;
  // A leaning digit is drawn upright a little narrower, so that its lean reaches
  // only halfway into the space beside its cell.
  const int64_t lean = std::min<int64_t>(
      cell.Dx() / 4, static_cast<int64_t>(std::ceil(std::abs(shear) * (cell.Dy() / 4.0))));
  const int64_t x0 = cell.Min.X + lean, x1 = cell.Max.X - lean, y0 = cell.Min.Y, y1 = cell.Max.Y;
  const int64_t t = shape.thickness;
  const int64_t gap = std::max(1, shape.seam);  // the dark seam between segments
  // Horizontal segments run between the vertical ones; vertical ones span half
  // the digit each. Each segment is its own rectangle, so two digits differ by
  // exactly the segments their masks differ in.
  const Rectangle seg[7] = {
      Rect(x0 + t + gap, y0, x1 - t - gap, y0 + t),                  // a
      Rect(x1 - t, y0, x1, ym - gap),                                // b
      Rect(x1 - t, ym + gap, x1, y1),                                // c
      Rect(x0 + t + gap, y1 - t, x1 - t - gap, y1),                  // d
      Rect(x0, ym + gap, x0 + t, y1),                                // e
      Rect(x0, y0, x0 + t, ym - gap),                                // f
      Rect(x0 + t + gap, ym - t / 2, x1 - t - gap, ym - t / 2 + t),  // g
  };
  for (int i = 0; i < 7; ++i) {
    if (!(mask & (1u << i))) continue;
    if (shear == 0) {
      FillRect(img, seg[i], value);
    } else {
      FillSheared(img, seg[i], shear, ym, value);
    }
  }
}

std::string FormatCameraClock(TimePoint t) { return FormatLocalTime(t, "%Y-%m-%d %H:%M:%S"); }

std::string SimClockText(const SimOptions& o) {
  if (o.clockTime) return FormatCameraClock(*o.clockTime);
  return FormatCameraClock(std::chrono::system_clock::now() -
                           std::chrono::seconds(o.clockOffsetSeconds));
}

cv::Mat RenderBaseDisplay(const SimOptions& o) {
  const cv::Size base = SimBaseSize(std::max(1, o.width), std::max(1, o.height));
  const SimDisplayLayout l = SimLayoutFor(base.width, base.height, o);
  cv::Mat display = o.displayPresent ? PlaceDisplay(DrawLevelDisplay(o, l), o) : DrawEmptyScene(l);
  if (o.displayPresent && o.brightness != 1.0) display.convertTo(display, CV_8U, o.brightness);
  return display;
}

cv::Mat RenderCameraFrame(const SimOptions& o) {
  const int width = std::max(1, o.width), height = std::max(1, o.height);
  cv::Mat grey(height, width, CV_8UC1, cv::Scalar(kSimDarkLevel));
  const int clockRows = height > kSimClockRows ? kSimClockRows : 0;

  // Inverse of the base-frame preparation: a quarter turn back, below the clock.
  cv::Mat scene;
  cv::rotate(RenderBaseDisplay(o), scene, cv::ROTATE_90_COUNTERCLOCKWISE);
  scene.copyTo(grey(cv::Range(clockRows, height), cv::Range::all()));

  if (clockRows > 0) {
    cv::Mat strip = grey(cv::Range(0, clockRows), cv::Range::all());
    DrawClock(strip, SimClockText(o));
  }
  if (o.degradeClock || clockRows == 0) {
    Degrade(grey, o);
  } else {
    cv::Mat below = grey(cv::Range(clockRows, height), cv::Range::all());
    cv::Mat degraded = below.clone();
    Degrade(degraded, o);
    degraded.copyTo(below);
  }
  cv::Mat bgr;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  return bgr;
}

void AddCameraBlurAndNoise(cv::Mat& grey, double blur, double noise, uint64_t seed) {
  if (grey.empty()) return;
  if (blur > 0) cv::GaussianBlur(grey, grey, cv::Size(0, 0), blur);
  if (noise > 0) {
    cv::Mat sample(grey.size(), CV_32F);
    cv::RNG rng(seed);
    rng.fill(sample, cv::RNG::NORMAL, 0.0, noise);
    cv::Mat f;
    grey.convertTo(f, CV_32F);
    f += sample;
    f.convertTo(grey, CV_8U);
  }
}
