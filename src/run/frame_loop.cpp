#include "run/frame_loop.h"

#include <algorithm>
#include <chrono>

#include "common/image_file.h"
#include "common/log.h"
#include "layout/base_frame.h"
#include "layout/detection.h"
#include "layout/locked_frame.h"
#include "publish/notification_markers.h"
#include "reading/timestamp_ocr.h"
#include "run/timing_table.h"
#include "publish/publication.h"

namespace {

constexpr auto kDetectionFailNotifyAfter = std::chrono::seconds(300);

enum class Step { Next, Stop };

// Splits one iteration's time into consecutive parts in whole milliseconds that
// add up to the whole: a part is the milliseconds elapsed at its end less those
// elapsed at the end of the part before, so truncation never loses time between
// the columns of the timing table.
class Laps {
 public:
  explicit Laps(Clock& clock) : clock_(clock) {}
  MonoTime Start() {
    start_ = clock_.Now();
    marked_ = 0;
    return start_;
  }
  // The part that ends now.
  int64_t Lap() {
    const int64_t at = Millis(clock_.Now() - start_);
    const int64_t part = at - marked_;
    marked_ = at;
    return part;
  }
  // The parts so far, together.
  int64_t Total() const { return marked_; }

 private:
  Clock& clock_;
  MonoTime start_{};
  int64_t marked_ = 0;
};

// The frame loop: one object per run of it, over the run's source, processor and
// state, with the outside it was given.
class FrameLoop {
 public:
  FrameLoop(FrameSource& source, Processor& processor, ProcessingState& state,
            const LoopOutside& outside)
      : source_(source),
        processor_(processor),
        state_(state),
        out_(outside),
        clock_(outside.clock ? *outside.clock : RealClock()),
        testMode_(nullptr, clock_, outside.stop),
        publication_(outside.publication ? *outside.publication : testMode_),
        lastFrameAt_(clock_.Now()),
        laps_(clock_) {}

  FrameOutcome Run() {
    logMessage(LogTarget::Console, LogLevel::Info, "Processing frames from: %s", source_.Name());
    logMessage(LogTarget::Console, LogLevel::Info, "");
    for (;;) {
      const Step step = Iterate();
      WatchCamera();
      publication_.Tick();
      TellPass();
      if (step == Step::Stop) break;
    }
    return outcome_;
  }

 private:
  // The road of one frame: wait out a detection back-off, acquire, check the frame
  // is usable, prepare the base frame, lock the layout (or back off), turn the frame
  // level, check the layout still fits, read the display, publish what it shows,
  // give the frame its review row, and account for the frame.
  Step Iterate() {
    const MonoTime iterationStart = laps_.Start();
    logMessage(LogTarget::Console, LogLevel::Debug, "[LOOP] Starting iteration");
    if (Stopped()) return Step::Stop;
    if (BackoffPending()) return DrainOneFrame();
    EndBackoffIfOver();

    TimingData timing;
    FrameRead got = Acquire(timing);
    const Step nextOrStop = got.shouldContinue ? Step::Next : Step::Stop;
    if (got.error) {
      logMessage(LogTarget::Both, LogLevel::Error, "Error reading frame: %v", *got.error);
      outcome_ = FrameOutcome::Unreadable;
      return nextOrStop;
    }
    if (!Usable(got)) return nextOrStop;
    const cv::Mat raw = std::move(got.image);
    cv::Mat base = Prepare(raw, timing);
    outcome_ = FrameOutcome::NoDisplay;
    if (base.empty()) return nextOrStop;
    if (!LockLayout(base)) return nextOrStop;
    const cv::Mat frame = Level(base, timing);
    if (!LayoutFits(frame)) return Step::Next;

    const ProcessingResult result = Read(frame, timing);
    outcome_ = ShowsReading(result) ? FrameOutcome::Read : FrameOutcome::NoNumber;
    Publish(result, timing);
    Review(raw, result, timing);
    Account(result, timing);

    if (!got.shouldContinue) return Step::Stop;
    logMessage(LogTarget::Console, LogLevel::Debug, "[LOOP] Iteration complete in %dms",
               Millis(clock_.Now() - iterationStart));
    return Step::Next;
  }

