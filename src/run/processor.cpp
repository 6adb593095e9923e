#include "run/processor.h"

#include "common/format.h"
#include "common/log.h"

bool ShowsReading(const ProcessingResult& result) {
  if (result.Status == StatusSuccess) return result.ShouldPost;
  if (result.Status != StatusNoChange) return false;
  for (Vital v : kVitals) {
    if (result.Source[v] == ValueSource::None) return false;
  }
  return IsPlausible(result.Reading.Value);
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

ProcessingResult resultOf(ProcessingStatus status, const PerVital<int64_t>& values,
                          const std::string& timestamp, int64_t frameNum) {
  ProcessingResult r;
  r.Status = status;
  r.Reading.Value = values;
  r.Reading.Timestamp = timestamp;
  r.Reading.FrameNum = frameNum;
  return r;
}

bool insideFrame(const ScreenLayout& layout, const cv::Mat& frame) {
  for (Vital v : kVitals) {
    if (!insideFrame(layout.Area[v], frame)) return false;
  }
  return true;
}

// Stops at the first crop that differs: the rest cannot make the frame unchanged.
bool cropsMatch(PerVital<RememberedImage>& checks, const PerVital<cv::Mat>& crops,
                const PerVital<cv::Mat>& remembered) {
  for (Vital v : kVitals) {
    if (!checks[v].Matches(crops[v], remembered[v])) return false;
  }
  return true;
}

// "SpO2: <error> HR: <error>": each value's error that there is, named by its label,
// a space after every value but the last.
std::string errorsOf(const PerVital<Recognition>& read) {
  std::string msg;
  for (Vital v : kVitals) {
    if (read[v].read) continue;
    msg += Format("%s: %v", std::string(TraitsOf(v).label), read[v].read.error());
    if (v != kVitals.back()) msg += " ";
  }
  return msg;
}

// "SpO2 97, HR 64": each value whose answer the crop could not test; empty for none.
std::string uncheckedOf(const PerVital<Recognition>& read) {
  std::string which;
  for (Vital v : kVitals) {
    if (!read[v].unchecked()) continue;
    which += Format("%s%s %d", which.empty() ? "" : ", ", std::string(TraitsOf(v).label),
                    read[v].value());
  }
  return which;
}

}  // namespace

ProcessingResult Processor::processFrame(const cv::Mat& frame, int64_t frameNum,
                                         const std::optional<ScreenLayout>& layout,
                                         const Reading& lastPosted) {
  const std::string timestamp = TimeOfDayMillis(clock_.WallNow());
  const MonoTime start = clock_.Now();

  if (!layout || !insideFrame(*layout, frame)) {
    logMessage(LogTarget::Both, LogLevel::Error, "  Display areas do not lie inside the frame");
    PerVital<int64_t> unread;
    unread.of.fill(-1);
    return resultOf(StatusLowConfidence, unread, timestamp, frameNum);
  }
  PerVital<cv::Mat> crops;
  for (Vital v : kVitals) crops[v] = cropOf(frame, layout->Area[v]);

  const bool unchanged = last_.Held && cropsMatch(remembered_, crops, last_.Images);
  const bool retryDue = unchanged && !last_.Read && start - last_.ReadAt >= kFailedReadRetry;
  if (retryDue) {
    logMessage(LogTarget::Console, LogLevel::Debug, "  Reading again crops that could not be read");
  } else if (unchanged) {
    // Nothing to read: the recognizer may spend the frame on what waited.
    recognizer_.Idle();
    ProcessingResult r = resultOf(StatusNoChange, last_.Values, timestamp, frameNum);
    r.Source.of.fill(last_.Read ? ValueSource::Unchanged : ValueSource::None);
    r.Crop = std::move(crops);
    return r;
  }

  // Remembered before recognition, whatever its outcome, so a crop that keeps
  // failing is not sent to the service again on every frame.
  for (Vital v : kVitals) last_.Images[v] = crops[v].clone();
  last_.Held = true;

  last_.ReadAt = start;
  PerVital<Recognition> read;
  PerVital<int64_t> values;
  bool allRead = true;
  for (Vital v : kVitals) {
    read[v] = timedRecognize(recognizer_, clock_, crops[v], TraitsOf(v).label);
    values[v] = read[v].value();
    allRead = allRead && read[v].read;
  }
  last_.Read = allRead;

  ProcessingResult result = resultOf(StatusSuccess, values, timestamp, frameNum);
  for (Vital v : kVitals) {
    result.RecognitionMillis[v] = read[v].millis;
    result.Source[v] = read[v].source();
    result.Conf[v] = read[v].confidence();
    result.Unchecked[v] = read[v].unchecked();
  }
  result.Crop = std::move(crops);

  if (!allRead) {
    const std::string msg = errorsOf(read);
    logMessage(LogTarget::Both, LogLevel::Warning, "  ⚠️  OCR error: %s", msg);
    result.Status = StatusLowConfidence;
    result.FailureReason = "OCR error: " + msg;
    return result;
  }

  // An answer the crop could not test is no reading: a model that misreads a crop
  // nothing can check must not get its number posted, nor remembered as a reading of
  // that picture. The row shows it, so that a person may approve it; the crops are read
  // again after a while, as crops that could not be read are.
  if (const std::string which = uncheckedOf(read); !which.empty()) {
    logMessage(LogTarget::Both, LogLevel::Warning,
               "  ⚠️  Vision answer the display cannot check: %s - not posted", which);
    last_.Read = false;
    result.Status = StatusLowConfidence;
    result.FailureReason = "unchecked vision answer: " + which;
    return result;
  }

  last_.Values = values;
  const int64_t spo2Value = values[Vital::SpO2], hrValue = values[Vital::HR];
  if (!IsPlausible(values)) {
    // The line of the two values the display has always shown.
    logMessage(LogTarget::Both, LogLevel::Warning,
               "  ⚠️  Invalid values: SpO2=%d, HR=%d - skipping", spo2Value, hrValue);
    result.Status = StatusCorrupted;
    result.FailureReason = "implausible values";
    return result;
  }
  // Only answers that passed are remembered, or a misread would answer for the same
  // picture for the rest of the run.
  for (Vital v : kVitals) recognizer_.Remember(*read[v].read, TraitsOf(v).label);
  if (values == lastPosted.Value) {
    result.Status = StatusNoChange;
    return result;
  }
  logMessage(LogTarget::Console, LogLevel::Info, "📊 SpO2: %d%%  HR: %d bpm", spo2Value, hrValue);
  result.ShouldPost = true;
  return result;
}
