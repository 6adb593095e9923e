// Images written to disk whole, or not announced as written.
#pragma once

#include <opencv2/core.hpp>
#include <string>

#include "common/result.h"

// Writes `img` to `path` in the format its extension names (".png"), replacing
// any file there. Fails with "write <path>: <reason>" when the image cannot be
// encoded or the file cannot be written whole (a missing directory, a full disk),
// so a caller announces a saved image only when it is there.
Result<void> SaveImage(const std::string& path, const cv::Mat& img);
