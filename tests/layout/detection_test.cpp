// Layout detection on hand-drawn base frames (exact geometry) and on simulated
// camera frames (the whole chain from camera pixels to display areas).
#include "layout/detection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "common/log.h"
#include "framesim.h"
#include "layout/base_frame.h"
#include "reading/seven_segment.h"
#include "support/capture.h"

namespace fs = std::filesystem;

namespace {

// [x0, x1) x [y0, y1), the same convention as the records under test.
struct R {
  int x0, y0, x1, y1;
};

// The boxes are half-open, so {100, 50, 300, 90} fills 200 columns and 40 rows and its last white
// pixel is (299, 89). Many expected values below are one less than a box's end for this reason.
cv::Mat Frame(int width, int height, const std::vector<R>& whites = {}) {
  cv::Mat m(height, width, CV_8UC1, cv::Scalar(0));
  for (const R& r : whites) m(cv::Rect(r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0)).setTo(255);
  return m;
}

bool SameBand(const Band& a, const Band& b) {
  return a.minX == b.minX && a.maxX == b.maxX && a.minY == b.minY && a.maxY == b.maxY;
}

// Columns come first and rows last, the order in which the tables write a Band: {100, 600, 50,
// 150} is columns 100 to 600 and rows 50 to 150. The R boxes are written corner by corner instead.
std::string Str(const Band& b) {
  return "{" + std::to_string(b.minX) + "," + std::to_string(b.maxX) + "," +
         std::to_string(b.minY) + "," + std::to_string(b.maxY) + "}";
}

std::string Str(const std::vector<Band>& bands) {
  std::string s;
  for (const Band& b : bands) s += Str(b);
  return s;
}

// Runs the test body in a fresh working directory with test_output/, as the run
// modes provide it, and restores the previous one.
class TempCwd : public ScopedTempDir {
 public:
  // The base class has already entered the new directory when this body runs. The debug images go
  // to the relative path test_output/, so the folder has to exist before detection runs with DEBUG
  // on.
  TempCwd() { fs::create_directories(dir() / "test_output"); }
};

// Sets DEBUG for the scope.
class DebugOn {
 public:
  // The old value is kept rather than assumed false, so the scope also nests inside one that has
  // DEBUG on.
  DebugOn() : was_(DEBUG) { DEBUG = true; }
  ~DebugOn() { DEBUG = was_; }

 private:
  bool was_;
};

// BGR of a pixel of a written debug image.
cv::Vec3b PixelOf(const std::string& path, int x, int y) {
  const cv::Mat img = cv::imread(path, cv::IMREAD_COLOR);
  // A missing image or a point outside it gives a colour equal to none of the constants below, so
  // the check fails with a readable message instead of reading out of bounds.
  if (img.empty() || x < 0 || y < 0 || x >= img.cols || y >= img.rows) return {1, 2, 3};
  return img.at<cv::Vec3b>(y, x);
}
// OpenCV keeps blue first, so red is (0, 0, 255) and cyan is (255, 255, 0).
const cv::Vec3b kBgrRed(0, 0, 255), kBgrGreen(0, 255, 0), kBgrBlue(255, 0, 0),
    kBgrCyan(255, 255, 0), kBgrMagenta(255, 0, 255);

// ---------------------------------------------------------------------------
// Base frame and transforms

TEST(BaseFrame, GeometryOfTheQuarterTurn) {
  // The top 80 rows are dropped and the rest is turned clockwise: camera pixel (x, y) lands in
  // base row x, column 1079 - y. So (0, 80) goes to row 0, column 999, and (1919, 1079) to row
  // 1919, column 0. The two white pixels counted at the end show that the third, in row 79, is
  // gone.
  cv::Mat raw(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0));
  raw.at<cv::Vec3b>(80, 0) = cv::Vec3b(255, 255, 255);
  raw.at<cv::Vec3b>(1079, 1919) = cv::Vec3b(255, 255, 255);
  raw.at<cv::Vec3b>(79, 500) = cv::Vec3b(255, 255, 255);  // in the dropped clock rows
  const cv::Mat base = prepareBaseFrame(raw);
  ASSERT_EQ(base.cols, 1000);
  ASSERT_EQ(base.rows, 1920);
  EXPECT_EQ(base.type(), CV_8UC1);
  EXPECT_EQ(base.at<uint8_t>(0, 999), 255);
  EXPECT_EQ(base.at<uint8_t>(1919, 0), 255);
  EXPECT_EQ(cv::countNonZero(base), 2);
}

// The 80 clock rows are cut only from a frame that has more than 80. With 81 rows a single one
// remains and the base frame is 1 wide; with 80 nothing is cut and it is 80 wide.
TEST(BaseFrame, ShortFramesAreKeptWhole) {
  struct Case {
    int rows;
    int expectedWidth;
  } cases[] = {{80, 80}, {81, 1}, {79, 79}, {1, 1}};
  for (const Case& c : cases) {
    const cv::Mat base = prepareBaseFrame(cv::Mat(c.rows, 64, CV_8UC3, cv::Scalar::all(200)));
    EXPECT_EQ(base.cols, c.expectedWidth) << c.rows;
    EXPECT_EQ(base.rows, 64) << c.rows;
  }
}

TEST(BaseFrame, ThresholdIsAbove180AndOnlyTwoLevelsRemain) {
  cv::Mat raw(200, 256, CV_8UC3);
  // Camera column x holds grey level x, which puts each possible level in a base row of its own.
  for (int x = 0; x < 256; ++x) raw.col(x).setTo(cv::Scalar::all(x));
  const cv::Mat base = prepareBaseFrame(raw);
  // Camera column x becomes base row x.
  EXPECT_EQ(base.at<uint8_t>(180, 0), 0);
  EXPECT_EQ(base.at<uint8_t>(181, 0), 255);
  EXPECT_EQ(cv::countNonZero((base != 0) & (base != 255)), 0);
  // Levels 181 to 255 are 75 white rows, and 200 - 80 = 120 columns are left, so 9000 white pixels
  // are expected.
  EXPECT_EQ(cv::countNonZero(base), (255 - 180) * base.cols);
}

