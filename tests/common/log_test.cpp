#include "common/log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <set>
#include <thread>

#include "common/format.h"
#include "support/capture.h"

namespace {

struct FlagGuard {
  bool debugMode = DEBUG_MODE, debug = DEBUG, timing = TIMING_MODE;
  LogWriter* logger = globalLogger;
  ~FlagGuard() {
    DEBUG_MODE = debugMode;
    DEBUG = debug;
    TIMING_MODE = timing;
    globalLogger = logger;
  }
};

TEST(LogLine, HasMillisecondTimeLevelLetterAndMessage) {
  const std::regex line(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] W hello\n)");
  EXPECT_TRUE(std::regex_match(
      BuildLogLine(std::chrono::system_clock::now(), LogLevel::Warning, "hello"), line));
  // An empty message still carries the time, the letter and one space.
  const std::string empty = BuildLogLine(std::chrono::system_clock::now(), LogLevel::Info, "");
  EXPECT_TRUE(std::regex_match(empty, std::regex(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] I \n)")));
  const std::string outside =
      BuildLogLine(std::chrono::system_clock::now(), static_cast<LogLevel>(7), "m");
  EXPECT_TRUE(std::regex_match(outside, std::regex(R"(\[[0-9:.]{12}\]  m\n)"))) << outside;
}

TEST(LogLine, TimeOfDayIsLocalWithMilliseconds) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const TimePoint t = std::chrono::system_clock::from_time_t(13 * 3600 + 3 * 60 + 27) +
                      std::chrono::milliseconds(45);
  EXPECT_EQ(TimeOfDayMillis(t), "13:03:27.045");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(LogMessage, RoutesByTargetAndFiltersDebug) {
  FlagGuard guard;
  ScopedTempDir dir;
  auto file = LogWriter::Open("log.txt");
  ASSERT_TRUE(file);
  globalLogger = file->get();
  DEBUG_MODE = false;

  StdoutCapture out;
  logMessage(LogTarget::Console, LogLevel::Info, "console only");
  logMessage(LogTarget::LogFile, LogLevel::Info, "file only");
  logMessage(LogTarget::Both, LogLevel::Error, "both %d", 2);
  logMessage(LogTarget::Both, LogLevel::Debug, "hidden debug");
  logMessage(static_cast<LogTarget>(9), LogLevel::Info, "nowhere");
  DEBUG_MODE = true;
  logMessage(LogTarget::Both, LogLevel::Debug, "shown debug");
  const std::string console = out.Finish();
  const std::string logged = ReadFile("log.txt");

  EXPECT_NE(console.find("] I console only\n"), std::string::npos);
  EXPECT_EQ(console.find("file only"), std::string::npos);
  EXPECT_NE(console.find("] E both 2\n"), std::string::npos);
  EXPECT_EQ(console.find("hidden"), std::string::npos);
  EXPECT_EQ(console.find("nowhere"), std::string::npos);
  EXPECT_NE(console.find("] D shown debug\n"), std::string::npos);

  EXPECT_EQ(logged.find("console only"), std::string::npos);
  EXPECT_NE(logged.find("] I file only\n"), std::string::npos);
  EXPECT_NE(logged.find("] E both 2\n"), std::string::npos);
  EXPECT_NE(logged.find("] D shown debug\n"), std::string::npos);
  EXPECT_EQ(logged.find("nowhere"), std::string::npos);
}

TEST(LogMessage, LogFileWithoutWriterGoesNowhere) {
  FlagGuard guard;
  globalLogger = nullptr;
  StdoutCapture out;
  logMessage(LogTarget::LogFile, LogLevel::Info, "  ⓘ  Skipping HASS post (test mode)");
  EXPECT_EQ(out.Finish(), "");
}

// Lines from several threads must never interleave within a line, in the file and on
// standard output alike.
TEST(LogMessage, ConcurrentLinesStayWhole) {
  FlagGuard guard;
  ScopedTempDir dir;
  auto file = LogWriter::Open("log.txt");
  ASSERT_TRUE(file);
  globalLogger = file->get();
  constexpr int kThreads = 4, kLines = 300;
  StdoutCapture out;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string payload(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          logMessage(LogTarget::Both, LogLevel::Info, "%d %s", t, payload);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  const std::string console = out.Finish();
  const std::regex whole(R"(\[[0-9:.]{12}\] I (\d) ([a-d])\2{199})");
  for (const std::string& text : {console, ReadFile("log.txt")}) {
    std::istringstream lines(text);
    std::string l;
    int count = 0;
    while (std::getline(lines, l)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, whole)) << l.substr(0, 80);
      EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a');
      ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
  }
}

TEST(LogWriter, AppendsAndKeepsEarlierContent) {
  ScopedTempDir dir;
  WriteFile("log.txt", "first\n");
  {
    auto w = LogWriter::Open("log.txt");
    ASSERT_TRUE(w);
    (*w)->WriteLine("second\n");
  }
  EXPECT_EQ(ReadFile("log.txt"), "first\nsecond\n");
  EXPECT_FALSE(LogWriter::Open("missing-dir/log.txt"));
}

// Lets the process write files only up to `bytes` for its lifetime; a write past
// it fails with EFBIG (SIGXFSZ is ignored meanwhile), as on a full disk.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  void Set(rlim_t bytes) {
    rlimit l = saved_;
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  void Lift() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = SIG_DFL;
};

