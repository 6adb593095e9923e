// The local reader on displays it was not built from: a fixed sample of each set the
// reader is measured on (read_crops and make_crops measure the whole sets). Every
// set must give no confidently wrong number; the font sets must also be read.
#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "common/format.h"
#include "font_crops.h"
#include "photo_crops.h"
#include "reading/seven_segment.h"

namespace {

struct Tally {
  int crops = 0, right = 0, wrong = 0;
  std::vector<std::string> wrongOnes, unsureOnes;
  void count(const std::string& what, int64_t truth, const SevenSegmentReading& r) {
    ++crops;
    if (!r.confident) {
      unsureOnes.push_back(what + ": " + r.reason);
    } else if (r.value == truth) {
      ++right;
    } else {
      ++wrong;
      wrongOnes.push_back(what + " read as " + std::to_string(r.value));
    }
  }
  double readShare() const { return crops ? right / static_cast<double>(crops) : 0; }
};

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "\n  " + l;
  return out;
}

// Numbers of the oximeter's range with every digit in every place, and the forms
// that differ most between fonts: a 1 of two bars, a 4 without a top, a 7 without
// a bottom; a 1 beside a 3, a 9 with its upper left side alone, a 0 and a 6 that
// show a wide seam on one side, a number of 1s and 7s alone.
const int kNumbers[] = {30, 47, 71, 98, 114, 174, 206, 219, 36, 103, 117, 133, 180, 193};

struct Size {
  const char* name;
  int width, height;
};
constexpr Size kSizes[] = {{"1080p", 1920, 1080}, {"640x480", 640, 480}};
// Sizes the reader was not measured on while it was built.
constexpr Size kOtherSizes[] = {{"720p", 1280, 720}, {"800x600", 800, 600}};

struct FontSet {
  const char* name;
  std::vector<std::string> fonts;
  std::vector<Size> sizes;
  bool ghost = false;
  std::vector<double> strokeDeltas{0.0};  // px bolder (thinner when negative)
  double leastRead = 0;  // share of the sample read confidently and right
};

// Every seven-segment variant of the font files, at the area sizes of a 1080p and a
// 640x480 frame, clean and camera-like; then with ghost segments; then a pixel bolder
// and thinner than the fonts draw, at other frame sizes. The fourteen-segment fonts
// draw some digits in forms no seven-segment display has (a 0 with a slash, an 8
// whose middle bar is two halves): those must never be read as another digit.
TEST(SevenSegmentSets, FontsAreReadAndNeverWrong) {
  const std::vector<std::string> fonts = SevenSegmentFontFiles(kDsegFontDir);
  ASSERT_GE(fonts.size(), 24u) << "fonts-dseg is not installed (scripts/install-deps)";
  const std::vector<std::string> fourteen = FourteenSegmentFontFiles(kDsegFontDir);
  ASSERT_GE(fourteen.size(), 24u);
  const std::vector<Size> sizes(std::begin(kSizes), std::end(kSizes));
  const std::vector<Size> otherSizes(std::begin(kOtherSizes), std::end(kOtherSizes));
  const FontSet sets[] = {
      {"plain", fonts, sizes, false, {0.0}, 0.97},
      {"ghost segments", fonts, sizes, true, {0.0}, 0.40},
      {"bolder and thinner", fonts, otherSizes, false, {1.0, -1.0}, 0.97},
      {"fourteen-segment", fourteen, sizes, false, {0.0}, 0},
  };
  for (const FontSet& set : sets) {
    Tally all;
    SevenSegmentReader reader;
    for (const std::string& file : set.fonts) {
      auto font = FontDigits::Load(file);
      ASSERT_TRUE(font) << font.error();
      for (const Size& size : set.sizes) {
        const FontCropGeometry g = SimAreaGeometry(size.width, size.height);
        for (double delta : set.strokeDeltas) {
          unsigned n = 0;
          for (int v : kNumbers) {
            CropLook look = CameraLikeLook(n++, size.height / 1080.0 + 0.3);
            const int ghost = set.ghost ? GhostLook(n, look) : 0;
            all.count(Format("%s %s %+.0f %d", file, size.name, delta, v), v,
                      reader.Read(font->Render(v, g, look, ghost, delta)));
          }
        }
      }
    }
    EXPECT_EQ(all.wrong, 0) << set.name << join(all.wrongOnes);
    EXPECT_GE(all.readShare(), set.leastRead) << set.name << join(all.unsureOnes);
  }
}

// Real photographs, prepared the one fixed way: mostly not sure, never wrong, and a
// blank cell is never a number.
TEST(SevenSegmentSets, RealPhotographsAreNeverReadWrong) {
  const std::string dir = std::string(QUILLET_SOURCE_DIR) + "/tests/data/real-digits/";
  std::ifstream csv(dir + "labels.csv");
  ASSERT_TRUE(csv) << dir;
  std::string line;
  std::getline(csv, line);  // the header
  Tally all;
  SevenSegmentReader reader;
  while (std::getline(csv, line)) {
    const size_t comma = line.find(',');
    ASSERT_NE(comma, std::string::npos) << line;
    const std::string path = dir + line.substr(0, comma), label = line.substr(comma + 1);
    const cv::Mat photo = cv::imread(path);
    ASSERT_FALSE(photo.empty()) << path;
    const int64_t truth = label == "blank" ? -2 : std::stoll(label);  // blank: no number
    all.count(path, truth, reader.Read(PreparePhotoCrop(photo)));
  }
  EXPECT_EQ(all.crops, 33);
  EXPECT_EQ(all.wrong, 0) << join(all.wrongOnes);
}

}  // namespace
