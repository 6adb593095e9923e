/*
 * Checks how a query image is matched against stored entries, which score makes a hit, and how
 * crops are brought to the common size. The fixture gives each test a fresh, empty cache, so the
 * index a match reports is simply the order in which that test added its entries.
 */
#include "reading/ocr_cache.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/recog_test_util.h"

using recogtest::DigitCrop;

namespace {

// ---- Cache lookup ------------------------------------------------------------------

class CacheTest : public ::testing::Test {
 protected:
  // Resizes first, so these entries are 140x85; tests that need another shape or type call
  // cache.Add directly.
  void Add(const cv::Mat& img, int64_t value) {
    cache.Add(resizeForOCR(img), value, std::chrono::system_clock::now());
  }
  OCRCache cache;
};

TEST_F(CacheTest, EmptyCacheGivesNothing) {
  const DigitMatch m = findBestCacheMatch(resizeForOCR(DigitCrop("97")), cache);
  EXPECT_FALSE(m.found);
  EXPECT_EQ(m.similarity, 0.0f);
}

TEST_F(CacheTest, StoredImageScoresOneAtItsCentre) {
  Add(DigitCrop("72"), 72);
  Add(DigitCrop("97"), 97);
  const DigitMatch m = findBestCacheMatch(resizeForOCR(DigitCrop("97")), cache);
  ASSERT_TRUE(m.found);
  EXPECT_EQ(m.index, 1);
  EXPECT_EQ(m.value, 97);
  EXPECT_NEAR(m.similarity, 1.0f, 1e-4);
  // The 84x51 centre of a 140x85 entry lies at (28, 17) in an identical query.
  EXPECT_EQ(m.marginX, 28);
  // Half of what the template leaves over: (140 - 84) / 2 = 28 across and (85 - 51) / 2 = 17 down.
  EXPECT_EQ(m.marginY, 17);
  EXPECT_EQ(m.location, cv::Point(28, 17));
}

TEST_F(CacheTest, EqualScoresKeepTheOlderEntry) {
  Add(DigitCrop("88"), 1);
  // Same picture, different value, so the result shows which entry won the tie.
  Add(DigitCrop("88"), 2);
  const DigitMatch m = findBestCacheMatch(resizeForOCR(DigitCrop("88")), cache);
  ASSERT_TRUE(m.found);
  EXPECT_EQ(m.index, 0);
  EXPECT_EQ(m.value, 1);
}

TEST_F(CacheTest, EntriesScoringZeroOrLessNeverWin) {
  // A brightness ramp rising to the right against one falling to the right: every
  // window of the query correlates at exactly -1 with the entry's centre.
  cv::Mat rising(85, 140, CV_8UC1), falling(85, 140, CV_8UC1);
  for (int x = 0; x < 140; ++x) {
    // Column 10 holds 10 here and 245 in the other ramp; neither leaves the 8-bit range.
    rising.col(x).setTo(x);
    falling.col(x).setTo(255 - x);
  }
  cache.Add(falling, 97, {});
  const DigitMatch m = findBestCacheMatch(rising, cache);
  EXPECT_FALSE(m.found);
  EXPECT_EQ(m.similarity, 0.0f);
}

TEST_F(CacheTest, EmptyAndForeignEntriesArePassedOver) {
  cache.Add(cv::Mat(), 5, {});
  cv::Mat colour;
  cv::cvtColor(resizeForOCR(DigitCrop("97")), colour, cv::COLOR_GRAY2BGR);
  cache.Add(colour, 6, {});
  Add(DigitCrop("97"), 97);
  const DigitMatch m = findBestCacheMatch(resizeForOCR(DigitCrop("97")), cache);
  ASSERT_TRUE(m.found);
  // Skipped entries still count towards the index.
  EXPECT_EQ(m.index, 2);
}

TEST_F(CacheTest, QueriesNotLargerThanTheTemplateMatchNothing) {
  Add(DigitCrop("97"), 97);
  struct Case {
    int w, h;
    bool found;
  };
  // The template of a 140x85 entry is 84x51: the query must be strictly larger.
  for (const Case c : {Case{84, 85, false}, Case{140, 51, false}, Case{85, 52, true}}) {
    cv::Mat q;
    // Resized directly, because resizeForOCR would turn each case into 140x85. The first case
    // fails on width alone, the second on height alone.
    cv::resize(DigitCrop("97"), q, cv::Size(c.w, c.h));
    const DigitMatch m = findBestCacheMatch(q, cache);
    EXPECT_EQ(m.found, c.found) << c.w << "x" << c.h;
    if (!c.found) {
      EXPECT_EQ(m.similarity, 0.0f);
    }
  }
}

TEST_F(CacheTest, ClearReleasesEveryImageOnce) {
  cv::Mat img = resizeForOCR(DigitCrop("97"));
  cache.Add(img, 97, {});
  // Two owners, img and the cache entry, share one pixel buffer; without that the count after
  // Clear would prove nothing.
  ASSERT_EQ(img.u->refcount, 2);
  cache.Clear();
  EXPECT_EQ(img.u->refcount, 1);
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_FALSE(findBestCacheMatch(img, cache).found);
}

TEST(CacheHit, ThresholdIsTheFloatNearestPointNine) {
  // 0.9f is slightly below the double 0.9, so comparing against the double would reject it.
  EXPECT_TRUE(isCacheHit(0.9f));
  EXPECT_TRUE(isCacheHit(static_cast<float>(0.9)));
  EXPECT_FALSE(isCacheHit(std::nextafter(0.9f, 0.0f)));
  EXPECT_FALSE(isCacheHit(0.8999f));
  EXPECT_TRUE(isCacheHit(1.0f));
}

TEST(ResizeForOCR, AlwaysGives140By85) {
  for (cv::Size s : {cv::Size(300, 40), cv::Size(20, 200), cv::Size(140, 85)}) {
    cv::Mat out = resizeForOCR(cv::Mat(s, CV_8UC1, cv::Scalar(255)));
    EXPECT_EQ(out.cols, 140);
    EXPECT_EQ(out.rows, 85);
  }
  // cv::resize throws on an empty source, so empty input has to be handled before it.
  EXPECT_TRUE(resizeForOCR(cv::Mat()).empty());
}

}  // namespace
