#include "common/image_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <vector>

Result<void> SaveImage(const std::string& path, const cv::Mat& img) {
  const size_t dot = path.rfind('.');
  const std::string ext = dot == std::string::npos ? ".png" : path.substr(dot);
  std::vector<uchar> bytes;
  try {
    if (!cv::imencode(ext, img, bytes)) return Fail("write " + path + ": cannot encode image");
  } catch (const cv::Exception& e) {
    return Fail("write " + path + ": " + e.what());
  }
  // OpenCV's own writer ignores short writes, so a full disk would leave a cut
  // file behind a reported success.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("write " + path + ": " + std::strerror(errno));
  const char* p = reinterpret_cast<const char*>(bytes.data());
  size_t left = bytes.size();
  int err = 0;
  while (left > 0 && err == 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return Fail("write " + path + ": " + std::strerror(err));
  return {};
}
