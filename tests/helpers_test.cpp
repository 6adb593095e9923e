/*
 * Checks formatting, log lines, log routing, the log file and the timing table by comparing exact
 * text. The debug and timing switches and the logger are process-wide globals, so tests that
 * change them hold a FlagGuard. Output checks keep one order: set the globals, start a
 * StdoutCapture, log or print, Finish the capture, compare. Log files are opened by relative name,
 * so such tests enter a ScopedTempDir first.
 */
#include "helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "support/capture.h"

namespace {

// The member initialisers take the snapshot when the guard is declared, so it must stand before
// the first change. The destructor also runs when an ASSERT leaves the test early.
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

// Pins where Format departs from plain printf: %s takes a std::string, %v takes a value of
// differing types, and %d given 2.9 cuts to 2. A width is a minimum, so 1234 in %3d stays whole,
// and 1000 characters come through uncut.
TEST(Format, AppliesPrintfConversions) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%s=%d", std::string("a"), 5), "a=5"},
      {Format("%.3f°", 0.3671), "0.367°"},
      {Format("100%%"), "100%"},
      {Format("%v", Error{"boom"}), "boom"},
      {Format("%v|%v", int64_t{-4}, std::string("x")), "-4|x"},
      {Format("#%-4d|%5dms|%3d", 7, 12, 1234), "#7   |   12ms|1234"},
      {Format("$%.4f", 0.0012345), "$0.0012"},
      {Format("%d", 2.9), "2"},
      {Format("X[%d-%d]", int64_t{50}, int64_t{700}), "X[50-700]"},
      {Format("%s", std::string(1000, 'z')), std::string(1000, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogLine, HasMillisecondTimeLevelLetterAndMessage) {
  const std::regex line(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] W hello\n)");
  EXPECT_TRUE(std::regex_match(BuildLogLine(std::chrono::system_clock::now(), LogLevel::Warning,
                                            "hello"),
                               line));
  // An empty message still carries the time, the letter and one space.
  const std::string empty = BuildLogLine(std::chrono::system_clock::now(), LogLevel::Info, "");
  EXPECT_TRUE(std::regex_match(empty, std::regex(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] I \n)")));
  const std::string outside =
      BuildLogLine(std::chrono::system_clock::now(), static_cast<LogLevel>(7), "m");
  // A level outside the enum leaves the letter out, so two spaces stand together. The 12
  // characters are the time, as in 13:03:27.045.
  EXPECT_TRUE(std::regex_match(outside, std::regex(R"(\[[0-9:.]{12}\]  m\n)"))) << outside;
}

// The expected hour holds only in UTC, and tzset makes the C library take up the changed TZ.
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
  // The writer is still open here, so each line must have reached the file without waiting for a
  // close.
  const std::string logged = ReadFile("log.txt");

  // Searching from the closing bracket pins the level letter and the message while leaving out the
  // time, which changes.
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

// With no writer set, a message for the file is dropped and does not fall back to standard output.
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
        // Thread 2 writes "2 " and 200 times the letter c, so a piece of another thread's line
        // shows up as a wrong letter.
        const std::string payload(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          logMessage(LogTarget::Both, LogLevel::Info, "%d %s", t, payload);
        }
      });
    }
    // Joining comes before Finish so that the capture holds the complete output; destroying an
    // unjoined thread would also end the program.
    for (auto& th : threads) th.join();
  }
  const std::string console = out.Finish();
  // The back-reference asks for 199 more of the letter just matched, 200 in all.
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
    // 4 x 300 = 1200 lines, so a lost or doubled line is noticed too.
    EXPECT_EQ(count, kThreads * kLines);
  }
}

TEST(LogWriter, AppendsAndKeepsEarlierContent) {
  ScopedTempDir dir;
  WriteFile("log.txt", "first\n");
  {
    // The inner scope destroys the writer before the file is read back.
    auto w = LogWriter::Open("log.txt");
    ASSERT_TRUE(w);
    (*w)->WriteLine("second\n");
  }
  EXPECT_EQ(ReadFile("log.txt"), "first\nsecond\n");
  EXPECT_FALSE(LogWriter::Open("missing-dir/log.txt"));
}

TEST(TimingTable, HeaderAndRowLayout) {
  FlagGuard guard;
  TIMING_MODE = true;
  // The values all differ, so two swapped columns would show.
  TimingData t;
  t.FrameNum = 3;
  t.Acquire = 500;
  t.Preprocess = 7;
  t.ClockRead = 240;
  t.Scale = 3;
  t.OCR_SpO2 = 812;
  t.OCR_HR = 9;
  t.Validation = 4;
  t.FileIO = 11;
  t.HASS = 20;
  t.Total = 1606;
  StdoutCapture out;
  printTimingTable(t, true);
  printTimingTable(t, false);
  const std::string row =
      "#3    |   500ms |   7ms |  240ms |    3ms |     812ms |     9ms |    4ms |    11ms |  20ms "
      "| 1606ms\n";
  EXPECT_EQ(out.Finish(),
            "\nFrame | Acquire | Prep | Clock | Scale | OCR_SpO2 | OCR_HR | Valid | FileIO | HASS | "
            "Total\n------|---------|------|-------|-------|----------|--------|-------|--------|---"
            "---|-------\n" +
                row + row);
  // With the switch off even the header stays away.
  TIMING_MODE = false;
  StdoutCapture quiet;
  printTimingTable(t, true);
  EXPECT_EQ(quiet.Finish(), "");
}

}  // namespace
