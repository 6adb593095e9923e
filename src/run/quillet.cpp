#include "run/quillet.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "common/config.h"
#include "layout/detection.h"
#include "publish/homeassistant.h"
#include "publish/mqtt_publisher.h"
#include "reading/claim_check.h"
#include "reading/gemini_ocr.h"
#include "reading/timestamp_ocr.h"
#include "review/html_report.h"
#include "review/review_server.h"

namespace {

constexpr auto kDetectionFailNotifyAfter = std::chrono::seconds(300);

// Creates `path` and any missing parents as mkdir -p does: mode 0755 under the
// process's umask, and a directory that already exists (or a symlink to one) is
// left exactly as it is. Failures are ignored; the output then simply goes nowhere.
void MakeDir(const std::string& path) {
  std::string partial;
  for (const auto& part : std::filesystem::path(path)) {
    partial = (std::filesystem::path(partial) / part).string();
    if (part == "/" || part.empty()) continue;
    ::mkdir(partial.c_str(), 0755);
  }
}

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
      publication_.Tick(state_);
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
    cv::Mat base = Prepare(std::move(got.image), timing);
    outcome_ = FrameOutcome::NoDisplay;
    if (base.empty()) return nextOrStop;
    if (!LockLayout(base)) return nextOrStop;
    const cv::Mat frame = Level(std::move(base), timing);
    if (!LayoutFits(frame)) return Step::Next;

