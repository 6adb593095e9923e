// Reads the camera's burned-in clock and compares it with the local clock.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "common/types.h"

// Makes the OpenMP parallel regions that Tesseract starts from the calling thread
// run on that thread alone, so no worker threads are started or left spinning.
// CameraClockReader does this itself; any other Tesseract engine calls it on the
// thread that runs it.
void RunTesseractOnThisThreadOnly();

// The camera-clock reader: it owns its Tesseract engine ("eng", single-line page
// mode, only digits, hyphen, colon and space), built by the run mode and handed to the
// frame loop, whose thread alone uses it. The language data is loaded at the first
// reading and, when that fails, again at the next one. After each reading the
// engine made of a time, the reader keeps the glyphs of the strip (ClockGlyphs) and
// reads later strips whose every character matches them clearly without the
// engine, with the same result; every other strip is the engine's. Logs nothing.
class CameraClockReader {
 public:
  CameraClockReader();
  ~CameraClockReader();
  CameraClockReader(const CameraClockReader&) = delete;
  CameraClockReader& operator=(const CameraClockReader&) = delete;

  // Seconds the camera's clock is behind the local time `now` (negative when ahead),
  // truncated toward zero, or an error when the clock could not be read. `frame` is
  // the raw BGR frame; its top-left 1024x68 strip holds the clock (a smaller frame
  // is clipped to what it has). Fails with "failed to encode: ...", "failed to set
  // image: ...", "OCR failed: ..." or "could not parse timestamp from: '<text>'".
  Result<int64_t> LagAt(const cv::Mat& frame, TimePoint now);
  // The same, against the current local time.
  Result<int64_t> Lag(const cv::Mat& frame);

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
};

// The engine's text with every line feed removed and white space trimmed.
std::string CleanTimestampText(const std::string& text);
// Parses "YYYY-MM-DD H:MM:SS" (hour of one or two digits, one or more spaces, nothing
// after the seconds) as a local time. Impossible dates and times fail with
// "could not parse timestamp from: '<text>'".
Result<TimePoint> ParseCameraClock(const std::string& text);
