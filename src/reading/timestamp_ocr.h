// Reads the camera's burned-in clock and compares it with the local clock.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

#include "common/types.h"

// Creates the process-wide Tesseract engine ("eng", single-line page mode, only
// digits, hyphen, colon and space). The language data is loaded at the first
// reading and, when that fails, again at the next one. Logs nothing.
void InitTimestampOCR();
// Releases the engine and the last image handed to it; nothing when none exists.
void CloseTimestampOCR();

// Makes the OpenMP parallel regions that Tesseract starts from the calling thread
// run on that thread alone, so no worker threads are started or left spinning.
// extractTimestamp does this itself; any other Tesseract engine calls it on the
// thread that runs it.
void RunTesseractOnThisThreadOnly();

// Seconds the camera's clock is behind the local clock (negative when ahead),
// truncated toward zero, or an error when the clock could not be read. `frame` is
// the raw BGR frame; its top-left 1024x68 strip holds the clock (a smaller frame
// is clipped to what it has). Fails with "failed to encode: ...", "failed to set
// image: ...", "OCR failed: ..." or "could not parse timestamp from: '<text>'".
Result<int64_t> extractTimestamp(const cv::Mat& frame);
// The same, against the given local time instead of the current one.
Result<int64_t> extractTimestampAt(const cv::Mat& frame, TimePoint now);

// The engine's text with every line feed removed and white space trimmed.
std::string CleanTimestampText(const std::string& text);
// Parses "YYYY-MM-DD H:MM:SS" (hour of one or two digits, one or more spaces, nothing
// after the seconds) as a local time. Impossible dates and times fail with
// "could not parse timestamp from: '<text>'".
Result<TimePoint> ParseCameraClock(const std::string& text);
