/*
 * Finds the display in a black-and-white base frame and derives its tilt, scale and two reading
 * areas. DetectRotationAndWidth guards Detect, which takes the topmost band from DetectBands as
 * the graph band and has findBaseline measure the two sections standing in it. The line between
 * their lowest white pixels gives the rotation, and their outer edges give the width. The reading
 * areas come from the frame size alone, so a failed baseline still yields a usable result with
 * neutral values. With DEBUG set, the steps also draw what they found on colour copies.
 */
#include "layout/detection.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "common/format.h"
#include "common/image_file.h"
#include "common/log.h"
#include "common/outside_text.h"

namespace {

using Contours = std::vector<std::vector<cv::Point>>;

// The bounding rectangle of one contour, as DetectBands collects them. Kept out
// of the header: Leptonica, which the clock reader includes, declares a global Box.
struct Box {
  // The maxima are exclusive, and the order minX, maxX, minY, maxY matters because BoxOf fills the
  // fields by position.
  int64_t minX = 0, maxX = 0, minY = 0, maxY = 0;
};

// Drawing colours are thought of as red, green, blue; OpenCV wants them reversed.
cv::Scalar Rgb(int r, int g, int b) { return cv::Scalar(b, g, r); }
const cv::Scalar kRed = Rgb(255, 0, 0);
const cv::Scalar kGreen = Rgb(0, 255, 0);
const cv::Scalar kBlue = Rgb(0, 0, 255);
const cv::Scalar kYellow = Rgb(255, 255, 0);
const cv::Scalar kMagenta = Rgb(255, 0, 255);
const cv::Scalar kCyan = Rgb(0, 255, 255);
const cv::Scalar kWhite = Rgb(255, 255, 255);

// Horizontal runs shorter than this are not display bands.
constexpr int kBandKernelWidth = 15;
// A box starting at most this many rows below a band's maxY belongs to it.
constexpr int64_t kBandMergeGap = 5;
// Both limits apply to the sections findBaseline counts, and exactly two must pass, so changing
// either can turn a measured frame into a fallback one.
constexpr int64_t kSectionMinWidth = 5;
constexpr int64_t kSectionMinHeight = 50;
// The baseline debug image draws only the taller sections.
constexpr int64_t kDrawnSectionMinHeight = 80;
// Endpoints are searched this far inside the outer edge of each section.
constexpr int64_t kEndpointInset = 10;

cv::Point Pt(int64_t x, int64_t y) { return cv::Point(static_cast<int>(x), static_cast<int>(y)); }

// Outline of the pixels minX..maxX-1, minY..maxY-1.
void DrawOutline(cv::Mat& img, int64_t minX, int64_t minY, int64_t maxX, int64_t maxY,
                 const cv::Scalar& colour, int thickness) {
  cv::rectangle(img, cv::Rect(Pt(minX, minY), Pt(maxX, maxY)), colour, thickness);
}

void DrawText(cv::Mat& img, const std::string& text, cv::Point at, int font, double scale,
              const cv::Scalar& colour, int thickness) {
  cv::putText(img, text, at, font, scale, colour, thickness);
}

cv::Mat ToColour(const cv::Mat& binary) {
  cv::Mat colour;
  // The conversion fills a separate image, so whatever is drawn on it cannot reach the pixels
  // being measured.
  cv::cvtColor(binary, colour, cv::COLOR_GRAY2BGR);
  return colour;
}

// A diagnostic image that cannot be written is not worth a failure, but it is not
// announced as saved either. True when it was written.
bool WriteDebugImage(const std::string& path, const cv::Mat& img) {
  auto saved = SaveImage(path, img);
  if (!saved) printRaw("⚠️  Could not save %s\n", EscapeControlChars(saved.error().message));
  return static_cast<bool>(saved);
}

Box BoxOf(const std::vector<cv::Point>& contour) {
  const cv::Rect r = cv::boundingRect(contour);
  return Box{r.x, r.x + r.width, r.y, r.y + r.height};
}

// Tall, narrow contours spanning most of the frame are the display's bezel or
// the frame's edge, not bands.
bool IsBorder(const Box& b, int64_t frameHeight, double& aspectRatio) {
  const int64_t width = b.maxX - b.minX;
  const int64_t height = b.maxY - b.minY;
  // Guards the division below; aspectRatio then keeps the caller's value.
  if (width <= 0) return false;
  aspectRatio = static_cast<double>(height) / static_cast<double>(width);
  // Both conditions must hold. In a frame 1840 rows high the height limit is 1104: a box 100 wide
  // and 1200 high has ratio 12 and is a border, while one 200 wide and 1200 high has ratio 6 and
  // stays.
  return height > (6 * frameHeight) / 10 && aspectRatio > 8.0;
}

std::vector<Band> MergeIntoBands(std::vector<Box> boxes, int64_t minHeight) {
  // The merge compares each box with the last band only, which works because the boxes arrive by
  // rising top edge. For the same reason a band's minY needs no update when a box joins it.
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const Box& a, const Box& b) { return a.minY < b.minY; });
  std::vector<Band> bands;
  for (const Box& box : boxes) {
    // Height is tested per box before merging, so thin pieces do not add up: with minHeight 40,
    // two adjoining boxes of 30 rows are both dropped.
    if (box.maxY - box.minY < minHeight) continue;
    // With the last band ending at maxY 150, a box starting at 155 joins it and one starting at
    // 156 opens a new band. Horizontal distance plays no part, so boxes side by side share a band.
    if (bands.empty() || box.minY > bands.back().maxY + kBandMergeGap) {
      bands.push_back(Band{box.minX, box.maxX, box.minY, box.maxY});
      continue;
    }
    Band& band = bands.back();
    band.minX = std::min(band.minX, box.minX);
    band.maxX = std::max(band.maxX, box.maxX);
    // A box that starts later may still end higher than the band, so the larger end is kept.
    band.maxY = std::max(band.maxY, box.maxY);
  }
  return bands;
}

