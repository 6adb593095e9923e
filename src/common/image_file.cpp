#include "common/image_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <string_view>
#include <vector>

#include "common/fd.h"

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
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) return Fail("write " + path + ": " + std::strerror(errno));
  auto written = WriteAll(
      file.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Closed here, not by the owner: a failing close can be the first sign of a full disk.
  const bool closed = ::close(file.release()) == 0;
  if (!written) return Fail("write " + path + ": " + written.error().message);
  if (!closed) return Fail("write " + path + ": " + std::strerror(errno));
  return {};
}
