#include "common/image_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "support/capture.h"

namespace {

TEST(SaveImage, SucceedsOnlyWhenTheWholeFileIsWritten) {
  ScopedTempDir dir;
  ASSERT_EQ(::symlink("/dev/full", "full.png"), 0);
  const cv::Mat img(48, 64, CV_8UC1, cv::Scalar(255));
  struct Case {
    const char* path;
    const char* error;  // empty: written
  } cases[] = {
      {"ok.png", ""},
      {"missing/dir.png", "write missing/dir.png: No such file or directory"},
      {"full.png", "write full.png: No space left on device"},
      {"odd.nosuchformat", "write odd.nosuchformat: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto saved = SaveImage(c.path, img);
    if (!*c.error) {
      ASSERT_TRUE(saved) << saved.error().message;
      const cv::Mat back = cv::imread(c.path, cv::IMREAD_UNCHANGED);
      EXPECT_EQ(back.size(), img.size());
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message.rfind(c.error, 0), 0u) << saved.error().message;
  }
}

}  // namespace
