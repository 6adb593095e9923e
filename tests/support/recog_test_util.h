// Small helpers shared by the recognition, processor and cycle tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace recogtest {

using ::ScopedEnv;

// A black-and-white display crop showing `text`, as the thresholded frame shows it.
inline cv::Mat DigitCrop(const std::string& text, int width = 150, int height = 90) {
  cv::Mat img(height, width, CV_8UC1, cv::Scalar(0));
  cv::putText(img, text, cv::Point(8, height - 18), cv::FONT_HERSHEY_SIMPLEX, 2.0, cv::Scalar(255),
              6);
  return img;
}

}  // namespace recogtest
