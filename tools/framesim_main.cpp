// framesim: writes simulated camera frames of the pulse oximeter as PNG files.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "framesim.h"

namespace {

const char* const kUsage =
    "usage: framesim [options]\n"
    "  --out PATH          output PNG (default frame.png); with --count N, PATH's stem\n"
    "                      gets _000, _001, ... appended\n"
    "  --count N           frames to write (default 1); the noise seed counts up\n"
    "  --size WxH          camera frame size (default 1920x1080)\n"
    "  --spo2 N --hr N     values shown (default 97 and 72; negative shows --)\n"
    "  --tilt DEG          camera tilt, positive: the display's right end lower\n"
    "  --noise SIGMA       gaussian noise in grey levels\n"
    "  --blur SIGMA        gaussian blur in pixels\n"
    "  --brightness F      factor on the display's light (default 1.0)\n"
    "  --shift X,Y         display shift in base-frame pixels\n"
    "  --no-display        no oximeter in view\n"
    "  --clock-offset S    camera clock S seconds behind now (negative: ahead)\n"
    "  --clock TEXT        camera clock \"YYYY-MM-DD HH:MM:SS\" (local time)\n"
    "  --degrade-clock     put noise and blur on the clock too\n"
    "  --digit-style S     block (default) or slim: thinner, wider gaps, slanted\n"
    "  --thickness F       factor on the style's segment thickness (default 1.0)\n"
    "  --spacing F         factor on the style's space between digits (default 1.0)\n"
    "  --slant DEG         added to the style's slant, positive leans the tops right\n"
    "  --seed N            noise seed (default 1)\n";

// Accepts a decimal number only if it reaches the end of the string, so "12px" and "" fail. `out`
// is written only on success.
bool ParseInt(const std::string& s, int& out) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0') return false;
  out = static_cast<int>(v);
  return true;
}

// Unlike ParseInt, this writes `out` even when it fails; ParseArgs then returns false, so main
// never renders with that value.
bool ParseDouble(const std::string& s, double& out) {
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return !s.empty() && *end == '\0';
}

// Splits at the first separator: "1280x720" gives 1280 and 720, while "1x2x3" fails because "2x3"
// is no integer. `a` may already be set when `b` fails.
bool ParsePair(const std::string& s, char sep, int& a, int& b) {
  const size_t at = s.find(sep);
  return at != std::string::npos && ParseInt(s.substr(0, at), a) && ParseInt(s.substr(at + 1), b);
}

bool ParseClock(const std::string& s, TimePoint& out) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return false;
  // A negative value lets mktime work out whether daylight saving time applies on that date. The
  // zero from the initializer would mean standard time and shift summer clocks.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == -1) return false;
  out = std::chrono::system_clock::from_time_t(t);
  return true;
}

struct Command {
  SimOptions options;
  std::string out = "frame.png";
  int count = 1;
};