    const ProcessingResult result = Read(frame, timing);
    outcome_ = ShowsReading(result) ? FrameOutcome::Read : FrameOutcome::NoNumber;
    Publish(result, timing);
    Review(frame, result, timing);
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
  // and the first is saved. Empty when it cannot be prepared.
  cv::Mat Prepare(cv::Mat raw, TimingData& timing) {
    cv::Mat base = prepareBaseFrame(raw);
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
    auto lag = extractTimestampAt(raw, clock_.WallNow());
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
    state_.Layout = ScreenLayout{det.SpO2, det.HR};
    state_.LayoutValid = true;
    state_.ConsecutiveFailures = 0;
    logMessage(LogTarget::Both, LogLevel::Info, "✓ Detection complete:");
    logMessage(LogTarget::Both, LogLevel::Info, "  Rotation: %.3f°", det.Rotation);
    logMessage(LogTarget::Both, LogLevel::Info, "  Scale: %.3f (width %dpx → 860px)",
               det.ScaleFactor, det.Width);
    logMessage(LogTarget::Both, LogLevel::Info, "  SpO2: X[%d-%d] Y[%d-%d]", det.SpO2.Min.X,
               det.SpO2.Max.X, det.SpO2.Min.Y, det.SpO2.Max.Y);
    logMessage(LogTarget::Both, LogLevel::Info, "  HR:   X[%d-%d] Y[%d-%d]", det.HR.Min.X,
               det.HR.Max.X, det.HR.Min.Y, det.HR.Max.Y);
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

  // The base frame turned by the locked rotation; a rotation of 0 uses it as it is.
  // The locked scale factor is never applied. Timed with the detection before it.
  cv::Mat Level(cv::Mat base, TimingData& timing) {
    cv::Mat level =
        state_.LockedRotation == 0 ? base : applyTransforms(base, state_.LockedRotation, 1.0);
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
    logMessage(LogTarget::Both, LogLevel::Debug, "SpO2 area: X[%d-%d] Y[%d-%d]", l.SpO2Area.Min.X,
               l.SpO2Area.Max.X, l.SpO2Area.Min.Y, l.SpO2Area.Max.Y);
    logMessage(LogTarget::Both, LogLevel::Debug, "HR area: X[%d-%d] Y[%d-%d]", l.HRArea.Min.X,
               l.HRArea.Max.X, l.HRArea.Min.Y, l.HRArea.Max.Y);
    if (l.SpO2Area.Max.X <= frame.cols && l.HRArea.Max.X <= frame.cols &&
        l.SpO2Area.Max.Y <= frame.rows && l.HRArea.Max.Y <= frame.rows) {
      return true;
    }
    logMessage(LogTarget::Both, LogLevel::Error,
               "Layout coordinates exceed frame dimensions! Resetting detection.");
    state_.ResetDetection();
    return false;
  }

  ProcessingResult Read(const cv::Mat& frame, TimingData& timing) {
    logMessage(LogTarget::Console, LogLevel::Debug, "[LOOP] Starting OCR");
    timing.FrameNum = state_.ProcessedCount;
    ProcessingResult result = processor_.processFrame(frame, state_.ProcessedCount, state_, timing);
    // Both recognitions lie within the processor's part, so what is left of it is
    // never negative; the guard is for a processor that runs on another clock.
    timing.Validation = std::max<int64_t>(0, laps_.Lap() - timing.OCR_SpO2 - timing.OCR_HR);
    logMessage(LogTarget::Console, LogLevel::Debug, "[LOOP] OCR complete, status=%d",
               static_cast<int64_t>(result.Status));
    return result;
  }

  // What the display shows goes to the publication, which decides what to post;
  // once the run is stopping, nothing more is posted.
  void Publish(const ProcessingResult& result, TimingData& timing) {
    if (!ShowsReading(result) || Stopped()) return;
    publication_.OnReading(result.Reading, result.ShouldPost, state_, timing);
    timing.HASS = laps_.Lap();
  }

  // The row's crops are files under review/, so their time is file I/O.
  void Review(const cv::Mat& frame, const ProcessingResult& result, TimingData& timing) {
    if (out_.review && state_.Layout) {
      out_.review->ShowFrame(frame, *state_.Layout, state_.ProcessedCount);
    }
    if (out_.review) out_.review->AddFrame(state_.ReviewEntries, result);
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
  bool retryAtOnce_ = false;  // the next acquisition is the retry of a corrupted frame
  FrameOutcome outcome_ = FrameOutcome::NoFrame;  // of the last frame taken
};

}  // namespace

FrameOutcome processFrames(FrameSource& source, Processor& processor, ProcessingState& state,
                           const LoopOutside& outside) {
  return FrameLoop(source, processor, state, outside).Run();
}

int SingleFrameExitStatus(FrameOutcome outcome) {
  switch (outcome) {
    case FrameOutcome::Read:
      return 0;
    case FrameOutcome::NoFrame:
    case FrameOutcome::Unreadable:
      return 1;
    case FrameOutcome::NoDisplay:
      return 2;
    case FrameOutcome::NoNumber:
      return 3;
  }
  return 1;
}

ApproveHandler CorrectionsInto(GeminiRecognizer& recognizer) {
  return [&recognizer](const Approval& approval) -> tl::expected<void, ApprovalError> {
    auto crop = LoadReviewCrop(approval.Frame, approval.Display);
    if (!crop) {
      return tl::make_unexpected(
          ApprovalError{ApprovalFailure::UnknownFrame, crop.error().message});
    }
    // A correction teaches the cache for good: one the display itself contradicts
    // would turn every later sure reading of this crop into the typed number.
    const ClaimCheck check =
        CheckClaimAgainstReading(*crop, SevenSegmentReader().Read(*crop), approval.Number);
    if (check.verdict == ClaimVerdict::Refuted) {
      return tl::make_unexpected(ApprovalError{ApprovalFailure::Contradicted, check.reason});
    }
    if (auto taught = recognizer.Correct(*crop, approval.Number); !taught) {
      return tl::make_unexpected(ApprovalError{ApprovalFailure::NotStored, taught.error().message});
    }
    return {};
  };
}

void showHelp() {
  static const char* const kLines[] = {
      nullptr,  // title, with the version
      "",
      "USAGE:",
      "  quillet [options] [framefile]",
      "",
      "OPTIONS:",
      "  /help     Show this help message",
      "  /debug    Enable debug mode (extra diagnostic output)",
      "  /timing   Show timing table for performance analysis",
      "  --version Print the version",
      "",
      "MODES:",
      "  No arguments     - Run in streaming mode (RTSP camera)",
      "  [framefile]      - Test mode: process single PNG file",
      "",
      "EXAMPLES:",
      "  quillet                           # Normal streaming",
      "  quillet /debug                    # Streaming with debug output",
      "  quillet /timing                   # Show performance timing",
      "  quillet frame.png                 # Test single frame (build/framesim makes one)",
      "",
      "OUTPUT:",
      "  review/           - Processed frame images and review.html",
      "  raw_frames/       - Kept empty",
      "  test_output/      - Layout detection debug images",
      "  tindrel_*.log - Detailed execution log",
      "",
  };
  logMessage(LogTarget::Console, LogLevel::Info, "=== Velmora %s ===", VERSION);
  for (size_t i = 1; i < std::size(kLines); ++i) {
    logMessageText(LogTarget::Console, LogLevel::Info, kLines[i]);
  }
}

namespace {

// What single-frame mode says at its end; a script reads the exit status.
const char* SingleFrameVerdict(FrameOutcome outcome) {
  switch (outcome) {
    case FrameOutcome::Read:
      return "✓ Single frame test complete";
    case FrameOutcome::NoFrame:
    case FrameOutcome::Unreadable:
      return "✗ Single frame test failed: the frame could not be read";
    case FrameOutcome::NoDisplay:
      return "✗ Single frame test failed: no display found";
    case FrameOutcome::NoNumber:
      return "✗ Single frame test failed: no number could be read";
  }
  return "";
}

}  // namespace

int runSingleFrameMode(const std::string& framePath) {
  logMessage(LogTarget::Console, LogLevel::Info, "=== Single Frame Test Mode ===");
  logMessage(LogTarget::Console, LogLevel::Info, "Loading frame: %s", framePath);
  logMessage(LogTarget::Console, LogLevel::Info, "");
  DEBUG_MODE = true;
  DEBUG = true;
  logMessage(LogTarget::Console, LogLevel::Info, "🐛 DEBUG MODE AUTO-ENABLED (file processing)");
  logMessage(LogTarget::Console, LogLevel::Info, "");
  globalLogger = nullptr;
  MakeDir("test_output");
  MakeDir("review");
  Clock& clock = RealClock();
  GeminiRecognizer recognizer(GeminiSettingsFromEnvironment(), clock);
  recognizer.ResetOCRCache();
  recognizer.WarnIfNoKey();

  FileSource source = NewFileSource(framePath);
  Processor processor = NewProcessor(recognizer, clock);
  ProcessingState state = NewProcessingState();
  // No publisher and no notifier: this mode posts nothing.
  LoopOutside outside;
  outside.clock = &clock;
  const FrameOutcome outcome = processFrames(source, processor, state, outside);
  (void)source.Close();

  logMessage(LogTarget::Console, LogLevel::Info, "");
  logMessage(LogTarget::Console, LogLevel::Info, SingleFrameVerdict(outcome));
  logMessage(LogTarget::Console, LogLevel::Info, "");
  return SingleFrameExitStatus(outcome);
}

int quilletMain(int argc, char** argv) {
  // A log line to a closed standard output (a pipe whose reader went away) must be
  // a write error that is ignored, not a SIGPIPE that kills the monitor.
  ::signal(SIGPIPE, SIG_IGN);
  // Likewise a write past a file-size limit (ulimit -f, a unit's LimitFSIZE) must
  // fail with EFBIG, which every writer handles as it handles a full disk, instead
  // of a SIGXFSZ that ends the process.
  ::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "/help" || a == "--help" || a == "-h") {
      showHelp();
      return 0;
    }
  }
  for (const auto& a : args) {
    if (a == "--version") {
      WriteStdout(Format("quillet %s\n", VERSION));
      return 0;
    }
  }
  logMessage(LogTarget::Console, LogLevel::Info, "=== Velmora %s (Unified Detection) ===", VERSION);
  logMessage(LogTarget::Console, LogLevel::Info, "");
  logMessage(LogTarget::Console, LogLevel::Info, "🔧 OpenCV initialized");
  logMessage(LogTarget::Console, LogLevel::Info, "");

  std::optional<std::string> frameFile;
  for (const auto& a : args) {
    if (a == "/debug") {
      DEBUG_MODE = true;
      DEBUG = true;
      logMessage(LogTarget::Console, LogLevel::Info, "🐛 DEBUG MODE ENABLED");
    } else if (a == "/timing") {
      TIMING_MODE = true;
      logMessage(LogTarget::Console, LogLevel::Info, "⏱️  TIMING MODE ENABLED");
    } else if (!frameFile) {
      frameFile = a;
    }
  }
  if (frameFile && !frameFile->empty()) return runSingleFrameMode(*frameFile);
  return runStreamingMode();
}

