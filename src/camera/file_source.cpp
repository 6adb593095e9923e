#include "camera/file_source.h"

#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>

FrameRead FileSource::Next() {
  if (done_) return {};
  cv::Mat img;
  // imread on a directory can succeed through some codecs' probing; a frame is a file.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    try {
      img = cv::imread(path_, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
      img.release();
    }
  }
  if (img.empty()) {
    return FrameRead{cv::Mat(), false, Error{"failed to load frame: " + path_}};
  }
  done_ = true;
  return FrameRead{img, false, std::nullopt};
}
