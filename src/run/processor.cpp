#include "run/processor.h"

#include "common/format.h"
#include "common/log.h"

bool ShowsReading(const ProcessingResult& result) {
  if (result.Status == StatusSuccess) return result.ShouldPost;
  return result.Status == StatusNoChange && result.SpO2Source != ValueSource::None &&
         result.HRSource != ValueSource::None &&
         IsPlausible(result.Reading.Value);
}

Processor::Processor(Recognizer& recognizer, Clock& clock)
    : recognizer_(recognizer), clock_(clock) {}

namespace {

bool insideFrame(const Rectangle& r, const cv::Mat& frame) {
  return !r.Empty() && r.Min.X >= 0 && r.Min.Y >= 0 && r.Max.X <= frame.cols &&
         r.Max.Y <= frame.rows;
}

cv::Mat cropOf(const cv::Mat& frame, const Rectangle& r) {
  return frame(cv::Rect(static_cast<int>(r.Min.X), static_cast<int>(r.Min.Y),
                        static_cast<int>(r.Dx()), static_cast<int>(r.Dy())))
      .clone();
}

struct Recognition {
  Result<Recognized> read;
  int64_t millis = 0;
  int64_t value() const { return read ? read->value : -1; }
  ValueSource source() const { return read ? read->source : ValueSource::None; }
  double confidence() const { return read ? read->confidence : 0; }
  bool unchecked() const { return read && read->unchecked; }
};

Recognition timedRecognize(Recognizer& recognizer, Clock& clock, const cv::Mat& crop,
                           const std::string& label) {
  const MonoTime start = clock.Now();
  Result<Recognized> read = recognizer.Recognize(crop, label);
  return Recognition{std::move(read), Millis(clock.Now() - start)};
}

ProcessingResult resultOf(ProcessingStatus status, int64_t spo2, int64_t hr,
                          const std::string& timestamp, int64_t frameNum) {
  ProcessingResult r;
  r.Status = status;
  r.Reading.Value[Vital::SpO2] = spo2;
  r.Reading.Value[Vital::HR] = hr;
  r.Reading.Timestamp = timestamp;
  r.Reading.FrameNum = frameNum;
  return r;
}

}  // namespace

ProcessingResult Processor::processFrame(const cv::Mat& frame, int64_t frameNum,
                                         const std::optional<ScreenLayout>& layout,
                                         const Reading& lastPosted) {
  const std::string timestamp = TimeOfDayMillis(clock_.WallNow());
  const MonoTime start = clock_.Now();

  if (!layout || !insideFrame(layout->SpO2Area, frame) || !insideFrame(layout->HRArea, frame)) {
    logMessage(LogTarget::Both, LogLevel::Error, "  Display areas do not lie inside the frame");
    return resultOf(StatusLowConfidence, -1, -1, timestamp, frameNum);
  }
  cv::Mat spo2Crop = cropOf(frame, layout->SpO2Area);
  cv::Mat hrCrop = cropOf(frame, layout->HRArea);

  const bool unchanged = last_.Held &&
                         spo2Remembered_.Matches(spo2Crop, last_.Images[Vital::SpO2]) &&
                         hrRemembered_.Matches(hrCrop, last_.Images[Vital::HR]);
  const bool retryDue = unchanged && !last_.Read && start - last_.ReadAt >= kFailedReadRetry;
  if (retryDue) {
    logMessage(LogTarget::Console, LogLevel::Debug, "  Reading again crops that could not be read");
  } else if (unchanged) {
    // Nothing to read: the recognizer may spend the frame on what waited.
    recognizer_.Idle();
    ProcessingResult r = resultOf(StatusNoChange, last_.Values[Vital::SpO2],
                                  last_.Values[Vital::HR], timestamp, frameNum);
    r.SpO2Source = r.HRSource = last_.Read ? ValueSource::Unchanged : ValueSource::None;
    r.SpO2Crop = std::move(spo2Crop);
    r.HRCrop = std::move(hrCrop);
    return r;
  }

  // Remembered before recognition, whatever its outcome, so a crop that keeps
  // failing is not sent to the service again on every frame.
  last_.Images[Vital::SpO2] = spo2Crop.clone();
  last_.Images[Vital::HR] = hrCrop.clone();
  last_.Held = true;

  last_.ReadAt = start;
  Recognition spo2 = timedRecognize(recognizer_, clock_, spo2Crop, "SpO2");
  Recognition hr = timedRecognize(recognizer_, clock_, hrCrop, "HR");
  last_.Read = spo2.read && hr.read;

  ProcessingResult result = resultOf(StatusSuccess, spo2.value(), hr.value(), timestamp, frameNum);
  result.RecognitionMillis[Vital::SpO2] = spo2.millis;
  result.RecognitionMillis[Vital::HR] = hr.millis;
  result.SpO2Source = spo2.source();
  result.HRSource = hr.source();
  result.SpO2Conf = spo2.confidence();
  result.HRConf = hr.confidence();
  result.SpO2Unchecked = spo2.unchecked();
  result.HRUnchecked = hr.unchecked();
  result.SpO2Crop = std::move(spo2Crop);
  result.HRCrop = std::move(hrCrop);

  if (!spo2.read || !hr.read) {
    std::string msg;
    if (!spo2.read) msg += Format("SpO2: %v ", spo2.read.error());
    if (!hr.read) msg += Format("HR: %v", hr.read.error());
    logMessage(LogTarget::Both, LogLevel::Warning, "  ⚠️  OCR error: %s", msg);
    result.Status = StatusLowConfidence;
    result.FailureReason = "OCR error: " + msg;
    return result;
  }

  // An answer the crop could not test is no reading: a model that misreads a crop
  // nothing can check must not get its number posted, nor remembered as a reading of
  // that picture. The row shows it, so that a person may approve it; the crops are read
  // again after a while, as crops that could not be read are.
  if (spo2.unchecked() || hr.unchecked()) {
    std::string which;
    if (spo2.unchecked()) which += Format("SpO2 %d", spo2.value());
    if (hr.unchecked()) which += Format("%sHR %d", which.empty() ? "" : ", ", hr.value());
    logMessage(LogTarget::Both, LogLevel::Warning,
               "  ⚠️  Vision answer the display cannot check: %s - not posted", which);
    last_.Read = false;
    result.Status = StatusLowConfidence;
    result.FailureReason = "unchecked vision answer: " + which;
    return result;
  }

  last_.Values[Vital::SpO2] = spo2.value();
  last_.Values[Vital::HR] = hr.value();
  const int64_t spo2Value = spo2.value(), hrValue = hr.value();
  if (!IsPlausible(result.Reading.Value)) {
    logMessage(LogTarget::Both, LogLevel::Warning,
               "  ⚠️  Invalid values: SpO2=%d, HR=%d - skipping", spo2Value, hrValue);
    result.Status = StatusCorrupted;
    result.FailureReason = "implausible values";
    return result;
  }
  // Only answers that passed are remembered, or a misread would answer for the same
  // picture for the rest of the run.
  recognizer_.Remember(*spo2.read, "SpO2");
  recognizer_.Remember(*hr.read, "HR");
  if (result.Reading.Value == lastPosted.Value) {
    result.Status = StatusNoChange;
    return result;
  }
  logMessage(LogTarget::Console, LogLevel::Info, "📊 SpO2: %d%%  HR: %d bpm", spo2Value, hrValue);
  result.ShouldPost = true;
  return result;
}