namespace {

// Waits for SIGINT and SIGTERM on its own thread. Started before any other
// thread exists, with the two signals blocked, so every later thread (review
// server, GStreamer) inherits the block and only this one sees them. Until
// Subscribe the signal ends the process as the default action would; after it
// the first signal logs, requests the run's stop and closes the source; later
// ones are absorbed.
class StopSignalThread {
 public:
  explicit StopSignalThread(StopToken& stop) : stop_(stop) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // A parent that ignored them (a shell's background job) must not leave the
    // program deaf to them: an ignored signal is dropped even while blocked.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] { Run(); });
  }
  // Signals arriving after the thread ended stay pending until the process exits.
  ~StopSignalThread() {
    quit_.store(true);
    thread_.join();
  }
  StopSignalThread(const StopSignalThread&) = delete;
  StopSignalThread& operator=(const StopSignalThread&) = delete;

  // From here on a signal ends the run in order instead of the process at once.
  void Subscribe() { subscribed_.store(true); }
  // The source a signal closes; null when there is none (any longer).
  void SetSource(FrameSource* source) {
    std::lock_guard lock(sourceMu_);
    source_ = source;
  }

 private:
  void Run() {
    bool handled = false;
    const timespec slice{0, 100 * 1000 * 1000};
    while (!quit_.load()) {
      const int sig = sigtimedwait(&set_, nullptr, &slice);
      if (sig < 0) continue;
      if (!subscribed_.load()) EndByDefault(sig);
      if (handled) continue;  // a second signal is absorbed
      handled = true;
      logMessage(LogTarget::Console, LogLevel::Info, "");
      logMessage(LogTarget::Console, LogLevel::Info, "");
      logMessage(LogTarget::Console, LogLevel::Info, "🛑 Received stop signal, finishing up...");
      stop_.Request();
      std::lock_guard lock(sourceMu_);
      if (source_) (void)source_->Close();
    }
  }
  // The default action: the process ends, killed by the signal.
  [[noreturn]] static void EndByDefault(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
  }

