// The command line and single-frame mode, run as the real program in a temp dir.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <regex>

#include "support/capture.h"

namespace {

namespace fs = std::filesystem;

std::string Quillet(const std::string& args) {
  return std::string("'") + QUILLET_BINARY + "' " + args + " </dev/null";
}

std::vector<std::string> Messages(const std::string& out) { return LogMessages(out); }

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CommandLine, HelpPrintsExactlyTheHelp) {
  ScopedTempDir dir;
  const std::vector<std::string> help = {
      "=== Velmora v4.0-gemini ===",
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
  for (const char* args : {"--help", "/help", "-h", "/debug /help", "x.png /timing -h"}) {
    SCOPED_TRACE(args);
    const CommandResult r = RunCommand(Quillet(args));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Messages(r.output), help);
    // Every line carries the log prefix with the Info letter.
    EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(^\[\d\d:\d\d:\d\d\.\d{3}\] I ===)")));
  }
  EXPECT_TRUE(Entries(dir.path()).empty());
  // Options are exact, case-sensitive words.
  const CommandResult upper = RunCommand(Quillet("/HELP"));
  EXPECT_NE(upper.output.find("Loading frame: /HELP"), std::string::npos);
}

TEST(CommandLine, FlagsInOrderThenSingleFrameMode) {
  ScopedTempDir dir;
  const CommandResult r = RunCommand(Quillet("/debug x.png /timing"));
  EXPECT_EQ(r.status, 1) << "x.png cannot be read";
  const auto lines = Messages(r.output);
  const std::vector<std::string> head = {
      "=== Velmora v4.0-gemini (Unified Detection) ===",
      "",
      "🔧 OpenCV initialized",
      "",
      "🐛 DEBUG MODE ENABLED",
      "⏱️  TIMING MODE ENABLED",
      "=== Single Frame Test Mode ===",
      "Loading frame: x.png",
      "",
      "🐛 DEBUG MODE AUTO-ENABLED (file processing)",
      "",
  };
  ASSERT_GE(lines.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Error reading frame: failed to load frame: x.png"),
            lines.end());
  const std::vector<std::string> tail = {
      "", "✗ Single frame test failed: the frame could not be read", ""};
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), tail);
}

TEST(CommandLine, ChoiceOfFrameFile) {
  ScopedTempDir dir;
  struct Case {
    const char* args;
    const char* want;     // a line that must appear
    const char* absent;   // a line fragment that must not appear
  } cases[] = {
      {"/verbose", "Loading frame: /verbose", ""},
      {"a.png b.png", "Loading frame: a.png", "b.png"},
      {"/debug /debug a.png", "Loading frame: a.png", ""},
      {"'' a.png", "", "Loading frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Streaming mode (the empty argument) ends at once here: there is no config.yaml.
    // Its review server gets a free loopback port instead of 8085 on every interface.
    const CommandResult r =
        RunCommand("QUILLET_REVIEW_PORT=127.0.0.1:0 timeout 20 " + Quillet(c.args));
    const auto lines = Messages(r.output);
    if (*c.want) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.want), lines.end()) << r.output;
    }
    if (*c.absent) {
      EXPECT_EQ(r.output.find(c.absent), std::string::npos) << r.output;
    }
  }
  // A repeated option prints its line again.
  const CommandResult twice = RunCommand(Quillet("/debug /debug a.png"));
  const auto lines = Messages(twice.output);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "🐛 DEBUG MODE ENABLED"), 2);
}

