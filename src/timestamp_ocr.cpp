#include "timestamp_ocr.h"

void InitTimestampOCR() {}
void CloseTimestampOCR() {}

Result<int64_t> extractTimestamp(const cv::Mat&) { return Fail("timestamp OCR not initialized"); }
