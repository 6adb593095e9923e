/*
 * Draws numbers from a TrueType font file as small thresholded crops, laid out like the frame
 * simulator's SpO2 area. Load must come first: it measures the font's "8", and Render uses that
 * height to turn a wanted digit height in pixels into a font size. Render works on a canvas four
 * times too large, from ghosts and lit digits through stroke change and tilt, then shrinks it,
 * adds blur and noise and thresholds last. The look functions derive their values from `n` alone,
 * so a crop can be reproduced from its inputs.
 */
#include "font_crops.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include "framesim.h"
#include "layout/base_frame.h"

namespace {

// Drawn this many times larger and shrunk, so that edges are antialiased as a
// camera's are.
constexpr int kSupersample = 4;

int roundPx(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

namespace {

// The error code makes a directory that cannot be opened yield an empty list instead of an
// exception. Prefix "DSEG7" does not match the "DSEG14" names, so the two public lists stay apart.
std::vector<std::string> fontFiles(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> fonts;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && name.find("SEGG") == std::string::npos &&
        e.path().extension() == ".ttf") {
      fonts.push_back(e.path().string());
    }
  }
  // Directory order is unspecified; sorting keeps the index of a font stable between runs.
  std::sort(fonts.begin(), fonts.end());
  return fonts;
}

}  // namespace

std::vector<std::string> SevenSegmentFontFiles(const std::string& dir) {
  return fontFiles(dir, "DSEG7");
}

std::vector<std::string> FourteenSegmentFontFiles(const std::string& dir) {
  return fontFiles(dir, "DSEG14");
}

CropLook CameraLikeLook(unsigned n, double blurScale) {
  CropLook look;
  if (n % 4 == 0) return look;
  // The product wraps in unsigned arithmetic. The draws below come from one generator, so
  // reordering them or adding one in between changes the looks of existing `n`.
  std::mt19937 rng(n * 2654435761u + 5u);
  const auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  look.tiltDeg = uniform(-2.0, 2.0);
  // Scaling after the draw lets `blurScale` change the blur alone: the same `n` keeps its tilt,
  // noise, light and seed.
  look.blur = uniform(0.2, 1.2) * blurScale;
  look.noise = uniform(2.0, 12.0);
  look.brightness = uniform(0.85, 1.1);
  look.seed = rng();
  return look;
}

int GhostLook(unsigned n, CropLook& look) {
  std::mt19937 rng(n * 7919u + 3u);
  // The remainder is 0 to 19, so the level lies 2 to 21 below the threshold and a ghost stays dark
  // until noise lifts some of its pixels. Tilt, blur and brightness of `look` are left as the
  // caller set them.
  const int level = BINARY_THRESHOLD - 2 - static_cast<int>(rng() % 20);
  look.noise = 4 + rng() % 9;
  look.seed = rng();
  return level;
}

struct FontDigits::Font {
  cv::Ptr<cv::freetype::FreeType2> face;
  // Height and width of the lit part of an "8" at a font height of kProbe px.
  static constexpr int kProbe = 400;
  double eightHeight = 0;
};

// For a 1280 x 720 camera the base frame is 640 x 1280, the area 224 x 166, and its last cell 134
// px high and 6 px from the right edge.
FontCropGeometry SimAreaGeometry(int cameraWidth, int cameraHeight) {
  const cv::Size base = SimBaseSize(cameraWidth, cameraHeight);
  const SimDisplayLayout l = SimLayoutFor(base.width, base.height);
  FontCropGeometry g;
  g.crop = cv::Size(static_cast<int>(l.area[Vital::SpO2].Dx()),
                    static_cast<int>(l.area[Vital::SpO2].Dy()));
  g.digitHeight = static_cast<int>(l.cells[Vital::SpO2].back().Dy());
  g.rightMargin = static_cast<int>(l.area[Vital::SpO2].Max.X - l.cells[Vital::SpO2].back().Max.X);
  return g;
}

tl::expected<FontDigits, std::string> FontDigits::Load(const std::string& path) {
  auto font = std::make_shared<Font>();
  try {
    font->face = cv::freetype::createFreeType2();
    font->face->loadFontData(path, 0);
    cv::Mat probe(Font::kProbe * 2, Font::kProbe * 2, CV_8UC3, cv::Scalar::all(0)), grey;
    font->face->putText(probe, "8", cv::Point(Font::kProbe / 2, Font::kProbe * 3 / 2), Font::kProbe,
                        cv::Scalar::all(255), -1, cv::LINE_8, true);
    cv::cvtColor(probe, grey, cv::COLOR_BGR2GRAY);
    const cv::Rect lit = cv::boundingRect(grey);
    // Render divides by this height, so a font that draws nothing for "8" is refused here.
    if (lit.height <= 0) return tl::make_unexpected("cannot load font " + path + ": no glyph 8");
    font->eightHeight = lit.height;
  } catch (const cv::Exception& e) {
    return tl::make_unexpected("cannot load font " + path + ": " + e.what());
  }
  FontDigits f;
  f.font_ = std::move(font);
  return f;
}