// Refused input comes back as an empty image and not as an exception. Detection in turn answers an
// empty image with a failed result, so the two can be chained without a check in between.
TEST(BaseFrame, OtherThanEightBitGreyOrColourGivesAnEmptyImage) {
  EXPECT_TRUE(prepareBaseFrame(cv::Mat()).empty());
  EXPECT_TRUE(prepareBaseFrame(cv::Mat(100, 100, CV_8UC4, cv::Scalar::all(255))).empty());
  EXPECT_TRUE(prepareBaseFrame(cv::Mat(100, 100, CV_16UC1, cv::Scalar(255))).empty());
  EXPECT_TRUE(prepareBaseFrame(cv::Mat(100, 100, CV_16UC3, cv::Scalar::all(255))).empty());
}

// The camera hands out grey; an image file is colour. The same picture gives the
// same base frame either way.
TEST(BaseFrame, GreyInputIsTheGreyOfColourInput) {
  SimOptions o;
  // Noise and tilt spread grey levels around the digit edges, so a conversion that rounds
  // differently would push some pixels over the threshold.
  o.noise = 6;
  o.tiltDeg = 1.2;
  const cv::Mat colour = RenderCameraFrame(o);
  cv::Mat grey;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  const cv::Mat fromGrey = prepareBaseFrame(grey);
  ASSERT_EQ(fromGrey.type(), CV_8UC1);
  EXPECT_EQ(cv::countNonZero(fromGrey != prepareBaseFrame(colour)), 0);
}

// Inside the areas the frame loop reads, turning only them gives the turned frame;
// outside them nothing is turned (black). Areas reaching past the frame are clipped.
TEST(Transforms, RotatingOnlyTheAreasGivesTheirPixelsOfTheWholeTurn) {
  SimOptions o;
  o.tiltDeg = 1.7;
  o.noise = 6;
  const cv::Mat base = prepareBaseFrame(RenderCameraFrame(o));
  const DetectionResult d = DetectRotationAndWidth(base);
  ASSERT_TRUE(d.Success);
  // At an angle of 0 the comparison below would show nothing about turning.
  ASSERT_NE(d.Rotation, 0);
  // Begins 40 columns and 30 rows inside the bottom right corner and runs 50 columns and 10 rows
  // past it, so only a 40 x 30 piece can be compared. The mask below is built from that clipped
  // piece, since a cv::Mat refuses a region that reaches outside it.
  const Rectangle past = Rect(base.cols - 40, base.rows - 30, base.cols + 50, base.rows + 10);
  // The measured angle, then a larger negative and a small positive one, so that both directions
  // of turn are covered.
  for (double angle : {d.Rotation, -2.5, 0.3}) {
    SCOPED_TRACE(angle);
    const cv::Mat whole = RotateImage(base, angle);
    const cv::Mat part = RotateAreas(base, angle, {d.Area[Vital::SpO2], d.Area[Vital::HR], past});
    ASSERT_EQ(part.size(), whole.size());
    ASSERT_EQ(part.type(), whole.type());
    cv::Mat inside = cv::Mat::zeros(base.size(), CV_8U);
    for (const Rectangle& r : {d.Area[Vital::SpO2], d.Area[Vital::HR],
                               Rect(base.cols - 40, base.rows - 30, base.cols, base.rows)}) {
      inside(cv::Rect(static_cast<int>(r.Min.X), static_cast<int>(r.Min.Y),
                      static_cast<int>(r.Dx()), static_cast<int>(r.Dy())))
          .setTo(255);
    }
    // The turn samples at 1/32 px; an area's own origin may round a position the
    // other way, one step of the interpolation (255 / 32 levels) on an edge pixel.
    cv::Mat diff;
    cv::absdiff(part, whole, diff);
    // One interpolation step is 255 / 32, just under 8 levels, hence the limit of 8. Beyond that,
    // at most one pixel in a thousand inside the areas may differ at all.
    double worst = 0;
    cv::minMaxLoc(diff, nullptr, &worst, nullptr, nullptr, inside);
    EXPECT_LE(worst, 8);
    EXPECT_LE(cv::countNonZero(diff & inside), cv::countNonZero(inside) / 1000);
    // Everything outside the three areas has to stay black, which shows that the rest of the frame
    // was not turned.
    EXPECT_EQ(cv::countNonZero(part & ~inside), 0);
    for (const Rectangle& r : {d.Area[Vital::SpO2], d.Area[Vital::HR]}) {
      const cv::Rect box(static_cast<int>(r.Min.X), static_cast<int>(r.Min.Y),
                         static_cast<int>(r.Dx()), static_cast<int>(r.Dy()));
      // What counts in the end is the reading: the small pixel differences allowed above must
      // change neither the value nor the confidence, also at angles where the digits stand
      // crooked.
      const SevenSegmentReading fromPart = ReadSevenSegment(part(box));
      const SevenSegmentReading fromWhole = ReadSevenSegment(whole(box));
      EXPECT_EQ(fromPart.value, fromWhole.value);
      EXPECT_EQ(fromPart.confident, fromWhole.confident);
    }
  }
  // The angle the display was found at reads the numbers shown.
  const cv::Mat level = RotateAreas(base, d.Rotation, {d.Area[Vital::SpO2], d.Area[Vital::HR]});
  auto read = [&](const Rectangle& r) {
    return ReadSevenSegment(level(cv::Rect(static_cast<int>(r.Min.X), static_cast<int>(r.Min.Y),
                                           static_cast<int>(r.Dx()), static_cast<int>(r.Dy()))))
        .value;
  };
  EXPECT_EQ(read(d.Area[Vital::SpO2]), o.spo2);
  EXPECT_EQ(read(d.Area[Vital::HR]), o.hr);
  {}
}

