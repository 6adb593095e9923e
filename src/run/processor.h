// The frame processor: one locked frame in, one classified reading out.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/types.h"
#include "common/vitals.h"
#include "reading/crop_compare.h"
#include "reading/recognizer.h"

// Crops that could not be read are remembered, so that the service is not asked
// about them on every frame, and read again after this while they stay the same:
// a single 429 or a moment of network trouble must not leave a steady display
// unread for good.
constexpr auto kFailedReadRetry = std::chrono::seconds(10);

// Whether every value lies in its plausible range (the display values' table, both
// ends included); a reading with any value outside is StatusCorrupted.
inline bool IsPlausible(const PerVital<int64_t>& values) {
  for (Vital v : kVitals) {
    if (!InPlausibleRange(v, values[v])) return false;
  }
  return true;
}

// Whether `result` carries a reading the display shows now: a new pair, or an
// unchanged one whose values were read without error and are plausible. Crops that
// match crops which could not be read carry no reading.
bool ShowsReading(const ProcessingResult& result);
// What the processor remembers of the last crops it sent to recognition, so that a
// display showing the same picture is not read again. It outlives a new detection:
// after one, crops equal to the remembered ones are still unchanged.
struct LastCrops {
  PerVital<cv::Mat> Images;  // copies of the crops
  bool Held = false;         // Images holds crops
  bool Read = false;         // every one was read without error
  MonoTime ReadAt{};         // when they were read (or tried)
  // The values of the last recognition in which every crop was read without error.
  PerVital<int64_t> Values{};
};

// Classifies frames; it posts nothing (the frame loop's publish step does). Reads
// crops through the recognizer it is given and measures its timings on `clock`;
// both are borrowed and must outlive it. It owns its memory of the last crops.
class Processor {
 public:
  Processor(Recognizer& recognizer, Clock& clock);

  // Cuts each value's display area out of `frame` (the rotated base frame), reads them
  // unless they are unchanged, and classifies the pair: StatusNoChange (unchanged
  // crops, or the pair equals `lastPosted`), StatusLowConfidence (a recognizer
  // error), StatusCorrupted (implausible), or StatusSuccess with ShouldPost (a new
  // reading, printed as "📊 SpO2: ..."). Unchanged crops carry the remembered values
  // with the source Unchanged, or None when those crops could not be read; such
  // crops are read again once kFailedReadRetry has passed since they were tried. A
  // plausible pair's answers are handed back to the recognizer to remember. Requires
  // the locked `layout` to be present and inside the frame (otherwise:
  // StatusLowConfidence with -1 for every value and an error line). `lastPosted` is the
  // publication's last posted reading. The result carries the crops and how long
  // each recognition took.
  ProcessingResult processFrame(const cv::Mat& frame, int64_t frameNum,
                                const std::optional<ScreenLayout>& layout,
                                const Reading& lastPosted);

  const LastCrops& Remembered() const { return last_; }

 private:
  Recognizer& recognizer_;
  Clock& clock_;
  LastCrops last_;
  // The unchanged check against the remembered crops, with what it learnt about them
  // kept while they stay.
  PerVital<RememberedImage> remembered_;
};

inline Processor NewProcessor(Recognizer& recognizer, Clock& clock) {
  return Processor(recognizer, clock);
}
