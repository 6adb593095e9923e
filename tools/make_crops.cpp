// make_crops: writes sets of labelled display crops for measuring the local reader
// with read_crops: OUTDIR/<set>/<folder>/<value>_<n>.png and OUTDIR/<set>/labels.csv.
//   sim    the frame simulator's digit styles, cut from whole camera frames
//   dseg   every seven-segment font file given (Debian's DSEG7), clean and camera-like
//   ghost  the same fonts with their unlit segments faint grey just under the
//          threshold, plus noise
//   held   the same fonts a pixel bolder and a pixel thinner than they are, at the
//          sizes of a 1280x720 and an 800x600 frame: looks the reader was not built on
//   dseg14 the fourteen-segment fonts, whose digits partly take forms no seven-
//          segment display shows: to be read right or not at all
// Crops come at the sizes of a 1920x1080 and a 640x480 frame's display area unless
// said otherwise.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "common/worker_threads.h"
#include "font_crops.h"
#include "framesim.h"
#include "layout/base_frame.h"

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    "usage: make_crops OUTDIR [--sets sim,dseg,ghost,held,dseg14] [--every N] [--fonts DIR]\n"
    "  --every N    only every Nth number of 30..220 (default 1)\n"
    "  --fonts DIR  where the DSEG7*.ttf files are (default /usr/share/fonts/truetype/dseg)\n";

struct Size {
  const char* name;
  int width, height;
};
constexpr Size kSizes[] = {{"1080p", 1920, 1080}, {"480p", 640, 480}};
constexpr Size kHeldSizes[] = {{"720p", 1280, 720}, {"600p", 800, 600}};

class Writer {
 public:
  explicit Writer(fs::path dir)
      : dir_(std::move(dir)), csv_((fs::create_directories(dir_), dir_ / "labels.csv")) {
    csv_ << "path,label\n";
  }
  void add(const std::string& folder, int value, int n, const cv::Mat& crop) {
    const std::string rel = folder + "/" + std::to_string(value) + "_" + std::to_string(n) + ".png";
    fs::create_directories(dir_ / folder);
    cv::imwrite((dir_ / rel).string(), crop);
    csv_ << rel << "," << value << "\n";
  }

 private:
  fs::path dir_;
  std::ofstream csv_;
};

// How a font set is drawn.
struct FontSet {
  std::vector<std::string> fonts;
  const Size* sizes;
  size_t sizeCount;
  bool ghost = false;
  std::vector<std::pair<const char*, double>> strokes{{"", 0.0}};  // folder suffix, delta
};

bool writeFontSet(const fs::path& out, const FontSet& set, int every) {
  if (set.fonts.empty()) {
    std::fprintf(stderr, "make_crops: no fonts for %s\n", out.c_str());
    return false;
  }
  Writer w(out);
  for (const std::string& file : set.fonts) {
    const fs::path path = file;
    auto font = FontDigits::Load(file);
    if (!font) {
      std::fprintf(stderr, "make_crops: %s\n", font.error().c_str());
      return false;
    }
    for (size_t i = 0; i < set.sizeCount; ++i) {
      const Size& s = set.sizes[i];
      const FontCropGeometry g = SimAreaGeometry(s.width, s.height);
      for (const auto& [suffix, delta] : set.strokes) {
        const std::string folder = path.stem().string() + "@" + s.name + suffix;
        unsigned n = 0;
        for (int v = 30; v <= 220; v += every, ++n) {
          CropLook look = CameraLikeLook(n, s.height / 1080.0 + 0.3);
          const int ghostLevel = set.ghost ? GhostLook(n, look) : 0;
          w.add(folder, v, static_cast<int>(n), font->Render(v, g, look, ghostLevel, delta));
        }
      }
    }
  }
  return true;
}

// Crops of whole simulated frames: both areas of each frame, as the layout has them.
void writeSimSet(const fs::path& out, int every) {
  Writer w(out);
  struct Style {
    const char* name;
    SimDigitStyle style;
    double thickness, spacing, slant;
  };
  const Style styles[] = {{"block", SimDigitStyle::Block, 1, 1, 0},
                          {"block-thin", SimDigitStyle::Block, 0.85, 1.2, 3},
                          {"slim", SimDigitStyle::Slim, 1, 1, 0},
                          {"slim-bold", SimDigitStyle::Slim, 1.3, 0.9, -4}};
  for (const Style& st : styles) {
    for (const Size& s : kSizes) {
      const std::string folder = std::string(st.name) + "@" + s.name;
      const cv::Size base = SimBaseSize(s.width, s.height);
      const SimDisplayLayout l = SimLayoutFor(base.width, base.height);
      unsigned n = 0;
      for (int v = 30; v <= 220; v += every, ++n) {
        SimOptions o;
        o.width = s.width;
        o.height = s.height;
        o.spo2 = v;
        o.hr = 250 - v;
        o.digitStyle = st.style;
        o.thicknessScale = st.thickness;
        o.spacingScale = st.spacing;
        o.slantDeg = st.slant;
        const CropLook look = CameraLikeLook(n, 1.0);
        o.tiltDeg = look.tiltDeg * 0.6;
        o.blur = look.blur * s.height / 1080.0;  // the look's blur is that of a 1080-row frame
        o.noise = look.noise;
        o.brightness = look.brightness;
        o.seed = look.seed;
        const cv::Mat frame = prepareBaseFrame(RenderCameraFrame(o));
        for (Vital display : kVitals) {
          const Rectangle& area = l.area[display];
          const int value = ShownValue(o, display);
          const cv::Rect r(static_cast<int>(area.Min.X), static_cast<int>(area.Min.Y),
                           static_cast<int>(area.Dx()), static_cast<int>(area.Dy()));
          w.add(folder, value, static_cast<int>(n),
                frame(r & cv::Rect(0, 0, frame.cols, frame.rows)));
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  SetOpenCvWorkerThreads();
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const fs::path out = argv[1];
  std::string sets = "sim,dseg,ghost";
  fs::path fonts = kDsegFontDir;
  int every = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--sets") {
      sets = v;
    } else if (a == "--every") {
      every = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--fonts") {
      fonts = v;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  const auto wants = [&](const std::string& set) {
    return ("," + sets + ",").find("," + set + ",") != std::string::npos;
  };
  if (wants("sim")) writeSimSet(out / "sim", every);
  const std::vector<std::string> seven = SevenSegmentFontFiles(fonts.string());
  const FontSet plain{seven, kSizes, std::size(kSizes)};
  FontSet ghost = plain;
  ghost.ghost = true;
  FontSet held{seven, kHeldSizes, std::size(kHeldSizes)};
  held.strokes = {{"-bolder", 1.0}, {"-thinner", -1.0}};
  const FontSet fourteen{FourteenSegmentFontFiles(fonts.string()), kSizes, std::size(kSizes)};
  if (wants("dseg") && !writeFontSet(out / "dseg", plain, every)) return 1;
  if (wants("ghost") && !writeFontSet(out / "ghost", ghost, every)) return 1;
  if (wants("held") && !writeFontSet(out / "held", held, every)) return 1;
  if (wants("dseg14") && !writeFontSet(out / "dseg14", fourteen, every)) return 1;
  return 0;
}
