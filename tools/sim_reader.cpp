#include "sim_reader.h"

#include <algorithm>
#include <array>
#include <opencv2/imgproc.hpp>

namespace {

struct PointF {
  double x, y;
};

// The centres of the seven segments of `cell`, in the order of the mask bits, laid
// out as DrawSevenSegment draws them.
std::array<PointF, 7> SegmentCentres(const Rectangle& cell, int thickness) {
  const double x0 = static_cast<double>(cell.Min.X), x1 = static_cast<double>(cell.Max.X);
  const double y0 = static_cast<double>(cell.Min.Y), y1 = static_cast<double>(cell.Max.Y);
  const double t = thickness, xm = (x0 + x1) / 2, ym = y0 + (y1 - y0) / 2;
  return {{
      {xm, y0 + t / 2},             // a
      {x1 - t / 2, (y0 + ym) / 2},  // b
      {x1 - t / 2, (ym + y1) / 2},  // c
      {xm, y1 - t / 2},             // d
      {x0 + t / 2, (ym + y1) / 2},  // e
      {x0 + t / 2, (y0 + ym) / 2},  // f
      {xm, ym},                     // g
  }};
}

// Whether the crop is lit around the base-frame point `p`, mapped into the crop.
bool LitAt(const cv::Mat& grey, const Rectangle& area, PointF p, int radius) {
  const double sx = grey.cols / static_cast<double>(area.Dx());
  const double sy = grey.rows / static_cast<double>(area.Dy());
  const int cx = static_cast<int>((p.x - static_cast<double>(area.Min.X)) * sx);
  const int cy = static_cast<int>((p.y - static_cast<double>(area.Min.Y)) * sy);
  const cv::Rect window = cv::Rect(cx - radius, cy - radius, 2 * radius + 1, 2 * radius + 1) &
                          cv::Rect(0, 0, grey.cols, grey.rows);
  if (window.area() == 0) return false;
  return cv::mean(grey(window))[0] > 127;
}

std::optional<int> DigitOf(uint8_t mask) {
  for (int d = 0; d <= 9; ++d) {
    if (SevenSegmentMask(d) == mask) return d;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> ReadSimNumber(const cv::Mat& crop, const SimDisplayLayout& layout,
                                 Vital display) {
  if (crop.empty() || crop.depth() != CV_8U) return std::nullopt;
  cv::Mat grey = crop;
  if (crop.channels() == 3) cv::cvtColor(crop, grey, cv::COLOR_BGR2GRAY);
  if (grey.channels() != 1) return std::nullopt;
  const Rectangle& area = layout.area[display];
  const auto& cells = layout.cells[display];
  if (area.Empty()) return std::nullopt;
  // A third of a segment's width in the crop, so the window stays inside it.
  const double scale = grey.cols / static_cast<double>(area.Dx());
  const int radius = std::max(0, static_cast<int>(layout.segmentThickness * scale / 3));

  int value = 0;
  bool started = false;
  for (const Rectangle& cell : cells) {
    uint8_t mask = 0;
    const auto centres = SegmentCentres(cell, layout.segmentThickness);
    for (int i = 0; i < 7; ++i) {
      if (LitAt(grey, area, centres[i], radius)) mask |= static_cast<uint8_t>(1u << i);
    }
    if (mask == 0 && !started) continue;  // the number is right-aligned
    const auto digit = DigitOf(mask);
    if (!digit) return std::nullopt;
    value = value * 10 + *digit;
    started = true;
  }
  if (!started) return std::nullopt;
  return value;
}

std::string ReadSimAnswer(const cv::Mat& crop, const std::string& label, int cameraWidth,
                          int cameraHeight) {
  const cv::Size base = SimBaseSize(cameraWidth, cameraHeight);
  const SimDisplayLayout layout = SimLayoutFor(base.width, base.height);
  const std::optional<Vital> display = VitalOfLabel(label);
  if (!display) return "FAIL";
  const auto value = ReadSimNumber(crop, layout, *display);
  return value ? std::to_string(*value) : "FAIL";
}
