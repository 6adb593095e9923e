// The lit pixels of a display crop, as the digit finder and the claim check see
// them: one level for both, so a segment the finder places is judged on the same
// ink the check tests.
#pragma once

#include <opencv2/core.hpp>

// Grey level from which a pixel counts as lit.
inline constexpr int kLitLevel = 128;

// Writes into `lit` 255 where `crop` (8-bit grey, BGR or BGRA) is lit, 0 elsewhere.
// False for an empty crop or one that is not 8-bit with 1, 3 or 4 channels.
bool LitMask(const cv::Mat& crop, cv::Mat& lit);
