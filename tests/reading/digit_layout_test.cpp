// The digits of a number are laid out from the ink alone, so that a claimed number can
// be tested where the local reader gave up before placing any: the number shown then
// stands and every other is refuted, and what holds nothing testable stays unchecked.
#include "reading/digit_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "framesim.h"
#include "reading/claim_check.h"
#include "reading/seven_segment.h"

namespace {

// `text` in block digits 60x100 at a pitch of 80, each lowered by its `drop` (rows)
// and shortened by its `shorten`; then turned by `tiltDeg` about the middle.
struct Drawing {
  std::string text;
  std::vector<int> drop, shorten;
  double tiltDeg = 0;
  int stroke = 10;
};

cv::Mat draw(const Drawing& d) {
  cv::Mat img(130, 60 + 80 * static_cast<int>(d.text.size()), CV_8UC1, cv::Scalar(0));
  // Room for the turn: no digit leaves the crop.
  const int margin = d.tiltDeg != 0 ? 20 : 0;
  for (size_t i = 0; i < d.text.size(); ++i) {
    const int x = 20 + 80 * static_cast<int>(i);
    const int y = 12 + (i < d.drop.size() ? d.drop[i] : 0);
    const int h = 100 - (i < d.shorten.size() ? d.shorten[i] : 0);
    DrawSevenSegment(img, Rect(x, y, x + 60, y + h), SevenSegmentMask(d.text[i] - '0'), d.stroke,
                     255);
  }
  if (d.tiltDeg != 0) {
    cv::copyMakeBorder(img, img, margin, margin, margin, margin, cv::BORDER_CONSTANT, 0);
    cv::Mat turned;
    const cv::Point2f centre(img.cols / 2.0f, img.rows / 2.0f);
    cv::warpAffine(img, turned, cv::getRotationMatrix2D(centre, d.tiltDeg, 1), img.size());
    cv::threshold(turned, img, 127, 255, cv::THRESH_BINARY);
  }
  return img;
}

// Digits that do not stand on one line, or lean: the finder places them all, and of
// every number 0..299 only the one shown stands, tested in the finder's digits alone
// (as when the reader gives up before it places any).
TEST(DigitLayout, PlacesTheDigitsOfNumbersOffTheirLine) {
  const Drawing kDrawings[] = {
      {"72", {0, 10}, {}},    {"97", {0, 10}, {}},   {"35", {0, 12}, {}},
      {"188", {0, 8, 0}, {}}, {"41", {0, 9}, {}},    {"170", {6, 0, 12}, {}},
      {"72", {}, {}, 6.0},    {"204", {}, {}, -6.0}, {"11", {0, 10}, {}, 0, 6},
  };
  const SevenSegmentReading gaveUp;  // not sure, no digit placed
  for (const Drawing& d : kDrawings) {
    const cv::Mat crop = draw(d);
    const DigitLayouts found = FindDigitLayouts(crop);
    ASSERT_EQ(found.splits.size(), 1u) << d.text << ": " << found.reason;
    ASSERT_EQ(found.splits[0].size(), d.text.size()) << d.text;
    const int shown = std::stoi(d.text);
    for (int claim = 0; claim < 300; ++claim) {
      const ClaimCheck c = CheckClaimAgainstReading(crop, gaveUp, found, claim);
      const ClaimVerdict want = claim == shown ? ClaimVerdict::Consistent : ClaimVerdict::Refuted;
      ASSERT_EQ(c.verdict, want) << d.text << " tilted " << d.tiltDeg << " claimed as " << claim
                                 << ": " << c.reason;
    }
  }
}

// Where the reader gives up before it places a digit, the recognizer's check is the
// finder's: the same verdicts come out of the reader's own reading.
TEST(DigitLayout, IsTheCheckWhereTheReaderPlacesNothing) {
  int tested = 0;
  for (const Drawing& d : {Drawing{"35", {0, 12}, {}}, Drawing{"188", {0, 8, 0}, {}},
                           Drawing{"41", {0, 9}, {}}, Drawing{"204", {}, {}, -6.0}}) {
    const cv::Mat crop = draw(d);
    const SevenSegmentReading r = ReadSevenSegment(crop);
    if (r.confident || !ClaimBoxesOf(r).empty()) continue;
    ++tested;
    const int shown = std::stoi(d.text);
    EXPECT_EQ(CheckClaimAgainstReading(crop, r, shown).verdict, ClaimVerdict::Consistent) << d.text;
    for (int other : {shown + 1, shown - 1, shown + 10}) {
      EXPECT_EQ(CheckClaimAgainstReading(crop, r, other).verdict, ClaimVerdict::Refuted)
          << d.text << " as " << other;
    }
  }
  if (tested == 0) GTEST_SKIP() << "the reader now places digits in all of these";
}

// What the finder gives for crops with nothing, or not all, to test: each digit cut by
// the crop's top is counted but not tested; a digit reaching in over the side may be a
// neighbour's, so the split without it is given too.
TEST(DigitLayout, CutAndEmptyCrops) {
  const cv::Mat full = draw({"97", {}, {}});
  const cv::Mat black(90, 150, CV_8UC1, cv::Scalar(0));
  const DigitLayouts none = FindDigitLayouts(black);
  EXPECT_TRUE(none.splits.empty());
  EXPECT_EQ(none.reason, "nothing lit");
  const cv::Mat colour16(40, 40, CV_16UC1, cv::Scalar(0));
  EXPECT_EQ(FindDigitLayouts(colour16).reason, "not an 8-bit image");

  const cv::Mat cutTop = full(cv::Rect(0, 40, full.cols, full.rows - 40)).clone();
  const DigitLayouts top = FindDigitLayouts(cutTop);
  ASSERT_EQ(top.splits.size(), 1u) << top.reason;
  for (const ClaimDigitBox& b : top.splits[0]) EXPECT_TRUE(b.cut);
  const ClaimCheck unchecked = CheckClaimAgainstReading(cutTop, ReadSevenSegment(cutTop), top, 97);
  EXPECT_EQ(unchecked.verdict, ClaimVerdict::Unchecked);

  // The 9 cut by the left edge: "7" alone, or a cut digit and a 7.
  const cv::Mat cutLeft = full(cv::Rect(50, 0, full.cols - 50, full.rows)).clone();
  const DigitLayouts side = FindDigitLayouts(cutLeft);
  ASSERT_EQ(side.splits.size(), 2u) << side.reason;
  std::vector<std::string> splits;
  for (const auto& split : side.splits) {
    std::string s;
    for (const ClaimDigitBox& b : split) s += b.cut ? "cut " : "whole ";
    splits.push_back(s);
  }
  std::sort(splits.begin(), splits.end());
  EXPECT_EQ(splits, (std::vector<std::string>{"cut whole ", "whole "}));
  const SevenSegmentReading r = ReadSevenSegment(cutLeft);
  const struct {
    int64_t claim;
    ClaimVerdict verdict;
  } kClaims[] = {
      {97, ClaimVerdict::Unchecked},  // a 7 with a cut digit, or a 7 alone: undecided
      {17, ClaimVerdict::Unchecked},  // whatever the cut digit is
      {7, ClaimVerdict::Unchecked},  {98, ClaimVerdict::Refuted},  // no 8 in either
      {1, ClaimVerdict::Refuted},    {123, ClaimVerdict::Refuted},
  };
  for (const auto& c : kClaims) {
    EXPECT_EQ(CheckClaimAgainstReading(cutLeft, r, side, c.claim).verdict, c.verdict) << c.claim;
  }
}

// Ink that is no number of 1 to 3 digits: a filled block, a line across the crop,
// four digits.
TEST(DigitLayout, InkShapedLikeNoNumberGivesNoSplit) {
  cv::Mat block(90, 150, CV_8UC1, cv::Scalar(0));
  cv::rectangle(block, cv::Rect(20, 20, 110, 50), cv::Scalar(255), cv::FILLED);
  cv::Mat line(90, 150, CV_8UC1, cv::Scalar(0));
  cv::rectangle(line, cv::Rect(10, 40, 130, 4), cv::Scalar(255), cv::FILLED);
  const cv::Mat four = draw({"1888", {}, {}});
  for (const cv::Mat& crop : {block, line, four}) {
    const DigitLayouts found = FindDigitLayouts(crop);
    EXPECT_TRUE(found.splits.empty()) << found.splits.size();
    EXPECT_FALSE(found.reason.empty());
  }
}

// Every split's boxes follow the digits' slant: a leaning number is laid out with the
// slant it was drawn with (within the finder's step), and its claim checked.
TEST(DigitLayout, FollowsTheSlant) {
  for (double slantDeg : {-8.0, 8.0}) {
    SimSegmentShape shape;
    shape.thickness = 10;
    shape.slantDeg = slantDeg;
    cv::Mat crop(130, 220, CV_8UC1, cv::Scalar(0));
    DrawSevenSegment(crop, Rect(30, 12, 90, 112), SevenSegmentMask(5), shape, 255);
    DrawSevenSegment(crop, Rect(120, 22, 180, 122), SevenSegmentMask(8), shape, 255);
    const DigitLayouts found = FindDigitLayouts(crop);
    ASSERT_EQ(found.splits.size(), 1u) << slantDeg << ": " << found.reason;
    const double want = -std::tan(slantDeg * CV_PI / 180);
    EXPECT_NEAR(found.splits[0][0].slant, want, 0.03) << slantDeg;
    const SevenSegmentReading r = ReadSevenSegment(crop);
    EXPECT_EQ(CheckClaimAgainstReading(crop, r, found, 58).verdict, ClaimVerdict::Consistent)
        << slantDeg;
    EXPECT_EQ(CheckClaimAgainstReading(crop, r, found, 59).verdict, ClaimVerdict::Refuted)
        << slantDeg;
  }
}

}  // namespace