  bool Stopped() const { return out_.stop && out_.stop->Requested(); }

  bool BackoffPending() const {
    return IsSet(state_.DetectWaitUntil) && clock_.Now() < state_.DetectWaitUntil;
  }

  // While backing off, frames are still pulled at the source's pace, and dropped.
  Step DrainOneFrame() {
    const FrameRead drained = source_.Next();
    NoteArrival(drained);
    if (!drained.shouldContinue || !source_.IsActive()) return Step::Stop;
    return Step::Next;
  }

  // A frame arrived, whatever its use: the camera is there.
  void NoteArrival(const FrameRead& got) {
    if (!got.image.empty() || got.tooSmall) lastFrameAt_ = clock_.Now();
  }

  // One notification when no frame has come for kCameraLostAfter (unless one was
  // sent within the hour), and one when frames return after it was sent.
  void WatchCamera() {
    const bool lost = clock_.Now() - lastFrameAt_ >= kCameraLostAfter;
    if (lost && !cameraLost_) {
      cameraLost_ = true;
      logMessage(LogTarget::Both, LogLevel::Warning, "  ⚠️  Camera lost: no frames for 60 s");
      if (out_.notifier && !recentCameraLostNotification(clock_)) {
        lostNotified_ = Notify("Camera lost: no frames for 60 s");
        if (lostNotified_) markCameraLostNotification(clock_);
      }
    } else if (!lost && cameraLost_) {
      cameraLost_ = false;
      logMessage(LogTarget::Both, LogLevel::Info, "  ✓ Camera back: frames again");
      if (lostNotified_) (void)Notify("Camera back: frames again");
      lostNotified_ = false;
    }
  }

  void TellPass() {
    if (!out_.afterPass) return;
    out_.afterPass(PassReport{cameraLost_, state_.ProcessedCount, publication_.SuccessCount(),
                              publication_.LastAccepted()});
  }

  bool Notify(const std::string& message) {
    auto sent = out_.notifier->Notify(out_.notificationTitle, message);
    if (!sent) {
      logMessage(LogTarget::Both, LogLevel::Warning, "  Failed to send notification: %v",
                 sent.error());
    }
    return sent.has_value();
  }

  // A frame the loop can work with. Frames too small for the display areas are
  // reported once per run of them; a change of size drops the locked layout, which
  // was found on frames of the old size.
  bool Usable(const FrameRead& got) {
    if (got.tooSmall) {
      if (!smallFrames_) {
        logMessage(LogTarget::Both, LogLevel::Warning,
                   "  ⚠️  Camera frames too small: %dx%d (need 640x480)", got.tooSmall->width,
                   got.tooSmall->height);
      }
      smallFrames_ = true;
      return false;
    }
    if (got.image.empty()) return false;
    smallFrames_ = false;
    const cv::Size size = got.image.size();
    if (frameSize_ != cv::Size() && size != frameSize_ && !state_.NeedsDetection()) {
      logMessage(LogTarget::Both, LogLevel::Warning,
                 "Camera frame size changed from %dx%d to %dx%d! Resetting detection.",
                 frameSize_.width, frameSize_.height, size.width, size.height);
      state_.ResetDetection();
    }
    frameSize_ = size;
    return true;
  }

  void EndBackoffIfOver() {
    if (!IsSet(state_.DetectWaitUntil)) return;
    logMessage(LogTarget::Both, LogLevel::Info, "⏰ Detection wait complete, resuming...");
    state_.DetectWaitUntil = MonoTime{};
    state_.DetectFailStage = kDetectResumeStage;
  }

