// Whether the decoder needs more than the stream's key frames: the cadence of key
// frames decides, watched for as long as the stream runs.
#pragma once

#include <optional>

#include "common/types.h"

// Key frames at most this far apart are enough for frames handed out twice a
// second at best: a camera set to an I-frame interval of 1 s qualifies even when
// its key frames come up to 1.2 s apart.
inline constexpr Duration kKeyFramesOnlyUpTo = std::chrono::milliseconds(1250);

// How many intervals in a row must qualify before auto switches to key frames only.
inline constexpr int kQualifyingIntervals = 3;

// Once on key frames only, a key frame lost or held up on the way (a gap of up to
// two intervals) does not switch back: the gap has passed by the time it is seen,
// and decoding every frame again would only cost the next seconds' CPU and two log
// lines. A gap longer than kLateKeyFrameLimit switches back at once (the camera's
// interval grew), and so does a second late key frame within kWatchedIntervals of
// the last one (they keep coming late).
inline constexpr Duration kLateKeyFrameLimit = 2 * kKeyFramesOnlyUpTo;
inline constexpr int kWatchedIntervals = 8;

// A decision to announce: the mode the stream now gets and the key-frame interval
// that decided it.
struct CadenceDecision {
  bool keyFramesOnly = false;
  Duration interval{};
};

// How far apart the frames decoded from key frames alone come, when frames are
// handed out at most once every `pacing`: every key frame, or, when key frames come
// more often than that (an intra-only stream such as Motion JPEG, whose every frame
// is one), the first key frame after each pacing wait. This is the interval the
// log gives for a stream decoded from its key frames.
Duration DecodedKeyFrameInterval(Duration keyInterval, Duration pacing);

// The time a key frame is placed at on one stream's timeline. A stream's own
// timestamps are exact, but some buffers come without one; the arrival clock is
// the machine's, thousands of seconds away from stream time. Mixing the two makes
// the interval between neighbours jump by hours or go back, which flips the
// decoding mode on every such buffer. So the first key frame picks the clock and
// the stream keeps it: by stream time, a later key frame without a timestamp is
// left out of the watch; a stream that starts without timestamps is timed by
// arrival throughout. Not thread-safe.
class KeyFrameClock {
 public:
  // `streamTime`: the buffer's own time, if it has one; `arrival`: when it reached
  // the decoder. Nothing when the key frame cannot be placed on the chosen clock.
  std::optional<Duration> Place(std::optional<Duration> streamTime, Duration arrival);

 private:
  std::optional<bool> byStreamTime_;
};

// Follows the key frames of one stream. Before any decision every frame is
// decoded; kQualifyingIntervals in a row within kKeyFramesOnlyUpTo switch auto to
// key frames only, and what kLateKeyFrameLimit says switches it back. A change of
// mode happens only on a key frame: from there on the decoder has all it needs,
// whichever way it goes. Not thread-safe.
class KeyFrameCadence {
 public:
  explicit KeyFrameCadence(DecodeMode mode)
      : mode_(mode), keyFramesOnly_(mode == DecodeMode::KeyFrames) {}

  // A key frame with stream time `at`. Returns what is to be announced: the first
  // interval seen (the mode the stream got) and every later change of mode; nothing
  // otherwise. A second key buffer at the same time (headers sent apart) counts
  // once; a time that goes back restarts the watch.
  std::optional<CadenceDecision> OnKeyFrame(Duration at);

  // Whether frames other than key frames are to be left undecoded now.
  bool KeyFramesOnly() const { return keyFramesOnly_; }

 private:
  DecodeMode mode_;
  bool keyFramesOnly_;
  bool announced_ = false;
  // Whether the stream, on key frames only, goes back to every frame after
  // `interval`; notes a late key frame that is borne.
  bool FallsBack(Duration interval);

  std::optional<Duration> lastKey_;
  int qualifying_ = 0;        // intervals in a row within kKeyFramesOnlyUpTo
  Duration qualifyingSum_{};  // their sum, for the interval announced
  // On key frames only: intervals since the last late key frame that was borne.
  std::optional<int> sinceLate_;
};
