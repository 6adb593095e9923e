/*
 * Runs the monitor: reads frames, locates the display areas, has them recognised and posts new
 * readings until the source ends or is closed. quilletMain picks single-frame or streaming mode;
 * both build a source, a Processor and a ProcessingState and hand them to processFrames, which
 * repeats Iterate. The loop reaches its heavy steps through the LoopStages callbacks, so they can
 * be substituted, while ProcessingState carries the locked layout, the back-off and the counters
 * from pass to pass. In streaming mode the signal thread has to start before the other threads,
 * and the log is closed after they have ended.
 */
#include "quillet.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "gemini_ocr.h"
#include "homeassistant.h"
#include "html_report.h"
#include "review_server.h"
#include "timestamp_ocr.h"

namespace {

// Measured from the first failure of an unbroken run. The comparison is strict, so a run of
// exactly 300 s does not notify yet.
constexpr auto kDetectionFailNotifyAfter = std::chrono::seconds(300);
// The longest detection back-off wait.
constexpr auto kLongestDetectWait = std::chrono::seconds(60);

// Whether a back-off wait is still running. The deadline is wall-clock time; one
// that lies further ahead than the longest wait can only mean that the clock was
// stepped back, and honouring it would stop detection for the size of the step.
bool DetectWaitPending(const ProcessingState& state, TimePoint now) {
  // With 30 s left the wait holds. If the clock is then stepped back an hour, 3630 s appear to be
  // left, which is more than 60, so the wait counts as over. An unset deadline means no wait.
  return IsSet(state.DetectWaitUntil) && now < state.DetectWaitUntil &&
         state.DetectWaitUntil - now <= kLongestDetectWait;
}

// Creates `path` and any missing parents as mkdir -p does: mode 0755 under the
// process's umask, and a directory that already exists (or a symlink to one) is
// left exactly as it is. Failures are ignored; the output then simply goes nowhere.
void MakeDir(const std::string& path) {
  // Grows by one component per turn: "a/b" creates "a" first and then "a/b", because mkdir makes a
  // single level only.
  std::string partial;
  for (const auto& part : std::filesystem::path(path)) {
    partial = (std::filesystem::path(partial) / part).string();
    // The root needs no creating, and a trailing slash yields an empty last component; both still
    // take part in building the path.
    if (part == "/" || part.empty()) continue;
    ::mkdir(partial.c_str(), 0755);
  }
}

Duration Since(Clock& clock, TimePoint start) { return clock.Now() - start; }

// Times a call on the loop's clock in whole milliseconds.
template <class F>
auto Timed(Clock& clock, int64_t& millis, F&& f) {
  // The time is written to millis only when f returns; an exception leaves the old value in place.
  // f must return something, since a void result cannot be stored in r.
  const TimePoint start = clock.Now();
  auto r = f();
  millis = Millis(clock.Now() - start);
  return r;
}

// Expects DetectFailStage to be raised already for the current failure. Stages 1 to 6 set no
// deadline, so the next frame is tried at once; from stage 7 on a deadline is stored, which
// Iterate honours on its following passes.
void LogBackoff(ProcessingState& state, Clock& clock) {
  const int64_t stage = state.DetectFailStage;
  if (stage <= 6) {
    logMessage(LogTarget::Both, LogLevel::Warning, "  Detection failed (#%d) - trying next frame...",
               stage);
    return;
  }
  // Stage 7 waits 10 s, stage 8 waits 30 s and later ones 60 s. No wait may exceed
  // kLongestDetectWait, or DetectWaitPending would take the deadline for a stepped clock and not
  // wait at all.
  int seconds = stage == 7 ? 10 : stage == 8 ? 30 : 60;
  state.DetectWaitUntil = clock.Now() + std::chrono::seconds(seconds);
  logMessage(LogTarget::Both, LogLevel::Warning, "  Detection failed (#%d) - waiting %ds...", stage,
             seconds);
}

void HandleDetectionFailure(Processor& processor, ProcessingState& state, const LoopStages& st,
                            Clock& clock) {
  // Raised before LogBackoff reads it, so the first failure is logged as #1.
  state.DetectFailStage++;
  // A count of 1 left over from a corrupted frame would make Iterate go on reading through
  // NextImmediate.
  state.ConsecutiveFailures = 0;
  // Stamped by the first failure of a run only; LockLayout clears it, so the 300 s start afresh
  // after a recovery.
  if (!IsSet(state.DetectionFailStart)) state.DetectionFailStart = clock.Now();

  // One notification per run of failures. The stage's own record is asked last, and only once the
  // run has lasted long enough; it can hold the message back even when this state has not sent
  // one.
  if (!state.NotifiedDetectionFailure &&
      clock.Now() - state.DetectionFailStart > kDetectionFailNotifyAfter &&
      !st.recentDetectionFailNotification()) {
    state.NotifiedDetectionFailure = true;
    auto sent = st.sendNotification(processor.config, "Velmora",
                                    "Detection failing for 5+ minutes - pulse-ox not visible?");
    if (!sent) {
      logMessage(LogTarget::Both, LogLevel::Warning, "  Failed to send notification: %v",
                 sent.error());
    } else {
      // Recorded only after a successful send, so a failed one does not hold back the notification
      // of a later run.
      st.markDetectionFailNotification();
    }
  }
  // Comes last because the deadline is counted from the moment it is set: time spent sending the
  // notification does not shorten the wait.
  LogBackoff(state, clock);
}

// Ends a run of detection failures and stores what the following frames are read with. The failure
// stage, the start of the run and the notified flag are cleared together, so the next run begins
// with its own count, time window and notification.
void LockLayout(ProcessingState& state, const DetectionResult& det) {
  // Tested before the stage is zeroed below, since the message needs the number of failed
  // attempts.
  if (state.DetectFailStage > 0) {
    logMessage(LogTarget::Both, LogLevel::Info, "✅ Detection recovered after %d attempts",
               state.DetectFailStage);
  }
  state.DetectFailStage = 0;
  state.DetectionFailStart = TimePoint{};
  state.NotifiedDetectionFailure = false;
  state.LockedRotation = det.Rotation;
  state.LockedScale = det.ScaleFactor;
  state.Layout = ScreenLayout{det.SpO2, det.HR};
  state.LayoutValid = true;
  state.ConsecutiveFailures = 0;
  logMessage(LogTarget::Both, LogLevel::Info, "✓ Detection complete:");
  logMessage(LogTarget::Both, LogLevel::Info, "  Rotation: %.3f°", det.Rotation);
  logMessage(LogTarget::Both, LogLevel::Info, "  Scale: %.3f (width %dpx → 860px)", det.ScaleFactor,
             det.Width);
  logMessage(LogTarget::Both, LogLevel::Info, "  SpO2: X[%d-%d] Y[%d-%d]", det.SpO2.Min.X,
             det.SpO2.Max.X, det.SpO2.Min.Y, det.SpO2.Max.Y);
  logMessage(LogTarget::Both, LogLevel::Info, "  HR:   X[%d-%d] Y[%d-%d]", det.HR.Min.X,
             det.HR.Max.X, det.HR.Min.Y, det.HR.Max.Y);
}

// True when the locked areas lie inside the frame; only the maximum corners can
// leave it, since detection never yields negative minimums.
bool LayoutFits(const ProcessingState& state, const cv::Mat& frame) {
  // Dereferences Layout without a test; the caller must have checked that it is set, as Iterate
  // does.
  const ScreenLayout& l = *state.Layout;
  logMessage(LogTarget::Both, LogLevel::Debug, "Frame size: %dx%d", frame.cols, frame.rows);
  logMessage(LogTarget::Both, LogLevel::Debug, "SpO2 area: X[%d-%d] Y[%d-%d]", l.SpO2Area.Min.X,
             l.SpO2Area.Max.X, l.SpO2Area.Min.Y, l.SpO2Area.Max.Y);
  logMessage(LogTarget::Both, LogLevel::Debug, "HR area: X[%d-%d] Y[%d-%d]", l.HRArea.Min.X,
             l.HRArea.Max.X, l.HRArea.Min.Y, l.HRArea.Max.Y);
  // The maximum corners are exclusive bounds and may equal the frame size: with 640 columns a
  // Max.X of 640 fits and 641 does not.
  return l.SpO2Area.Max.X <= frame.cols && l.HRArea.Max.X <= frame.cols &&
         l.SpO2Area.Max.Y <= frame.rows && l.HRArea.Max.Y <= frame.rows;
}

// Only logs; the result never affects the reading. A positive lag means the camera is behind, a
// negative one that it is ahead, and differences of up to 3 s either way pass silently.
void CheckCameraClock(const LoopStages& st, const cv::Mat& raw) {
  auto lag = st.extractTimestamp(raw);
  if (!lag) {
    logMessage(LogTarget::Both, LogLevel::Warning, "  Timestamp OCR failed: %v", lag.error());
  } else if (*lag > 3) {
    logMessage(LogTarget::Both, LogLevel::Warning, "  Camera timestamp lag: %ds behind server",
               *lag);
  } else if (*lag < -3) {
    // Negated so that the message shows a positive number: a lag of -5 is logged as 5 s ahead.
    logMessage(LogTarget::Both, LogLevel::Warning, "  Camera timestamp ahead: %ds ahead of server",
               -*lag);
  }
}

enum class Step { Next, Stop };

// One pass of the loop. Returns whether to go on.
Step Iterate(FrameSource& source, Processor& processor, ProcessingState& state,
             const LoopStages& st, Clock& clock) {
  const TimePoint iterStart = clock.Now();
  logMessage(LogTarget::Console, LogLevel::Debug, "[LOOP] Starting iteration");

  // Frames are still read during a wait and dropped unprocessed, so that the end of the source or
  // a stop is noticed at once and not only when the wait is over.
  if (DetectWaitPending(state, clock.Now())) {
    FrameRead drained = source.Next();
    drained.image.release();
    if (!drained.shouldContinue || !source.IsActive()) return Step::Stop;
    return Step::Next;
  }
  // A deadline still set here has passed or was rejected as implausible. Clearing it makes the
  // message appear once per wait, and the stage set here decides which back-off the next failure
  // gets.
  if (IsSet(state.DetectWaitUntil)) {
    logMessage(LogTarget::Both, LogLevel::Info, "⏰ Detection wait complete, resuming...");
    state.DetectWaitUntil = TimePoint{};
    state.DetectFailStage = kDetectResumeStage;
  }

  TimingData timing;
  FrameRead got;
  {
    const TimePoint start = clock.Now();
    // Exactly 1, not "at least 1": the first corrupted frame earns a read through NextImmediate,
    // while a second one in a row sends the loop back to Next.
    if (state.ConsecutiveFailures == 1) {
      logMessage(LogTarget::Console, LogLevel::Debug,
                 "  Using NextImmediate() due to consecutive failure");
      got = source.NextImmediate();
    } else {
      got = source.Next();
    }
    timing.Acquire = Millis(clock.Now() - start);
  }
  logMessage(LogTarget::Console, LogLevel::Debug, "[LOOP] Frame acquired in %dms", timing.Acquire);
  // A source may deliver its last image together with shouldContinue false. The answer is kept for
  // the early returns, so a last frame that fails or is empty ends the loop too.
  const Step nextOrStop = got.shouldContinue ? Step::Next : Step::Stop;

  // A read error alone does not end the loop; the source decides that through shouldContinue.
  if (got.error) {
    logMessage(LogTarget::Both, LogLevel::Error, "Error reading frame: %v", *got.error);
    return nextOrStop;
  }
  if (got.image.empty()) return nextOrStop;

  cv::Mat raw = std::move(got.image);
  cv::Mat base = Timed(clock, timing.Preprocess, [&] { return st.prepareBaseFrame(raw); });
  // Leaves before the counters are raised, so a frame without a usable base image is not counted
  // as processed.
  if (base.empty()) return nextOrStop;

  state.ProcessedCount++;
  state.TimestampCheckCounter++;
  // Once a check has run, the next follows ten counted frames later. It needs the raw image, which
  // is why raw is released only below.
  if (state.TimestampCheckCounter >= 10) {
    state.TimestampCheckCounter = 0;
    CheckCameraClock(st, raw);
  }
  raw.release();

  // Taken from the first counted frame only; an empty path turns the saving off.
  if (state.ProcessedCount == 1 && !st.firstFramePath.empty()) {
    try {
      cv::imwrite(st.firstFramePath, base);
    } catch (const cv::Exception&) {
      // A missing output directory must not stop monitoring.
    }
    logMessage(LogTarget::Both, LogLevel::Info,
               "💾 Saved base frame to test_output/pre_threshold_gray.png");
  }

  // A successful detection does not use up the frame: the same pass goes on to recognise it with
  // the layout just locked.
  if (state.NeedsDetection()) {
    logMessage(LogTarget::Both, LogLevel::Info, "🔍 Running detection...");
    const DetectionResult det = st.detect(base);
    if (!det.Success) {
      // Dropped first because the failure handling may send a notification and has no use for the
      // image.
      base.release();
      HandleDetectionFailure(processor, state, st, clock);
      return nextOrStop;
    }
    LockLayout(state, det);
  }

  // The scale passed is 1.0, so this image is at most rotated, and the locked areas are in its
  // pixels. Without a rotation it shares its pixels with base, since copying a cv::Mat copies only
  // the header; releasing base then just drops one reference.
  cv::Mat scaled = state.LockedRotation != 0 ? st.applyTransforms(base, state.LockedRotation, 1.0)
                                             : base;
  base.release();

  // A layout locked on an earlier frame can stop fitting when the frame size changes. OpenCV
  // throws when a region outside the matrix is cut out, so such a frame is given up before
  // recognition.
  if (state.Layout && !LayoutFits(state, scaled)) {
    logMessage(LogTarget::Both, LogLevel::Error,
               "Layout coordinates exceed frame dimensions! Resetting detection.");
    state.ResetDetection();
    return Step::Next;
  }

  logMessage(LogTarget::Console, LogLevel::Debug, "[LOOP] Starting OCR");
  // Set before the call because processFrame receives timing by reference.
  timing.FrameNum = state.ProcessedCount;
  const ProcessingResult result =
      st.processFrame(processor, scaled, state.ProcessedCount, state, timing);
  logMessage(LogTarget::Console, LogLevel::Debug, "[LOOP] OCR complete, status=%d",
             static_cast<int64_t>(result.Status));
  scaled.release();

  // Success clears the failure counters and a corrupted frame raises one; the other statuses leave
  // them as they are, so a run of corrupted frames is not broken by them.
  switch (result.Status) {
    case StatusSuccess:
      state.ConsecutiveFailures = 0;
      state.LowConfidenceCount = 0;
      // A success that the processor does not want posted still clears the counters above.
      if (result.ShouldPost) {
        auto posted =
            Timed(clock, timing.HASS, [&] { return st.postReading(processor, result.Reading, state); });
        // The post happens after processFrame has returned, so its time is added to the total
        // here.
        timing.Total += timing.HASS;
        // A reading that did not reach Home Assistant must not vanish silently: the
        // dashboard keeps showing the previous value until the display changes.
        if (!posted) {
          logMessage(LogTarget::Both, LogLevel::Warning, "  Failed to post reading: %v",
                     posted.error());
        }
      }
      break;
    case StatusCorrupted:
      state.ConsecutiveFailures++;
      logMessage(LogTarget::LogFile, LogLevel::Warning, "  Corrupted frame #%d",
                 state.ConsecutiveFailures);
      break;
    default:
      break;
  }

  state.TimingFrameCount++;
  // The count is raised first, so the flag is true at 1, 21, 41 and so on.
  printTimingTable(timing, state.TimingFrameCount % 20 == 1);

  // Asked at the end so that a last image, such as the one in single-frame mode, is recognised and
  // posted before the loop stops.
  if (!got.shouldContinue) return Step::Stop;
  logMessage(LogTarget::Console, LogLevel::Debug, "[LOOP] Iteration complete in %dms",
             Millis(Since(clock, iterStart)));
  return Step::Next;
}

}  // namespace

