// Single-frame mode end to end: the built quillet run on simulated camera frames
// in a fresh working directory, its console output compared literally.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "framesim.h"

namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer and not a literal. The
    // name it returns points into that buffer and is copied into path_ before the buffer goes
    // away.
    std::string tmpl = (fs::temp_directory_path() / "single_frame_XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failure there instead of throwing, which in a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct RunOutput {
  // The raw wait status from pclose, not the exit code: decode it with WIFEXITED and WEXITSTATUS.
  // Only 0 can be compared directly. It stays -1 when the command could not be started.
  int status = -1;
  std::vector<std::string> lines;  // log lines without their time prefix, raw lines as they are
};

// Runs quillet on `frame` inside `dir`, bounded to 120 s.
RunOutput RunSingleFrame(const fs::path& dir, const std::string& frame) {
  // Without a key only the local reader reads, whatever the machine's environment.
  const std::string cmd = "cd '" + dir.string() +
                          "' && env -u GEMINI_API_KEY timeout 120 '" QUILLET_BINARY "' '" + frame +
                          "' 2>&1 </dev/null";
  // The command changes directory first because the program writes its output relative to where it
  // runs. Standard error is merged in, so both streams end up in one list of lines. If the time
  // limit is hit, timeout itself exits with 124, which matches none of the statuses expected here.
  RunOutput run;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Called only after the pipe has been read to its end, so the child is never cut off while it
  // still writes.
  run.status = pclose(p);
  // "[14:03:27.045] I message" becomes "I message".
  const std::regex prefix(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] )");
  // Splits at newlines: "a\nb\n" gives "a" and "b", with no empty line after the final newline.
  // Text without a final newline still gives its last line, and an empty line in the middle is
  // kept.
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    // The level letter stays in front of the message. Lines that never had a time, such as those
    // starting with "DEBUG:", pass through unchanged.
    run.lines.push_back(std::regex_replace(out.substr(start, end - start), prefix, ""));
    start = end + 1;
  }
  return run;
}

// Index of the first line equal to `line`, or -1.
int Find(const RunOutput& run, const std::string& line) {
  // The whole line must match, level letter and indentation included. The index lets tests compare
  // the order of two lines or read the ones that follow.
  for (size_t i = 0; i < run.lines.size(); ++i) {
    if (run.lines[i] == line) return static_cast<int>(i);
  }
  return -1;
}

std::string Dump(const RunOutput& run) {
  std::string s;
  for (const std::string& l : run.lines) s += l + "\n";
  return s;
}

// The images a successful detection leaves in test_output. The first is also written when no bands
// are found; the other three are not.
const char* const kDebugImages[] = {"debug_bands.png", "debug_all_contours.png",
                                    "debug_baseline_detection.png", "debug_final_boxes.png"};

TEST(SingleFrameDetection, GeneratedFrameLocksTheLayout) {
  TempDir dir;
  ASSERT_TRUE(cv::imwrite((dir.path() / "frame.png").string(), RenderCameraFrame(SimOptions{})));
  const RunOutput run = RunSingleFrame(dir.path(), "frame.png");
  ASSERT_EQ(run.status, 0) << Dump(run);
  const int at = Find(run, "I ✓ Detection complete:");
  ASSERT_GE(at, 0) << Dump(run);
  const std::vector<std::string> expected = {
      "I   Rotation: 0.000°",
      "I   Scale: 1.000 (width 860px → 860px)",
      "I   SpO2: X[50-400] Y[864-1113]",
      "I   HR:   X[400-750] Y[864-1113]",
  };
  // The four lines sit at at + 1 to at + 4, so the size must be greater than at + 4 before they
  // are indexed.
  ASSERT_GT(run.lines.size(), at + expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.lines[at + 1 + i], expected[i]);
  EXPECT_LT(Find(run, "I 🔍 Running detection..."), at);
  // The opening trims the narrow pulse peaks off the graph band.
  EXPECT_GE(Find(run, "DEBUG: Using band 0 as graph band (h=100)"), 0) << Dump(run);
  // The debug output must name the same SpO2 rectangle as the summary checked above.
  EXPECT_GE(Find(run, "DEBUG: SpO2 display area: X[50-400] Y[864-1113]"), 0);
  for (const char* name : kDebugImages) {
    const cv::Mat img = cv::imread((dir.path() / "test_output" / name).string());
    ASSERT_FALSE(img.empty()) << name;
    EXPECT_EQ(img.cols, 1000) << name;
    EXPECT_EQ(img.rows, 1920) << name;
  }
  EXPECT_TRUE(fs::exists(dir.path() / "test_output" / "pre_threshold_gray.png"));
}

