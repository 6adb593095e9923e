// The simulator is the fixture of the detection, recognition and streaming
// tests, so its own promises are checked here: geometry that agrees with the
// base-frame preparation, real seven-segment digits, a clean clock strip.
#include "framesim.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <sys/wait.h>
#include <tesseract/baseapi.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "layout/base_frame.h"
#include "reading/timestamp_ocr.h"

namespace {

// Only pixels brighter than BINARY_THRESHOLD become 255 and the rest 0, so two results can be
// compared pixel by pixel.
cv::Mat ThresholdedBase(const SimOptions& o) {
  cv::Mat t;
  cv::threshold(RenderBaseDisplay(o), t, BINARY_THRESHOLD, 255, cv::THRESH_BINARY);
  return t;
}

TEST(FrameSim, FrameHasRequestedSizeAndType) {
  // Heights 81, 80 and 1 cover the smallest frames, around the point where the 80 rows taken off
  // for the base frame use up the height.
  struct Case {
    int w, h;
  } cases[] = {{1920, 1080}, {640, 480}, {1280, 720}, {100, 81}, {100, 80}, {1, 1}};
  for (const Case& c : cases) {
    SimOptions o;
    o.width = c.w;
    o.height = c.h;
    const cv::Mat f = RenderCameraFrame(o);
    EXPECT_EQ(f.cols, c.w);
    EXPECT_EQ(f.rows, c.h);
    EXPECT_EQ(f.type(), CV_8UC3);
  }
}

TEST(FrameSim, PreparedFrameIsTheBaseDisplayThresholded) {
  // The simulator maps its base-frame drawing back through the inverse of the
  // preparation, so preparing the frame must give back exactly that drawing.
  SimOptions small, shifted;
  small.width = 640;
  small.height = 480;
  small.tiltDeg = 2;
  shifted.width = 1280;
  shifted.height = 720;
  shifted.shiftX = 30;
  // The defaults, a small tilted frame and a shifted frame each have to survive the round trip.
  for (const SimOptions& o : {SimOptions{}, small, shifted}) {
    const cv::Mat base = prepareBaseFrame(RenderCameraFrame(o));
    const cv::Mat expected = ThresholdedBase(o);
    // Sizes are asserted first, since OpenCV throws when it compares matrices of different sizes.
    ASSERT_EQ(base.size(), expected.size());
    EXPECT_EQ(cv::countNonZero(base != expected), 0);
  }
  // The base frame is the camera frame turned on its side, less 80 rows: 1920x1080 gives a width
  // of 1080 - 80 = 1000 and a height of 1920. A frame of only 80 rows keeps them all, while 81
  // rows leave a width of 1.
  const cv::Size s = SimBaseSize(1920, 1080);
  EXPECT_EQ(s, cv::Size(1000, 1920));
  EXPECT_EQ(SimBaseSize(640, 80), cv::Size(80, 640));
  EXPECT_EQ(SimBaseSize(640, 81), cv::Size(1, 640));
}

TEST(FrameSim, DigitsDifferByExactlyTheirSegments) {
  // The pixels that differ between two numbers are exactly the segments whose
  // masks differ, drawn on their own: nothing else moves.
  struct Case {
    // 99 to 100 counts 6: the blank hundreds cell gains the two segments of a 1, and each 9
    // turning into 0 loses the middle segment and gains the lower left one.
    int a, b;
    int differingSegments;
  } cases[] = {{96, 98, 1}, {100, 108, 1}, {88, 80, 1}, {97, 97, 0},
               {71, 77, 1}, {98, 99, 1},   {99, 100, 6}};
  // Has to describe the same base size that the default options draw, or the expected segments
  // would land elsewhere.
  const SimDisplayLayout l = SimLayoutFor(1000, 1920);
  for (const Case& c : cases) {
    SimOptions oa, ob;
    oa.spo2 = c.a;
    ob.spo2 = c.b;
    const cv::Mat diff = ThresholdedBase(oa) != ThresholdedBase(ob);
    cv::Mat expected(diff.size(), CV_8UC1, cv::Scalar(0));
    int segments = 0;
    // Cells run from the left, so div is 100, 10 and then 1.
    for (int cell = 0, div = 100; cell < 3; ++cell, div /= 10) {
      const auto mask = [&](int v) {
        // Leading zeros are blank, but the units cell always shows a digit: 97 gives a blank, 9
        // and 7, and 0 would still give a single 0.
        return v / div == 0 && div > 1 ? uint8_t{0} : SevenSegmentMask(v / div % 10);
      };
      // The exclusive or keeps the segments lit in just one of the two numbers; drawing those
      // alone gives the expected difference.
      const uint8_t x = mask(c.a) ^ mask(c.b);
      segments += __builtin_popcount(x);
      DrawSevenSegment(expected, l.cells[Vital::SpO2][cell], x, l.segmentThickness, 255);
    }
    EXPECT_EQ(segments, c.differingSegments) << c.a << " vs " << c.b;
    EXPECT_EQ(cv::countNonZero(diff != expected), 0) << c.a << " vs " << c.b;
    // Keeps the comparison above from passing on two empty images when segments should differ.
    EXPECT_EQ(cv::countNonZero(diff) > 0, c.differingSegments > 0) << c.a << " vs " << c.b;
  }
}

TEST(FrameSim, SlimDigitsAreThinnerFartherApartAndLeanForward) {
  SimOptions slim;
  slim.digitStyle = SimDigitStyle::Slim;
  const SimDisplayLayout b = SimLayoutFor(1000, 1920), s = SimLayoutFor(1000, 1920, slim);
  EXPECT_LT(s.segments.thickness, b.segments.thickness * 2 / 3);
  EXPECT_GT(s.segments.seam, b.segments.seam);
  // The gap is measured from the right edge of one cell to the left edge of the next.
  EXPECT_GT(s.cells[Vital::SpO2][1].Min.X - s.cells[Vital::SpO2][0].Max.X,
            b.cells[Vital::SpO2][1].Min.X - b.cells[Vital::SpO2][0].Max.X);
  EXPECT_GT(s.segments.slantDeg, 0);
  // The style is an option of the frame, and the adjustments move it further.
  SimOptions thicker = slim;
  thicker.thicknessScale = 1.5;
  thicker.spacingScale = 0.5;
  // The slant option is added to the style's own, so its negative brings the lean to exactly 0.
  thicker.slantDeg = -s.segments.slantDeg;
  const SimDisplayLayout t = SimLayoutFor(1000, 1920, thicker);
  EXPECT_GT(t.segments.thickness, s.segments.thickness);
  EXPECT_LT(t.cells[Vital::SpO2][1].Min.X - t.cells[Vital::SpO2][0].Max.X,
            s.cells[Vital::SpO2][1].Min.X - s.cells[Vital::SpO2][0].Max.X);
  EXPECT_EQ(t.segments.slantDeg, 0);

  // A slim "1" leans: its top stands right of its bottom.
  slim.spo2 = 1;
  // A reading of 1 lights only the last cell, as the leading ones stay blank.
  const Rectangle& last = s.cells[Vital::SpO2][2];
  const cv::Mat digits = ThresholdedBase(slim)(
      cv::Rect(static_cast<int>(last.Min.X), static_cast<int>(last.Min.Y),
               static_cast<int>(last.Dx()), static_cast<int>(last.Dy())));
  // Mean x of the lit pixels in one row, or -1 for a dark row, which the assertions below catch
  // before the centres are compared.
  const auto litCentre = [&](int row) {
    cv::Mat points;
    cv::findNonZero(digits.row(row), points);
    return points.empty() ? -1.0 : cv::mean(points)[0];
  };
  // Rows an eighth in from either end cut through the upper and the lower stroke of the 1.
  const int top = digits.rows / 8, bottom = digits.rows * 7 / 8;
  ASSERT_GE(litCentre(top), 0);
  ASSERT_GE(litCentre(bottom), 0);
  // Asks for at least half the offset of a 9 degree lean. In a cell 800 rows high the two rows are
  // 600 apart, a 9 degree lean moves the stroke about 95 pixels, and more than 47.5 is required.
  EXPECT_GT(litCentre(top) - litCentre(bottom), 0.5 * std::tan(9 * M_PI / 180) * (bottom - top));
}

TEST(FrameSim, SegmentMasksAreTheUsualOnes) {
  // Segments lit per digit on a common seven-segment display.
  const int lit[10] = {6, 2, 5, 5, 4, 5, 6, 3, 7, 6};
  for (int d = 0; d < 10; ++d) EXPECT_EQ(__builtin_popcount(SevenSegmentMask(d)), lit[d]) << d;
  // Values that are not a digit give an empty mask, so nothing is drawn.
  EXPECT_EQ(SevenSegmentMask(10), 0);
  EXPECT_EQ(SevenSegmentMask(-1), 0);
}

TEST(FrameSim, NoiseIsDeterministicPerSeed) {
  SimOptions o;
  o.noise = 12;
  // The time is fixed because the strip otherwise shows the current second, and two renders could
  // fall on either side of a tick.
  o.clockTime = std::chrono::system_clock::from_time_t(1700000000);
  const cv::Mat a = RenderCameraFrame(o), b = RenderCameraFrame(o);
  o.seed = 2;
  const cv::Mat c = RenderCameraFrame(o);
  // The infinity norm is the largest difference in any channel of any pixel, so 0 means identical
  // frames.
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0);
  EXPECT_GT(cv::norm(a, c, cv::NORM_INF), 0);
}

