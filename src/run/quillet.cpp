#include "run/quillet.h"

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

#include "camera/camera_url.h"
#include "common/clock.h"
#include "common/config.h"
#include "common/format.h"
#include "common/health.h"
#include "common/log.h"
#include "common/placeholders.h"
#include "common/version.h"
#include "common/worker_threads.h"
#include "publish/fan_out_publisher.h"
#include "publish/homeassistant_notifier.h"
#include "publish/homeassistant_publisher.h"
#include "publish/notification_markers.h"
#include "publish/mqtt_publisher.h"
#include "reading/claim_check.h"
#include "reading/recognizer.h"
#include "reading/timestamp_ocr.h"
#include "review/charted_publisher.h"
#include "review/page_frame.h"
#include "review/picture_demand.h"
#include "review/review_crops.h"
#include "review/review_page.h"
#include "review/review_server.h"
#include "run/service_notify.h"
#include "run/stop_signals.h"
#include "publish/notifier.h"
#include "publish/publication.h"
#include "review/corrections.h"
#include "camera/file_source.h"
#include "camera/rtsp_source.h"

namespace {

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

}  // namespace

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

ApproveHandler CorrectionsInto(DisplayRecognizer& recognizer) {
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
  DisplayRecognizer recognizer({GeminiSettingsFromEnvironment()}, clock);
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
  SetOpenCvWorkerThreads();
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
    if (why.empty()) {
      logMessage(LogTarget::Console, LogLevel::Warning, "Failed to connect: %v", source.error());
    } else {
      // The reason in words is what an operator acts on; the pipeline only with /debug.
      logMessage(LogTarget::Console, LogLevel::Warning, "Failed to connect to the camera at %s",
                 MaskRTSPURL(camera.RTSPURL));
      logMessage(LogTarget::Console, LogLevel::Warning, "  Camera: %s", why);
      logMessage(LogTarget::Console, LogLevel::Debug, "  %v", source.error());
    }
    logMessage(LogTarget::Console, LogLevel::Info, "Retrying in 5 seconds...");
    if (!clock.Sleep(std::chrono::seconds(5), &stop)) return nullptr;
  }
}

// A config.yaml copied from the example and not yet edited is named at start. The
// example's camera address is never tried: it is no camera, and on some networks
// another machine's address.
bool StartsDespitePlaceholders(const Config& config) {
  const Placeholders found = PlaceholdersIn(config);
  if (found.token) {
    logMessage(LogTarget::Both, LogLevel::Warning,
               "⚠️  home_assistant.token is still the example's placeholder: Home Assistant "
               "will refuse every post (create a long-lived access token in your profile)");
  }
  if (!found.cameraURL) return true;
  logMessage(LogTarget::Both, LogLevel::Error,
             "Error: camera.rtsp_url is still the example's address (%s): put your camera's "
             "RTSP address into config.yaml",
             MaskRTSPURL(config.Camera.RTSPURL));
  return false;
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
  logMessage(LogTarget::Console, LogLevel::Info, "   Unchecked answers: %d",
             counters.UncheckedAnswers);
  logMessage(LogTarget::Console, LogLevel::Info, "");
  logMessage(LogTarget::Console, LogLevel::Info, "📝 Closing review.html...");
}

// Where the server listens and whom it asks for a password come from config.yaml;
// without a loadable one, the defaults (the run ends at once anyway).
ReviewServerOptions ReviewServerOptionsFor(const Result<Config>& config,
                                           DisplayRecognizer& recognizer,
                                           const MonitorHealth& health,
                                           PictureDemand& picture) {
  ReviewServerOptions options;
  options.Health = &health;
  options.Picture = &picture;
  if (config) {
    options.Listen = config->Review.Listen;
    options.Password = config->Review.Password;
  }
  options.Approve = CorrectionsInto(recognizer);
  return options;
}

void CompleteReviewPage(ReviewPage& page) {
  page.Flush();
  auto closed = closeReviewHTML();
  if (!closed) {
    logMessage(LogTarget::Console, LogLevel::Error, "Error closing review HTML: %v",
               closed.error());
    return;
  }
  logMessage(LogTarget::Console, LogLevel::Info,
             "✓ Review page completed: review/review.html (%d frames)",
             static_cast<int64_t>(page.Rows().size()));
  logMessage(LogTarget::Console, LogLevel::Info,
             "  Open it in browser to review recognition results");
}