// Image rows grow downwards, so the right end at row 550 is the lower one. The angle is atan(100 /
// 800), about 7.1 degrees. Unturned, the rows at columns 200 and 800 would lie 75 apart, and a
// turn the wrong way would widen that, so a difference of at most 1 pins the sign.
TEST(Transforms, PositiveRotationLevelsALineWhoseRightEndIsLower) {
  cv::Mat img = Frame(1000, 1000);
  cv::line(img, {100, 450}, {900, 550}, cv::Scalar(255), 5);
  const double angle = 180.0 * std::atan2(100.0, 800.0) / M_PI;
  const cv::Mat level = RotateImage(img, angle);
  cv::Mat bin;
  // Turning leaves grey edge pixels, and findLowestWhitePixel counts only pure white, so the image
  // is brought back to two levels first.
  cv::threshold(level, bin, 127, 255, cv::THRESH_BINARY);
  const auto left = findLowestWhitePixel(bin, 200, 0, 999);
  const auto right = findLowestWhitePixel(bin, 800, 0, 999);
  ASSERT_TRUE(left && right);
  EXPECT_NEAR(static_cast<double>(left->Y), static_cast<double>(right->Y), 1.0);
}

TEST(Transforms, RotationKeepsSizeAndBlackensUncoveredCorners) {
  // Odd sizes give an exact middle pixel, (500, 300), which stays white through the turn while the
  // corners lose their cover.
  const cv::Mat white(601, 1001, CV_8UC1, cv::Scalar(255));
  const cv::Mat r = RotateImage(white, 10);
  EXPECT_EQ(r.size(), white.size());
  EXPECT_EQ(r.at<uint8_t>(0, 0), 0);
  EXPECT_EQ(r.at<uint8_t>(600, 1000), 0);
  EXPECT_EQ(r.at<uint8_t>(300, 500), 255);
}

TEST(Transforms, ScaleTruncatesSizes) {
  // 1001 x 0.5 = 500.5 and 601 x 0.5 = 300.5 lose their fraction and are not rounded up.
  const cv::Mat s = ScaleByFactor(cv::Mat(601, 1001, CV_8UC1, cv::Scalar(0)), 0.5);
  EXPECT_EQ(s.cols, 500);
  EXPECT_EQ(s.rows, 300);
}

TEST(Transforms, IdentityIsADeepCopyAndRotationMatchesRotateImage) {
  cv::Mat img = Frame(300, 200, {{10, 10, 100, 60}});
  // Assigning a cv::Mat shares its pixels. If the untouched case returned the input itself,
  // clearing img would clear the result too; the 90 x 50 = 4500 white pixels that remain prove a
  // copy of its own.
  const cv::Mat copy = applyTransforms(img, 0, 1.0);
  EXPECT_EQ(cv::countNonZero(copy != img), 0);
  img.setTo(0);
  EXPECT_EQ(cv::countNonZero(copy), 90 * 50);

  const cv::Mat src = Frame(300, 200, {{10, 10, 100, 60}});
  EXPECT_EQ(cv::countNonZero(applyTransforms(src, 2.5, 1.0) != RotateImage(src, 2.5)), 0);
  EXPECT_EQ(applyTransforms(src, 0, 2.0).size(), cv::Size(600, 400));
}

TEST(Transforms, DebugLines) {
  DebugOn debug;
  testing::internal::CaptureStdout();
  RotateImage(Frame(10, 10), 1.5);
  ScaleByFactor(Frame(1001, 601), 0.5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "DEBUG: Applied rotation: 1.500°\n"
            "DEBUG: Scaled image from 1001x601 to 500x300 (scale factor: 0.500)\n");
}

// ---------------------------------------------------------------------------
// Bands

struct BandCase {
  const char* name;
  int width, height;
  std::vector<R> whites;
  // Listed from top to bottom, because the test compares by index and so fixes the order of the
  // bands as well.
  std::vector<Band> expected;
};

TEST(DetectBands, Cases) {
  // With half-open rows, a band ending at 100 takes in a box starting at 105, while one starting
  // at 106 opens a new band. The border cases pin two conditions that must meet: more than 60% of
  // the frame's rows (601 of 1001 counts, 600 of 1000 does not) and more than 8 times as tall as
  // wide. That is why 601 rows at 80 columns, an aspect of about 7.5, is kept.
  const BandCase cases[] = {
      {"merge at maxY+5 widens to the union of columns",
       1000,
       1000,
       {{100, 50, 300, 100}, {400, 105, 600, 150}},
       {{100, 600, 50, 150}}},
      {"new band at maxY+6",
       1000,
       1000,
       {{100, 50, 300, 100}, {400, 106, 600, 150}},
       {{100, 300, 50, 100}, {400, 600, 106, 150}}},
      {"40 rows kept", 1000, 1000, {{100, 50, 300, 90}}, {{100, 300, 50, 90}}},
      {"39 rows dropped", 1000, 1000, {{100, 50, 300, 89}}, {}},
      {"a dropped box does not start a band",
       1000,
       1000,
       {{0, 50, 900, 89}, {100, 92, 300, 140}},
       {{100, 300, 92, 140}}},
      // Had the 39-row box widened the band to row 142, the last box would merge.
      {"a dropped box does not widen a band",
       1000,
       1000,
       {{100, 50, 300, 100}, {0, 103, 900, 142}, {400, 145, 600, 200}},
       {{100, 300, 50, 100}, {400, 600, 145, 200}}},
      {"band keeps the first box's minY",
       1000,
       1000,
       {{500, 50, 600, 120}, {100, 60, 200, 200}},
       {{100, 600, 50, 200}}},
      {"narrow features are opened away", 1000, 1000, {{100, 50, 114, 300}}, {}},
      // Left-edge columns survive the opening, so the border test decides.
      {"600 rows at the edge is not a border",
       1000,
       1000,
       {{0, 100, 10, 700}},
       {{0, 10, 100, 700}}},
      {"601 rows at the edge is a border", 1000, 1000, {{0, 100, 10, 701}}, {}},
      {"601 rows of 1001 is a border", 1000, 1001, {{0, 100, 10, 701}}, {}},
      {"aspect exactly 8 is kept", 1000, 1000, {{200, 100, 300, 900}}, {{200, 300, 100, 900}}},
      {"aspect 9 is a border", 1000, 1000, {{200, 50, 300, 950}}, {}},
      {"tall but wide is kept", 1000, 1000, {{200, 100, 280, 701}}, {{200, 280, 100, 701}}},
      {"all black", 640, 480, {}, {}},
      {"all white", 1000, 1920, {{0, 0, 1000, 1920}}, {{0, 1000, 0, 1920}}},
  };
  for (const BandCase& c : cases) {
    // The second argument is the least height of a box in rows: 40 passes and 39 does not.
    const std::vector<Band> got = DetectBands(Frame(c.width, c.height, c.whites), 40);
    // A wrong count has to stop the test here, as the loop below uses the index on both lists.
    ASSERT_EQ(got.size(), c.expected.size()) << c.name << ": " << Str(got);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(SameBand(got[i], c.expected[i])) << c.name << ": " << Str(got);
    }
  }
}

