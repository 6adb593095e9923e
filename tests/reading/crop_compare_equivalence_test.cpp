// The unchanged-crop check decides exactly as its reference, the confirmation that
// measures the stroke of both images every time: the same verdict and the same score
// for every pair of crops, whatever path it takes to them. The pairs cover what the
// processor and the digit cache compare: views of one display through camera noise,
// blur, light, shifts and tilt; numbers a segment or a digit apart; blank and dark
// crops; strokes near the thinnest that can be judged; full-size crops at three
// frame sizes and the cache's small ones at the offsets its matches give; real
// photographs of an LCD.
//
// QUILLET_CROP_EQUALITY_SCALE (default 1) multiplies the noisy views for a long
// check; QUILLET_CROP_EQUALITY_FRAMES names a folder of grey camera frames
// (0001.png, 0002.png, ...) and QUILLET_CROP_EQUALITY_PHOTOS a folder laid out as
// tests/data/real-digits, whose crops are compared too.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "framesim.h"
#include "layout/base_frame.h"
#include "layout/detection.h"
#include "photo_crops.h"
#include "reading/crop_compare.h"
#include "reading/ocr_cache.h"
#include "support/crop_compare_reference.h"

namespace {

struct CropPair {
  std::string name;
  cv::Mat a, b;
  int dx = 0, dy = 0;
};

int Scale() {
  const char* v = std::getenv("QUILLET_CROP_EQUALITY_SCALE");
  return v && *v ? std::max(1, std::atoi(v)) : 1;
}

cv::Mat cut(const cv::Mat& frame, const Rectangle& r) {
  return frame(cv::Rect(static_cast<int>(r.Min.X), static_cast<int>(r.Min.Y),
                        static_cast<int>(r.Dx()), static_cast<int>(r.Dy())))
      .clone();
}

// Both display crops of base frames whose layout the first one locks, as the frame
// loop cuts them.
class Cropper {
 public:
  explicit Cropper(const cv::Mat& firstBase) : d_(DetectRotationAndWidth(firstBase)) {}
  bool locked() const { return d_.Success; }
  std::vector<cv::Mat> crops(cv::Mat base) const {
    if (d_.Rotation != 0) base = applyTransforms(base, d_.Rotation, 1.0);
    return {cut(base, d_.Area[Vital::SpO2]), cut(base, d_.Area[Vital::HR])};
  }