  // The acquisition right after a first corrupted frame skips the pacing, once:
  // whatever that frame turns out to be, the next one is paced again.
  FrameRead Acquire(TimingData& timing) {
    FrameRead got;
    if (retryAtOnce_) {
      retryAtOnce_ = false;
      logMessage(LogTarget::Console, LogLevel::Debug,
                 "  Using NextImmediate() due to consecutive failure");
      got = source_.NextImmediate();
    } else {
      got = source_.Next();
    }
    timing.Acquire = laps_.Lap();
    logMessage(LogTarget::Console, LogLevel::Debug, "[LOOP] Frame acquired in %dms",
               timing.Acquire);
    NoteArrival(got);
    return got;
  }

  // The base frame of `raw`, counted; every tenth also has its camera clock checked,
  // and the first is saved. Empty when it cannot be prepared. Once a layout is locked,
  // only what the display areas are cut from is prepared (the rest stays black); the
  // first frame, which is saved, and every frame detection runs on are prepared whole.
  cv::Mat Prepare(const cv::Mat& raw, TimingData& timing) {
    const bool locked = !state_.NeedsDetection() && state_.Layout && state_.ProcessedCount > 0;
    cv::Mat base = locked ? lockedFrames_.Prepare(raw, state_.LockedRotation, *state_.Layout)
                          : prepareBaseFrame(raw);
    timing.Preprocess = laps_.Lap();
    if (base.empty()) return {};

    state_.ProcessedCount++;
    state_.TimestampCheckCounter++;
    if (state_.TimestampCheckCounter >= 10) {
      state_.TimestampCheckCounter = 0;
      CheckCameraClock(raw);
    }
    timing.ClockRead = laps_.Lap();
    if (state_.ProcessedCount == 1) SaveFirstBaseFrame(base);
    timing.FileIO = laps_.Lap();
    return base;
  }

  void CheckCameraClock(const cv::Mat& raw) {
    if (!out_.clockReader) return;
    auto lag = out_.clockReader->LagAt(raw, clock_.WallNow());
    if (!lag) {
      logMessage(LogTarget::Both, LogLevel::Warning, "  Timestamp OCR failed: %v", lag.error());
    } else if (*lag > 3) {
      logMessage(LogTarget::Both, LogLevel::Warning, "  Camera timestamp lag: %ds behind server",
                 *lag);
    } else if (*lag < -3) {
      logMessage(LogTarget::Both, LogLevel::Warning,
                 "  Camera timestamp ahead: %ds ahead of server", -*lag);
    }
  }

  void SaveFirstBaseFrame(const cv::Mat& base) {
    if (out_.firstFramePath.empty()) return;
    // A missing output directory or a full disk must not stop monitoring, but an
    // image that is not there is not announced as saved.
    if (auto saved = SaveImage(out_.firstFramePath, base); !saved) {
      logMessage(LogTarget::Both, LogLevel::Warning, "Could not save base frame: %v",
                 saved.error());
      return;
    }
    logMessage(LogTarget::Both, LogLevel::Info,
               "💾 Saved base frame to test_output/pre_threshold_gray.png");
  }

  // True when a layout is locked, running detection first when none is. A failed
  // detection backs off and may notify.
  bool LockLayout(const cv::Mat& base) {
    if (!state_.NeedsDetection()) return true;
    logMessage(LogTarget::Both, LogLevel::Info, "🔍 Running detection...");
    const DetectionResult det = DetectRotationAndWidth(base);
    if (!det.Success) {
      OnDetectionFailure();
      return false;
    }
    OnDetectionSuccess(det);
    return true;
  }

