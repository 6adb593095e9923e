// The log: one line at a time to the console, the execution log file, or both, and
// the process-wide flags that say how much is shown.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/fd.h"
#include "common/format.h"
#include "common/result.h"
#include "common/time_values.h"

// Scoped so that LogLevel::Error does not collide with the failure record `Error`.
enum class LogTarget : int { Console = 0, LogFile = 1, Both = 2 };
enum class LogLevel : int { Debug = 0, Info = 1, Warning = 2, Error = 3 };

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