  StopToken& stop_;
  sigset_t set_{};
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> subscribed_{false};
  std::mutex sourceMu_;
  FrameSource* source_ = nullptr;
};

// Scope guards of streaming mode. Declared in the order of start-up, they end in
// reverse, on every way out: camera source, clock reader, review server, log file.

// The execution log; it becomes globalLogger while it is open, and closes last,
// after every thread that may write to it has ended.
class ExecutionLog {
 public:
  explicit ExecutionLog(TimePoint now);
  ~ExecutionLog() { globalLogger = nullptr; }
  ExecutionLog(const ExecutionLog&) = delete;
  ExecutionLog& operator=(const ExecutionLog&) = delete;

 private:
  std::unique_ptr<LogWriter> file_;
};

ExecutionLog::ExecutionLog(TimePoint now) {
  const std::string name = Format("tindrel_%s.log", FormatLocalTime(now, "%Y%m%d_%H%M%S"));
  auto opened = LogWriter::Open(name);
  if (!opened) {
    logMessage(LogTarget::Console, LogLevel::Warning, "Warning: Could not create log file: %v",
               opened.error());
    logMessage(LogTarget::Console, LogLevel::Info, "Continuing without file logging...");
    logMessage(LogTarget::Console, LogLevel::Info, "");
    globalLogger = nullptr;
    return;
  }
  file_ = std::move(*opened);
  globalLogger = file_.get();
  logMessage(LogTarget::Both, LogLevel::Info, "📝 Logging to: %s", name);
}

struct ReviewServerRun {
  explicit ReviewServerRun(const ReviewServerOptions& options) { startReviewServer(options); }
  ~ReviewServerRun() { stopReviewServer(); }
  ReviewServerRun(const ReviewServerRun&) = delete;
  ReviewServerRun& operator=(const ReviewServerRun&) = delete;
};