// Binds each stage to the real function of the program. The clock and firstFramePath are not
// touched and keep the defaults of LoopStages; a caller can replace single stages in the returned
// value.
LoopStages DefaultLoopStages() {
  LoopStages st;
  st.prepareBaseFrame = [](const cv::Mat& raw) { return prepareBaseFrame(raw); };
  st.detect = [](const cv::Mat& base) { return DetectRotationAndWidth(base); };
  st.applyTransforms = [](const cv::Mat& img, double r, double s) {
    return applyTransforms(img, r, s);
  };
  st.extractTimestamp = [](const cv::Mat& raw) { return extractTimestamp(raw); };
  st.processFrame = [](Processor& p, const cv::Mat& f, int64_t n, ProcessingState& s,
                       TimingData& t) { return p.processFrame(f, n, s, t); };
  st.postReading = [](Processor& p, const Reading& r, ProcessingState& s) {
    return p.postReading(r, s);
  };
  st.sendNotification = [](const Config* c, const std::string& title,
                           const std::string& message) -> Result<void> {
    // A Processor may have no configuration. The send then returns an error, which
    // HandleDetectionFailure logs, instead of dereferencing null.
    if (!c) return Fail("no configuration");
    return sendNotification(*c, title, message);
  };
  st.recentDetectionFailNotification = [] { return recentDetectionFailNotification(); };
  st.markDetectionFailNotification = [] { markDetectionFailNotification(); };
  return st;
}

