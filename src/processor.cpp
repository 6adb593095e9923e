#include "processor.h"

ProcessingResult Processor::processFrame(const cv::Mat& frame, int64_t frameNum,
                                         ProcessingState& state, TimingData& timing) {
  (void)frame;
  (void)state;
  (void)timing;
  ProcessingResult r;
  r.Status = StatusLowConfidence;
  r.Reading.FrameNum = frameNum;
  return r;
}

Result<void> Processor::postReading(const Reading& reading, ProcessingState& state) {
  (void)reading;
  (void)state;
  if (!config) {
    logMessage(LogTarget::LogFile, LogLevel::Info, "  ⓘ  Skipping HASS post (test mode)");
  }
  return {};
}