TEST(DetectBands, BorderDebugLine) {
  DebugOn debug;
  testing::internal::CaptureStdout();
  // The size is printed as width by height: 10 columns and 701 - 100 = 601 rows, and 601 / 10 =
  // 60.1.
  DetectBands(Frame(1000, 1000, {{0, 100, 10, 701}}), 40);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "DEBUG: Skipping border contour: 10x601 (aspect=60.1)\n");
}

TEST(DetectBands, DoesNotModifyItsInput) {
  // The second box is one column wide, which the opening wipes out. Working in place would
  // therefore change the input visibly.
  const cv::Mat img = Frame(400, 400, {{10, 10, 200, 100}, {50, 150, 51, 300}});
  const cv::Mat before = img.clone();
  DetectBands(img, 40);
  EXPECT_EQ(cv::countNonZero(img != before), 0);
}

// ---------------------------------------------------------------------------
// Baseline

struct BaselineCase {
  const char* name;
  std::vector<R> whites;
  Band band;
  std::string error;  // empty: success
  // The count is filled in on failure too, and the message repeats it.
  int64_t sections;
  // Distance between the outer edges of the two sections, 900 - 100 = 800; it stays 0 on failure.
  int64_t width;
  Point left, right;
};

TEST(FindBaseline, Cases) {
  // Most cases use rows 100 to 200 over the full width; the last one moves the band to the bottom
  // edge of the frame.
  const Band band{0, 1000, 100, 200};
  const BaselineCase cases[] = {
      {"two sections",
       {{100, 100, 300, 181}, {700, 100, 900, 186}},
       band,
       "",
       2,
       800,
       {110, 180},
       {890, 185}},
      {"one section",
       {{100, 100, 300, 181}},
       band,
       "found 1 sections (need exactly 2)",
       1,
       0,
       {},
       {}},
      {"three sections",
       {{100, 100, 300, 181}, {400, 100, 500, 181}, {700, 100, 900, 186}},
       band,
       "found 3 sections (need exactly 2)",
       3,
       0,
       {},
       {}},
      {"no sections", {}, band, "found 0 sections (need exactly 2)", 0, 0, {}, {}},
      {"49 rows is no section",
       {{100, 100, 300, 149}, {700, 100, 900, 149}},
       band,
       "found 0 sections (need exactly 2)",
       0,
       0,
       {},
       {}},
      // 4 wide is too narrow; the 5- and 6-wide ones are the sections, whose
      // endpoint columns (10 inside the outer edges) lie outside them.
      {"sections 4, 5 and 6 wide",
       {{100, 100, 104, 160}, {300, 100, 305, 160}, {700, 100, 706, 160}},
       band,
       "could not find rotation endpoints",
       2,
       0,
       {},
       {}},
      // The crop reaches one row below the band: row 200 belongs to it.
      {"the row below the band counts",
       {{100, 150, 300, 201}, {700, 150, 900, 201}},
       band,
       "",
       2,
       800,
       {110, 200},
       {890, 200}},
      {"band at the bottom edge",
       {{100, 950, 300, 1000}, {700, 950, 900, 1000}},
       Band{0, 1000, 950, 1000},
       "",
       2,
       800,
       {110, 999},
       {890, 999}},
  };
  // The endpoints lie 10 columns inside the outer edges: 100 + 10 = 110 and 900 - 10 = 890. Their
  // rows are the lowest white ones there, so boxes ending at 181 and 186 give 180 and 185. A
  // section needs at least 50 rows, as the 49-row boxes and the 50-row boxes at the bottom edge
  // show, and at least 5 columns.
  for (const BaselineCase& c : cases) {
    const BaselineResult r = findBaseline(Frame(1000, 1000, c.whites), c.band);
    EXPECT_EQ(r.sectionCount, c.sections) << c.name;
    EXPECT_EQ(r.horizontalWidth, c.width) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(r.error) << c.name << ": " << r.error->message;
      ASSERT_TRUE(r.leftPoint && r.rightPoint) << c.name;
      EXPECT_EQ(r.leftPoint->X, c.left.X) << c.name;
      EXPECT_EQ(r.leftPoint->Y, c.left.Y) << c.name;
      EXPECT_EQ(r.rightPoint->X, c.right.X) << c.name;
      EXPECT_EQ(r.rightPoint->Y, c.right.Y) << c.name;
    } else {
      ASSERT_TRUE(r.error) << c.name;
      EXPECT_EQ(r.error->message, c.error) << c.name;
      // On failure neither point may be set, not even when two sections were counted.
      EXPECT_FALSE(r.leftPoint) << c.name;
      EXPECT_FALSE(r.rightPoint) << c.name;
    }
  }
}

TEST(FindBaseline, BandOutsideTheFrameFindsNothing) {
  const cv::Mat img = Frame(100, 100, {{0, 0, 100, 100}});
  // One band begins right below the last row, one lies far below and one above the frame. Clipping
  // leaves nothing of them, and that must end as "no sections" although the picture is all white.
  for (const Band& b : {Band{0, 100, 100, 160}, Band{0, 100, 500, 600}, Band{0, 100, -80, -10}}) {
    const BaselineResult r = findBaseline(img, b);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "found 0 sections (need exactly 2)");
  }
}