// Blocks until a pass answers Stop. The state stays with the caller, who can read its results
// afterwards, as CompleteReviewPage does.
void processFrames(FrameSource& source, Processor& processor, ProcessingState& state,
                   const LoopStages& stages) {
  // Without a clock in the stages the real one is used. A clock that was passed in is only
  // borrowed and must outlive this call.
  Clock& clock = stages.clock ? *stages.clock : RealClock();
  logMessage(LogTarget::Console, LogLevel::Info, "Processing frames from: %s", source.Name());
  logMessage(LogTarget::Console, LogLevel::Info, "");
  while (Iterate(source, processor, state, stages, clock) == Step::Next) {
  }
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
      "",
      "MODES:",
      "  No arguments     - Run in streaming mode (RTSP camera)",
      "  [framefile]      - Test mode: process single PNG file",
      "",
      "EXAMPLES:",
      "  quillet                           # Normal streaming",
      "  quillet /debug                    # Streaming with debug output",
      "  quillet /timing                   # Show performance timing",
      "  quillet raw_frames/thresh_*.png   # Test single frame",
      "",
      "OUTPUT:",
      "  review/           - Processed frame images and review.html",
      "  raw_frames/       - Failed recognition frames (for debugging)",
      "  test_output/      - Layout detection debug images",
      "  tindrel_*.log - Detailed execution log",
      "",
  };
  logMessage(LogTarget::Console, LogLevel::Info, "=== Velmora %s ===", VERSION);
  // Starts at 1 because entry 0 is null; it only holds the place of the title printed above.
  for (size_t i = 1; i < std::size(kLines); ++i) {
    logMessageText(LogTarget::Console, LogLevel::Info, kLines[i]);
  }
}