struct TimestampReaderRun {
  TimestampReaderRun() { InitTimestampOCR(); }
  ~TimestampReaderRun() { CloseTimestampOCR(); }
  TimestampReaderRun(const TimestampReaderRun&) = delete;
  TimestampReaderRun& operator=(const TimestampReaderRun&) = delete;
};

// The camera source while the run holds it: a stop signal may close it until the
// guard ends; then it is closed and its pipeline released.
class CameraRun {
 public:
  CameraRun(StopSignalThread& signals, std::unique_ptr<RTSPSource> source)
      : signals_(signals), source_(std::move(source)) {
    signals_.SetSource(source_.get());
  }
  ~CameraRun() {
    signals_.SetSource(nullptr);
    (void)source_->Close();
    source_->Release();
  }
  CameraRun(const CameraRun&) = delete;
  CameraRun& operator=(const CameraRun&) = delete;
  RTSPSource& source() { return *source_; }

 private:
  StopSignalThread& signals_;
  std::unique_ptr<RTSPSource> source_;
};

// Where the digit cache is kept: recognition.cache_dir, or else QUILLET_CACHE_DIR
// from the environment (how the service unit turns it on without touching the
// operator's file); empty for a cache in memory only.
std::string CacheDirFor(const Config& config) {
  if (!config.Recognition.CacheDir.empty()) return config.Recognition.CacheDir;
  const char* fromEnvironment = std::getenv("QUILLET_CACHE_DIR");
  return fromEnvironment ? fromEnvironment : "";
}