// The messages of `text`'s lines, without the time prefix.
std::vector<std::string> Messages(const std::string& text) { return LogMessages(text); }

// Collects standard output through a pipe, which a file-size limit does not touch.
class PipeCapture {
 public:
  PipeCapture() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
      ::close(fd);
    });
  }
  ~PipeCapture() { (void)Finish(); }
  std::string Finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);  // closes the pipe's last writer: the reader ends
      ::close(saved_);
      saved_ = -1;
      reader_.join();
    }
    return text_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

TEST(LogMessage, AFailingLogFileIsReportedOnceAndRetried) {
  FlagGuard guard;
  ScopedTempDir dir;
  auto file = LogWriter::Open("log.txt");
  ASSERT_TRUE(file);
  globalLogger = file->get();
  FileSizeLimit limit;

  PipeCapture out;
  logMessage(LogTarget::LogFile, LogLevel::Info, "first");
  limit.Set(ReadFile("log.txt").size() + 20);  // room for part of the next line only
  logMessage(LogTarget::LogFile, LogLevel::Info, "second, cut by the full disk");
  logMessage(LogTarget::Both, LogLevel::Info, "third, refused whole");
  limit.Lift();
  logMessage(LogTarget::LogFile, LogLevel::Info, "fourth");
  limit.Set(ReadFile("log.txt").size());
  logMessage(LogTarget::LogFile, LogLevel::Info, "fifth");
  limit.Lift();
  const std::string console = out.Finish();

  EXPECT_EQ(Messages(console),
            (std::vector<std::string>{"Warning: log file write failed: File too large",
                                      "third, refused whole",
                                      "Warning: log file write failed: File too large"}));
  const auto lines = Messages(ReadFile("log.txt"));
  ASSERT_EQ(lines.size(), 3u) << ReadFile("log.txt");
  EXPECT_EQ(lines[0], "first");
  EXPECT_EQ(lines[1], "sec") << "the cut line ends where the disk did";
  EXPECT_EQ(lines[2], "fourth");
}

TEST(LogLine, OutsideTextCannotMakeASecondLine) {
  const std::string line =
      BuildLogLine(std::chrono::system_clock::now(), LogLevel::Info, "a\nb\r\x1b[2Jc");
  EXPECT_EQ(line.substr(line.find("] ")), "] I a\\nb\\r\\x1b[2Jc\n");
}

}  // namespace