TEST(SingleFrameDetection, TiltedFrameReportsItsRotation) {
  TempDir dir;
  SimOptions o;
  o.tiltDeg = -2;
  o.noise = 6;
  ASSERT_TRUE(cv::imwrite((dir.path() / "tilted.png").string(), RenderCameraFrame(o)));
  const RunOutput run = RunSingleFrame(dir.path(), "tilted.png");
  const int at = Find(run, "I ✓ Detection complete:");
  ASSERT_GE(at, 0) << Dump(run);
  std::smatch m;
  // Captures the signed number, which must have exactly three decimals. With a tilt of -2,
  // anything from -2.2 to -1.8 passes, so the sign counts as well.
  const std::regex rotation(R"(^I   Rotation: (-?\d+\.\d{3})°$)");
  ASSERT_TRUE(std::regex_match(run.lines[at + 1], m, rotation)) << run.lines[at + 1];
  EXPECT_NEAR(std::stod(m[1]), -2.0, 0.2);
  // Rotation is at + 1 and scale at + 2, so this is the SpO2 line. The box equals that of the
  // untilted frame, which shows that the tilt does not shift the layout.
  EXPECT_EQ(run.lines[at + 3], "I   SpO2: X[50-400] Y[864-1113]");
}

TEST(SingleFrameDetection, FrameWithoutDisplayTakesTheFailedPath) {
  TempDir dir;
  SimOptions o;
  o.displayPresent = false;
  ASSERT_TRUE(cv::imwrite((dir.path() / "empty.png").string(), RenderCameraFrame(o)));
  const RunOutput run = RunSingleFrame(dir.path(), "empty.png");
  ASSERT_TRUE(WIFEXITED(run.status)) << Dump(run);
  EXPECT_EQ(WEXITSTATUS(run.status), 2) << Dump(run);
  const int detect = Find(run, "I 🔍 Running detection...");
  const int noBands = Find(run, "DEBUG: Detection failed - no bands found");
  const int failed = Find(run, "W   Detection failed (#1) - trying next frame...");
  // The indexes must rise: detection starts, finds no bands, then gives the warning. Since detect
  // is at least 0, a missing line (-1) fails the comparison too.
  ASSERT_GE(detect, 0) << Dump(run);
  EXPECT_GT(noBands, detect) << Dump(run);
  EXPECT_GT(failed, noBands) << Dump(run);
  EXPECT_EQ(Find(run, "I ✓ Detection complete:"), -1);
  EXPECT_GE(Find(run, "I ✗ Single frame test failed: no display found"), 0);
  EXPECT_EQ(Find(run, "I ✓ Single frame test complete"), -1);
  // These two images are written before detection gives up, so they remain for looking into a
  // failed frame. The three below must not appear.
  EXPECT_TRUE(fs::exists(dir.path() / "test_output" / "debug_bands.png"));
  EXPECT_TRUE(fs::exists(dir.path() / "test_output" / "pre_threshold_gray.png"));
  for (const char* name :
       {"debug_all_contours.png", "debug_baseline_detection.png", "debug_final_boxes.png"}) {
    EXPECT_FALSE(fs::exists(dir.path() / "test_output" / name)) << name;
  }
}

// A script tells from the exit status alone what became of the frame; the last
// line says it in words, and only a frame that gave a reading says ✓.
TEST(SingleFrameDetection, ExitStatusSaysWhatBecameOfTheFrame) {
  SimOptions dashes;
  dashes.spo2 = -1;  // the display shows "--": found, but no number on it
  dashes.hr = -1;
  SimOptions noDisplay;
  noDisplay.displayPresent = false;
  const struct {
    const char* name;
    std::optional<SimOptions> frame;  // none: the file is not an image
    int status;
    const char* verdict;
  } cases[] = {
      {"reading", SimOptions{}, 0, "I ✓ Single frame test complete"},
      {"not an image", std::nullopt, 1,
       "I ✗ Single frame test failed: the frame could not be read"},
      {"no display", noDisplay, 2, "I ✗ Single frame test failed: no display found"},
      {"no number", dashes, 3, "I ✗ Single frame test failed: no number could be read"},
  };
  // Each case gets its own directory, so no output of an earlier case can be mistaken for its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = (dir.path() / "frame.png").string();
    if (c.frame) {
      ASSERT_TRUE(cv::imwrite(file, RenderCameraFrame(*c.frame)));
    } else {
      // The name ends in .png but the content is text, so the file exists and can be opened, yet
      // does not decode as an image.
      FILE* f = std::fopen(file.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs("not a picture\n", f);
      std::fclose(f);
    }
    const RunOutput run = RunSingleFrame(dir.path(), "frame.png");
    ASSERT_TRUE(WIFEXITED(run.status)) << Dump(run);
    EXPECT_EQ(WEXITSTATUS(run.status), c.status) << Dump(run);
    // Without this check, size() - 2 would wrap around to a huge index when there are fewer than
    // two lines.
    ASSERT_GE(run.lines.size(), 2u);
    // The run ends with an empty log message, so the verdict is the second line from the end.
    EXPECT_EQ(run.lines[run.lines.size() - 2], c.verdict) << Dump(run);
  }
}

}  // namespace