void RecreateOutputDirectories() {
  logMessage(LogTarget::Console, LogLevel::Info, "🗑️  Cleaning output directories...");
  static const char* const kDirs[] = {"review", "raw_frames", "test_output"};
  for (const char* dir : kDirs) {
    logMessage(LogTarget::Console, LogLevel::Info, "   - %s/... ✓", std::string(dir));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  for (const char* dir : kDirs) MakeDir(dir);
  logMessage(LogTarget::Console, LogLevel::Info, "");
}

void WriteReviewPageHead() {
  if (auto head = initReviewHTML(); !head) {
    logMessage(LogTarget::Console, LogLevel::Warning,
               "Warning: Could not initialize review HTML: %v", head.error());
    return;
  }
  logMessage(LogTarget::Console, LogLevel::Info,
             "✅ Live review HTML initialized: review/review.html (refresh browser to see updates)");
}

// Retries every 5 s until the camera answers; null only when a stop is requested.
// Why the camera could not be opened follows the failure, in the camera's words.
std::unique_ptr<RTSPSource> ConnectUntilOpen(const CameraConfig& camera, Clock& clock,
                                             const StopToken& stop) {
  RTSPOptions options;
  options.trustedCertificate = camera.TLSCertificate;
  options.decode = camera.Decode;
  for (;;) {
    std::string why;
    auto source = NewRTSPSource(camera.RTSPURL, options, &why);
    if (source) return std::move(*source);
    logMessage(LogTarget::Console, LogLevel::Warning, "Failed to connect: %v", source.error());
    if (!why.empty()) logMessage(LogTarget::Console, LogLevel::Warning, "  Camera: %s", why);
    logMessage(LogTarget::Console, LogLevel::Info, "Retrying in 5 seconds...");
    if (!clock.Sleep(std::chrono::seconds(5), &stop)) return nullptr;
  }
}

void SendStartNotification(Notifier& notifier, const std::string& title, Clock& clock) {
  if (recentStartupNotification(clock)) return;
  auto sent = notifier.Notify(title, "Monitoring started");
  if (!sent) {
    logMessage(LogTarget::Both, LogLevel::Warning, "  Failed to send startup notification: %v",
               sent.error());
    return;
  }
  markStartupNotification(clock);
}

void PrintStatistics(const RecognizerCounters& counters) {
  const double cost = EstimateCost(counters.OCRTotalTokens);
  logMessage(LogTarget::Console, LogLevel::Info, "");
  logMessage(LogTarget::Console, LogLevel::Info, "📊 Gemini OCR Stats:");
  logMessage(LogTarget::Console, LogLevel::Info, "   API calls: %d", counters.OCRCallCount);
  logMessage(LogTarget::Console, LogLevel::Info, "   Cache hits: %d", counters.OCRCacheHits);
  logMessage(LogTarget::Console, LogLevel::Info, "   Total tokens: %d", counters.OCRTotalTokens);
  logMessage(LogTarget::Console, LogLevel::Info, "   Estimated cost: $%.4f", cost);
  // "API calls" counts only the answers that were cached; every request costs.
  logMessage(LogTarget::Console, LogLevel::Info, "   Requests sent: %d", counters.RequestsSent);
  logMessage(LogTarget::Console, LogLevel::Info, "   Local readings: %d", counters.LocalReadings);
  logMessage(LogTarget::Console, LogLevel::Info, "   Disagreements: %d", counters.Disagreements);
  logMessage(LogTarget::Console, LogLevel::Info, "");
  logMessage(LogTarget::Console, LogLevel::Info, "📝 Closing review.html...");
}

// Where the server listens and whom it asks for a password come from config.yaml;
// without a loadable one, the defaults (the run ends at once anyway).
ReviewServerOptions ReviewServerOptionsFor(const Result<Config>& config,
                                           GeminiRecognizer& recognizer) {
  ReviewServerOptions options;
  if (config) {
    options.Listen = config->Review.Listen;
    options.Password = config->Review.Password;
  }
  options.Approve = CorrectionsInto(recognizer);
  return options;
}

void CompleteReviewPage(const ProcessingState& state, ReviewPage& page) {
  page.Flush(state.ReviewEntries);
  auto closed = closeReviewHTML();
  if (!closed) {
    logMessage(LogTarget::Console, LogLevel::Error, "Error closing review HTML: %v",
               closed.error());
    return;
  }
  logMessage(LogTarget::Console, LogLevel::Info,
             "✓ Review page completed: review/review.html (%d frames)",
             static_cast<int64_t>(state.ReviewEntries.size()));
  logMessage(LogTarget::Console, LogLevel::Info,
             "  Open it in browser to review recognition results");
}

// The service's settings from the environment, the local reader as config.yaml has
// it (a run whose file cannot be read ends before it reads anything).
GeminiSettings RecognitionSettings(const Result<Config>& loaded) {
  GeminiSettings settings = GeminiSettingsFromEnvironment();
  if (loaded) settings.localReader = loaded->Recognition.LocalReader;
  return settings;
}

// The broker's publisher when the configuration names a broker. Without one, or when
// its client cannot be set up (logged), Home Assistant's REST interface works alone.
std::unique_ptr<MqttPublisher> StartMqttPublisher(const Config& config) {
  if (!config.MQTT) return nullptr;
  auto started = MqttPublisher::Start(*config.MQTT, config.DeviceID);
  if (!started) {
    logMessage(LogTarget::Both, LogLevel::Warning, "  ⚠️  Not publishing over MQTT: %v",
               started.error());
    return nullptr;
  }
  return std::move(*started);
}

// Where the states go and what carries the notifications. URLs are masked like the
// camera's, in case the operator put credentials in them.
void AnnounceWhereReadingsGo(const HomeAssistantConfig& ha) {
  if (ha.PostStates) {
    logMessage(LogTarget::Console, LogLevel::Info, "Posting to HASS: %s", MaskRTSPURL(ha.URL));
  } else {
    logMessage(LogTarget::Console, LogLevel::Info,
               "Posting over MQTT only (home_assistant.post_states: false)");
    if (!ha.NotifyService.empty()) {
      logMessage(LogTarget::Console, LogLevel::Info, "Notifying through HASS: %s",
                 MaskRTSPURL(ha.URL));
    }
  }
  if (ha.NotifyService.empty()) {
    logMessage(LogTarget::Both, LogLevel::Warning,
               "  ⚠️  Notifications are off (home_assistant.notify_service is empty)");
  }
}

// The publishers beside Home Assistant: the broker's, when there is one.
std::vector<Publisher*> BesideHomeAssistant(Publisher* maybe) {
  if (!maybe) return {};
  return {maybe};
}

}  // namespace