// Sends one image file through the same loop as the camera stream, but with neither a
// configuration nor a log file, and with debug output switched on before anything is processed.
void runSingleFrameMode(const std::string& framePath) {
  logMessage(LogTarget::Console, LogLevel::Info, "=== Single Frame Test Mode ===");
  logMessage(LogTarget::Console, LogLevel::Info, "Loading frame: %s", framePath);
  logMessage(LogTarget::Console, LogLevel::Info, "");
  DEBUG_MODE = true;
  DEBUG = true;
  logMessage(LogTarget::Console, LogLevel::Info, "🐛 DEBUG MODE AUTO-ENABLED (file processing)");
  logMessage(LogTarget::Console, LogLevel::Info, "");
  globalLogger = nullptr;
  // Existing output stays: unlike streaming mode, this only creates directories that are absent.
  MakeDir("test_output");
  MakeDir("review");
  ResetOCRCache();
  WarnIfNoGeminiKey();

  FileSource source = NewFileSource(framePath);
  Processor processor = NewProcessor(nullptr, nullptr);
  ProcessingState state = NewProcessingState();
  processFrames(source, processor, state);
  (void)source.Close();

  logMessage(LogTarget::Console, LogLevel::Info, "");
  logMessage(LogTarget::Console, LogLevel::Info, "✓ Single frame test complete");
  logMessage(LogTarget::Console, LogLevel::Info, "");
}

