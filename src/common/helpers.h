// Logging, formatting, clocks and the timing table shared by every module.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/types.h"

// Scoped so that LogLevel::Error does not collide with the failure record `Error`.
enum class LogTarget : int { Console = 0, LogFile = 1, Both = 2 };
enum class LogLevel : int { Debug = 0, Info = 1, Warning = 2, Error = 3 };

inline const char* const VERSION = "v4.0-gemini";

// ---- Handles -------------------------------------------------------------------
// Each kind of C handle has exactly one owner type, here.

// Owns a file descriptor; closes it (ignoring the result) when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// libcurl's handles, declared as curl.h declares them, so that this header does not
// pull libcurl into every file that uses the helpers.
struct Curl_URL;
struct curl_slist;
struct CurlEasyDeleter {
  void operator()(void* easy) const;  // curl_easy_cleanup
};
struct CurlUrlDeleter {
  void operator()(Curl_URL* url) const;  // curl_url_cleanup
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const;  // curl_slist_free_all
};
struct CurlStringDeleter {
  void operator()(char* text) const;  // curl_free
};
using CurlHandle = std::unique_ptr<void, CurlEasyDeleter>;
using CurlUrlHandle = std::unique_ptr<Curl_URL, CurlUrlDeleter>;
using CurlSlistHandle = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Writes all of `data` to `fd`, continuing after short writes and EINTR. Fails with
// the system's reason ("No space left on device") when a write fails; `written`,
// when given, then holds how much of `data` did reach the file.
Result<void> WriteAll(int fd, std::string_view data, size_t* written = nullptr);

// `text` with `secret`, and every piece of it, masked as MaskSecretPieces (below)
// masks them; an empty secret masks nothing. For texts from outside (error bodies,
// transport reasons) that may echo a key or a token.
std::string MaskSecret(std::string text, const std::string& secret);

// An append-only log file written one whole line per write(2). Owns its descriptor.
class LogWriter {
 public:
  // Opens (creating with 0644) `path` for appending.
  static Result<std::unique_ptr<LogWriter>> Open(const std::string& path);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  // Appends `line` (which ends in a line feed). Fails with the system's reason when
  // it could not be written whole (a full disk). After such a failure the next
  // line first ends the one left cut, so every line stays a line of its own.
  Result<void> WriteLine(const std::string& line);
  int fd() const { return fd_.get(); }

 private:
  explicit LogWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::atomic<bool> cutLine_{false};
};

// Process-wide flags: set at start, only read afterwards.
extern bool DEBUG_MODE;
extern bool DEBUG;
extern bool TIMING_MODE;
// The open execution log, or null. Set before any other thread starts.
extern LogWriter* globalLogger;

// One argument of a printf-style format. Integers, floating-point numbers, texts
// and errors are accepted; %v prints any of them in its default form.
using FmtArg = std::variant<long long, double, std::string>;

template <class T>
FmtArg ToFmtArg(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return std::string(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
    return static_cast<long long>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, ::Error>) {
    return v.message;
  } else {
    return std::string(v);
  }
}

// Applies a printf-style format (%s %d %f %.3f %-4d %5d %% %v ...) to `args`.
// The format is always applied, so "%%" becomes "%" even without arguments.
std::string FormatV(const char* fmt, const std::vector<FmtArg>& args);

template <class... A>
std::string Format(const char* fmt, const A&... args) {
  return FormatV(fmt, std::vector<FmtArg>{ToFmtArg(args)...});
}

// Writes the whole text to standard output in one write(2).
void WriteStdout(const std::string& text);

// Diagnostic output that bypasses the log: straight to standard output,
// no prefix, never into the log file.
template <class... A>
void printRaw(const char* fmt, const A&... args) {
  WriteStdout(Format(fmt, args...));
}

// Builds "[HH:MM:SS.mmm] L message\n" for the given local time. Control characters
// in `message` are shown escaped (EscapeControlChars), so a line is always one line.
std::string BuildLogLine(TimePoint when, LogLevel level, const std::string& message);

void logMessageText(LogTarget target, LogLevel level, const std::string& message);

// Writes one log line to the destinations `target` names. Debug lines only while
// DEBUG_MODE is set. Never fails. A log-file write that fails is reported once on
// the console ("Warning: log file write failed: <reason>") and tried again with the
// next line; once a line is written again, the next failure is reported again.
template <class... A>
void logMessage(LogTarget target, LogLevel level, const char* fmt, const A&... args) {
  if (level == LogLevel::Debug && !DEBUG_MODE) return;
  logMessageText(target, level, Format(fmt, args...));
}

// Local time formatted with strftime's `format` (whole seconds).
std::string FormatLocalTime(TimePoint t, const char* format);

// Local time of day as "14:03:27.045".
std::string TimeOfDayMillis(TimePoint t);

// Whole milliseconds of a duration, truncated.
inline int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// ---- Time and stopping --------------------------------------------------------