TEST(FindBaseline, DebugImageDrawsNarrowContoursAsContoursOnly) {
  TempCwd cwd;
  DebugOn debug;
  // The 4-wide box is too narrow for a section and the 5-wide one just wide enough, so the two
  // outline colours can be told apart in one image. With one section the search fails, yet the
  // image is still written.
  const cv::Mat img = Frame(1000, 1000, {{100, 100, 104, 160}, {300, 100, 305, 160}});
  testing::internal::CaptureStdout();
  findBaseline(img, Band{0, 1000, 100, 200});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "💾 Saved all contours visualization to test_output/debug_all_contours.png\n");
  const std::string path = "test_output/debug_all_contours.png";
  // Outline corners: cyan for every contour, green over the sections.
  EXPECT_EQ(PixelOf(path, 103, 159), kBgrCyan);
  EXPECT_EQ(PixelOf(path, 304, 159), kBgrGreen);
  // The limits of the band are drawn across the whole frame at rows 100 and 200. Column 999 is far
  // from both boxes, so nothing else covers the lines there.
  EXPECT_EQ(PixelOf(path, 999, 100), kBgrMagenta);
  EXPECT_EQ(PixelOf(path, 999, 200), kBgrMagenta);
}

TEST(FindLowestWhitePixel, Cases) {
  cv::Mat img = Frame(20, 60);
  for (int y : {10, 11, 40}) img.at<uint8_t>(y, 5) = 255;
  img.at<uint8_t>(45, 6) = 128;  // grey is not white
  // Both limits are inclusive: 40..40 finds row 40, and 12..39 misses rows 11 and 40 on either
  // side. Limits outside the frame are clipped, while a column outside it (-1, or 20 in a frame 20
  // wide) or a range upside down (30..20) finds nothing.
  struct Case {
    int64_t x, minY, maxY;
    std::optional<int64_t> row;
  } cases[] = {
      {5, 0, 50, 40},    {5, 0, 39, 11},  {5, 12, 39, {}}, {5, 40, 40, 40}, {5, -100, 1000, 40},
      {5, 41, 1000, {}}, {-1, 0, 50, {}}, {20, 0, 50, {}}, {6, 0, 59, {}},  {5, 30, 20, {}},
  };
  for (const Case& c : cases) {
    const auto p = findLowestWhitePixel(img, c.x, c.minY, c.maxY);
    ASSERT_EQ(p.has_value(), c.row.has_value()) << c.x << " " << c.minY << ".." << c.maxY;
    if (p) {
      EXPECT_EQ(p->X, c.x);
      EXPECT_EQ(p->Y, *c.row) << c.minY << ".." << c.maxY;
    }
  }
}

// ---------------------------------------------------------------------------
// Rotation, width and areas

// Sections 100..300 and 700..900 whose bottom rows at columns 110 and 890 are
// 500 and 505 (or the mirror).
cv::Mat TiltedBaselineFrame(bool rightLower) {
  const int leftEnd = rightLower ? 501 : 506, rightEnd = rightLower ? 506 : 501;
  return Frame(1000, 1920, {{100, 420, 300, leftEnd}, {700, 420, 900, rightEnd}});
}

TEST(DetectRotationAndWidth, TiltFromTheBaselineEndpoints) {
  struct Case {
    bool rightLower;
    double rotation;
  } cases[] = {{true, 0.367}, {false, -0.367}};
  for (const Case& c : cases) {
    const DetectionResult r = DetectRotationAndWidth(TiltedBaselineFrame(c.rightLower));
    ASSERT_TRUE(r.Success);
    // The endpoints are 890 - 110 = 780 columns and 5 rows apart, and atan(5 / 780) is 0.367
    // degrees. The sign is positive when the right end is lower, the direction RotateImage levels.
    EXPECT_NEAR(r.Rotation, c.rotation, 0.0005);
    EXPECT_EQ(r.Width, 800);
    // 860 / 800: the factor that would bring the measured baseline to 860 pixels.
    EXPECT_DOUBLE_EQ(r.ScaleFactor, 1.075);
  }
}

TEST(DetectRotationAndWidth, FixedDigitBandFollowsTheFrameSize) {
  // The areas are fixed shares of the frame: rows from 45% to 58%, SpO2 from 5% to 40% of the
  // columns and HR from 40% to 75%. Fractions are cut, so 0.58 x 1920 = 1113.6 becomes 1113. The
  // areas meet at 40%, where the end of one is the start of the other.
  struct Case {
    int width, height;
    Rectangle spo2, hr;
  } cases[] = {
      {1000, 1920, Rect(50, 864, 400, 1113), Rect(400, 864, 750, 1113)},
      // 0.58 x 100 is 57.99999999999999 in double precision.
      {100, 100, Rect(5, 45, 40, 57), Rect(40, 45, 75, 57)},
      {400, 640, Rect(20, 288, 160, 371), Rect(160, 288, 300, 371)},
  };
  for (const Case& c : cases) {
    // Two different pictures of the same size give the same areas.
    const cv::Mat a =
        Frame(c.width, c.height, {{c.width / 5, c.height / 10, c.width / 2, c.height * 6 / 10}});
    // An all-white frame next to one with a single block: neither has two sections, so this also
    // shows that the areas do not depend on a measured baseline.
    const cv::Mat b = Frame(c.width, c.height, {{0, 0, c.width, c.height}});
    for (const cv::Mat& m : {a, b}) {
      const DetectionResult r = DetectRotationAndWidth(m);
      ASSERT_TRUE(r.Success) << c.width << "x" << c.height;
      EXPECT_EQ(r.Area[Vital::SpO2], c.spo2) << c.width << "x" << c.height;
      EXPECT_EQ(r.Area[Vital::HR], c.hr) << c.width << "x" << c.height;
    }
  }
}