int quilletMain(int argc, char** argv) {
  // A log line to a closed standard output (a pipe whose reader went away) must be
  // a write error that is ignored, not a SIGPIPE that kills the monitor.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  // A separate pass before anything starts, so help wins wherever it stands: "/debug /help" prints
  // the help and leaves debug mode off.
  for (const auto& a : args) {
    if (a == "/help" || a == "--help" || a == "-h") {
      showHelp();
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
      // The first argument that is not a known option becomes the frame file; further ones are
      // ignored.
      frameFile = a;
    }
  }
  // An empty argument counts as no file and leads to streaming mode.
  if (frameFile && !frameFile->empty()) {
    runSingleFrameMode(*frameFile);
  } else {
    runStreamingMode();
  }
  return 0;
}

namespace {

// Waits for SIGINT and SIGTERM on its own thread. Started before any other
// thread exists, with the two signals blocked, so every later thread (review
// server, GStreamer) inherits the block and only this one sees them. Until
// Subscribe the signal ends the process as the default action would; after it
// the first signal logs and closes the source, later ones are absorbed.
class StopSignalThread {
 public:
  StopSignalThread() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // A parent that ignored them (a shell's background job) must not leave the
    // program deaf to them: an ignored signal is dropped even while blocked.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // sigtimedwait can only collect signals that are blocked; otherwise their default action would
    // end the process. Blocking before the thread starts lets it inherit the mask.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    // Started in the constructor body, when all members are initialised, including the atomics
    // declared after thread_ that Run reads.
    thread_ = std::thread([this] { Run(); });
  }
  // Destroying a std::thread that is still joinable would terminate the program, so the destructor
  // joins it on paths without an explicit Stop.
  ~StopSignalThread() { Stop(); }
  StopSignalThread(const StopSignalThread&) = delete;
  StopSignalThread& operator=(const StopSignalThread&) = delete;

