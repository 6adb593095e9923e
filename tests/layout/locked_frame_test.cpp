// The base frame prepared only where a locked layout reads it, against the whole
// prepared base frame, on camera frames of random pixels: any pixel taken from the
// wrong place, or missing from what a turn reads, shows.
#include "layout/locked_frame.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "framesim.h"
#include "layout/base_frame.h"
#include "layout/detection.h"

namespace {

cv::Mat RandomFrame(int width, int height, int type, unsigned seed) {
  cv::Mat m(height, width, type);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

cv::Rect Box(const Rectangle& r) {
  return cv::Rect(static_cast<int>(r.Min.X), static_cast<int>(r.Min.Y), static_cast<int>(r.Dx()),
                  static_cast<int>(r.Dy()));
}

std::string Str(const Rectangle& r) {
  return "[" + std::to_string(r.Min.X) + "," + std::to_string(r.Min.Y) + "-" +
         std::to_string(r.Max.X) + "," + std::to_string(r.Max.Y) + ")";
}

// What the frame loop cuts from a locked frame, for each area inside the frame:
// the base frame turned by `rotation` when it is not 0, as it is otherwise.
void ExpectSameAreas(const cv::Mat& raw, double rotation, const std::vector<Rectangle>& areas) {
  const cv::Mat whole = prepareBaseFrame(raw);
  const cv::Mat part = prepareBaseFrameRegions(raw, RotationSources(whole.size(), rotation, areas));
  ASSERT_EQ(part.size(), whole.size());
  ASSERT_EQ(part.type(), whole.type());
  const cv::Mat levelWhole = rotation == 0 ? whole : RotateAreas(whole, rotation, areas);
  const cv::Mat levelPart = rotation == 0 ? part : RotateAreas(part, rotation, areas);
  const cv::Rect frame(0, 0, whole.cols, whole.rows);
  for (const Rectangle& a : areas) {
    SCOPED_TRACE(Str(a));
    const cv::Rect r = frame & Box(a);
    if (r.empty()) continue;
    EXPECT_EQ(cv::countNonZero(levelWhole(r) != levelPart(r)), 0);
  }
}

TEST(LockedFrame, DisplayAreasEqualThoseOfTheWholeBaseFrame) {
  struct Case {
    int width, height, type;
    std::vector<Rectangle> areas;
  };
  // Base frames are (height - 80) wide and `width` high.
  const std::vector<Case> cases = {
      // The display areas of a 1080p camera, and areas on each edge of the frame.
      {1920, 1080, CV_8UC1, {Rect(50, 864, 400, 1113), Rect(400, 864, 750, 1113)}},
      {1920, 1080, CV_8UC1, {Rect(0, 0, 120, 90), Rect(880, 1800, 1000, 1920)}},
      // Areas reaching past the frame are clipped; one outside it gives nothing.
      {640, 480, CV_8UC1, {Rect(350, 600, 450, 700), Rect(-30, -20, 40, 50), Rect(500, 700, 600, 800)}},
      // A colour frame (an image file) is weighed to grey first.
      {640, 480, CV_8UC3, {Rect(30, 200, 220, 300), Rect(220, 200, 390, 300)}},
      // 80 rows or fewer keep them all.
      {300, 60, CV_8UC1, {Rect(5, 20, 50, 120), Rect(0, 250, 60, 300)}},
      {300, 81, CV_8UC1, {Rect(0, 0, 1, 300)}},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    const cv::Mat raw = RandomFrame(c.width, c.height, c.type, seed++);
    for (double rotation : {0.0, 0.4, -1.5, 3.0, -11.0}) {
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " turned " +
                   std::to_string(rotation));
      ExpectSameAreas(raw, rotation, c.areas);
    }
  }
}

// Outside the areas nothing is prepared, so the frame costs only what is read.
TEST(LockedFrame, OnlyTheRegionsArePrepared) {
  const cv::Mat raw(1080, 1920, CV_8UC1, cv::Scalar(255));
  const std::vector<Rectangle> areas = {Rect(50, 864, 400, 1113), Rect(400, 864, 750, 1113)};
  const cv::Mat part = prepareBaseFrameRegions(raw, areas);
  EXPECT_EQ(cv::countNonZero(part), 700 * 249);
  EXPECT_EQ(cv::countNonZero(part(cv::Rect(50, 864, 700, 249))), 700 * 249);
  // A turn reads around the areas, not the whole frame.
  int64_t pixels = 0;
  for (const Rectangle& r : RotationSources(part.size(), 2.0, areas)) pixels += r.Dx() * r.Dy();
  EXPECT_LT(pixels, 2 * 700 * 249);
  EXPECT_GT(pixels, 700 * 249);
}

TEST(LockedFrame, ATiltedCameraReadsTheSameNumbers) {
  SimOptions o;
  o.tiltDeg = 1.7;
  o.noise = 6;
  o.spo2 = 94;
  o.hr = 118;
  cv::Mat raw;
  cv::cvtColor(RenderCameraFrame(o), raw, cv::COLOR_BGR2GRAY);
  const DetectionResult d = DetectRotationAndWidth(prepareBaseFrame(raw));
  ASSERT_TRUE(d.Success);
  ASSERT_NE(d.Rotation, 0);
  const ScreenLayout layout{d.Area};
  ExpectSameAreas(raw, d.Rotation, layout.Areas());
  const cv::Mat locked = prepareLockedBaseFrame(raw, d.Rotation, layout);
  const cv::Mat level = RotateAreas(locked, d.Rotation, layout.Areas());
  const cv::Mat whole = RotateAreas(prepareBaseFrame(raw), d.Rotation, layout.Areas());
  EXPECT_EQ(cv::countNonZero(level != whole), 0);
}

// Frame after frame into the one kept image: each is what a fresh preparation
// gives, also when the layout, the turn or the frame size change, and an image a
// caller still holds is never written again.
TEST(LockedFrame, TheKeptImageIsEachFrameAsPreparedAfresh) {
  const ScreenLayout a{Rect(50, 864, 400, 1113), Rect(400, 864, 750, 1113)};
  const ScreenLayout b{Rect(60, 800, 420, 1060), Rect(420, 800, 760, 1060)};
  const ScreenLayout small{Rect(20, 200, 180, 300), Rect(180, 200, 340, 300)};
  struct Step {
    int width, height;
    double rotation;
    const ScreenLayout* layout;
    bool hold;  // the caller keeps this frame's image
  };
  const Step steps[] = {
      {1920, 1080, 0, &a, false}, {1920, 1080, 0, &a, false},   {1920, 1080, 0, &b, false},
      {1920, 1080, 1.5, &b, false}, {1920, 1080, 1.5, &b, true}, {1920, 1080, 1.5, &b, false},
      {1920, 1080, -2, &a, false},  {640, 480, 0, &small, false}, {1920, 1080, 0, &a, false},
  };
  LockedFramePreparer preparer;
  cv::Mat held, heldCopy;
  unsigned seed = 100;
  for (const Step& step : steps) {
    SCOPED_TRACE(seed);
    const cv::Mat raw = RandomFrame(step.width, step.height, CV_8UC1, seed++);
    const cv::Mat got = preparer.Prepare(raw, step.rotation, *step.layout);
    const cv::Mat fresh = prepareLockedBaseFrame(raw, step.rotation, *step.layout);
    ASSERT_EQ(got.size(), fresh.size());
    EXPECT_EQ(cv::countNonZero(got != fresh), 0);
    if (step.hold) {
      held = got;
      heldCopy = got.clone();
    }
  }
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(cv::countNonZero(held != heldCopy), 0);
  EXPECT_TRUE(preparer.Prepare(cv::Mat(), 0, a).empty());
}

TEST(LockedFrame, UnsupportedFramesGiveNothing) {
  const std::vector<Rectangle> areas = {Rect(0, 0, 10, 10)};
  EXPECT_TRUE(prepareBaseFrameRegions(cv::Mat(), areas).empty());
  EXPECT_TRUE(prepareBaseFrameRegions(cv::Mat(100, 100, CV_16UC1, cv::Scalar(0)), areas).empty());
  EXPECT_TRUE(prepareBaseFrameRegions(cv::Mat(100, 100, CV_8UC4, cv::Scalar(0)), areas).empty());
}

}  // namespace