// The rows of the graph band through one row below it, clipped to the frame;
// empty when the band lies outside the frame.
cv::Mat GraphBandCrop(const cv::Mat& binary, const Band& graphBand) {
  const int64_t first = std::max<int64_t>(0, graphBand.minY);
  // Range excludes its end, so the added 1 brings in row maxY itself: a band of 100..150 gives
  // rows 100 to 150. These are the same rows findLowestWhitePixel later searches.
  const int64_t end = std::min<int64_t>(binary.rows, graphBand.maxY + 1);
  if (first >= end) return cv::Mat();
  // This is a view on the frame's own pixels, so callers must treat it as read-only.
  return binary(cv::Range(static_cast<int>(first), static_cast<int>(end)), cv::Range::all());
}

std::vector<Section> SectionsOf(const cv::Mat& binary, const Band& graphBand) {
  std::vector<Section> out;
  const cv::Mat crop = GraphBandCrop(binary, graphBand);
  if (crop.empty()) return out;
  Contours contours;
  // Only outermost outlines are returned, so holes and shapes enclosed by another contour do not
  // count as sections.
  cv::findContours(crop, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  // Contour rows are relative to the crop. The offset must be clamped exactly as in GraphBandCrop,
  // or a band with a negative minY would shift every section upwards.
  const int64_t offset = std::max<int64_t>(0, graphBand.minY);
  for (const auto& c : contours) {
    const cv::Rect r = cv::boundingRect(c);
    out.push_back(
        Section{r.x, r.x + r.width, r.y + offset, r.y + r.height + offset, r.width, r.height});
  }
  return out;
}

void DrawBandLimits(cv::Mat& img, const Band& graphBand) {
  cv::line(img, Pt(0, graphBand.minY), Pt(img.cols, graphBand.minY), kMagenta, 2);
  cv::line(img, Pt(0, graphBand.maxY), Pt(img.cols, graphBand.maxY), kMagenta, 2);
}

void SaveAllContoursImage(const cv::Mat& binary, const Band& graphBand,
                          const std::vector<Section>& allContours,
                          const std::vector<Section>& sections) {
  cv::Mat img = ToColour(binary);
  DrawBandLimits(img, graphBand);
  for (size_t i = 0; i < allContours.size(); ++i) {
    const Section& s = allContours[i];
    DrawOutline(img, s.minX, s.minY, s.maxX, s.maxY, kCyan, 2);
    DrawText(img, Format("#%d: %dx%d", i + 1, s.width, s.height), Pt(s.minX, s.minY - 5),
             cv::FONT_HERSHEY_PLAIN, 1.0, kCyan, 1);
  }
  // Drawn after the cyan outlines so that green marks the accepted sections on top. The numbers
  // follow the contour finder's order, since findBaseline sorts left to right only after this
  // image is saved.
  for (size_t j = 0; j < sections.size(); ++j) {
    const Section& s = sections[j];
    DrawOutline(img, s.minX, s.minY, s.maxX, s.maxY, kGreen, 3);
    DrawText(img, Format("BASELINE#%d", j + 1), Pt(s.minX, s.maxY + 20), cv::FONT_HERSHEY_PLAIN,
             1.2, kGreen, 2);
  }
  DrawText(
      img,
      Format("Contours H>=50px: %d | Baseline sections: %d", allContours.size(), sections.size()),
      cv::Point(10, 30), cv::FONT_HERSHEY_DUPLEX, 1.0, kYellow, 2);
  if (WriteDebugImage("test_output/debug_all_contours.png", img)) {
    printRaw("💾 Saved all contours visualization to test_output/debug_all_contours.png\n");
  }
}

void SaveBandsImage(const cv::Mat& workingCopy, const std::vector<Band>& bands) {
  const cv::Scalar palette[6] = {kRed, kGreen, kBlue, kYellow, kMagenta, kCyan};
  cv::Mat img = ToColour(workingCopy);
  for (size_t i = 0; i < bands.size(); ++i) {
    const Band& b = bands[i];
    // Colours repeat after six bands, so band 6 is red like band 0. The label's index starts at
    // zero, which makes "Band 0" the one Detect uses as graph band.
    const cv::Scalar& colour = palette[i % 6];
    DrawOutline(img, b.minX, b.minY, b.maxX, b.maxY, colour, 2);
    DrawText(img, Format("Band %d: h=%d", i, b.maxY - b.minY), Pt(b.minX, b.minY - 5),
             cv::FONT_HERSHEY_PLAIN, 1.0, colour, 1);
  }
  DrawText(img, Format("Total bands: %d (need >=2)", bands.size()), cv::Point(10, 30),
           cv::FONT_HERSHEY_PLAIN, 1.5, kWhite, 2);
  (void)WriteDebugImage("test_output/debug_bands.png", img);
}

// The measured baseline, or the level fallback across the frame's middle.
struct Baseline {
  Point left, right;
  int64_t width = 0;
  // The defaults here and below are the fallback's values: MeasureBaseline sets only the points
  // and the width when no baseline is found.
  double rotation = 0;
  double scaleFactor = 1.0;
};

void SaveBaselineImage(const cv::Mat& workingCopy, const Band& graphBand, const Baseline& b) {
  cv::Mat img = ToColour(workingCopy);
  std::vector<Section> drawn;
  for (const Section& s : SectionsOf(workingCopy, graphBand)) {
    // This limit is stricter than the one used for measuring: a section 60 rows high counts in
    // findBaseline but gets no outline here.
    if (s.width >= kSectionMinWidth && s.height >= kDrawnSectionMinHeight) drawn.push_back(s);
  }
  std::stable_sort(drawn.begin(), drawn.end(),
                   [](const Section& x, const Section& y) { return x.minX < y.minX; });
  for (size_t j = 0; j < drawn.size(); ++j) {
    const Section& s = drawn[j];
    DrawOutline(img, s.minX, s.minY, s.maxX, s.maxY, kCyan, 2);
    DrawText(img, Format("Sec%d: %dpx", j + 1, s.maxX - s.minX), Pt(s.minX, s.minY - 5),
             cv::FONT_HERSHEY_PLAIN, 1.0, kCyan, 1);
  }
  cv::circle(img, Pt(b.left.X, b.left.Y), 10, kGreen, cv::FILLED);
  DrawText(img, "L", Pt(b.left.X - 5, b.left.Y - 15), cv::FONT_HERSHEY_PLAIN, 1.5, kGreen, 2);
  cv::circle(img, Pt(b.right.X, b.right.Y), 10, kBlue, cv::FILLED);
  DrawText(img, "R", Pt(b.right.X - 5, b.right.Y - 15), cv::FONT_HERSHEY_PLAIN, 1.5, kBlue, 2);
  cv::line(img, Pt(b.left.X, b.left.Y), Pt(b.right.X, b.right.Y), kCyan, 3);
  DrawBandLimits(img, graphBand);
  DrawText(img, "Graph Band", Pt(10, graphBand.minY + 20), cv::FONT_HERSHEY_PLAIN, 1.2, kMagenta,
           1);
  DrawText(img, Format("Baseline Width: %dpx", b.width), cv::Point(10, 30), cv::FONT_HERSHEY_DUPLEX,
           1.0, kYellow, 2);
  DrawText(img, Format("Rotation: %.3f deg", b.rotation), cv::Point(10, 60),
           cv::FONT_HERSHEY_DUPLEX, 1.0, kYellow, 2);
  DrawText(img, Format("Scale: %.3f (->860px)", b.scaleFactor), cv::Point(10, 90),
           cv::FONT_HERSHEY_DUPLEX, 1.0, kYellow, 2);
  if (WriteDebugImage("test_output/debug_baseline_detection.png", img)) {
    printRaw(
        "💾 Saved baseline detection visualization to test_output/debug_baseline_detection.png\n");
  }
}

// Each area's colour in the debug image of the final boxes.
cv::Scalar BoxColour(Vital v) {
  switch (v) {
    case Vital::SpO2:
      return kRed;
    case Vital::HR:
      return kCyan;
  }
  return kYellow;
}

void SaveFinalBoxesImage(const cv::Mat& workingCopy, const PerVital<Rectangle>& areas) {
  cv::Mat img = ToColour(workingCopy);
  for (Vital v : kVitals) {
    const Rectangle& a = areas[v];
    DrawOutline(img, a.Min.X, a.Min.Y, a.Max.X, a.Max.Y, BoxColour(v), 3);
    DrawText(img, TraitsOf(v).label, Pt(a.Min.X, a.Min.Y - 10), cv::FONT_HERSHEY_DUPLEX, 1.2,
             BoxColour(v), 2);
  }
  if (WriteDebugImage("test_output/debug_final_boxes.png", img)) {
    printRaw("💾 Saved final display boxes visualization to test_output/debug_final_boxes.png\n");
  }
}

Baseline MeasureBaseline(const cv::Mat& workingCopy, const Band& graphBand) {
  const BaselineResult found = findBaseline(workingCopy, graphBand);
  // Anything short of two sections with both endpoints selects the fallback, so the caller has no
  // error to handle.
  if (found.error || found.sectionCount != 2 || !found.leftPoint || !found.rightPoint) {
    if (DEBUG) {
      const Error err = found.error.value_or(Error{"baseline not found"});
      printRaw("DEBUG: Baseline failed (%v) - using fallback\n", err);
    }
    Baseline level;
    // A horizontal line through the middle row. Rotation stays 0 and scaleFactor stays 1.0, so
    // later transforms leave the frame as it is.
    level.left = Point{0, workingCopy.rows / 2};
    level.right = Point{workingCopy.cols, workingCopy.rows / 2};
    level.width = workingCopy.cols;
    return level;
  }
  Baseline b;
  b.left = *found.leftPoint;
  b.right = *found.rightPoint;
  const double deltaY = static_cast<double>(b.right.Y - b.left.Y);
  const double deltaX = static_cast<double>(b.right.X - b.left.X);
  // Rows grow downwards, so a lower right end gives a positive angle. For points 980 columns
  // apart, a drop of 17 rows gives about 0.994 degrees. RotateImage turns counter-clockwise for
  // positive angles, so the same value levels the baseline.
  b.rotation = (180.0 * std::atan2(deltaY, deltaX)) / M_PI;
  b.width = found.horizontalWidth;
  // The width cannot be zero here: the right section starts no further left than the left one and
  // is at least 5 columns wide. A width of 1000 gives a factor of 0.86.
  b.scaleFactor = kBaselineTargetWidth / static_cast<double>(b.width);
  return b;
}

// The fixed digit band: its place on the display does not depend on the tilt,
// which the frame loop corrects before cutting.
Band DigitBand(int64_t frameWidth, int64_t frameHeight) {
  const auto w = static_cast<double>(frameWidth);
  const auto h = static_cast<double>(frameHeight);
  // In a frame of 1080 by 1840 this gives columns 54 to 810 and rows 828 to 1067, the last
  // truncated from 1067.2.
  return Band{static_cast<int64_t>(0.05 * w), static_cast<int64_t>(0.75 * w),
              static_cast<int64_t>(0.45 * h), static_cast<int64_t>(0.58 * h)};
}

DetectionResult Detect(const cv::Mat& binary) {
  const cv::Mat workingCopy = binary.clone();
  const std::vector<Band> bands = DetectBands(workingCopy, kMinBandHeight);
  if (DEBUG) SaveBandsImage(workingCopy, bands);
  // Apart from an OpenCV exception, this is the only way Detect fails.
  if (bands.empty()) {
    if (DEBUG) printRaw("DEBUG: Detection failed - no bands found\n");
    return DetectionResult{};
  }

  // Bands are ordered from the top, so the first is the highest one on the frame.
  const Band& graphBand = bands[0];
  if (DEBUG)
    printRaw("DEBUG: Using band 0 as graph band (h=%d)\n", graphBand.maxY - graphBand.minY);
  const Baseline b = MeasureBaseline(workingCopy, graphBand);
  if (DEBUG) {
    SaveBaselineImage(workingCopy, graphBand, b);
    printRaw("DEBUG: Baseline points: Left(%d,%d) Right(%d,%d)\n", b.left.X, b.left.Y, b.right.X,
             b.right.Y);
    printRaw("DEBUG: Delta Y=%d, Delta X=%d, Rotation=%.3f°\n", b.right.Y - b.left.Y,
             b.right.X - b.left.X, b.rotation);
    printRaw("DEBUG: Width=%dpx, Scale factor=%.3f (baseline will become 860px)\n", b.width,
             b.scaleFactor);
  }

  const int64_t frameHeight = workingCopy.rows;
  const int64_t frameWidth = workingCopy.cols;
  const Band digitBand = DigitBand(frameWidth, frameHeight);
  if (DEBUG) {
    printRaw("DEBUG: Using fixed digit band: Y[%d-%d], X[%d-%d] (frame %dx%d)\n", digitBand.minY,
             digitBand.maxY, digitBand.minX, digitBand.maxX, frameWidth, frameHeight);
  }
  const int64_t bandWidth = digitBand.maxX - digitBand.minX;
  // For columns 54 to 810 the width is 756 and the middle 432, giving areas 54..432 and 432..810.
  // The exclusive maximum lets them meet without overlap; an odd width leaves the extra column to
  // the right area.
  const int64_t midX = digitBand.minX + bandWidth / 2;

  DetectionResult result;
  result.Rotation = b.rotation;
  result.Width = b.width;
  result.ScaleFactor = b.scaleFactor;
  result.Area[Vital::SpO2] = Rect(digitBand.minX, digitBand.minY, midX, digitBand.maxY);
  result.Area[Vital::HR] = Rect(midX, digitBand.minY, digitBand.maxX, digitBand.maxY);
  result.Success = true;
  if (DEBUG) {
    for (Vital v : kVitals) {
      const Rectangle& a = result.Area[v];
      printRaw("DEBUG: %s display area: X[%d-%d] Y[%d-%d]\n", std::string(TraitsOf(v).label),
               a.Min.X, a.Max.X, a.Min.Y, a.Max.Y);
    }
    SaveFinalBoxesImage(workingCopy, result.Area);
  }
  return result;
}

}  // namespace