  void Subscribe(FrameSource* source) {
    // Stored before the flag, so a thread that sees the subscription also sees the source. The
    // pointer is borrowed: Stop must have run before the source is destroyed.
    source_.store(source);
    subscribed_.store(true);
  }
  // Ends the thread; signals arriving later stay pending until the process exits.
  void Stop() {
    // The thread notices the flag after at most one 100 ms slice when idle. The joinable test
    // makes a second call, such as the destructor's after an explicit Stop, do nothing.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    bool handled = false;
    // The slice bounds how long a request to stop goes unseen, since the wait itself does not
    // react to stop_.
    const timespec slice{0, 100 * 1000 * 1000};
    while (!stop_.load()) {
      const int sig = sigtimedwait(&set_, nullptr, &slice);
      // Negative means that the slice ran out or the wait was interrupted; either way stop_ is
      // looked at again.
      if (sig < 0) continue;
      // Does not return, so the code below runs only when a source has been subscribed.
      if (!subscribed_.load()) EndByDefault(sig);
      if (handled) continue;  // a second signal is absorbed
      handled = true;
      logMessage(LogTarget::Console, LogLevel::Info, "");
      logMessage(LogTarget::Console, LogLevel::Info, "");
      logMessage(LogTarget::Console, LogLevel::Info, "🛑 Received stop signal, finishing up...");
      // Closing the source is how the stop reaches the loop: this thread never touches the loop's
      // state, and the main thread does the rest of the shutdown.
      if (FrameSource* s = source_.load()) (void)s->Close();
    }
  }
  // The default action: the process ends, killed by the signal.
  [[noreturn]] static void EndByDefault(int sig) {
    ::signal(sig, SIG_DFL);
    // raise sends the signal to the calling thread, where it is still blocked; without the
    // unblocking it would stay pending and the process would live on.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    // Reached only if the raise did not end the process. The status follows the shell's
    // convention, 130 for SIGINT (2) and 143 for SIGTERM (15).
    std::_Exit(128 + sig);
  }