 private:
  DetectionResult d_;
};

using Look = std::function<void(SimOptions&)>;

struct NamedLook {
  std::string name;
  Look apply;
};

// How a camera may see one display from one frame to the next; `n` noisy views each.
std::vector<NamedLook> cameraLooks(int n) {
  std::vector<NamedLook> looks = {
      {"plain", [](SimOptions&) {}},
      {"blur 0.8", [](SimOptions& o) { o.blur = 0.8; }},
      {"blur 1.5", [](SimOptions& o) { o.blur = 1.5; }},
      {"blur 2.5", [](SimOptions& o) { o.blur = 2.5; }},
      {"dimmer", [](SimOptions& o) { o.brightness = 0.8, o.blur = 1.0; }},
      {"brighter", [](SimOptions& o) { o.brightness = 1.2, o.blur = 1.0; }},
      {"shift 1,0", [](SimOptions& o) { o.shiftX = 1; }},
      {"shift 0,-1", [](SimOptions& o) { o.shiftY = -1; }},
      {"shift 3,-3", [](SimOptions& o) { o.shiftX = 3, o.shiftY = -3; }},
      {"tilt 0.15", [](SimOptions& o) { o.tiltDeg = 0.15; }},
      {"tilt -0.3", [](SimOptions& o) { o.tiltDeg = -0.3; }},
      {"everything",
       [](SimOptions& o) {
         o.noise = 10, o.blur = 1.5, o.brightness = 0.9, o.tiltDeg = 0.3, o.shiftX = 2;
         o.shiftY = -1;
       }},
  };
  for (int i = 0; i < n; ++i) {
    const unsigned seed = 11 + static_cast<unsigned>(i);
    const double sigma = 3.0 + 4.0 * (i % 4);
    looks.push_back(
        {"noise " + std::to_string(static_cast<int>(sigma)) + " seed " + std::to_string(seed),
         [=](SimOptions& o) { o.noise = sigma, o.seed = seed, o.blur = 0.6; }});
  }
  return looks;
}

// Rendered crops of one frame size and digit look: the same numbers through every
// camera look, and numbers a segment or a digit apart, and a blank display.
void addRendered(std::vector<CropPair>& pairs, const std::string& what, const SimOptions& base,
                 const std::vector<std::pair<int, int>>& shown, int noisyViews, bool small) {
  SimOptions reference = base;
  const Cropper cropper(prepareBaseFrame(RenderCameraFrame(reference)));
  ASSERT_TRUE(cropper.locked()) << what;
  auto crops = [&](int spo2, int hr, const Look& look) {
    SimOptions o = base;
    o.spo2 = spo2, o.hr = hr;
    look(o);
    std::vector<cv::Mat> c = cropper.crops(prepareBaseFrame(RenderCameraFrame(o)));
    if (small) {
      for (cv::Mat& m : c) m = resizeForOCR(m);
    }
    return c;
  };
  const std::vector<NamedLook> looks = cameraLooks(noisyViews);
  std::map<std::pair<int, int>, std::vector<cv::Mat>> plain;
  int offset = 0;
  for (const auto& [spo2, hr] : shown) {
    const std::vector<cv::Mat> first = crops(spo2, hr, looks[0].apply);
    plain[{spo2, hr}] = first;
    std::vector<cv::Mat> previous = first;
    for (size_t l = 1; l < looks.size(); ++l) {
      const std::vector<cv::Mat> seen = crops(spo2, hr, looks[l].apply);
      for (size_t v = 0; v < seen.size(); ++v) {
        const std::string name = what + " " + std::to_string(v == 0 ? spo2 : hr) + " ";
        // The cache compares at the offset of its best match, a few pixels either way.
        const int dx = small ? (offset % 5) - 2 : 0, dy = small ? (offset / 5 % 3) - 1 : 0;
        ++offset;
        pairs.push_back({name + "plain/" + looks[l].name, seen[v], first[v], dx, dy});
        pairs.push_back({name + looks[l - 1].name + "/" + looks[l].name, previous[v], seen[v]});
      }
      previous = seen;
    }
  }
  // Other numbers, each against the next one shown, and one seen through noise.
  for (size_t i = 0; i + 1 < shown.size(); ++i) {
    const auto& x = plain[shown[i]];
    const auto& y = plain[shown[i + 1]];
    const std::vector<cv::Mat> noisy =
        crops(shown[i + 1].first, shown[i + 1].second, looks.back().apply);
    for (size_t v = 0; v < x.size(); ++v) {
      const std::string name = what + " " +
                               std::to_string(v == 0 ? shown[i].first : shown[i].second) + " vs " +
                               std::to_string(v == 0 ? shown[i + 1].first : shown[i + 1].second);
      pairs.push_back({name, x[v], y[v]});
      pairs.push_back({name + " reversed", y[v], x[v]});
      pairs.push_back({name + " noisy", x[v], noisy[v]});
      if (small) pairs.push_back({name + " offset", x[v], y[v], 1, -1});
    }
  }
  const std::vector<cv::Mat> blank = crops(-1, -1, looks[0].apply);
  const std::vector<cv::Mat> noisyBlank = crops(-1, -1, looks.back().apply);
  const auto& some = plain[shown[0]];
  for (size_t v = 0; v < blank.size(); ++v) {
    pairs.push_back({what + " blank vs blank", blank[v], noisyBlank[v]});
    pairs.push_back({what + " blank vs digits", blank[v], some[v]});
    pairs.push_back({what + " digits vs blank", some[v], blank[v]});
    const cv::Mat dark = cv::Mat::zeros(some[v].size(), CV_8U);
    pairs.push_back({what + " dark vs digits", dark, some[v]});
    pairs.push_back({what + " dark vs dark", dark, dark.clone()});
  }
}

// Drawn digits of a few pixels' stroke, around the thinnest the check can judge.
void addDrawn(std::vector<CropPair>& pairs) {
  for (int thickness = 2; thickness <= 6; ++thickness) {
    for (int digit : {8, 0, 6, 1, 7}) {
      cv::Mat img = cv::Mat::zeros(64, 44, CV_8U);
      DrawSevenSegment(img, Rect(5, 5, 38, 59), SevenSegmentMask(digit), thickness, 255);
      cv::Mat eight = cv::Mat::zeros(64, 44, CV_8U);
      DrawSevenSegment(eight, Rect(5, 5, 38, 59), SevenSegmentMask(8), thickness, 255);
      cv::Mat moved;
      cv::warpAffine(img, moved, cv::Mat(cv::Matx23d(1, 0, 1, 0, 1, 0)), img.size());
      const std::string name = "drawn " + std::to_string(thickness) + "px " + std::to_string(digit);
      pairs.push_back({name + " same", img, img.clone()});
      pairs.push_back({name + " moved", img, moved});
      pairs.push_back({name + " vs 8", img, eight});
      pairs.push_back({name + " offset", img, eight(cv::Rect(2, 1, 40, 60)).clone(), 2, 1});
    }
  }
}

// Crops prepared from photographs listed in `<dir>/labels.csv`: each against the next
// of its label (the set holds consecutive frames of one display) and of the next label.
void addPhotos(std::vector<CropPair>& pairs, const std::string& dir) {
  std::ifstream csv(dir + "/labels.csv");
  ASSERT_TRUE(csv) << dir;
  std::string line;
  std::getline(csv, line);  // the header
  std::map<std::string, std::vector<cv::Mat>> byLabel;
  while (std::getline(csv, line)) {
    const size_t comma = line.find(',');
    ASSERT_NE(comma, std::string::npos) << line;
    const cv::Mat photo = cv::imread(dir + "/" + line.substr(0, comma));
    ASSERT_FALSE(photo.empty()) << line;
    byLabel[line.substr(comma + 1)].push_back(PreparePhotoCrop(photo));
  }
  std::vector<std::string> labels;
  for (const auto& [label, crops] : byLabel) labels.push_back(label);
  for (size_t l = 0; l < labels.size(); ++l) {
    const auto& crops = byLabel[labels[l]];
    const auto& others = byLabel[labels[(l + 1) % labels.size()]];
    for (size_t i = 0; i < crops.size(); ++i) {
      const std::string name = "photo " + labels[l] + " " + std::to_string(i);
      pairs.push_back({name + " next", crops[i], crops[(i + 1) % crops.size()]});
      const cv::Mat& other = others[i % others.size()];
      if (other.size() == crops[i].size())
        pairs.push_back({name + " other label", crops[i], other});
      pairs.push_back({name + " small", resizeForOCR(crops[i]),
                       resizeForOCR(crops[(i + 1) % crops.size()]), 1, 0});
    }
  }
}

// Grey camera frames in `dir` (0001.png, ...): the crops of every frame against those
// of a few frames before.
void addFrames(std::vector<CropPair>& pairs, const std::string& dir) {
  std::vector<cv::Mat> bases;
  for (int i = 1;; ++i) {
    char file[32];
    std::snprintf(file, sizeof file, "/%04d.png", i);
    const cv::Mat f = cv::imread(dir + file, cv::IMREAD_GRAYSCALE);
    if (f.empty()) break;
    bases.push_back(prepareBaseFrame(f));
  }
  ASSERT_GT(bases.size(), 1u) << dir;
  const Cropper cropper(bases[0]);
  ASSERT_TRUE(cropper.locked()) << dir;
  std::vector<std::vector<cv::Mat>> crops;
  for (const cv::Mat& b : bases) crops.push_back(cropper.crops(b));
  for (size_t i = 0; i < crops.size(); ++i) {
    for (size_t back : {1, 2, 5, 17}) {
      if (back > i) continue;
      for (size_t v = 0; v < crops[i].size(); ++v) {
        const std::string name = "frame " + std::to_string(i + 1) + " vs " +
                                 std::to_string(i + 1 - back) + " crop " + std::to_string(v);
        pairs.push_back({name, crops[i][v], crops[i - back][v]});
        pairs.push_back({name + " small", resizeForOCR(crops[i][v]),
                         resizeForOCR(crops[i - back][v]), static_cast<int>(back % 3) - 1, 0});
      }
    }
  }
}

std::vector<CropPair> equalityPairs() {
  const int scale = Scale();
  std::vector<CropPair> pairs;
  const std::vector<std::pair<int, int>> shown = {{97, 72},   {96, 75}, {98, 76}, {100, 108},
                                                  {108, 100}, {55, 59}, {71, 77}, {188, 39}};
  SimOptions fullHd;
  addRendered(pairs, "1920", fullHd, shown, 4 * scale, false);
  addRendered(pairs, "1920 cache", fullHd, {{96, 75}, {98, 76}, {100, 108}, {60, 68}}, 2 * scale,
              true);
  SimOptions hd;
  hd.width = 1280, hd.height = 720;
  addRendered(pairs, "1280", hd, {{97, 72}, {99, 100}, {126, 128}}, scale, false);
  SimOptions slim;
  slim.width = 640, slim.height = 480, slim.digitStyle = SimDigitStyle::Slim;
  addRendered(pairs, "640 slim", slim, {{97, 72}, {96, 98}, {55, 59}}, scale, false);
  addRendered(pairs, "640 slim cache", slim, {{97, 72}, {96, 98}}, scale, true);
  for (double thin : {0.5, 0.35}) {
    SimOptions o;
    o.width = 640, o.height = 480, o.thicknessScale = thin;
    addRendered(pairs, "640 thin " + std::to_string(thin).substr(0, 4), o, {{97, 72}, {98, 78}},
                scale, false);
  }
  addDrawn(pairs);
  addPhotos(pairs, std::string(QUILLET_SOURCE_DIR) + "/tests/data/real-digits");
  if (const char* photos = std::getenv("QUILLET_CROP_EQUALITY_PHOTOS")) addPhotos(pairs, photos);
  if (const char* frames = std::getenv("QUILLET_CROP_EQUALITY_FRAMES")) addFrames(pairs, frames);
  // Colour and float crops reach the check too.
  const CropPair& some = pairs.front();
  cv::Mat ca, cb, fa, fb;
  cv::cvtColor(some.a, ca, cv::COLOR_GRAY2BGR);
  cv::cvtColor(some.b, cb, cv::COLOR_GRAY2BGR);
  some.a.convertTo(fa, CV_32F);
  some.b.convertTo(fb, CV_32F);
  pairs.push_back({"colour " + some.name, ca, cb});
  pairs.push_back({"float " + some.name, fa, fb});
  return pairs;
}

bool equalTypes(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         (a.depth() == CV_8U || a.depth() == CV_32F);
}

TEST(CropCompareEquality, DecidesAsTheReferenceOnEveryPair) {
  const std::vector<CropPair> pairs = equalityPairs();
  int same = 0, different = 0, unjudged = 0, checks = 0, unchanged = 0;
  RememberedImage kept;  // across pairs, so it is both reused and replaced
  for (const CropPair& p : pairs) {
    SCOPED_TRACE(p.name);
    const Confirmation want = cropreference::ConfirmSameImage(p.a, p.b, p.dx, p.dy);
    const Confirmation got = ConfirmSameImage(p.a, p.b, p.dx, p.dy);
    ASSERT_EQ(got.same, want.same);
    ASSERT_EQ(got.score, want.score);  // the very same number, as the logs show it
    (want.same ? same : want.score < 0 ? unjudged : different) += 1;
    if (p.dx != 0 || p.dy != 0 || !equalTypes(p.a, p.b)) continue;
    // The unchanged-crop check: the correlation stage, then the same confirmation.
    const bool candidate = static_cast<float>(CorrelationCoefficient(p.a, p.b)) >= 0.95f;
    const bool wantMatch = candidate && want.same;
    ASSERT_EQ(imagesMatch(p.a, p.b), wantMatch);
    ASSERT_EQ(kept.Matches(p.a, p.b), wantMatch);
    ++checks;
    unchanged += wantMatch;
  }
  std::printf(
      "%zu pairs: %d same, %d different, %d unjudged; %d unchanged-crop checks, %d unchanged\n",
      pairs.size(), same, different, unjudged, checks, unchanged);
  // The table reaches every outcome, and the unchanged check both ways.
  EXPECT_GT(same, 0);
  EXPECT_GT(different, 0);
  EXPECT_GT(unjudged, 0);
  EXPECT_GT(unchanged, 0);
  EXPECT_LT(unchanged, checks);
}

}  // namespace