// The service's settings from the environment, the local reader as config.yaml has
// it (a run whose file cannot be read ends before it reads anything).
RecognizerSettings RecognitionSettings(const Result<Config>& loaded) {
  RecognizerSettings settings{GeminiSettingsFromEnvironment()};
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

// While the camera is being connected: nothing posted, peers as far as the file says.
HealthReport HealthBeforeStreaming(const Config& config) {
  HealthReport r;
  if (!config.HomeAssistant.PostStates) r.HomeAssistant = "off";
  if (config.MQTT) r.Mqtt = "disconnected";
  return r;
}

// The peers in a word each and the run's counters, after a pass of the loop.
HealthReport HealthOf(const PassReport& pass, DisplayRecognizer& recognizer,
                      const HomeAssistantPublisher* rest, const MqttPublisher* broker,
                      const RTSPSource& camera) {
  HealthReport r;
  r.posted = pass.accepted.reading;
  r.postedShownAt = pass.accepted.shownAt;
  r.ReadingsPosted = pass.readingsPosted;
  r.FramesProcessed = pass.framesProcessed;
  const RecognizerCounters& counters = recognizer.Counters();
  r.CacheHits = counters.OCRCacheHits;
  r.RequestsSent = counters.RequestsSent;
  r.LocalReadings = counters.LocalReadings;
  r.Disagreements = counters.Disagreements;
  r.RefutedAnswers = counters.RefutedAnswers;
  r.CameraReconnects = camera.Reconnects();
  r.MqttReconnects = broker ? broker->Reconnects() : 0;
  r.Camera = pass.cameraLost ? "lost" : "ok";
  if (!rest) {
    r.HomeAssistant = "off";
  } else if (auto accepted = rest->LastAccepted()) {
    r.HomeAssistant = *accepted ? "ok" : "failing";
  }
  if (broker) r.Mqtt = broker->Connected() ? "connected" : "disconnected";
  r.Vision = recognizer.ServiceHealth();
  return r;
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
  // Built before the review server, which hands it corrections and reads the health,
  // so both outlive it. The recognizer's waits keep the service watchdog fed.
  AliveWhileSleeping recognizerClock(clock);
  DisplayRecognizer recognizer(RecognitionSettings(loaded), recognizerClock, &stop);
  MonitorHealth health(clock);
  // Who looks at the page, told by the server, outlives it as well.
  PictureDemand pictureDemand;
  const std::unique_ptr<ReviewServer> reviewServer =
      ReviewServer::Start(ReviewServerOptionsFor(loaded, recognizer, health, pictureDemand));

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
  if (!StartsDespitePlaceholders(config)) return 1;  // nothing is watched, as above

  // What the vision service taught earlier runs is kept when there is a place for it.
  if (const std::string dir = CacheDirFor(config); !dir.empty()) {
    recognizer.LoadOCRCache(dir);
  } else {
    recognizer.ResetOCRCache();
  }
  recognizer.WarnIfNoKey();
  CameraClockReader clockReader;

  logMessage(LogTarget::Console, LogLevel::Info, "📊 All processed frames saved to review/");
  logMessage(LogTarget::Console, LogLevel::Info,
             "   The review page is live while quillet runs; Ctrl+C stops and completes it");
  logMessage(LogTarget::Console, LogLevel::Info, "");
  logMessage(LogTarget::Console, LogLevel::Info, "Connecting to RTSP stream...");
  health.Record(HealthBeforeStreaming(config));
  NotifyServiceStatus("Connecting to the camera");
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
  Publisher* primary =
      config.HomeAssistant.PostStates ? static_cast<Publisher*>(&homeAssistant) : broker.get();
  if (!primary) {
    logMessage(LogTarget::Both, LogLevel::Error,
               "Error: home_assistant.post_states is false and the MQTT client could not be set "
               "up: readings would go nowhere");
    return 1;
  }
  FanOutPublisher publisher(*primary, config.HomeAssistant.PostStates
                                          ? BesideHomeAssistant(broker.get())
                                          : std::vector<Publisher*>{});
  // Without a server nobody could say they look: the picture is drawn at every rewrite.
  ReviewPage reviewPage(clock, reviewServer ? &pictureDemand : nullptr);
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
  outside.clockReader = &clockReader;
  const HomeAssistantPublisher* rest = config.HomeAssistant.PostStates ? &homeAssistant : nullptr;
  outside.afterPass = [&](const PassReport& pass) {
    health.Record(HealthOf(pass, recognizer, rest, broker.get(), camera.source()));
    NotifyServiceAlive();
  };
  NotifyServiceReady();
  processFrames(camera.source(), processor, state, outside);
  NotifyServiceStopping();

  PrintStatistics(recognizer.Counters());
  CompleteReviewPage(reviewPage);
  return 0;
}
