// The frame processor: one locked frame in, one classified reading out.
#pragma once

#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <string>

#include "config.h"
#include "helpers.h"
#include "types.h"

// Plausible ranges, both ends included; anything outside is StatusCorrupted.
constexpr int64_t kMinSpO2 = 50;
constexpr int64_t kMaxSpO2 = 100;
constexpr int64_t kMinHR = 30;
constexpr int64_t kMaxHR = 220;

// The two outside operations the processor relies on. The defaults are the real
// recognizer and Home Assistant client; tests put canned ones in their place.
using RecognizeFn = std::function<Result<int64_t>(const cv::Mat& crop, const std::string& label)>;
using PostStateFn =
    std::function<Result<void>(const Config& config, const std::string& entityID, int64_t value,
                               const std::string& unit, const std::string& friendlyName)>;

class Processor {
 public:
  Processor(const Config* cfg, LogWriter* log);

  // Cuts the two display areas out of `frame` (the rotated base frame), reads them
  // unless they are unchanged, and classifies the pair. Requires `state.Layout`
  // to be present and inside the frame (otherwise: StatusLowConfidence with -1, -1
  // and an error line). Fills OCR_SpO2, OCR_HR and Total.
  ProcessingResult processFrame(const cv::Mat& frame, int64_t frameNum, ProcessingState& state,
                                TimingData& timing);

  // Posts the reading as the two sensor states "sensor.pulse_ox_spo2" and
  // "sensor.pulse_ox_hr"; the second post is made even when the first fails. Adds 1
  // to SuccessCount when both succeed, to FailureCount otherwise, and returns the
  // SpO2 post's error first. Without a configuration (test mode) it posts nothing,
  // counts nothing and succeeds.
  Result<void> postReading(const Reading& reading, ProcessingState& state);

  const Config* config;  // absent in single-frame mode: nothing is posted
  LogWriter* logger;     // carried; all logging goes through logMessage
  RecognizeFn recognize;
  PostStateFn postState;
};

inline Processor NewProcessor(const Config* config, LogWriter* logger) {
  return Processor(config, logger);
}
