/*
 * Draws a number as the HR digits of the simulated display and returns them as a crop of
 * digit-crop size. VariedLook turns an index into a look, and RenderDigitCrop applies it in
 * stages: segments on a bordered canvas, tilt and shift, brightness, blur and noise, threshold,
 * then the cut and resize.
 */
#include "digit_crops.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>

#include "framesim.h"
#include "layout/base_frame.h"
#include "reading/digit_cache.h"

namespace {

// Room around the display area for the look's shift and tilt to move digits into.
constexpr int kBorder = 24;

const SimDisplayLayout& Layout() {
  static const SimDisplayLayout layout = [] {
    const cv::Size base = SimBaseSize(1280, 720);
    return SimLayoutFor(base.width, base.height);
  }();
  return layout;
}

}  // namespace

CropLook VariedLook(unsigned n) {
  // Each index seeds its own generator. The draws below come in a fixed order, so adding or moving
  // one changes the fields after it.
  std::mt19937 rng(n * 2654435761u + 17u);
  const auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  CropLook look;
  look.tiltDeg = uniform(-1.0, 1.0);
  // Gives whole pixels from -3 to 3.
  look.shiftX = static_cast<int>(rng() % 7) - 3;
  look.shiftY = static_cast<int>(rng() % 7) - 3;
  look.brightness = uniform(0.8, 1.2);
  look.blur = uniform(0.0, 1.2);
  look.noise = uniform(0.0, 14.0);
  look.seed = rng();
  return look;
}

cv::Mat RenderDigitCrop(int value, const CropLook& look) {
  const SimDisplayLayout& l = Layout();
  const Rectangle& area = l.area[Vital::HR];
  const cv::Point origin(static_cast<int>(area.Min.X) - kBorder,
                         static_cast<int>(area.Min.Y) - kBorder);
  cv::Mat canvas(static_cast<int>(area.Dy()) + 2 * kBorder,
                 static_cast<int>(area.Dx()) + 2 * kBorder, CV_8UC1, cv::Scalar(kSimDarkLevel));

  // The clamp keeps the text to three digits at most, so the subtraction below cannot wrap with
  // three cells. 72 then starts at cell 1 and leaves cell 0 dark.
  const std::string text = std::to_string(std::clamp(value, 0, 999));
  const size_t first = l.cells[Vital::HR].size() - text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    Rectangle cell = l.cells[Vital::HR][first + i];
    cell.Min.X -= origin.x;
    cell.Max.X -= origin.x;
    cell.Min.Y -= origin.y;
    cell.Max.Y -= origin.y;
    DrawSevenSegment(canvas, cell, SevenSegmentMask(text[i] - '0'), l.segmentThickness,
                     static_cast<uint8_t>(kSimLitLevel));
  }

  const cv::Point2f centre(static_cast<float>(canvas.cols) / 2,
                           static_cast<float>(canvas.rows) / 2);
  cv::Mat m = cv::getRotationMatrix2D(centre, -look.tiltDeg, 1.0);
  // Added to the translation column, so the shift follows the rotation and is not turned by it.
  m.at<double>(0, 2) += look.shiftX;
  m.at<double>(1, 2) += look.shiftY;
  cv::Mat placed;
  cv::warpAffine(canvas, placed, m, canvas.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar(kSimDarkLevel));
  placed.convertTo(placed, CV_8U, look.brightness);
  AddCameraBlurAndNoise(placed, look.blur, look.noise, look.seed);
  cv::Mat binary;
  cv::threshold(placed, binary, BINARY_THRESHOLD, 255, cv::THRESH_BINARY);
  cv::Mat crop;
  // Linear scaling can bring grey levels back along the edges after the threshold.
  cv::resize(
      binary(cv::Rect(kBorder, kBorder, static_cast<int>(area.Dx()), static_cast<int>(area.Dy()))),
      crop, cv::Size(kDigitCropWidth, kDigitCropHeight), 0, 0, cv::INTER_LINEAR);
  return crop;
}