TEST(FrameSim, ClockTextFollowsTimeAndOffset) {
  SimOptions o;
  o.clockTime = std::chrono::system_clock::from_time_t(1700000000);
  EXPECT_EQ(SimClockText(o), FormatCameraClock(*o.clockTime));
  // 19 characters is the length of a date and time such as 2024-03-07 08:15:42.
  EXPECT_EQ(SimClockText(o).size(), 19u);
  o.clockTime.reset();
  o.clockOffsetSeconds = 3600;
  // A positive offset makes the camera clock run behind. This is taken before the text is made, so
  // the text may already show the next second.
  const auto expected = std::chrono::system_clock::now() - std::chrono::hours(1);
  // Either the second it was rendered in or the one after.
  const std::string text = SimClockText(o);
  EXPECT_TRUE(text == FormatCameraClock(expected) ||
              text == FormatCameraClock(expected + std::chrono::seconds(1)))
      << text;
}

TEST(FrameSim, MissingDisplayLeavesNoWhite) {
  SimOptions o;
  o.displayPresent = false;
  // With noise added, the test also shows that noise on the dark background stays under the
  // threshold.
  o.noise = 8;
  EXPECT_EQ(cv::countNonZero(prepareBaseFrame(RenderCameraFrame(o))), 0);
}

