#include "camera/keyframe_cadence.h"

Duration DecodedKeyFrameInterval(Duration keyInterval, Duration pacing) {
  if (keyInterval <= Duration::zero()) return pacing;
  if (keyInterval >= pacing) return keyInterval;
  // The key frames that the pacing lets pass by, then the one after them.
  const auto keyFrames = (pacing + keyInterval - Duration(1)) / keyInterval;
  return keyInterval * keyFrames;
}

std::optional<Duration> KeyFrameCadence::FallBack(Duration interval) const {
  if (interval > kLateKeyFrameLimit) return interval;
  if (recent_.size() < static_cast<size_t>(kWatchedIntervals)) {
    // Too few intervals seen to bear a late one.
    return interval > kKeyFramesOnlyUpTo ? std::optional<Duration>(interval) : std::nullopt;
  }
  Duration sum{};
  for (Duration d : recent_) sum += d;
  const Duration mean = sum / kWatchedIntervals;
  if (mean > kKeyFramesOnlyUpTo) return mean;
  return std::nullopt;
}

std::optional<CadenceDecision> KeyFrameCadence::OnKeyFrame(Duration at) {
  // Codec headers sent apart from their frame carry the frame's time.
  if (lastKey_ && at == *lastKey_) return std::nullopt;
  if (lastKey_ && at < *lastKey_) {
    // A restarted or rewound clock says nothing about the interval.
    lastKey_ = at;
    qualifying_ = 0;
    qualifyingSum_ = Duration::zero();
    recent_.clear();
    return std::nullopt;
  }
  const std::optional<Duration> last = lastKey_;
  lastKey_ = at;
  if (!last) return std::nullopt;
  const Duration interval = at - *last;
  recent_.push_back(interval);
  if (recent_.size() > static_cast<size_t>(kWatchedIntervals)) recent_.pop_front();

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
    const std::optional<Duration> fallBack = FallBack(interval);
    if (!fallBack) return std::nullopt;
    keyFramesOnly_ = false;
    return CadenceDecision{false, *fallBack};
  }
  if (!qualifies) {
    if (announced_) return std::nullopt;
    announced_ = true;
    return CadenceDecision{false, interval};
  }
  if (qualifying_ < kQualifyingIntervals) return std::nullopt;
  announced_ = true;
  keyFramesOnly_ = true;
  return CadenceDecision{true, qualifyingSum_ / qualifying_};
}
