// The frame source seam: where the frame loop gets its camera frames. The sources
// themselves are in camera/file_source.h and camera/rtsp_source.h.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "camera/frame_images.h"
#include "common/clock.h"
#include "common/types.h"

// What one acquisition yields. The image belongs to the caller and may be empty;
// `shouldContinue` false means no further frame will come; `error` set means the
// acquisition failed (with `shouldContinue` true the source keeps trying).
struct FrameRead {
  FrameRead(cv::Mat img = {}, bool more = false, std::optional<Error> err = std::nullopt,
            std::optional<cv::Size> small = std::nullopt)
      : image(std::move(img)), shouldContinue(more), error(std::move(err)), tooSmall(small) {}

  cv::Mat image;
  bool shouldContinue = false;
  std::optional<Error> error;
  // A frame arrived but was dropped for being smaller than the source accepts: its
  // size. The image is then empty.
  std::optional<cv::Size> tooSmall;
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Ends the source; afterwards IsActive is false and Next/NextImmediate report the
  // end. Safe to call from another thread while the loop waits inside Next.
  virtual Result<void> Close() = 0;
  virtual bool IsActive() = 0;
  // A description for the log; never carries a password.
  virtual std::string Name() = 0;
  // The next frame when it is due (sources may pace).
  virtual FrameRead Next() = 0;
  // The next frame without pacing.
  virtual FrameRead NextImmediate() = 0;
};
