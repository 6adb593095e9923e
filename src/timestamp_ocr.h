// Reads the camera's burned-in clock and compares it with the local clock.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "types.h"

void InitTimestampOCR();
void CloseTimestampOCR();

// Seconds the camera's clock is behind the local clock (negative when ahead), or
// an error when the clock could not be read. `frame` is the raw BGR frame.
Result<int64_t> extractTimestamp(const cv::Mat& frame);
