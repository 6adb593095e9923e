#include "common/helpers.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <opencv2/imgcodecs.hpp>

#include <regex>
#include <set>
#include <thread>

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

TEST(TimingTable, HeaderAndRowLayout) {
  FlagGuard guard;
  TIMING_MODE = true;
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
  EXPECT_EQ(
      out.Finish(),
      "\nFrame | Acquire | Prep | Clock | Scale | OCR_SpO2 | OCR_HR | Valid | FileIO | HASS | "
      "Total\n------|---------|------|-------|-------|----------|--------|-------|--------|---"
      "---|-------\n" +
          row + row);
  TIMING_MODE = false;
  StdoutCapture quiet;
  printTimingTable(t, true);
  EXPECT_EQ(quiet.Finish(), "");
}

}  // namespace

namespace {

TEST(OutsideText, ControlCharactersAreShownEscaped) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, ümlaut and 📊", "plain text, ümlaut and 📊"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[2J cleared", "\\x1b[2J cleared"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"bell\x07 del\x7f unit\x1f", "bell\\x07 del\\x7f unit\\x1f"},
      {"csi \xc2\x9b" "2J, nbsp \xc2\xa0", "csi \\xc2\\x9b2J, nbsp \xc2\xa0"},
      {"back\\slash and \\n as text", "back\\slash and \\n as text"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControlChars(c.in), c.want) << c.in;
}

TEST(OutsideText, CutCountsCharactersNotBytes) {
  EXPECT_EQ(CutText("abcdef", 6), "abcdef");
  EXPECT_EQ(CutText("abcdef", 4), "abcd…");
  EXPECT_EQ(CutText("üüüü", 2), "üü…");
  EXPECT_EQ(CutText("📊📊", 1), "📊…");
  EXPECT_EQ(CutText("\xff\xfe" "abc", 3), "\xff\xfe" "a…");
  EXPECT_EQ(CutText("ab\xe2\x82", 3), "ab\xe2\x82");  // a sequence broken off at the end
  EXPECT_EQ(CutText(std::string(100000, 'x'), 200), std::string(200, 'x') + "…");
}

TEST(OutsideText, SecretsAreMaskedByPiece) {
  const std::string key = "AIzaSyD-abcdefghijklmnopqrstuvwxyz01234";  // 39 characters
  const std::string pw = "p@ss w/rd";
  const std::vector<std::string> secrets = {key, pw, "", "short"};
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"whole key", "key=" + key + "&x", "key=***&x"},
      {"key minus its last character", "bad key " + key.substr(0, 38), "bad key ***"},
      {"key in halves", key.substr(0, 20) + " / " + key.substr(20), "*** / ***"},
      {"eight characters are a piece", "x" + key.substr(10, 8) + "y", "x***y"},
      {"seven are not", "x" + key.substr(10, 7) + "y", "x" + key.substr(10, 7) + "y"},
      {"percent-encoded, upper case hex", "u=p%40ss%20w%2Frd", "u=***"},
      {"percent-encoded, lower case hex", "u=p%40ss%20w%2frd!", "u=***!"},
      {"a piece of the encoded form", "…%20w%2Frd", "…***"},
      {"every byte encoded", "k=%70%40%73%73%20%77%2f%72%64.", "k=***."},
      {"a piece, partly encoded", "x" + key.substr(0, 4) + "%53%79%44%2D" + key.substr(8, 2),
       "x***"},
      {"a short secret only whole", "short, shor", "***, shor"},
      {"nothing to mask", "HTTP 401: unauthorized", "HTTP 401: unauthorized"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecretPieces(c.in, secrets), c.want) << c.name;
  EXPECT_EQ(MaskSecretPieces("anything at all", {}), "anything at all");
}

TEST(OutsideText, AMaskTakesWholeCharacters) {
  // A secret is bytes: a run of them may begin or end inside a character of the text.
  // The mask takes the whole character, so what is left stays UTF-8.
  const std::string secret = "\x8csecretkey-12ed\xc2k";
  EXPECT_EQ(MaskSecretPieces("key \xc3\x8csecretkey-12ed\xc2\x9b!", {secret}), "key ***!");
  EXPECT_EQ(OutsideText("HTTP 802: key secretkey-12ed\xc2\x9b", {secret}), "HTTP 802: key ***");
}

TEST(MaskSecret, ReplacesEveryOccurrence) {
  // Occurrences side by side are one masked stretch.
  EXPECT_EQ(MaskSecret("a KEY b KEYKEY", "KEY"), "a *** b ***");
  EXPECT_EQ(MaskSecret("echo AIzaSyKEY-abcdef", "AIzaSyKEY-abcdefgh"), "echo ***");
  EXPECT_EQ(MaskSecret("text", ""), "text");
}

TEST(OutsideText, MasksThenCutsThenEscapes) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.secret-part";
  // A forged second line and a terminal escape arrive as one visible line.
  EXPECT_EQ(OutsideText("oops\n[23:59:59.000] I \xf0\x9f\x93\x8a SpO2: 99%\x1b[2J", {token}),
            "oops\\n[23:59:59.000] I \xf0\x9f\x93\x8a SpO2: 99%\\x1b[2J");
  EXPECT_EQ(OutsideText("token " + token + " refused", {token}), "token *** refused");
  // A piece the cut leaves visible is still a piece.
  EXPECT_EQ(OutsideText("t=" + token, {token}, 12), "t=***…");
  const std::string big(1 << 20, '\n');
  const std::string shown = OutsideText(big);
  EXPECT_EQ(shown.size(), 2 * kOutsideTextLogChars + std::string("…").size());
  EXPECT_EQ(shown.find('\n'), std::string::npos);
}

}  // namespace

namespace {

TEST(SaveImage, SucceedsOnlyWhenTheWholeFileIsWritten) {
  ScopedTempDir dir;
  ASSERT_EQ(::symlink("/dev/full", "full.png"), 0);
  const cv::Mat img(48, 64, CV_8UC1, cv::Scalar(255));
  struct Case {
    const char* path;
    const char* error;  // empty: written
  } cases[] = {
      {"ok.png", ""},
      {"missing/dir.png", "write missing/dir.png: No such file or directory"},
      {"full.png", "write full.png: No space left on device"},
      {"odd.nosuchformat", "write odd.nosuchformat: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto saved = SaveImage(c.path, img);
    if (!*c.error) {
      ASSERT_TRUE(saved) << saved.error().message;
      const cv::Mat back = cv::imread(c.path, cv::IMREAD_UNCHANGED);
      EXPECT_EQ(back.size(), img.size());
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message.rfind(c.error, 0), 0u) << saved.error().message;
  }
}

}  // namespace

namespace {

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