std::vector<Band> DetectBands(const cv::Mat& binary, int64_t minHeight) {
  // Other image types are turned away here because the morphology and contour steps below expect a
  // single 8-bit channel.
  if (binary.empty() || binary.type() != CV_8UC1) return {};
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kBandKernelWidth, 1));
  cv::Mat cleaned;
  // Opening erodes and then dilates: a white run of 14 columns disappears, while one of 15 or more
  // returns at its full length. The kernel is one row high, so rows are treated separately and
  // vertical gaps stay open.
  cv::morphologyEx(binary, cleaned, cv::MORPH_OPEN, kernel);
  Contours contours;
  cv::findContours(cleaned, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);

  const int64_t frameHeight = binary.rows;
  std::vector<Box> boxes;
  for (const auto& contour : contours) {
    const Box box = BoxOf(contour);
    double aspectRatio = 0;
    // Borders must go before merging, since a box spanning most of the height would swallow the
    // bands beside it. The ratio is passed out only for the debug line.
    if (IsBorder(box, frameHeight, aspectRatio)) {
      if (DEBUG) {
        printRaw("DEBUG: Skipping border contour: %dx%d (aspect=%.1f)\n", box.maxX - box.minX,
                 box.maxY - box.minY, aspectRatio);
      }
      continue;
    }
    boxes.push_back(box);
  }
  return MergeIntoBands(std::move(boxes), minHeight);
}

