/*
 * Defines the process-wide usage counters and turns a token count into a cost, so 2,000,000 tokens
 * come to 0.2 dollars.
 */
#include "gemini_ocr.h"

#include "helpers.h"

std::atomic<int64_t> OCRCacheHits{0};
std::atomic<int64_t> OCRCallCount{0};
std::atomic<int64_t> OCRTotalTokens{0};

double EstimateCost(int64_t tokens) { return static_cast<double>(tokens) * 0.0000001; }

void ResetOCRCache() { logMessage(LogTarget::Console, LogLevel::Info, "🗑️  OCR cache cleared"); }

Result<int64_t> GeminiOCR(const cv::Mat&, const std::string&) {
  return Fail("recognizer not available");
}
