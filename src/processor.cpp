/*
 * Turns one frame into a classified reading and, in a separate step, posts a reading to Home
 * Assistant. A frame passes the layout check, is cropped, and ends early when both crops match the
 * remembered ones; otherwise both are recognized, then checked against the plausible ranges and
 * the last pair handed out. ProcessingState carries the remembered crops, values and counters from
 * call to call, so frames sharing one state must be processed in order and one at a time.
 * ShouldPost is set only for a plausible, changed pair; processFrame itself posts nothing.
 */
#include "processor.h"

#include <chrono>

#include "gemini_ocr.h"
#include "homeassistant.h"
#include "ocr.h"

Processor::Processor(const Config* cfg, LogWriter* log)
    : config(cfg),
      logger(log),
      recognize(GeminiOCR),
      postState([](const Config& c, const std::string& entityID, int64_t value,
                   const std::string& unit, const std::string& friendlyName) {
        return postToHomeAssistant(c, entityID, value, unit, friendlyName);
      }) {}

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

int64_t msSince(SteadyTime start) { return Millis(std::chrono::steady_clock::now() - start); }

// Max is exclusive, so a rectangle may end exactly at the frame's edge: in a frame 640 columns
// wide, Max.X = 640 passes and 641 does not.
bool insideFrame(const Rectangle& r, const cv::Mat& frame) {
  return !r.Empty() && r.Min.X >= 0 && r.Min.Y >= 0 && r.Max.X <= frame.cols &&
         r.Max.Y <= frame.rows;
}

// A cv::Mat region shares its parent's pixels; the clone gives the crop its own, so it neither
// changes with the frame nor keeps the whole frame in memory.
cv::Mat cropOf(const cv::Mat& frame, const Rectangle& r) {
  return frame(cv::Rect(static_cast<int>(r.Min.X), static_cast<int>(r.Min.Y),
                        static_cast<int>(r.Dx()), static_cast<int>(r.Dy())))
      .clone();
}

struct Recognition {
  Result<int64_t> value;
  int64_t millis = 0;
};

// The time is taken whether or not recognition succeeds, so failed calls show up in the timings
// too.
Recognition timedRecognize(const RecognizeFn& recognize, const cv::Mat& crop,
                           const std::string& label) {
  const SteadyTime start = std::chrono::steady_clock::now();
  Result<int64_t> value = recognize(crop, label);
  return Recognition{std::move(value), msSince(start)};
}

ProcessingResult resultOf(ProcessingStatus status, int64_t spo2, int64_t hr,
                          const std::string& timestamp, int64_t frameNum) {
  ProcessingResult r;
  r.Status = status;
  r.Reading.SpO2 = spo2;
  r.Reading.HR = hr;
  r.Reading.Timestamp = timestamp;
  r.Reading.FrameNum = frameNum;
  return r;
}

}  // namespace