TEST(CommandLine, VersionPrintsTheVersionAlone) {
  ScopedTempDir dir;
  for (const char* args : {"--version", "/debug --version", "x.png --version"}) {
    SCOPED_TRACE(args);
    const CommandResult r = RunCommand(Quillet(args));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "quillet v4.0-gemini\n");
  }
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST(SingleFrame, BadFrameFilesEndCleanly) {
  ScopedTempDir dir;
  WriteFile("empty.png", "");
  WriteFile("text.png", "this is not an image\n");
  fs::create_directory("adir.png");
  for (const char* name : {"missing.png", "empty.png", "text.png", "adir.png"}) {
    SCOPED_TRACE(name);
    fs::remove_all("test_output");
    fs::remove_all("review");
    const auto before = Entries(dir.path());
    const CommandResult r = RunCommand(Quillet(name));
    EXPECT_EQ(r.status, 1);
    const auto lines = Messages(r.output);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        std::string("Error reading frame: failed to load frame: ") + name),
              lines.end())
        << r.output;
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "✗ Single frame test failed: the frame could not be read"),
              lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "✓ Single frame test complete"), lines.end());
    // Nothing but the two directories is written.
    auto after = Entries(dir.path());
    std::vector<std::string> want = before;
    want.push_back("review");
    want.push_back("test_output");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(after, want);
    EXPECT_EQ(fs::status("review").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
  }
}

// Output directories are made as mkdir -p makes them: 0755 under the umask, and
// what already exists (a directory, or a symlink to one) keeps its permissions.
TEST(OutputDirectories, FollowTheUmaskAndLeaveExistingOnesAlone) {
  struct Case {
    const char* name;
    const char* setup;  // shell commands run first in the fresh directory
    const char* args;   // '' runs streaming mode, which stops at the missing config
    std::vector<std::pair<const char*, unsigned>> want;  // path, permission bits
    // Neither run has anything to work on: a missing frame or config exits 1.
  } cases[] = {
      {"single frame, umask 077",
       "umask 077",
       "missing.png",
       {{"review", 0700}, {"test_output", 0700}}},
      {"streaming, umask 027",
       "umask 027",
       "''",
       {{"review", 0750}, {"raw_frames", 0750}, {"test_output", 0750}}},
      {"existing directory kept",
       "umask 022; mkdir -m 700 review",
       "missing.png",
       {{"review", 0700}, {"test_output", 0755}}},
      {"symlink target kept",
       "umask 022; mkdir -m 700 elsewhere; ln -s elsewhere review",
       "missing.png",
       {{"elsewhere", 0700}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const CommandResult r = RunCommand(
        std::string(c.setup) + "; QUILLET_REVIEW_PORT=127.0.0.1:0 timeout 20 " + Quillet(c.args));
    EXPECT_EQ(r.status, 1) << r.output;
    for (const auto& [path, bits] : c.want) {
      EXPECT_EQ(static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all), bits)
          << path;
    }
  }
}

// Log writes that fail are ignored: with standard output a pipe nobody reads, the
// mode still runs (its directories appear) and the process exits normally, with the
// status of a frame that cannot be read.
TEST(SingleFrame, ClosedStandardOutputIsNotFatal) {
  ScopedTempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // as a shell would start it
    ::dup2(fds[1], STDOUT_FILENO);
    ::execl(QUILLET_BINARY, QUILLET_BINARY, "missing.png", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
  EXPECT_TRUE(fs::is_directory("test_output"));
  EXPECT_TRUE(fs::is_directory("review"));
}

TEST(SingleFrame, FrameWithoutDisplayTakesTheFailedPath) {
  ScopedTempDir dir;
  cv::imwrite("black.png", cv::Mat(1080, 1920, CV_8UC3, cv::Scalar::all(0)));
  const CommandResult r = RunCommand(Quillet("black.png"));
  EXPECT_EQ(r.status, 2) << "no display found";
  const auto lines = Messages(r.output);
  const std::vector<std::string> want = {
      "💾 Saved base frame to test_output/pre_threshold_gray.png", "🔍 Running detection..."};
  EXPECT_NE(std::search(lines.begin(), lines.end(), want.begin(), want.end()), lines.end())
      << r.output;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  Detection failed (#1) - trying next frame..."),
            lines.end());
  const cv::Mat saved = cv::imread("test_output/pre_threshold_gray.png", cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.cols, 1000);
  EXPECT_EQ(saved.rows, 1920);
  EXPECT_EQ(saved.channels(), 1);
  // Single-frame mode writes no log file.
  for (const auto& e : Entries(dir.path())) EXPECT_EQ(e.find("tindrel_"), std::string::npos);
}

}  // namespace