  sigset_t set_{};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> subscribed_{false};
  // Borrowed. Written by the subscribing thread and read by the signal thread, hence atomic.
  std::atomic<FrameSource*> source_{nullptr};
};

std::string LogFilename(TimePoint now) {
  return Format("tindrel_%s.log", FormatLocalTime(now, "%Y%m%d_%H%M%S"));
}

// Returns the owner of the log, while globalLogger only borrows it. Null is a valid result: the
// monitor then runs without a log file.
std::unique_ptr<LogWriter> OpenExecutionLog() {
  const std::string name = LogFilename(std::chrono::system_clock::now());
  auto opened = LogWriter::Open(name);
  if (!opened) {
    logMessage(LogTarget::Console, LogLevel::Warning, "Warning: Could not create log file: %v",
               opened.error());
    logMessage(LogTarget::Console, LogLevel::Info, "Continuing without file logging...");
    logMessage(LogTarget::Console, LogLevel::Info, "");
    globalLogger = nullptr;
    return nullptr;
  }
  globalLogger = opened->get();
  logMessage(LogTarget::Both, LogLevel::Info, "📝 Logging to: %s", name);
  // Moving the unique_ptr does not move the writer it points to, so globalLogger stays valid.
  return std::move(*opened);
}

// Deletes the output of earlier runs, relative to the working directory. It has to run before the
// review page is started, which lives in review/.
void RecreateOutputDirectories() {
  logMessage(LogTarget::Console, LogLevel::Info, "🗑️  Cleaning output directories...");
  static const char* const kDirs[] = {"review", "raw_frames", "test_output"};
  for (const char* dir : kDirs) {
    logMessage(LogTarget::Console, LogLevel::Info, "   - %s/... ✓", std::string(dir));
    std::error_code ec;
    // The overload with an error code does not throw, and a directory that does not exist is no
    // error, so a first run passes as well.
    std::filesystem::remove_all(dir, ec);
  }
  for (const char* dir : kDirs) MakeDir(dir);
  logMessage(LogTarget::Console, LogLevel::Info, "");
}

// Returns only with an open source, never null. No source is subscribed during the retries, so a
// stop signal ends the process by its default action.
std::unique_ptr<RTSPSource> ConnectUntilOpen(const std::string& url) {
  for (;;) {
    auto source = NewRTSPSource(url);
    if (source) return std::move(*source);
    logMessage(LogTarget::Console, LogLevel::Warning, "Failed to connect: %v", source.error());
    logMessage(LogTarget::Console, LogLevel::Info, "Retrying in 5 seconds...");
    RealClock().Sleep(std::chrono::seconds(5));
  }
}

void SendStartNotification(const Config& config) {
  // Keeps a quick restart from repeating the message. The mark below is set only after a
  // successful send, so a failed one is tried again at the next start.
  if (recentStartupNotification()) return;
  auto sent = sendNotification(config, "Velmora", "Monitoring started");
  if (!sent) {
    logMessage(LogTarget::Both, LogLevel::Warning, "  Failed to send startup notification: %v",
               sent.error());
    return;
  }
  markStartupNotification();
}

void PrintStatistics() {
  const int64_t calls = OCRCallCount.load();
  const int64_t hits = OCRCacheHits.load();
  // Loaded once, so the token count printed and the cost derived from it agree.
  const int64_t tokens = OCRTotalTokens.load();
  const double cost = EstimateCost(tokens);
  logMessage(LogTarget::Console, LogLevel::Info, "");
  logMessage(LogTarget::Console, LogLevel::Info, "📊 Gemini OCR Stats:");
  logMessage(LogTarget::Console, LogLevel::Info, "   API calls: %d", calls);
  logMessage(LogTarget::Console, LogLevel::Info, "   Cache hits: %d", hits);
  logMessage(LogTarget::Console, LogLevel::Info, "   Total tokens: %d", tokens);
  logMessage(LogTarget::Console, LogLevel::Info, "   Estimated cost: $%.4f", cost);
  logMessage(LogTarget::Console, LogLevel::Info, "");
  logMessage(LogTarget::Console, LogLevel::Info, "📝 Closing review.html...");
}

