// A frame source over one image file.
#pragma once

#include <string>
#include <utility>

#include "camera/frame_source.h"
#include "common/types.h"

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