TEST(DetectRotationAndWidth, UnmeasurableBaselineFallsBackToLevelAndUnscaled) {
  // Detection succeeds as soon as there is a band; a baseline that can't be measured only costs
  // the angle and the scale. The block of 45 rows shows the gap between the two limits: high
  // enough for a band, which needs 40, but too low for a section, which needs 50.
  struct Case {
    const char* name;
    std::vector<R> whites;
    const char* reason;
  } cases[] = {
      {"one section", {{100, 200, 900, 300}}, "found 1 sections (need exactly 2)"},
      {"three sections",
       {{100, 200, 300, 300}, {400, 200, 600, 300}, {700, 200, 900, 300}},
       "found 3 sections (need exactly 2)"},
      {"band too low for sections", {{100, 200, 900, 245}}, "found 0 sections (need exactly 2)"},
      // The 5-wide contour is opened away for the band but is a section.
      {"endpoint column without white",
       {{100, 200, 105, 260}, {400, 200, 600, 260}},
       "could not find rotation endpoints"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so that the pixel check at the end can't pass on the image
    // of the case before.
    TempCwd cwd;
    DebugOn debug;
    testing::internal::CaptureStdout();
    const DetectionResult r = DetectRotationAndWidth(Frame(1000, 1920, c.whites));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.Success) << c.name;
    EXPECT_EQ(r.Rotation, 0) << c.name;
    EXPECT_EQ(r.ScaleFactor, 1.0) << c.name;
    // The fallback takes the frame's width as the baseline but leaves the factor at 1.0. It is not
    // worked out as 860 / 1000, although the debug line still mentions 860.
    EXPECT_EQ(r.Width, 1000) << c.name;
    EXPECT_EQ(r.Area[Vital::SpO2], Rect(50, 864, 400, 1113)) << c.name;
    EXPECT_NE(out.find(std::string("DEBUG: Baseline failed (") + c.reason + ") - using fallback\n"),
              std::string::npos)
        << c.name << "\n"
        << out;
    EXPECT_NE(out.find("DEBUG: Baseline points: Left(0,960) Right(1000,960)\n"), std::string::npos)
        << c.name;
    EXPECT_NE(out.find("DEBUG: Width=1000px, Scale factor=1.000 (baseline will become 860px)\n"),
              std::string::npos)
        << c.name;
    // Inside the left endpoint's circle, off the baseline drawn over it.
    EXPECT_EQ(PixelOf("test_output/debug_baseline_detection.png", 3, 952), kBgrGreen) << c.name;
  }
}

TEST(DetectRotationAndWidth, NoWhiteFailsWithEveryFieldZero) {
  TempCwd cwd;
  DebugOn debug;
  testing::internal::CaptureStdout();
  const DetectionResult r = DetectRotationAndWidth(Frame(1000, 1920));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "DEBUG: Detection failed - no bands found\n");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Rotation, 0);
  EXPECT_EQ(r.Width, 0);
  // Zero, not the 1.0 of the fallback, so a caller has to look at Success before using any other
  // field.
  EXPECT_EQ(r.ScaleFactor, 0);
  EXPECT_EQ(r.Area[Vital::SpO2], Rectangle{});
  EXPECT_EQ(r.Area[Vital::HR], Rectangle{});
  // The bands image is written also when there is no band; nothing else is.
  EXPECT_TRUE(fs::exists("test_output/debug_bands.png"));
  // Their absence shows that detection stops right after the band search.
  EXPECT_FALSE(fs::exists("test_output/debug_all_contours.png"));
  EXPECT_FALSE(fs::exists("test_output/debug_baseline_detection.png"));
  EXPECT_FALSE(fs::exists("test_output/debug_final_boxes.png"));
}

TEST(DetectRotationAndWidth, DebugLinesAndImages) {
  TempCwd cwd;
  DebugOn debug;
  const cv::Mat frame = TiltedBaselineFrame(true);
  testing::internal::CaptureStdout();
  const DetectionResult r = DetectRotationAndWidth(frame);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.Success);
  // Compares the complete output, so the order of the steps is fixed too: band, contours,
  // baseline, angle, scale, areas. The band height of 86 is 506 - 420. The bands image is saved
  // without a line of its own, which is why four files are checked below but only three are
  // announced here.
  EXPECT_EQ(out,
            "DEBUG: Using band 0 as graph band (h=86)\n"
            "💾 Saved all contours visualization to test_output/debug_all_contours.png\n"
            "💾 Saved baseline detection visualization to "
            "test_output/debug_baseline_detection.png\n"
            "DEBUG: Baseline points: Left(110,500) Right(890,505)\n"
            "DEBUG: Delta Y=5, Delta X=780, Rotation=0.367°\n"
            "DEBUG: Width=800px, Scale factor=1.075 (baseline will become 860px)\n"
            "DEBUG: Using fixed digit band: Y[864-1113], X[50-750] (frame 1000x1920)\n"
            "DEBUG: SpO2 display area: X[50-400] Y[864-1113]\n"
            "DEBUG: HR display area: X[400-750] Y[864-1113]\n"
            "💾 Saved final display boxes visualization to test_output/debug_final_boxes.png\n");
  for (const char* name : {"debug_bands.png", "debug_all_contours.png",
                           "debug_baseline_detection.png", "debug_final_boxes.png"}) {
    // Reading unchanged keeps the stored channel count; the default would turn a grey file into
    // three channels and make the check below pass regardless.
    const cv::Mat img = cv::imread(std::string("test_output/") + name, cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(img.empty()) << name;
    EXPECT_EQ(img.size(), frame.size()) << name;
    EXPECT_EQ(img.channels(), 3) << name;
  }
  // The top left corner of the band's outline: column 100, row 420.
  EXPECT_EQ(PixelOf("test_output/debug_bands.png", 100, 420), kBgrRed);
  // Inside the endpoint circles, above the baseline drawn through them.
  EXPECT_EQ(PixelOf("test_output/debug_baseline_detection.png", 110, 492), kBgrGreen);
  EXPECT_EQ(PixelOf("test_output/debug_baseline_detection.png", 890, 497), kBgrBlue);
  EXPECT_EQ(PixelOf("test_output/debug_baseline_detection.png", 999, 420), kBgrMagenta);
  // Row 1000 crosses the sides of both boxes between 864 and 1113. Column 50 is the left side of
  // the SpO2 box, and column 749 is the last one inside the HR area, which ends at 750.
  EXPECT_EQ(PixelOf("test_output/debug_final_boxes.png", 50, 1000), kBgrRed);
  EXPECT_EQ(PixelOf("test_output/debug_final_boxes.png", 749, 1000), kBgrCyan);
}

