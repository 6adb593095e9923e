#include "common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/outside_text.h"

bool DEBUG_MODE = false;
bool DEBUG = false;
bool TIMING_MODE = false;
LogWriter* globalLogger = nullptr;

namespace {

const char* LevelLetter(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "D";
    case LogLevel::Info:
      return "I";
    case LogLevel::Warning:
      return "W";
    case LogLevel::Error:
      return "E";
  }
  return "";
}
}  // namespace

void WriteStdout(const std::string& text) { (void)WriteAll(STDOUT_FILENO, text); }

std::string BuildLogLine(TimePoint when, LogLevel level, const std::string& message) {
  const std::string time = TimeOfDayMillis(when);
  std::string line;
  line.reserve(time.size() + message.size() + 8);
  line += '[';
  line += time;
  line += "] ";
  line += LevelLetter(level);
  line += ' ';
  line += EscapeControlChars(message);
  line += '\n';
  return line;
}

namespace {

// Set while the log file refuses lines; the console hears of it once per spell.
std::atomic<bool> logFileFailing{false};

void WriteToLogFile(const std::string& line) {
  auto written = globalLogger->WriteLine(line);
  if (written) {
    logFileFailing = false;
    return;
  }
  if (logFileFailing.exchange(true)) return;
  WriteStdout(BuildLogLine(std::chrono::system_clock::now(), LogLevel::Warning,
                           "Warning: log file write failed: " + written.error().message));
}

}  // namespace

void logMessageText(LogTarget target, LogLevel level, const std::string& message) {
  if (level == LogLevel::Debug && !DEBUG_MODE) return;
  const std::string line = BuildLogLine(std::chrono::system_clock::now(), level, message);
  switch (target) {
    case LogTarget::Console:
      WriteStdout(line);
      break;
    case LogTarget::LogFile:
      if (globalLogger) WriteToLogFile(line);
      break;
    case LogTarget::Both:
      WriteStdout(line);
      if (globalLogger) WriteToLogFile(line);
      break;
  }
}

Result<std::unique_ptr<LogWriter>> LogWriter::Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid()) return Fail("open " + path + ": " + std::strerror(errno));
  return std::unique_ptr<LogWriter>(new LogWriter(std::move(fd)));
}

Result<void> LogWriter::WriteLine(const std::string& line) {
  // Whatever part of the last line reached the disk stays there; end it first.
  const std::string text = cutLine_.load() ? "\n" + line : line;
  size_t written = 0;
  if (auto ok = WriteAll(fd_.get(), text, &written); !ok) {
    if (written > 0) cutLine_ = true;
    return ok;
  }
  cutLine_ = false;
  return {};
}
