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

namespace recogtest {

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A black-and-white display crop showing `text`, as the thresholded frame shows it.
inline cv::Mat DigitCrop(const std::string& text, int width = 150, int height = 90) {
  cv::Mat img(height, width, CV_8UC1, cv::Scalar(0));
  cv::putText(img, text, cv::Point(8, height - 18), cv::FONT_HERSHEY_SIMPLEX, 2.0, cv::Scalar(255),
              6);
  return img;
}

}  // namespace recogtest