BaselineResult findBaseline(const cv::Mat& binary, const Band& graphBand) {
  BaselineResult out;
  std::vector<Section> allContours, sections;
  // An unsuitable image leaves both lists empty and so ends in the section count error below.
  if (!binary.empty() && binary.type() == CV_8UC1) {
    for (const Section& s : SectionsOf(binary, graphBand)) {
      // Height is checked first, so allContours also holds tall pieces too narrow for a baseline;
      // they appear in the debug image but are not counted.
      if (s.height < kSectionMinHeight) continue;
      allContours.push_back(s);
      if (s.width >= kSectionMinWidth) sections.push_back(s);
    }
  }
  // Saved before the count is checked, so a frame that fails still leaves its picture.
  if (DEBUG && !binary.empty()) SaveAllContoursImage(binary, graphBand, allContours, sections);

  out.sectionCount = static_cast<int64_t>(sections.size());
  if (sections.size() != 2) {
    out.error = Error{Format("found %d sections (need exactly 2)", sections.size())};
    return out;
  }
  // Stable, so on equal minX the contour finder's order decides which is left.
  std::stable_sort(sections.begin(), sections.end(),
                   [](const Section& a, const Section& b) { return a.minX < b.minX; });
  const Section& leftSection = sections[0];
  const Section& rightSection = sections[1];
  // With the left section starting at 40 and the right one ending at 1040, columns 50 and 1030 are
  // searched. Staying off the outer edges avoids columns where a section may only just begin.
  const int64_t leftX = leftSection.minX + kEndpointInset;
  const int64_t rightX = rightSection.maxX - kEndpointInset;
  // The search covers the whole column within the band, not just the section's own rows, so any
  // white pixel there can become the endpoint.
  const auto leftPoint = findLowestWhitePixel(binary, leftX, graphBand.minY, graphBand.maxY);
  const auto rightPoint = findLowestWhitePixel(binary, rightX, graphBand.minY, graphBand.maxY);
  if (!leftPoint || !rightPoint) {
    out.error = Error{"could not find rotation endpoints"};
    return out;
  }
  // The points are stored only once both exist, so an error result carries neither.
  out.leftPoint = leftPoint;
  out.rightPoint = rightPoint;
  // Measured between the outer edges, so it is 20 more than the distance between the two
  // endpoints.
  out.horizontalWidth = rightSection.maxX - leftSection.minX;
  return out;
}