TEST(DetectRotationAndWidth, LeavesItsInputUntouched) {
  TempCwd cwd;
  // With DEBUG on the drawing code runs as well, so drawing on the input instead of on a copy
  // would be noticed.
  DebugOn debug;
  SimOptions o;
  o.tiltDeg = 1.5;
  const cv::Mat base = prepareBaseFrame(RenderCameraFrame(o));
  // A plain assignment would share the pixels and make the comparison at the end always succeed.
  const cv::Mat before = base.clone();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(DetectRotationAndWidth(base).Success);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(cv::countNonZero(base != before), 0);
}

// ---------------------------------------------------------------------------
// Simulated camera frames

// How well a crop of the corrected frame holds the digits of the same display
// seen untilted: the share of those digit pixels it shows white,
// the share of its white pixels more than 3 px away from any digit pixel
// (misplaced digits), and the white pixels on its outer edge (cut digits).
struct CropCheck {
  double digitsCovered = 0;
  double stray = 0;
  int edgeWhite = 0;
};

CropCheck CheckCrop(const cv::Mat& corrected, const cv::Mat& level, const Rectangle& area) {
  const cv::Rect r(static_cast<int>(area.Min.X), static_cast<int>(area.Min.Y),
                   static_cast<int>(area.Dx()), static_cast<int>(area.Dy()));
  cv::Mat crop;
  // Turning leaves grey levels between black and white; the crop is cut back to two levels so that
  // pixels can be counted against the level frame.
  cv::threshold(corrected(r), crop, BINARY_THRESHOLD, 255, cv::THRESH_BINARY);
  const cv::Mat want = level(r);
  cv::Mat near;
  // A 7 x 7 square widens the digits by 3 pixels in each direction, the slack within which a white
  // pixel does not count as stray.
  cv::dilate(want, near, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7)));
  CropCheck c;
  const int digits = cv::countNonZero(want);
  const int white = cv::countNonZero(crop);
  // With no digit pixels to compare, the share is 0 and not 1, so an empty reference fails the
  // check. An empty crop has no stray pixels, but it covers no digits either and fails by that.
  c.digitsCovered = digits == 0 ? 0 : cv::countNonZero(want & crop) / static_cast<double>(digits);
  c.stray = white == 0 ? 0 : cv::countNonZero(crop & ~near) / static_cast<double>(white);
  cv::Mat edge = crop.clone();
  // Blanks everything but a rim one pixel wide; white left on it means that a digit runs into the
  // edge of the area.
  edge(cv::Rect(1, 1, r.width - 2, r.height - 2)).setTo(0);
  c.edgeWhite = cv::countNonZero(edge);
  return c;
}

TEST(DetectRotationAndWidth, SimulatedTiltsAreMeasuredAndCorrected) {
  struct Case {
    double noise, blur;
    int spo2, hr;
  } looks[] = {{0, 0, 97, 72}, {8, 1.2, 100, 108}, {15, 2.0, 88, 188}};
  for (const Case& look : looks) {
    // Thirteen tilts from -3 to 3 degrees in half steps, for each of the three looks.
    for (double tilt = -3.0; tilt <= 3.0001; tilt += 0.5) {
      SimOptions o;
      o.tiltDeg = tilt;
      o.noise = look.noise;
      o.blur = look.blur;
      o.spo2 = look.spo2;
      o.hr = look.hr;
      // Gives every tilt its own noise that is the same on each run. The result goes from 70 to
      // 130, so the conversion to unsigned never meets a negative number.
      o.seed = static_cast<unsigned>(100 + tilt * 10);
      const cv::Mat base = prepareBaseFrame(RenderCameraFrame(o));
      const DetectionResult r = DetectRotationAndWidth(base);
      ASSERT_TRUE(r.Success) << tilt;
      EXPECT_NEAR(r.Rotation, tilt, 0.2) << "noise " << look.noise;
      EXPECT_NEAR(r.ScaleFactor, 1.0, 0.01) << tilt;

      // The frame loop turns the frame back by the locked angle and cuts the
      // areas; they must hold the same digits as an untilted display.
      const cv::Mat corrected = applyTransforms(base, r.Rotation, 1.0);
      // Same numbers, noise and blur, with the tilt alone removed, so that differences between the
      // crops come from the turn.
      SimOptions flat = o;
      flat.tiltDeg = 0;
      const cv::Mat level = prepareBaseFrame(RenderCameraFrame(flat));
      for (const Rectangle& area : {r.Area[Vital::SpO2], r.Area[Vital::HR]}) {
        const CropCheck c = CheckCrop(corrected, level, area);
        EXPECT_GT(c.digitsCovered, 0.9) << "tilt " << tilt << " noise " << look.noise;
        EXPECT_LT(c.stray, 0.02) << "tilt " << tilt << " noise " << look.noise;
        EXPECT_EQ(c.edgeWhite, 0) << "tilt " << tilt << " noise " << look.noise;
      }
    }
  }
}

