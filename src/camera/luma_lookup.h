// Byte-to-byte table lookups over whole camera frames.
#pragma once

#include <opencv2/core.hpp>

// `dst` = cv::LUT(`src`, `table`) for an 8-bit one-channel `src` and a 256-entry
// 8-bit `table`, with the same result to the bit. On processors with byte permutes
// over 64-byte registers (AVX-512 VBMI) a 1080p frame takes a twelfth of the time
// OpenCV's byte-at-a-time lookup takes; elsewhere it is OpenCV's lookup.
void LookUpBytes(const cv::Mat& src, const cv::Mat& table, cv::Mat& dst);
