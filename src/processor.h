// The frame processor: one locked frame in, one classified reading out.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "config.h"
#include "helpers.h"
#include "types.h"

class Processor {
 public:
  Processor(const Config* cfg, LogWriter* log) : config(cfg), logger(log) {}

  // Cuts the two display areas out of `frame` (the rotated base frame), reads them
  // unless they are unchanged, and classifies the pair. Requires `state.Layout`
  // to be present and inside the frame. Fills OCR_SpO2, OCR_HR and Total.
  ProcessingResult processFrame(const cv::Mat& frame, int64_t frameNum, ProcessingState& state,
                                TimingData& timing);

  // Posts the reading as the two sensor states. Without a configuration (test
  // mode) it posts nothing and succeeds. Returns the first post's error.
  Result<void> postReading(const Reading& reading, ProcessingState& state);

  const Config* config;  // absent in single-frame mode: nothing is posted
  LogWriter* logger;     // carried; all logging goes through logMessage
};

inline Processor NewProcessor(const Config* config, LogWriter* logger) {
  return Processor(config, logger);
}