// A request to stop, shared by a run and everything that waits inside it. Request
// may come from any thread (the stop-signal thread); it cannot be taken back.
class StopToken {
 public:
  void Request();
  bool Requested() const { return requested_.load(); }
  // Blocks for up to `d` of real time and returns early once a stop is requested.
  // True when the whole time passed without one.
  bool WaitFor(Duration d) const;

 private:
  std::atomic<bool> requested_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

// The time source of everything that waits or measures, so that tests can step
// through a 60 s window or a 300 s back-off in microseconds. Now() is monotonic
// and only good for deltas and deadlines; WallNow() is the wall clock, only for what
// a person reads (log stamps, marker ages, the camera-clock check).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() = 0;
  virtual TimePoint WallNow() = 0;
  // Waits `d`, or less when `stop` (if given) is requested meanwhile; returns at once
  // when it already is. True when the whole wait passed.
  virtual bool Sleep(Duration d, const StopToken* stop = nullptr) = 0;
};

// steady_clock and system_clock, with real sleeping.
Clock& RealClock();

// Prints one row of the timing table (and the header before it when asked), only
// while TIMING_MODE is set. The columns are the parts of TimingData in the order of
// the header, with the camera-clock reading under Clock. The threshold has no column
// of its own: it is one call inside the base-frame preparation and is timed with it
// under Prep.
void printTimingTable(const TimingData& t, bool showHeader);

// One HTTP exchange over libcurl (TLS verified, redirects not followed).
struct HttpResponse {
  long status = 0;
  std::string body;  // at most kMaxHttpBody bytes
  // The peer sent more than kMaxHttpBody: `body` holds the first part, the rest
  // was never read.
  bool tooLarge = false;
  // The "Retry-After" header's value as sent (a rate-limited peer says when to come
  // back); absent when there is none.
  std::optional<std::string> retryAfter;
};

// The most of an answer body HttpPost reads. The services' real answers are a few
// hundred bytes; a peer must not be able to fill the memory.
inline constexpr size_t kMaxHttpBody = 64 * 1024;

// How HttpPost treats the response body once the status and headers are in.
struct HttpBodyPolicy {
  // Statuses whose body the caller does not read: the exchange ends with the headers.
  std::vector<long> skipBodyFor;
  // A body that breaks off (reset, time-out) gives the response with what arrived,
  // not a transport failure.
  bool keepPartialBody = false;
};

// POSTs `body` to `url` with the given header lines ("Name: value"). `timeout`
// bounds the whole exchange; a requested `stop` ends it within about a second, with
// kHttpStopped as the reason. Fails only on transport errors (the reason from
// libcurl, without the URL's query or any header); any HTTP status is a response.
// A body longer than kMaxHttpBody ends the exchange there: the response then has
// the first kMaxHttpBody bytes and `tooLarge` set.
Result<HttpResponse> HttpPost(const std::string& url, const std::vector<std::string>& headers,
                              const std::string& body, std::chrono::milliseconds timeout,
                              const HttpBodyPolicy& policy = {}, const StopToken* stop = nullptr);
inline constexpr const char* kHttpStopped = "cancelled: stopping";

// ---------------------------------------------------------------------------
// Text from outside (a peer's answer, a file, the camera) on its way into a log
// line or an error text. A peer must not be able to forge a line, move the
// terminal's cursor, fill the disk or have a secret echoed back into the log.

// `text` with every control character shown escaped: line feed as \n, carriage
// return as \r, tab as \t, the rest of C0, DEL and the C1 controls (U+0080 to
// U+009F, which some terminals obey like ESC [) as \xNN per byte. Everything else,
// backslashes and other UTF-8 included, is kept, so the result is one harmless line.
std::string EscapeControlChars(std::string_view text);

// The first `maxChars` characters of `text` (UTF-8 code points; a stray byte counts
// as one), followed by "…" when something was cut.
std::string CutText(std::string_view text, size_t maxChars);

// The masks that replace a secret or a piece of one.
inline constexpr const char* kSecretMask = "***";
// A secret is also found in a peer's text by any run of this many of its characters.
inline constexpr size_t kSecretPieceLength = 8;

// `text` with every run of at least kSecretPieceLength consecutive characters of
// any of `secrets` replaced by kSecretMask, as written or percent-encoded (upper or
// lower case hex), so a secret echoed back cut short, split in halves or encoded is
// not shown either. A secret shorter than that is masked where it appears whole.
// Empty secrets are ignored.
std::string MaskSecretPieces(std::string_view text, const std::vector<std::string>& secrets);

// How much of a peer's text goes into one log line.
inline constexpr size_t kOutsideTextLogChars = 200;

// Outside text made fit for a log line: secrets masked, cut to `maxChars`, control
// characters escaped.
std::string OutsideText(std::string_view text, const std::vector<std::string>& secrets = {},
                        size_t maxChars = kOutsideTextLogChars);

// Writes `img` to `path` in the format its extension names (".png"), replacing
// any file there. Fails with "write <path>: <reason>" when the image cannot be
// encoded or the file cannot be written whole (a missing directory, a full disk),
// so a caller announces a saved image only when it is there.
Result<void> SaveImage(const std::string& path, const cv::Mat& img);