  void OnDetectionSuccess(const DetectionResult& det) {
    if (state_.DetectFailStage > 0) {
      logMessage(LogTarget::Both, LogLevel::Info, "✅ Detection recovered after %d attempts",
                 state_.DetectFailStage);
    }
    state_.DetectFailStage = 0;
    state_.DetectionFailStart = MonoTime{};
    state_.NotifiedDetectionFailure = false;
    state_.LockedRotation = det.Rotation;
    state_.LockedScale = det.ScaleFactor;
    state_.Layout = ScreenLayout{det.Area};
    state_.LayoutValid = true;
    state_.ConsecutiveFailures = 0;
    logMessage(LogTarget::Both, LogLevel::Info, "✓ Detection complete:");
    logMessage(LogTarget::Both, LogLevel::Info, "  Rotation: %.3f°", det.Rotation);
    logMessage(LogTarget::Both, LogLevel::Info, "  Scale: %.3f (width %dpx → 860px)",
               det.ScaleFactor, det.Width);
    for (Vital v : kVitals) {
      const Rectangle& a = det.Area[v];
      logMessage(LogTarget::Both, LogLevel::Info, "  %sX[%d-%d] Y[%d-%d]",
                 std::string(TraitsOf(v).areaLogName), a.Min.X, a.Max.X, a.Min.Y, a.Max.Y);
    }
  }

  void OnDetectionFailure() {
    state_.DetectFailStage++;
    state_.ConsecutiveFailures = 0;
    if (!IsSet(state_.DetectionFailStart)) state_.DetectionFailStart = clock_.Now();
    if (!state_.NotifiedDetectionFailure &&
        clock_.Now() - state_.DetectionFailStart > kDetectionFailNotifyAfter &&
        !recentDetectionFailNotification(clock_)) {
      state_.NotifiedDetectionFailure = true;
      NotifyDetectionFailing();
    }
    BackOff();
  }

  void NotifyDetectionFailing() {
    if (!out_.notifier) return;
    auto sent = out_.notifier->Notify(out_.notificationTitle,
                                      "Detection failing for 5+ minutes - pulse-ox not visible?");
    if (!sent) {
      logMessage(LogTarget::Both, LogLevel::Warning, "  Failed to send notification: %v",
                 sent.error());
      return;
    }
    markDetectionFailNotification(clock_);
  }

  void BackOff() {
    const int64_t stage = state_.DetectFailStage;
    if (stage <= 6) {
      logMessage(LogTarget::Both, LogLevel::Warning,
                 "  Detection failed (#%d) - trying next frame...", stage);
      return;
    }
    const int seconds = stage == 7 ? 10 : stage == 8 ? 30 : 60;
    state_.DetectWaitUntil = clock_.Now() + std::chrono::seconds(seconds);
    logMessage(LogTarget::Both, LogLevel::Warning, "  Detection failed (#%d) - waiting %ds...",
               stage, seconds);
  }

  // The base frame turned by the locked rotation where the display areas lie (the
  // rest is black: nothing reads it); a rotation of 0 uses it as it is.
  // The locked scale factor is never applied. Timed with the detection before it.
  cv::Mat Level(const cv::Mat& base, TimingData& timing) {
    cv::Mat level = base;
    if (state_.LockedRotation != 0 && state_.Layout) {
      level = RotateAreas(base, state_.LockedRotation, state_.Layout->Areas());
    } else if (state_.LockedRotation != 0) {
      level = applyTransforms(base, state_.LockedRotation, 1.0);
    }
    timing.Scale = laps_.Lap();
    return level;
  }

  // True when the locked areas lie inside the frame; only the maximum corners can
  // leave it, since detection never yields negative minimums. A layout that no
  // longer fits (the camera changed resolution) is dropped.
  bool LayoutFits(const cv::Mat& frame) {
    if (!state_.Layout) return true;
    const ScreenLayout& l = *state_.Layout;
    logMessage(LogTarget::Both, LogLevel::Debug, "Frame size: %dx%d", frame.cols, frame.rows);
    bool fits = true;
    for (Vital v : kVitals) {
      const Rectangle& a = l.Area[v];
      logMessage(LogTarget::Both, LogLevel::Debug, "%s area: X[%d-%d] Y[%d-%d]",
                 std::string(TraitsOf(v).label), a.Min.X, a.Max.X, a.Min.Y, a.Max.Y);
      fits = fits && a.Max.X <= frame.cols && a.Max.Y <= frame.rows;
    }
    if (fits) return true;
    logMessage(LogTarget::Both, LogLevel::Error,
               "Layout coordinates exceed frame dimensions! Resetting detection.");
    state_.ResetDetection();
    return false;
  }

