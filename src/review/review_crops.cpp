/*
 * Saves, reloads and deletes the crop images of review rows. All three build the path from the
 * frame number and display value in the same way, so a crop is found again without any index.
 */
#include "review/review_crops.h"

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <string_view>
#include <vector>

#include "common/replace_file.h"

namespace {

std::string cropPath(int64_t frame, Vital display) {
  return "review/" + ReviewCropFile(frame, display);
}

}  // namespace

std::string ReviewCropFile(int64_t frame, Vital display) {
  return "frame_" + std::to_string(frame) + "_" + TraitsOf(display).pageName + ".png";
}

Result<void> SaveReviewCrop(int64_t frame, Vital display, const cv::Mat& crop) {
  const std::string path = cropPath(frame, display);
  if (crop.empty()) return Fail("failed to write " + path + ": empty image");
  std::vector<uchar> png;
  try {
    // The encoder can report failure by returning false or by throwing; both end as a Fail with
    // the path.
    if (!cv::imencode(".png", crop, png)) return Fail("failed to write " + path + ": no encoder");
  } catch (const cv::Exception& e) {
    return Fail("failed to write " + path + ": " + e.what());
  }
  return ReplaceFileWhole(path,
                          std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

void RemoveReviewCrops(int64_t frame) {
  for (Vital v : kVitals) ::unlink(cropPath(frame, v).c_str());
}

Result<cv::Mat> LoadReviewCrop(int64_t frame, Vital display) {
  const std::string path = cropPath(frame, display);
  cv::Mat crop;
  try {
    // Unchanged mode keeps a one-channel crop at one channel. An unreadable file gives an empty
    // image, as does the handler below, so one check covers both.
    crop = cv::imread(path, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    crop.release();
  }
  if (crop.empty()) return Fail("no crop for frame " + std::to_string(frame));
  return crop;
}
