// The crops of the review page's rows, saved under review/ beside the page: written
// whole (temporary file, then rename), so a browser never reads half an image.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

#include "common/types.h"
#include "common/vitals.h"

// A row holds one crop per display value. The page and /approve name each by its
// page name ("spo2", "hr"), the log by its label ("SpO2", "HR").

// "frame_<frame>_<page name>.png": a row's crop, inside review/.
std::string ReviewCropFile(int64_t frame, Vital display);

// Saves a row's crop as PNG (lossless) under review/ as ReviewCropFile names it. Fails
// with "failed to write review/<file>: <reason>" (an empty image, no encoder, a failed
// write).
Result<void> SaveReviewCrop(int64_t frame, Vital display, const cv::Mat& crop);

// Removes every crop of a row; a crop already gone is no failure.
void RemoveReviewCrops(int64_t frame);

// The crop saved for a row, exactly as it was saved (8-bit, 1 or 3 channels), read
// from review/. Fails with "no crop for frame <frame>" when the row or its image is
// gone (never written, or removed with rows beyond kMaxReviewRows).
Result<cv::Mat> LoadReviewCrop(int64_t frame, Vital display);
