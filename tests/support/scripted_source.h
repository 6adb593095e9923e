// A frame source that hands out a script of frames, then ends: as fast as the loop
// asks, or each `pace` after the last on a fake clock (the camera's pacing).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "camera/frame_source.h"
#include "support/fake_clock.h"

class ScriptedSource : public FrameSource {
 public:
  explicit ScriptedSource(std::vector<cv::Mat> frames) : frames_(std::move(frames)) {}
  ScriptedSource(FakeClock& clock, std::vector<cv::Mat> frames,
                 Duration pace = std::chrono::milliseconds(500))
      : clock_(&clock), frames_(std::move(frames)), pace_(pace) {}
  Result<void> Close() override {
    closed_ = true;
    return {};
  }
  bool IsActive() override { return !closed_ && next_ < frames_.size(); }
  std::string Name() override { return "Scripted"; }
  FrameRead Next() override {
    calls.push_back('N');
    return Read();
  }
  FrameRead NextImmediate() override {
    calls.push_back('I');
    return Read();
  }
  std::string calls;                     // 'N' or 'I' per acquisition, in order
  std::function<FrameRead()> override_;  // when set, replaces the reads

 private:
  FrameRead Read() {
    if (override_) return override_();
    if (closed_ || next_ >= frames_.size()) return {};
    if (clock_) clock_->Advance(pace_);
    cv::Mat frame = frames_[next_++].clone();
    return FrameRead{frame, next_ < frames_.size(), std::nullopt};
  }
  FakeClock* clock_ = nullptr;  // null: no pacing
  std::vector<cv::Mat> frames_;
  size_t next_ = 0;
  Duration pace_{};
  bool closed_ = false;
};
