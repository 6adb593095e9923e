// Entry point, run modes and the frame loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "config.h"
#include "detection.h"
#include "frame_source.h"
#include "helpers.h"
#include "processor.h"
#include "types.h"

// The stages the frame loop calls. The defaults are the real ones; tests script
// them to drive the loop's state machine without images, services or sleeping.
struct LoopStages {
  std::function<cv::Mat(const cv::Mat& raw)> prepareBaseFrame;
  std::function<DetectionResult(const cv::Mat& base)> detect;
  std::function<cv::Mat(const cv::Mat& img, double rotation, double scale)> applyTransforms;
  std::function<Result<int64_t>(const cv::Mat& raw)> extractTimestamp;
  std::function<ProcessingResult(Processor&, const cv::Mat& frame, int64_t frameNum,
                                 ProcessingState&, TimingData&)>
      processFrame;
  std::function<Result<void>(Processor&, const Reading&, ProcessingState&)> postReading;
  std::function<Result<void>(const Config* config, const std::string& title,
                             const std::string& message)>
      sendNotification;
  std::function<bool()> recentDetectionFailNotification;
  std::function<void()> markDetectionFailNotification;
  // Where the first base frame is saved; empty saves nothing.
  std::string firstFramePath = "test_output/pre_threshold_gray.png";
  Clock* clock = nullptr;  // null means the real clock
};

LoopStages DefaultLoopStages();

// After a back-off wait ends, the failure count resumes here: two quick retries
// (stages 5 and 6), then a 10 s wait again, so a display that comes back is seen
// within about ten seconds instead of a minute.
constexpr int64_t kDetectResumeStage = 4;

// Pulls frames from `source` until it ends, locking the layout, backing off while
// the display is not found and handing locked frames to `processor`.
void processFrames(FrameSource& source, Processor& processor, ProcessingState& state,
                   const LoopStages& stages = DefaultLoopStages());

void showHelp();
void runSingleFrameMode(const std::string& framePath);
void runStreamingMode();

// The whole command line; returns the process's exit status.
int quilletMain(int argc, char** argv);
