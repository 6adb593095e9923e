// The digit-image cache and the Gemini recognizer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "types.h"

// Usage counters, read by streaming mode when the run ends.
extern std::atomic<int64_t> OCRCacheHits;
extern std::atomic<int64_t> OCRCallCount;
extern std::atomic<int64_t> OCRTotalTokens;

// Estimated service cost in dollars for `tokens` tokens.
double EstimateCost(int64_t tokens);

// Empties the digit-image cache.
void ResetOCRCache();

// Reads the number in `img` ("SpO2" or "HR" crop); -1 and an error when it cannot.
Result<int64_t> GeminiOCR(const cv::Mat& img, const std::string& displayName);