ProcessingResult Processor::processFrame(const cv::Mat& frame, int64_t frameNum,
                                         ProcessingState& state, TimingData& timing) {
  const std::string timestamp = TimeOfDayMillis(std::chrono::system_clock::now());
  const SteadyTime start = std::chrono::steady_clock::now();

  // This must come before cropping, because OpenCV throws on a region that reaches outside its
  // image. The remembered state is left untouched.
  if (!state.Layout || !insideFrame(state.Layout->SpO2Area, frame) ||
      !insideFrame(state.Layout->HRArea, frame)) {
    logMessage(LogTarget::Both, LogLevel::Error, "  Display areas do not lie inside the frame");
    timing.Total = msSince(start);
    return resultOf(StatusLowConfidence, -1, -1, timestamp, frameNum);
  }
  cv::Mat spo2Crop = cropOf(frame, state.Layout->SpO2Area);
  cv::Mat hrCrop = cropOf(frame, state.Layout->HRArea);

  // Both crops must match: a change in one display has both read again. The values returned are
  // those of the last call in which both were recognized.
  if (state.HasPrevImages && imagesMatch(spo2Crop, state.PrevSpO2Img) &&
      imagesMatch(hrCrop, state.PrevHRImg)) {
    timing.Total = msSince(start);
    return resultOf(StatusNoChange, state.PrevSpO2Result, state.PrevHRResult, timestamp, frameNum);
  }

  // Remembered before recognition, whatever its outcome, so a crop that keeps
  // failing is not sent to the service again on every frame.
  state.PrevSpO2Img = spo2Crop.clone();
  state.PrevHRImg = hrCrop.clone();
  state.HasPrevImages = true;

  // Both crops are read even when the first fails, so the warning below can name both errors.
  Recognition spo2 = timedRecognize(recognize, spo2Crop, "SpO2");
  timing.OCR_SpO2 = spo2.millis;
  Recognition hr = timedRecognize(recognize, hrCrop, "HR");
  timing.OCR_HR = hr.millis;
  spo2Crop.release();
  hrCrop.release();

  // -1 marks a value that could not be read. If SpO2 reads 97 and HR fails, the low-confidence
  // result carries 97 and -1.
  const int64_t spo2Value = spo2.value ? *spo2.value : -1;
  const int64_t hrValue = hr.value ? *hr.value : -1;
  if (!spo2.value || !hr.value) {
    std::string msg;
    if (!spo2.value) msg += Format("SpO2: %v ", spo2.value.error());
    if (!hr.value) msg += Format("HR: %v", hr.value.error());
    logMessage(LogTarget::Both, LogLevel::Warning, "  ⚠️  OCR error: %s", msg);
    timing.Total = msSince(start);
    return resultOf(StatusLowConfidence, spo2Value, hrValue, timestamp, frameNum);
  }

  // Stored before the range check, so an unchanged picture of an implausible pair is answered from
  // here without another recognition.
  state.PrevSpO2Result = spo2Value;
  state.PrevHRResult = hrValue;
  ProcessingResult result = resultOf(StatusSuccess, spo2Value, hrValue, timestamp, frameNum);

  // An SpO2 of 49 is rejected and 50 accepted. LastPosted keeps the earlier pair, so a rejected
  // one does not affect the next comparison.
  if (spo2Value < kMinSpO2 || spo2Value > kMaxSpO2 || hrValue < kMinHR || hrValue > kMaxHR) {
    logMessage(LogTarget::Both, LogLevel::Warning,
               "  ⚠️  Invalid values: SpO2=%d, HR=%d - skipping", spo2Value, hrValue);
    result.Status = StatusCorrupted;
    timing.Total = msSince(start);
    return result;
  }
  // A picture can differ while its numbers do not: 97 and 62 read again after 97 and 62 is no
  // change, and nothing is posted.
  if (spo2Value == state.LastPosted.SpO2 && hrValue == state.LastPosted.HR) {
    result.Status = StatusNoChange;
    timing.Total = msSince(start);
    return result;
  }
  // Recorded when the pair is handed out, before any post is attempted; postReading does not alter
  // it.
  state.LastPosted = result.Reading;
  timing.Total = msSince(start);
  logMessage(LogTarget::Console, LogLevel::Info, "📊 SpO2: %d%%  HR: %d bpm", spo2Value, hrValue);
  result.ShouldPost = true;
  return result;
}

Result<void> Processor::postReading(const Reading& reading, ProcessingState& state) {
  if (!config) {
    logMessage(LogTarget::LogFile, LogLevel::Info, "  ⓘ  Skipping HASS post (test mode)");
    return {};
  }
  Result<void> spo2 = postState(*config, "sensor.pulse_ox_spo2", reading.SpO2, "%", "SpO2");
  Result<void> hr = postState(*config, "sensor.pulse_ox_hr", reading.HR, "bpm", "Heart Rate");
  if (spo2 && hr) {
    ++state.SuccessCount;
    return {};
  }
  // Counted per reading, not per sensor: two failed posts still add one.
  ++state.FailureCount;
  return spo2 ? hr : spo2;
}
