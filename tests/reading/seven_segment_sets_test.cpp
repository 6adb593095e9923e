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
// a bottom.
const int kNumbers[] = {30, 47, 71, 98, 114, 174, 206, 219};

struct FontSet {
  const char* name;
  bool ghost;
  double leastRead;  // share of the sample read confidently and right
};

// Every seven-segment variant of the font files, at the area sizes of a 1080p and a
// 640x480 frame, clean and camera-like; then with ghost segments.
TEST(SevenSegmentSets, FontsAreReadAndNeverWrong) {
  const std::vector<std::string> fonts = SevenSegmentFontFiles(kDsegFontDir);
  ASSERT_GE(fonts.size(), 24u) << "fonts-dseg is not installed (scripts/install-deps)";
  const FontSet sets[] = {{"plain", false, 0.95}, {"ghost segments", true, 0.40}};
  const struct {
    const char* name;
    int width, height;
  } sizes[] = {{"1080p", 1920, 1080}, {"640x480", 640, 480}};
  for (const FontSet& set : sets) {
    Tally all;
    SevenSegmentReader reader;
    for (const std::string& file : fonts) {
      auto font = FontDigits::Load(file);
      ASSERT_TRUE(font) << font.error();
      for (const auto& size : sizes) {
        const FontCropGeometry g = SimAreaGeometry(size.width, size.height);
        unsigned n = 0;
        for (int v : kNumbers) {
          CropLook look = CameraLikeLook(n++, size.height / 1080.0 + 0.3);
          const int ghost = set.ghost ? GhostLook(n, look) : 0;
          all.count(Format("%s %s %d", file, size.name, v), v,
                    reader.Read(font->Render(v, g, look, ghost)));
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