// Returns false with a message on stderr when the arguments are not understood.
bool ParseArgs(const std::vector<std::string>& args, Command& cmd) {
  SimOptions& o = cmd.options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument whatever it looks like and moves `i` past it, so "--spo2 -1" works.
    // It must run before the parse in each condition, which the left-to-right && ensures.
    auto value = [&](std::string& v) {
      if (i + 1 >= args.size()) return false;
      v = args[++i];
      return true;
    };
    std::string v;
    bool ok = true;
    if (a == "--no-display") {
      o.displayPresent = false;
    } else if (a == "--degrade-clock") {
      o.degradeClock = true;
    } else if (a == "--out") {
      ok = value(cmd.out);
    } else if (a == "--count") {
      ok = value(v) && ParseInt(v, cmd.count) && cmd.count >= 1;
    } else if (a == "--size") {
      ok = value(v) && ParsePair(v, 'x', o.width, o.height) && o.width >= 1 && o.height >= 1;
    } else if (a == "--spo2") {
      ok = value(v) && ParseInt(v, o.spo2);
    } else if (a == "--hr") {
      ok = value(v) && ParseInt(v, o.hr);
    } else if (a == "--tilt") {
      ok = value(v) && ParseDouble(v, o.tiltDeg);
    } else if (a == "--noise") {
      ok = value(v) && ParseDouble(v, o.noise);
    } else if (a == "--blur") {
      ok = value(v) && ParseDouble(v, o.blur);
    } else if (a == "--brightness") {
      ok = value(v) && ParseDouble(v, o.brightness);
    } else if (a == "--shift") {
      ok = value(v) && ParsePair(v, ',', o.shiftX, o.shiftY);
    } else if (a == "--clock-offset") {
      ok = value(v) && ParseInt(v, o.clockOffsetSeconds);
    } else if (a == "--clock") {
      TimePoint t;
      ok = value(v) && ParseClock(v, t);
      // Set only after a good parse, since a clock time that is present overrides the offset.
      if (ok) o.clockTime = t;
    } else if (a == "--digit-style") {
      ok = value(v) && (v == "block" || v == "slim");
      o.digitStyle = v == "slim" ? SimDigitStyle::Slim : SimDigitStyle::Block;
    } else if (a == "--thickness") {
      ok = value(v) && ParseDouble(v, o.thicknessScale) && o.thicknessScale > 0;
    } else if (a == "--spacing") {
      // Zero is allowed here, unlike for thickness: the digit cells then simply touch.
      ok = value(v) && ParseDouble(v, o.spacingScale) && o.spacingScale >= 0;
    } else if (a == "--slant") {
      ok = value(v) && ParseDouble(v, o.slantDeg);
    } else if (a == "--seed") {
      // Parsed as a signed int and converted, so "--seed -1" becomes the largest unsigned value.
      int seed = 0;
      ok = value(v) && ParseInt(v, seed);
      o.seed = static_cast<unsigned>(seed);
    } else {
      std::fprintf(stderr, "framesim: unknown argument '%s'\n%s", a.c_str(), kUsage);
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "framesim: bad or missing value for %s\n%s", a.c_str(), kUsage);
      return false;
    }
  }
  return true;
}

// Puts the number before the extension: "frame.png" with 7 gives "frame_007.png". A dot counts
// only after the last slash, so "out.d/frame" becomes "out.d/frame_007.png". Three digits are a
// minimum width; frame 1000 gets "_1000".
std::string NumberedPath(const std::string& path, int i) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "_%03d", i);
  if (!hasExt) return path + suffix + ".png";
  return path.substr(0, dot) + suffix + path.substr(dot);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help is looked for before parsing, so it wins over bad arguments anywhere on the line and
  // exits with 0.
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  Command cmd;
  // Exit status 2 means the arguments were not understood; 1, below, means a frame could not be
  // written.
  if (!ParseArgs(args, cmd)) return 2;
  for (int i = 0; i < cmd.count; ++i) {
    SimOptions o = cmd.options;
    // Each frame gets its own noise: "--seed 5 --count 3" uses 5, 6 and 7, and any one of them can
    // be rendered alone with its seed. Without --clock the burned-in time is still read anew for
    // each frame.
    o.seed = cmd.options.seed + static_cast<unsigned>(i);
    const std::string path = cmd.count == 1 ? cmd.out : NumberedPath(cmd.out, i);
    bool written = false;
    // imwrite can report failure by returning false or by throwing, for example on an extension it
    // has no encoder for. `written` stays false in both cases, so one check below handles them.
    try {
      written = cv::imwrite(path, RenderCameraFrame(o));
    } catch (const cv::Exception& e) {
      std::fprintf(stderr, "framesim: %s\n", e.what());
    }
    if (!written) {
      std::fprintf(stderr, "framesim: failed to write %s\n", path.c_str());
      // Stops at the first failure; frames written earlier stay on disk.
      return 1;
    }
    // Printed only after a successful write, so standard output lists just the files that were
    // written, while errors go to stderr.
    std::printf("%s\n", path.c_str());
  }
  return 0;
}
