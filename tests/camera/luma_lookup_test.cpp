#include "camera/luma_lookup.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

// Whichever way the machine looks bytes up, the result is OpenCV's to the bit: for
// tables of every shape, rows that are no multiple of the vector width, and views
// into a larger frame whose rows are not contiguous.
TEST(LookUpBytes, IsOpenCvsLookup) {
  cv::RNG rng(23);
  cv::Mat ramp(1, 256, CV_8U);
  for (int v = 0; v < 256; ++v) ramp.at<uchar>(v) = static_cast<uchar>(v);
  cv::Mat shuffled = ramp.clone();
  cv::randShuffle(shuffled, 1.0, &rng);
  cv::Mat stretch;
  ramp.convertTo(stretch, CV_8U, 255.0 / 219.0, -16.0 * 255.0 / 219.0);
  cv::Mat frame(1080, 1920, CV_8U);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  const struct {
    const char* name;
    cv::Mat image;
  } images[] = {
      {"1080p", frame},
      {"odd width", frame(cv::Rect(0, 0, 1919, 7))},
      {"narrower than a vector", frame(cv::Rect(5, 3, 37, 4))},
      {"a view off the row start", frame(cv::Rect(1, 80, 1000, 300))},
  };
  for (const cv::Mat& table : {stretch, shuffled, ramp}) {
    for (const auto& [name, image] : images) {
      SCOPED_TRACE(name);
      cv::Mat want;
      cv::LUT(image, table, want);
      cv::Mat got;
      LookUpBytes(image, table, got);
      ASSERT_EQ(got.size(), want.size());
      ASSERT_EQ(got.type(), want.type());
      EXPECT_EQ(cv::countNonZero(got != want), 0);
    }
  }
}