cv::Mat FontDigits::Render(int value, const FontCropGeometry& geometry, const CropLook& look,
                           int ghostLevel, double strokeDelta) const {
  const Font& f = *font_;
  // If the "8" measured 320 px at font height 400, digits of 134 px need 400 * 134 / 320 * 4 =
  // 670.
  int height = roundPx(Font::kProbe * geometry.digitHeight / f.eightHeight * kSupersample);
  const cv::Size big(geometry.crop.width * kSupersample, geometry.crop.height * kSupersample);
  // The font's places: "!" is its blank of a digit's width.
  std::string text = std::to_string(std::clamp(value, 0, 999));
  while (static_cast<int>(text.size()) < geometry.positions) text.insert(text.begin(), '!');
  // Placing by eights makes the position independent of the value: a narrow "1" does not move the
  // number. The same string draws the ghosts.
  const std::string eights(text.size(), '8');
  // Where the eights land from a first try decides where the number goes: right-
  // aligned at the margin, centred vertically.
  // The font draws in colour only, and clips nothing: the probe has room all round.
  cv::Mat probe(big.height * 3, big.width * 2, CV_8UC3), grey;
  const cv::Point first(big.width / 2, big.height * 2);
  const auto place = [&](int fontHeight) {
    probe.setTo(cv::Scalar::all(0));
    f.face->putText(probe, eights, first, fontHeight, cv::Scalar::all(255), -1, cv::LINE_8, true);
    cv::cvtColor(probe, grey, cv::COLOR_BGR2GRAY);
    return cv::boundingRect(grey);
  };
  cv::Rect at = place(height);
  // A wide font is drawn smaller, so that its places fit the area as a display's do.
  const int room = big.width - 2 * geometry.rightMargin * kSupersample;
  if (at.width > room && at.width > 0) {
    // Height shrinks in proportion, rounded down: with 848 px of room, eights 1000 px wide at
    // height 670 are redrawn at 568. Measuring again is needed because the bounds changed.
    height = height * room / at.width;
    at = place(height);
  }
  // Moves the trial origin by the distance between the measured and the wanted bounds. With a
  // canvas 896 wide, a margin of 24 and eights ending at 1300, x is 448 + 872 - 1300 = 20.
  const cv::Point origin(
      first.x + big.width - geometry.rightMargin * kSupersample - (at.x + at.width),
      first.y + big.height / 2 - (at.y + at.height / 2));
  cv::Mat canvas(big, CV_8UC3);
  canvas.setTo(cv::Scalar::all(kSimDarkLevel));
  // Ghosts go first so that the lit digits cover them; brightness does not scale their level.
  if (ghostLevel > 0) {
    f.face->putText(canvas, eights, origin, height, cv::Scalar::all(ghostLevel), -1, cv::LINE_AA,
                    true);
  }
  const int lit = std::clamp(roundPx(kSimLitLevel * look.brightness), 0, 255);
  f.face->putText(canvas, text, origin, height, cv::Scalar::all(lit), -1, cv::LINE_AA, true);
  cv::cvtColor(canvas, canvas, cv::COLOR_BGR2GRAY);
  // A delta of 1 px gives radius 2 on the enlarged canvas, 4 px per stroke in all. Deltas under
  // 0.25 px round to radius 0 and change nothing. Ghost strokes change along with lit ones.
  if (const int radius = roundPx(std::abs(strokeDelta) * kSupersample / 2); radius > 0) {
    // Lit on dark: a grey dilation widens every stroke by its radius on each side.
    const cv::Mat disc =
        cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1));
    if (strokeDelta > 0) {
      cv::dilate(canvas, canvas, disc);
    } else {
      cv::erode(canvas, canvas, disc);
    }
  }
  if (look.tiltDeg != 0) {
    const cv::Point2f centre(big.width / 2.0f, big.height / 2.0f);
    cv::warpAffine(canvas, canvas, cv::getRotationMatrix2D(centre, -look.tiltDeg, 1.0), big,
                   cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(kSimDarkLevel));
  }
  cv::Mat crop;
  // Area averaging turns the enlarged edges into greys. Blur and noise follow the shrink because
  // their sigmas are in crop pixels.
  cv::resize(canvas, crop, geometry.crop, 0, 0, cv::INTER_AREA);
  AddCameraBlurAndNoise(crop, look.blur, look.noise, look.seed);
  cv::threshold(crop, crop, BINARY_THRESHOLD, 255, cv::THRESH_BINARY);
  return crop;
}