  ProcessingResult Read(const cv::Mat& frame, TimingData& timing) {
    logMessage(LogTarget::Console, LogLevel::Debug, "[LOOP] Starting OCR");
    timing.FrameNum = state_.ProcessedCount;
    ProcessingResult result = processor_.processFrame(frame, state_.ProcessedCount, state_.Layout,
                                                      publication_.LastPosted());
    timing.OCR = result.RecognitionMillis;
    // Every recognition lies within the processor's part, so what is left of it is
    // never negative; the guard is for a processor that runs on another clock.
    int64_t recognition = 0;
    for (Vital v : kVitals) recognition += timing.OCR[v];
    timing.Validation = std::max<int64_t>(0, laps_.Lap() - recognition);
    logMessage(LogTarget::Console, LogLevel::Debug, "[LOOP] OCR complete, status=%d",
               static_cast<int64_t>(result.Status));
    return result;
  }

  // What the display shows goes to the publication, which decides what to post;
  // once the run is stopping, nothing more is posted.
  void Publish(const ProcessingResult& result, TimingData& timing) {
    if (!ShowsReading(result) || Stopped()) return;
    publication_.OnReading(result.Reading, result.ShouldPost);
    timing.HASS = laps_.Lap();
  }

  // The row's crops are files under review/, so their time is file I/O. The page's
  // picture is made from the camera frame, when it is drawn.
  void Review(const cv::Mat& raw, const ProcessingResult& result, TimingData& timing) {
    if (out_.review && state_.Layout) {
      out_.review->ShowCameraFrame(raw, *state_.Layout, state_.ProcessedCount,
                                   state_.LockedRotation);
    }
    if (out_.review) out_.review->AddFrame(result);
    timing.FileIO += laps_.Lap();
  }

  void Account(const ProcessingResult& result, TimingData& timing) {
    switch (result.Status) {
      case StatusSuccess:
        state_.ConsecutiveFailures = 0;
        state_.LowConfidenceCount = 0;
        break;
      case StatusCorrupted:
        state_.ConsecutiveFailures++;
        // Only the first of a run earns the unpaced retry. The count stays through
        // unchanged and unclear frames, so it cannot decide alone: an implausible
        // reading on a display that then stays the same would be retried at once
        // on every frame while it lasts.
        retryAtOnce_ = state_.ConsecutiveFailures == 1;
        logMessage(LogTarget::LogFile, LogLevel::Warning, "  Corrupted frame #%d",
                   state_.ConsecutiveFailures);
        break;
      default:
        break;
    }
    state_.TimingFrameCount++;
    timing.Total = laps_.Total();
    printTimingTable(timing, state_.TimingFrameCount % 20 == 1);
  }

  FrameSource& source_;
  Processor& processor_;
  ProcessingState& state_;
  const LoopOutside& out_;
  Clock& clock_;
  Publication testMode_;  // used when the run mode hands in none
  Publication& publication_;
  MonoTime lastFrameAt_;       // the run's start until the first frame
  bool cameraLost_ = false;    // no frame for kCameraLostAfter
  bool lostNotified_ = false;  // and the notification of it went out
  bool smallFrames_ = false;   // in a run of frames too small to use
  cv::Size frameSize_;         // of the last usable frame
  Laps laps_;
  LockedFramePreparer lockedFrames_;  // the base frames of a locked layout
  bool retryAtOnce_ = false;  // the next acquisition is the retry of a corrupted frame
  FrameOutcome outcome_ = FrameOutcome::NoFrame;  // of the last frame taken
};

}  // namespace

FrameOutcome processFrames(FrameSource& source, Processor& processor, ProcessingState& state,
                           const LoopOutside& outside) {
  return FrameLoop(source, processor, state, outside).Run();
}
