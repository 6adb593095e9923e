// Frame sources: where the frame loop gets its camera frames.
#pragma once

#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "types.h"

// What one acquisition yields. The image belongs to the caller and may be empty;
// `shouldContinue` false means no further frame will come; `error` set means the
// acquisition failed.
struct FrameRead {
  cv::Mat image;
  bool shouldContinue = false;
  std::optional<Error> error;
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

// One image file, delivered once.
class FileSource : public FrameSource {
 public:
  explicit FileSource(std::string path) : path_(std::move(path)) {}
  Result<void> Close() override { return {}; }
  bool IsActive() override { return !done_; }
  std::string Name() override { return "File: " + path_; }
  // Reads the file once; fails with "failed to load frame: <path>". Always
  // returns shouldContinue false: the loop processes the one image and stops.
  FrameRead Next() override;
  FrameRead NextImmediate() override { return Next(); }

 private:
  std::string path_;
  bool done_ = false;
};

inline FileSource NewFileSource(const std::string& path) { return FileSource(path); }