int runStreamingMode() {
  Clock& clock = RealClock();
  StopToken stop;
  // Before any other thread exists, so that all of them inherit the blocked signals.
  StopSignalThread stopSignals(stop);
  const ExecutionLog log(clock.WallNow());
  RecreateOutputDirectories();
  WriteReviewPageHead();
  // Read before the review server starts, since its address and password are in it;
  // a failure is reported at the point where the run needs the rest.
  auto loaded = LoadConfig("config.yaml");
  // Built before the review server, which hands it corrections, so it outlives it.
  GeminiRecognizer recognizer(RecognitionSettings(loaded), clock, &stop);
  const ReviewServerRun reviewServer(ReviewServerOptionsFor(loaded, recognizer));

  if (!loaded) {
    logMessage(LogTarget::Console, LogLevel::Error, "Error loading config: %v", loaded.error());
    // A first run from a fresh clone lands here; say what to do next.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status("config.yaml", ec))) {
      logMessage(LogTarget::Console, LogLevel::Info,
                 "  Copy config.example.yaml to config.yaml and edit it, or run scripts/demo to "
                 "see quillet work without a camera.");
    }
    // A supervisor (the service unit, a script) must see that nothing is watched.
    return 1;
  }
  const Config config = std::move(*loaded);

  // What the vision service taught earlier runs is kept when there is a place for it.
  if (const std::string dir = CacheDirFor(config); !dir.empty()) {
    recognizer.LoadOCRCache(dir);
  } else {
    recognizer.ResetOCRCache();
  }
  recognizer.WarnIfNoKey();
  const TimestampReaderRun timestampReader;

  logMessage(LogTarget::Console, LogLevel::Info, "📊 All processed frames saved to review/");
  logMessage(LogTarget::Console, LogLevel::Info,
             "   The review page is live while quillet runs; Ctrl+C stops and completes it");
  logMessage(LogTarget::Console, LogLevel::Info, "");
  logMessage(LogTarget::Console, LogLevel::Info, "Connecting to RTSP stream...");
  std::unique_ptr<RTSPSource> connected = ConnectUntilOpen(config.Camera, clock, stop);
  if (!connected) return 0;
  CameraRun camera(stopSignals, std::move(connected));

  logMessage(LogTarget::Console, LogLevel::Info, "✓ Connected! Press Ctrl+C to stop");
  AnnounceWhereReadingsGo(config.HomeAssistant);
  logMessage(LogTarget::Console, LogLevel::Info, "");

  // Subscribed before the start notification, so a signal during it also ends the
  // run in order: the notification is cut short and the loop does not start work.
  stopSignals.Subscribe();
  HomeAssistantNotifier homeAssistantNotifier(config, &stop);
  Notifier* notifier =
      config.HomeAssistant.NotifyService.empty() ? nullptr : &homeAssistantNotifier;
  const std::string title = NotificationTitle(config.DeviceID);
  if (notifier) SendStartNotification(*notifier, title, clock);

  HomeAssistantPublisher homeAssistant(config, &stop);
  const std::unique_ptr<MqttPublisher> broker = StartMqttPublisher(config);
  Publisher* primary = config.HomeAssistant.PostStates ? static_cast<Publisher*>(&homeAssistant)
                                                       : broker.get();
  if (!primary) {
    logMessage(LogTarget::Both, LogLevel::Error,
               "Error: home_assistant.post_states is false and the MQTT client could not be set "
               "up: readings would go nowhere");
    return 1;
  }
  FanOutPublisher publisher(*primary, config.HomeAssistant.PostStates
                                          ? BesideHomeAssistant(broker.get())
                                          : std::vector<Publisher*>{});
  ReviewPage reviewPage(clock);
  // The chart shows what the publishers accepted, retries and re-sends included.
  ChartedPublisher charted(publisher, reviewPage);
  Publication publication(&charted, clock, &stop);
  Processor processor = NewProcessor(recognizer, clock);
  ProcessingState state = NewProcessingState();
  LoopOutside outside;
  outside.clock = &clock;
  outside.publication = &publication;
  outside.notifier = notifier;
  outside.notificationTitle = title;
  outside.stop = &stop;
  outside.review = &reviewPage;
  processFrames(camera.source(), processor, state, outside);

  PrintStatistics(recognizer.Counters());
  CompleteReviewPage(state, reviewPage);
  return 0;
}
