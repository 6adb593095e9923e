#include "camera/keyframe_cadence.h"

Duration DecodedKeyFrameInterval(Duration keyInterval, Duration pacing) {
  if (keyInterval <= Duration::zero()) return pacing;
  if (keyInterval >= pacing) return keyInterval;
  // The key frames that the pacing lets pass by, then the one after them.
  const auto keyFrames = (pacing + keyInterval - Duration(1)) / keyInterval;
  return keyInterval * keyFrames;
}

std::optional<Duration> KeyFrameClock::Place(std::optional<Duration> streamTime,
                                             Duration arrival) {
  if (!byStreamTime_) byStreamTime_ = streamTime.has_value();
  if (!*byStreamTime_) return arrival;
  return streamTime;
}

bool KeyFrameCadence::FallsBack(Duration interval) {
  if (interval <= kKeyFramesOnlyUpTo) {
    if (sinceLate_) ++*sinceLate_;
    return false;
  }
  if (interval > kLateKeyFrameLimit) return true;
  if (sinceLate_ && *sinceLate_ < kWatchedIntervals) return true;
  sinceLate_ = 0;
  return false;
}

std::optional<CadenceDecision> KeyFrameCadence::OnKeyFrame(Duration at) {
  // Codec headers sent apart from their frame carry the frame's time.
  if (lastKey_ && at == *lastKey_) return std::nullopt;
  if (lastKey_ && at < *lastKey_) {
    // A restarted or rewound clock says nothing about the interval.
    lastKey_ = at;
    qualifying_ = 0;
    qualifyingSum_ = Duration::zero();
    return std::nullopt;
  }
  const std::optional<Duration> last = lastKey_;
  lastKey_ = at;
  if (!last) return std::nullopt;
  const Duration interval = at - *last;

  if (mode_ != DecodeMode::Auto) {
    // A forced mode is announced once, with the cadence the camera really has.
    if (announced_) return std::nullopt;
    announced_ = true;
    return CadenceDecision{keyFramesOnly_, interval};
  }
  const bool qualifies = interval <= kKeyFramesOnlyUpTo;
  if (qualifies) {
    ++qualifying_;
    qualifyingSum_ += interval;
  } else {
    qualifying_ = 0;
    qualifyingSum_ = Duration::zero();
  }
  if (keyFramesOnly_) {
    if (!FallsBack(interval)) return std::nullopt;
    keyFramesOnly_ = false;
    return CadenceDecision{false, interval};
  }
  if (!qualifies) {
    if (announced_) return std::nullopt;
    announced_ = true;
    return CadenceDecision{false, interval};
  }
  if (qualifying_ < kQualifyingIntervals) return std::nullopt;
  announced_ = true;
  keyFramesOnly_ = true;
  sinceLate_.reset();
  return CadenceDecision{true, qualifyingSum_ / qualifying_};
}