std::optional<Point> findLowestWhitePixel(const cv::Mat& binary, int64_t x, int64_t minY,
                                          int64_t maxY) {
  // The column must be checked before at() is used, because release builds of OpenCV do not check
  // the index.
  if (binary.empty() || binary.type() != CV_8UC1 || x < 0 || x >= binary.cols) return std::nullopt;
  const int64_t first = std::max<int64_t>(minY, 0);
  // Rows are clamped at both ends. If the range misses the frame or is reversed, the loop does not
  // run and the result is absent.
  const int64_t last = std::min<int64_t>(maxY, binary.rows - 1);
  // Scanning upward finds the same row as scanning all rows downward.
  for (int64_t y = last; y >= first; --y) {
    // Only pure white counts: grey values, such as those interpolation leaves after a turn, are
    // passed over.
    if (binary.at<uint8_t>(static_cast<int>(y), static_cast<int>(x)) == 255) return Point{x, y};
  }
  return std::nullopt;
}

DetectionResult DetectRotationAndWidth(const cv::Mat& binary) {
  if (binary.empty() || binary.type() != CV_8UC1) {
    if (DEBUG) printRaw("DEBUG: Detection failed - no bands found\n");
    return DetectionResult{};
  }
  // OpenCV reports broken invariants by throwing; the frame loop treats that
  // like a frame without a display rather than dying at night.
  try {
    // Only OpenCV's exceptions are turned into a failed result; others, such as std::bad_alloc
    // from a vector, pass on to the caller.
    return Detect(binary);
  } catch (const cv::Exception& e) {
    logMessage(LogTarget::Both, LogLevel::Warning, "layout detection failed: %s", e.what());
    // A fresh result is returned, so nothing computed before the exception leaks out as a
    // half-filled layout.
    return DetectionResult{};
  }
}