struct TessDeleter {
  void operator()(tesseract::TessBaseAPI* api) const {
    api->End();
    delete api;
  }
};
struct PixDeleter {
  // pixDestroy takes the address of a pointer and sets it to null; here that is the local
  // parameter.
  void operator()(Pix* p) const { pixDestroy(&p); }
};

// Reads the clock strip the way the camera-clock reader does: half size, Otsu,
// inverted, one line of digits, hyphens, colons and spaces.
std::string ReadClockStrip(tesseract::TessBaseAPI& api, const cv::Mat& frame) {
  cv::Mat small, gray, binary, inverted;
  // The frame must be at least 1024x68, or OpenCV throws on the crop. Halving both sides keeps the
  // proportions.
  cv::resize(frame(cv::Rect(0, 0, 1024, 68)), small, cv::Size(512, 34), 0, 0, cv::INTER_AREA);
  cv::cvtColor(small, gray, cv::COLOR_BGR2GRAY);
  // Otsu's method picks the threshold from the histogram, so the 0 passed here is ignored.
  cv::threshold(gray, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  cv::bitwise_not(binary, inverted);
  std::vector<uchar> png;
  cv::imencode(".png", inverted, png);
  // Encoding to PNG and reading it back lets Leptonica build its own pixel layout.
  std::unique_ptr<Pix, PixDeleter> pix(pixReadMem(png.data(), png.size()));
  if (!pix) return "<no pix>";
  api.SetImage(pix.get());
  // Tesseract hands over an array made with new[], which the caller has to free.
  std::unique_ptr<char[]> text(api.GetUTF8Text());
  std::string out = text ? text.get() : "";
  std::erase(out, '\n');
  while (!out.empty() && out.back() == ' ') out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  return out;
}

TEST(FrameSim, ClockStripReadsBackWithTesseract) {
  std::unique_ptr<tesseract::TessBaseAPI, TessDeleter> api(new tesseract::TessBaseAPI());
  if (api->Init(nullptr, "eng") != 0) GTEST_SKIP() << "Tesseract English data not installed";
  RunTesseractOnThisThreadOnly();  // as the clock reader runs it
  api->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  api->SetVariable("tessedit_char_whitelist", "0123456789-: ");
  struct Case {
    std::time_t when;
    double noise;
  } cases[] = {{1709795742, 0},  {1798761599, 0}, {1764464858, 6},
               {1813434365, 10}, {1700000000, 4}, {1735689600, 0}};
  for (const Case& c : cases) {
    SimOptions o;
    o.clockTime = std::chrono::system_clock::from_time_t(c.when);
    o.noise = c.noise;
    o.degradeClock = true;
    EXPECT_EQ(ReadClockStrip(*api, RenderCameraFrame(o)), SimClockText(o));
  }
}

// The command beside the quillet binary in the build directory.
std::string FrameSimCommand() {
  return (std::filesystem::path(QUILLET_BINARY).parent_path() / "framesim").string();
}

// Gives the exit code, or -1 when the command was ended by a signal or could not be started.
// Output is thrown away.
int RunCommand(const std::string& cmd) {
  const int status = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FrameSimCommand, WritesTheFramesTheLibraryRenders) {
  const std::string bin = FrameSimCommand();
  if (access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << "framesim not built: " << bin;
  // mkdtemp writes the generated name over the X characters, so it needs a buffer it may change.
  std::string tmpl = (std::filesystem::temp_directory_path() / "framesim_XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(tmpl.data());
  // Removes the directory even when an ASSERT leaves the test early; the error_code overload keeps
  // the destructor from throwing.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};
  const std::string out = (dir / "f.png").string();
  ASSERT_EQ(RunCommand("'" + bin + "' --size 640x480 --spo2 100 --hr 58 --tilt -1.5 --noise 4 " +
                       "--seed 7 --shift 3,-2 --clock '2024-03-07 08:15:42' --out '" + out + "'"),
            0);
  // Mirrors the command line above field by field. PNG is lossless and the noise depends on the
  // seed, so the two frames must match exactly.
  SimOptions o;
  o.width = 640;
  o.height = 480;
  o.spo2 = 100;
  o.hr = 58;
  o.tiltDeg = -1.5;
  o.noise = 4;
  o.seed = 7;
  o.shiftX = 3;
  o.shiftY = -2;
  std::tm tm{};
  strptime("2024-03-07 08:15:42", "%Y-%m-%d %H:%M:%S", &tm);
  // strptime leaves this field alone, and 0 would mean standard time; -1 lets mktime work out
  // whether daylight saving applies.
  tm.tm_isdst = -1;
  o.clockTime = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  const cv::Mat written = cv::imread(out, cv::IMREAD_COLOR);
  // imread returns an empty matrix when the file is missing, so this is checked before the
  // comparison.
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(cv::norm(written, RenderCameraFrame(o), cv::NORM_INF), 0);

  const std::string slimOut = (dir / "slim.png").string();
  ASSERT_EQ(
      RunCommand("'" + bin + "' --size 640x480 --digit-style slim --thickness 1.2 " +
                 "--spacing 0.9 --slant -2 --clock '2024-03-07 08:15:42' --out '" + slimOut + "'"),
      0);
  SimOptions slim;
  slim.width = 640;
  slim.height = 480;
  slim.digitStyle = SimDigitStyle::Slim;
  slim.thicknessScale = 1.2;
  slim.spacingScale = 0.9;
  slim.slantDeg = -2;
  slim.clockTime = o.clockTime;
  EXPECT_EQ(cv::norm(cv::imread(slimOut, cv::IMREAD_COLOR), RenderCameraFrame(slim), cv::NORM_INF),
            0);

  ASSERT_EQ(
      RunCommand("'" + bin + "' --count 3 --no-display --out '" + (dir / "s.png").string() + "'"),
      0);
  // With --count the name gets a three-digit number before its extension, starting at 000.
  for (const char* name : {"s_000.png", "s_001.png", "s_002.png"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  }
  // A bad command line exits with 2, here an option without its value; a frame that cannot be
  // written exits with 1.
  EXPECT_EQ(RunCommand("'" + bin + "' --tilt"), 2);
  EXPECT_EQ(RunCommand("'" + bin + "' --size 0x10"), 2);
  EXPECT_EQ(RunCommand("'" + bin + "' --frobnicate"), 2);
  EXPECT_EQ(RunCommand("'" + bin + "' --digit-style italic"), 2);
  EXPECT_EQ(RunCommand("'" + bin + "' --out /nonexistent/dir/f.png"), 1);
}

}  // namespace