TEST(DetectRotationAndWidth, DigitsFillTheAreas) {
  // Right-aligned numbers: the white of "100" spans from the leading 1's
  // segments to the area's right margin, that of a two-digit value the right two
  // thirds; both span most of the height.
  SimOptions o;
  o.spo2 = 100;
  o.hr = 72;
  const cv::Mat base = prepareBaseFrame(RenderCameraFrame(o));
  const DetectionResult r = DetectRotationAndWidth(base);
  ASSERT_TRUE(r.Success);
  struct Case {
    Rectangle area;
    double minWidthShare;
  } cases[] = {{r.Area[Vital::SpO2], 0.7}, {r.Area[Vital::HR], 0.55}};
  // In an area of 350 x 249, for instance, the white of "100" must be wider than 245 columns, that
  // of "72" wider than 192, and both higher than 186 rows.
  for (const Case& c : cases) {
    const cv::Mat crop =
        base(cv::Rect(static_cast<int>(c.area.Min.X), static_cast<int>(c.area.Min.Y),
                      static_cast<int>(c.area.Dx()), static_cast<int>(c.area.Dy())));
    std::vector<cv::Point> white;
    cv::findNonZero(crop, white);
    // Without white pixels there is no bounding box worth measuring, so the test stops here.
    ASSERT_FALSE(white.empty());
    const cv::Rect box = cv::boundingRect(white);
    EXPECT_GT(box.width, c.minWidthShare * crop.cols);
    EXPECT_GT(box.height, 0.75 * crop.rows);
  }
}

TEST(DetectRotationAndWidth, SimulatedFramesOfOtherSizes) {
  // The expected factors follow from a baseline of 86% of the base frame's width. A camera height
  // of 720 leaves 720 - 80 = 640 columns, a baseline of about 550 and a factor of 860 / 550.4 =
  // 1.5625; a height of 480 leaves 400 columns, 344 and 2.5.
  struct Case {
    int width, height;
    double scale;
  } cases[] = {{1920, 1080, 1.0}, {1280, 720, 860.0 / 0.86 / 640}, {640, 480, 2.5}};
  for (const Case& c : cases) {
    SimOptions o;
    o.width = c.width;
    o.height = c.height;
    const DetectionResult r = DetectRotationAndWidth(prepareBaseFrame(RenderCameraFrame(o)));
    ASSERT_TRUE(r.Success) << c.width;
    EXPECT_NEAR(r.Rotation, 0, 0.2) << c.width;
    EXPECT_NEAR(r.ScaleFactor, c.scale, 0.02) << c.width;
  }
}

TEST(DetectRotationAndWidth, DisplayOutOfViewOrTooDimFails) {
  SimOptions missing;
  missing.displayPresent = false;
  missing.noise = 10;
  SimOptions dim;
  // 235 x 0.7 = 164.5, while a pixel has to be above 180 to become white, so the base frame gets
  // no band from the display.
  dim.brightness = 0.7;  // 235 x 0.7 is under the threshold
  for (const SimOptions& o : {missing, dim}) {
    const DetectionResult r = DetectRotationAndWidth(prepareBaseFrame(RenderCameraFrame(o)));
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Width, 0);
  }
}

TEST(DetectRotationAndWidth, OddFramesDoNotCrash) {
  // Runs with DEBUG on as well, since the drawing is where odd sizes bite. A
  // simulated frame of 80 rows is all display (no clock rows to drop), 80 px
  // wide; one of 81 rows gives a base frame one pixel wide whose only band is a
  // column of the perfusion bar, so its baseline falls back to the frame width.
  struct Case {
    const char* name;
    cv::Mat raw;
    // Both all-white frames pass the threshold, but their shapes differ. The full-size one becomes
    // 1000 x 1920, under twice as tall as wide, and counts as a band. The 81-row one becomes a
    // single column 1920 high, which has the shape of a border and is dropped.
    bool success;
  } cases[] = {
      {"80 rows", RenderCameraFrame([] {
         SimOptions o;
         o.height = 80;
         return o;
       }()),
       true},
      {"81 rows", RenderCameraFrame([] {
         SimOptions o;
         o.height = 81;
         return o;
       }()),
       true},
      {"1x1 white", cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(255)), false},
      {"1x1 black", cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(0)), false},
      {"640x480", RenderCameraFrame([] {
         SimOptions o;
         o.width = 640;
         o.height = 480;
         return o;
       }()),
       true},
      {"all white", cv::Mat(1080, 1920, CV_8UC3, cv::Scalar::all(255)), true},
      {"all black", cv::Mat(1080, 1920, CV_8UC3, cv::Scalar::all(0)), false},
      {"81 rows all white", cv::Mat(81, 1920, CV_8UC3, cv::Scalar::all(255)), false},
  };
  for (bool debug : {false, true}) {
    TempCwd cwd;
    const bool was = DEBUG;
    DEBUG = debug;
    for (const auto& c : cases) {
      const cv::Mat base = prepareBaseFrame(c.raw);
      ASSERT_FALSE(base.empty()) << c.name;
      testing::internal::CaptureStdout();
      const DetectionResult r = DetectRotationAndWidth(base);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(r.Success, c.success) << c.name;
      if (r.Success) {
        // A measured baseline spans at least one section, which is 5 wide or more; the only other
        // width allowed is the frame's own, from the fallback. The frame that is one pixel wide
        // needs that second part.
        EXPECT_TRUE(r.Width >= 5 || r.Width == base.cols) << c.name;
        // The areas are later used to cut crops out of the frame, and OpenCV throws when a region
        // reaches past the image.
        EXPECT_LE(r.Area[Vital::SpO2].Max.X, base.cols) << c.name;
        EXPECT_LE(r.Area[Vital::HR].Max.Y, base.rows) << c.name;
      } else {
        EXPECT_EQ(r.Width, 0) << c.name;
        EXPECT_EQ(r.Area[Vital::SpO2], Rectangle{}) << c.name;
      }
    }
    DEBUG = was;
  }
  // Not a base frame at all: a failed detection, not an exception.
  EXPECT_FALSE(DetectRotationAndWidth(cv::Mat()).Success);
  // A colour image has the wrong type for a base frame and is turned down in the same way as an
  // empty one, although it is all white.
  EXPECT_FALSE(DetectRotationAndWidth(cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(255))).Success);
}

}  // namespace