// Meant for after the loop, when no more entries are added. A failure is only logged, so the rest
// of the shutdown still runs.
void CompleteReviewPage(const ProcessingState& state) {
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

// Closes the log last, after every thread that may write to it has ended.
void CloseExecutionLog(std::unique_ptr<LogWriter>& log) {
  // Cleared before the writer is destroyed, so that a later message cannot reach it through a
  // dangling pointer. With no log open both steps do nothing.
  globalLogger = nullptr;
  log.reset();
}

}  // namespace

// Sets everything up, blocks in processFrames and then takes things down on the same thread. The
// stop signal only makes the loop return; statistics and the review page follow after that.
void runStreamingMode() {
  // Before any other thread exists, so that all of them inherit the blocked signals.
  StopSignalThread stopSignals;
  std::unique_ptr<LogWriter> log = OpenExecutionLog();
  RecreateOutputDirectories();

  if (auto head = initReviewHTML(); !head) {
    logMessage(LogTarget::Console, LogLevel::Warning,
               "Warning: Could not initialize review HTML: %v", head.error());
  } else {
    logMessage(
        LogTarget::Console, LogLevel::Info,
        "✅ Live review HTML initialized: review/review.html (refresh browser to see updates)");
  }
  startReviewServer();

  auto loaded = LoadConfig("config.yaml");
  if (!loaded) {
    logMessage(LogTarget::Console, LogLevel::Error, "Error loading config: %v", loaded.error());
    // This early return ends the threads before the log they may write to is closed. The timestamp
    // OCR needs no closing here, since it is initialised further down.
    stopReviewServer();
    stopSignals.Stop();
    CloseExecutionLog(log);
    return;
  }
  // Read-only from here on, for the rest of the process.
  static Config config;
  // Static storage keeps the address given to the Processor valid until the process exits.
  config = std::move(*loaded);

  ResetOCRCache();
  WarnIfNoGeminiKey();
  InitTimestampOCR();

  logMessage(LogTarget::Console, LogLevel::Info, "📊 All processed frames saved to review/");
  logMessage(LogTarget::Console, LogLevel::Info,
             "   Press Ctrl+C to stop and generate review.html");
  logMessage(LogTarget::Console, LogLevel::Info, "");
  logMessage(LogTarget::Console, LogLevel::Info, "Connecting to RTSP stream...");
  std::unique_ptr<RTSPSource> source = ConnectUntilOpen(config.Camera.RTSPURL);

  logMessage(LogTarget::Console, LogLevel::Info, "✓ Connected! Press Ctrl+C to stop");
  // Masked like the camera URL, in case the operator put credentials in it.
  logMessage(LogTarget::Console, LogLevel::Info, "Posting to HASS: %s",
             MaskRTSPURL(config.HomeAssistant.URL));
  logMessage(LogTarget::Console, LogLevel::Info, "");
  SendStartNotification(config);

  // Possible only now that the source exists. Until here Ctrl+C kills the process; from here on it
  // closes the source, so the loop ends and the review page is completed.
  stopSignals.Subscribe(source.get());

  // log.get() is null when no log file could be opened.
  Processor processor = NewProcessor(&config, log.get());
  ProcessingState state = NewProcessingState();
  processFrames(*source, processor, state);

  PrintStatistics();
  CompleteReviewPage(state);

  (void)source->Close();
  // Runs after processFrames has returned on this same thread, so the loop is no longer reading
  // from the source.
  source->Release();
  CloseTimestampOCR();
  stopReviewServer();
  // The signal thread holds a raw pointer to the source, so it has to end before the source goes
  // out of scope.
  stopSignals.Stop();
  CloseExecutionLog(log);
}
