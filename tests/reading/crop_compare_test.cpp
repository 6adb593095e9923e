// The unchanged-crops test and the digit cache's confirmation must never take one
// number for another, however alike their seven-segment digits are, and must keep
// recognising the same number through the camera's noise, blur, light and small moves.
#include "reading/crop_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <opencv2/imgproc.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/log.h"
#include "framesim.h"
#include "layout/base_frame.h"
#include "layout/detection.h"
#include "reading/ocr_cache.h"

namespace {

struct Crops {
  cv::Mat spo2, hr;
};

cv::Mat cut(const cv::Mat& frame, const Rectangle& r) {
  return frame(cv::Rect(static_cast<int>(r.Min.X), static_cast<int>(r.Min.Y),
                        static_cast<int>(r.Dx()), static_cast<int>(r.Dy())))
      .clone();
}

// The display areas of a base frame: the detector's when it finds the display,
// otherwise the fixed fractions of the frame it uses.
struct Areas {
  Rectangle spo2, hr;
  double rotation = 0;
};

Areas areasOf(const cv::Mat& base) {
  DetectionResult d = DetectRotationAndWidth(base);
  if (d.Success) return Areas{d.Area[Vital::SpO2], d.Area[Vital::HR], d.Rotation};
  const double w = base.cols, h = base.rows;
  const int64_t minX = static_cast<int64_t>(0.05 * w), maxX = static_cast<int64_t>(0.75 * w);
  const int64_t minY = static_cast<int64_t>(0.45 * h), maxY = static_cast<int64_t>(0.58 * h);
  const int64_t midX = minX + (maxX - minX) / 2;
  return Areas{Rect(minX, minY, midX, maxY), Rect(midX, minY, maxX, maxY), 0};
}

// What the frame processor cuts from a camera frame, with the layout (and rotation)
// locked on the reference frame `locked`, as the frame loop does.
Crops cropsOf(const SimOptions& o, const Areas& locked) {
  cv::Mat base = prepareBaseFrame(RenderCameraFrame(o));
  if (locked.rotation != 0) base = applyTransforms(base, locked.rotation, 1.0);
  return Crops{cut(base, locked.spo2), cut(base, locked.hr)};
}

const Areas& lockedLayout() {
  static const Areas areas = areasOf(prepareBaseFrame(RenderCameraFrame(SimOptions{})));
  return areas;
}

SimOptions showing(int spo2, int hr) {
  SimOptions o;
  o.spo2 = spo2;
  o.hr = hr;
  return o;
}

// The digit cache's own verdict on one entry for a query, from a cache holding only
// that entry: the correlation of its best match, the confirmation where the match
// was found (also for a score below the hit threshold, to show the margin), and
// whether the cache answers the query with it.
struct CacheVerdict {
  float correlation = 0;
  Confirmation confirmation;
  bool answered = false;
  bool candidate() const { return isCacheHit(correlation); }
  bool hit() const { return answered; }
};

CacheVerdict cacheLookup(const cv::Mat& query, const cv::Mat& entry) {
  OCRCache cache;
  cache.Add(entry, 0, {});
  const DigitMatch best = findBestCacheMatch(query, cache);
  CacheVerdict v;
  v.correlation = best.similarity;
  if (best.found) v.confirmation = confirmCacheMatch(query, best);
  v.answered = v.candidate() && findConfirmedCacheMatch(query, cache).has_value();
  return v;
}

float correlation(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat result;
  cv::matchTemplate(a, b, result, cv::TM_CCOEFF_NORMED);
  double maxVal = 0;
  cv::minMaxLoc(result, nullptr, &maxVal);
  return static_cast<float>(maxVal);
}

bool isTwoValued(const cv::Mat& m) {
  return cv::countNonZero(m == 0) + cv::countNonZero(m == 255) == static_cast<int>(m.total());
}

// Every plausible number, one display crop each, rendered the same way. A frame shows
// two numbers, and both areas have the same geometry, so both crops are used.
const std::map<int, cv::Mat>& cropPerValue() {
  static const std::map<int, cv::Mat> crops = [] {
    std::map<int, cv::Mat> m;
    for (int v = 30; v <= 220; v += 2) {
      Crops c = cropsOf(showing(v, std::min(v + 1, 220)), lockedLayout());
      m[v] = c.spo2;
      m[std::min(v + 1, 220)] = c.hr;
    }
    return m;
  }();
  return crops;
}

std::string pairName(int a, int b) { return std::to_string(a) + " vs " + std::to_string(b); }

// Worst margins seen on either side of the confirmation's limit (score 1).
struct Margins {
  double lowestDifferent = 1e9;  // smallest score of two different numbers
  std::string lowestPair;
  double highestSame = 0;  // largest score of two views of one number
  std::string highestPair;
  int confirmed = 0;  // how many candidates reached the confirmation
  void different(double score, const std::string& name) {
    ++confirmed;
    if (score < lowestDifferent) lowestDifferent = score, lowestPair = name;
  }
  void same(double score, const std::string& name) {
    ++confirmed;
    if (score >= highestSame) highestSame = score, highestPair = name;
  }
};

// --- The first stage is the plain correlation test, unchanged --------------------

TEST(ImagesMatch, KeepsTheCorrelationStage) {
  const cv::Mat crop = cropsOf(showing(97, 72), lockedLayout()).spo2;
  EXPECT_TRUE(imagesMatch(crop, crop.clone()));
  EXPECT_FALSE(imagesMatch(cv::Mat(), crop));
  EXPECT_FALSE(imagesMatch(crop, cv::Mat()));
  EXPECT_FALSE(imagesMatch(crop, crop(cv::Rect(0, 0, crop.cols - 1, crop.rows)).clone()));
  EXPECT_FALSE(imagesMatch(crop, crop(cv::Rect(0, 0, crop.cols, crop.rows - 1)).clone()));

  // The same number, blurred: the confirmation would accept it, but the correlation
  // stays below 0.95, so the crops are not taken as unchanged.
  SimOptions blurred = showing(97, 72);
  blurred.blur = 1.5;
  const cv::Mat soft = cropsOf(blurred, lockedLayout()).spo2;
  ASSERT_LT(correlation(crop, soft), 0.95f);
  EXPECT_TRUE(ConfirmSameImage(crop, soft, 0, 0).same);
  EXPECT_FALSE(imagesMatch(crop, soft));
}

// --- Numbers one segment apart --------------------------------------------------

TEST(ImagesMatch, RejectsOneSegmentChangeAndLogsBothScores) {
  // 100 and 108 differ in the middle bar of one digit and correlate at about 0.97.
  const cv::Mat a = cropsOf(showing(100, 72), lockedLayout()).spo2;
  const cv::Mat b = cropsOf(showing(108, 72), lockedLayout()).spo2;
  const float corr = correlation(a, b);
  ASSERT_GE(corr, 0.95f);
  const Confirmation c = ConfirmSameImage(a, b, 0, 0);
  EXPECT_FALSE(c.same);
  EXPECT_GT(c.score, 2.0);
  // Through camera noise the correlation stays above 0.95; the confirmation does not.
  SimOptions noisy = showing(108, 72);
  noisy.noise = 8;
  const cv::Mat n = cropsOf(noisy, lockedLayout()).spo2;
  ASSERT_GE(correlation(a, n), 0.95f);
  EXPECT_FALSE(imagesMatch(a, n));

  const bool debugMode = DEBUG_MODE;
  DEBUG_MODE = true;
  testing::internal::CaptureStdout();
  const bool matched = imagesMatch(a, b);
  const std::string out = testing::internal::GetCapturedStdout();
  DEBUG_MODE = debugMode;
  EXPECT_FALSE(matched);
  const std::string want =
      Format("Unchanged-crop candidate rejected: correlation=%.4f difference=%.2f (limit 1)", corr,
             c.score);
  EXPECT_NE(out.find(" D " + want + "\n"), std::string::npos) << out;

  // Nothing is logged when the crops really are unchanged.
  DEBUG_MODE = true;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(imagesMatch(a, a.clone()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  DEBUG_MODE = debugMode;
}

// What the processor compares frame after frame: the kept analysis of the remembered
// crop gives the same verdicts, and the same log lines, as the plain check, through a
// run of frames where the display stays, flickers, changes by one segment or to
// another number, and where the remembered crop is replaced (also in place).
TEST(RememberedImage, AnswersAsImagesMatchThroughARun) {
  auto variant = [](int spo2, auto&& adjust) {
    SimOptions o = showing(spo2, 72);
    adjust(o);
    return cropsOf(o, lockedLayout()).spo2;
  };
  const auto plain = [](SimOptions&) {};
  const cv::Mat first = variant(97, plain);
  const cv::Mat dark = cv::Mat::zeros(first.size(), CV_8U);
  const std::vector<std::pair<std::string, cv::Mat>> frames = {
      {"97", first},
      {"97 noisy", variant(97, [](SimOptions& o) { o.noise = 8; })},
      {"97 dimmer", variant(97, [](SimOptions& o) { o.brightness = 0.8; })},
      {"97 shifted", variant(97, [](SimOptions& o) { o.shiftX = 2, o.shiftY = -1; })},
      {"97 blurred", variant(97, [](SimOptions& o) { o.blur = 1.5; })},
      {"97 again", variant(97, plain)},
      {"100", variant(100, plain)},
      {"108 noisy", variant(108, [](SimOptions& o) { o.noise = 8; })},
      {"108", variant(108, plain)},
      {"108 tilted", variant(108, [](SimOptions& o) { o.tiltDeg = 0.3; })},
      {"dark", dark},
      {"dark again", dark.clone()},
      {"smaller", first(cv::Rect(0, 0, 50, 40)).clone()},
      {"97 last", variant(97, plain)},
  };

  const bool debugMode = DEBUG_MODE;
  DEBUG_MODE = true;
  auto logged = [](auto&& check) {
    testing::internal::CaptureStdout();
    const bool result = check();
    std::string out = testing::internal::GetCapturedStdout();
    // Only the message: the time stamps of the two lines differ.
    const size_t at = out.find(" D ");
    return std::make_pair(result, at == std::string::npos ? out : out.substr(at));
  };
  RememberedImage kept;
  cv::Mat remembered = first.clone();
  int matched = 0, rejected = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    const auto& [name, current] = frames[i];
    const auto plainCheck = logged([&] { return imagesMatch(current, remembered); });
    const auto keptCheck = logged([&] { return kept.Matches(current, remembered); });
    EXPECT_EQ(keptCheck, plainCheck) << name;
    plainCheck.first ? ++matched : ++rejected;
    if (plainCheck.first) continue;
    // As the processor remembers the crops that go to recognition: every other time
    // into the same buffer, which the kept analysis must notice.
    if (i % 2 == 0 && current.size() == remembered.size()) {
      current.copyTo(remembered);
    } else {
      remembered = current.clone();
    }
  }
  DEBUG_MODE = debugMode;
  EXPECT_GE(matched, 4);
  EXPECT_GE(rejected, 4);
}

TEST(CacheConfirmation, RejectsTheDigitsTheCentreTemplateCannotTell) {
  // The distinguishing segment lies in the margin the cache's centre template
  // leaves out, so the correlation is perfect; the whole images still differ.
  struct Case {
    int query, entry;
  } cases[] = {{96, 98}, {98, 96}, {55, 59}, {126, 128}, {100, 108}, {108, 100}, {71, 77}};
  for (const Case& c : cases) {
    const cv::Mat q = resizeForOCR(cropsOf(showing(c.query, 72), lockedLayout()).spo2);
    const cv::Mat e = resizeForOCR(cropsOf(showing(c.entry, 72), lockedLayout()).spo2);
    const CacheVerdict v = cacheLookup(q, e);
    EXPECT_TRUE(v.candidate()) << pairName(c.query, c.entry) << " " << v.correlation;
    EXPECT_FALSE(v.hit()) << pairName(c.query, c.entry) << " " << v.confirmation.score;

    // The query seen through a noisy, blurred, dimmer, tilted and shifted frame.
    SimOptions rough = showing(c.query, 72);
    rough.noise = 10, rough.blur = 1.5, rough.brightness = 0.9, rough.tiltDeg = 0.3;
    rough.shiftX = 3, rough.shiftY = -3;
    const cv::Mat roughQuery = resizeForOCR(cropsOf(rough, lockedLayout()).spo2);
    const CacheVerdict r = cacheLookup(roughQuery, e);
    EXPECT_FALSE(r.hit()) << pairName(c.query, c.entry) << " rough, score " << r.confirmation.score;
    EXPECT_GT(r.confirmation.score, 2.0) << pairName(c.query, c.entry) << " rough";
  }
}

TEST(Confirmation, HoldsAtOtherFrameSizes) {
  // The limit follows the stroke width, so smaller cameras are judged alike.
  const int sizes[][2] = {{640, 480}, {1280, 720}};
  const int pairs[][2] = {{96, 98}, {100, 108}, {71, 77}, {55, 59}};
  for (const auto& size : sizes) {
    SimOptions reference;
    reference.width = size[0], reference.height = size[1];
    const Areas layout = areasOf(prepareBaseFrame(RenderCameraFrame(reference)));
    for (const auto& p : pairs) {
      SimOptions first = reference, second = reference, noisy = reference;
      first.spo2 = noisy.spo2 = p[0];
      second.spo2 = p[1];
      noisy.noise = 8, noisy.blur = 1.0, noisy.shiftX = 2, noisy.tiltDeg = 0.2;
      const cv::Mat a = cropsOf(first, layout).spo2, b = cropsOf(second, layout).spo2;
      const cv::Mat n = cropsOf(noisy, layout).spo2;
      const std::string name = std::to_string(size[0]) + " " + pairName(p[0], p[1]);
      EXPECT_FALSE(ConfirmSameImage(a, b, 0, 0).same) << name;
      EXPECT_FALSE(imagesMatch(a, b)) << name;
      EXPECT_FALSE(cacheLookup(resizeForOCR(a), resizeForOCR(b)).hit()) << name;
      EXPECT_FALSE(cacheLookup(resizeForOCR(b), resizeForOCR(a)).hit()) << name;
      EXPECT_TRUE(ConfirmSameImage(a, n, 0, 0).same) << name;
      const CacheVerdict v = cacheLookup(resizeForOCR(n), resizeForOCR(a));
      // The correlation may fall below 0.9 on the smallest frames; the
      // confirmation itself still accepts.
      EXPECT_TRUE(v.confirmation.same) << name << " score " << v.confirmation.score;
    }
  }
}

// --- The confirmation on its own ---------------------------------------------------

TEST(ConfirmSameImage, AlignsBOverAAtTheOffset) {
  const cv::Mat a = cropsOf(showing(188, 72), lockedLayout()).spo2;
  // b(x, y) lies over a(x + 6, y + 12); the cut only drops a's dark border.
  const cv::Mat b = a(cv::Rect(6, 12, a.cols - 12, a.rows - 24)).clone();
  EXPECT_TRUE(ConfirmSameImage(a, b, 6, 12).same);
  // The other way round is the reverse offset.
  EXPECT_TRUE(ConfirmSameImage(b, a, -6, -12).same);
  // At the mirrored offset, or none, the digits do not lie over each other.
  EXPECT_FALSE(ConfirmSameImage(a, b, -6, -12).same);
  EXPECT_FALSE(ConfirmSameImage(a, b, 0, 0).same);
}

TEST(ConfirmSameImage, DigitBeyondTheOtherImageCounts) {
  // b is the part of a's "188" without its leading 1: what only one image shows
  // must not hide beyond the edge of the other.
  const cv::Mat a = cropsOf(showing(188, 72), lockedLayout()).spo2;
  const int from = a.cols / 3;
  const cv::Mat b = a(cv::Rect(from, 0, a.cols - from, a.rows)).clone();
  EXPECT_FALSE(ConfirmSameImage(a, b, from, 0).same);
  // Without the 1, the same cut matches.
  const cv::Mat a88 = cropsOf(showing(88, 72), lockedLayout()).spo2;
  EXPECT_TRUE(ConfirmSameImage(a88, b, from, 0).same);
}

TEST(ConfirmSameImage, DarkAndMissingImages) {
  const cv::Mat crop = cropsOf(showing(97, 72), lockedLayout()).spo2;
  const cv::Mat dark = cv::Mat::zeros(crop.size(), CV_8U);
  EXPECT_TRUE(ConfirmSameImage(dark, dark.clone(), 0, 0).same);
  EXPECT_FALSE(ConfirmSameImage(dark, crop, 0, 0).same);
  EXPECT_FALSE(ConfirmSameImage(crop, dark, 0, 0).same);
  EXPECT_FALSE(ConfirmSameImage(cv::Mat(), crop, 0, 0).same);
  EXPECT_FALSE(ConfirmSameImage(crop, cv::Mat(), 0, 0).same);
  // No overlap at the offset: nothing to confirm.
  EXPECT_FALSE(ConfirmSameImage(crop, crop, crop.cols + 10, 0).same);
  // Colour crops are compared by their grey levels.
  cv::Mat colour;
  cv::cvtColor(crop, colour, cv::COLOR_GRAY2BGR);
  EXPECT_TRUE(ConfirmSameImage(colour, crop, 0, 0).same);
}

TEST(ConfirmSameImage, StrokesTooThinToJudgeAreNeverConfirmed) {
  // Two pixels thin, a missing middle bar would vanish in the opening with the
  // jitter; such pictures are never taken as the same, not even identical ones.
  cv::Mat eight = cv::Mat::zeros(60, 40, CV_8U), zero = eight.clone();
  DrawSevenSegment(eight, Rect(5, 5, 35, 55), SevenSegmentMask(8), 2, 255);
  DrawSevenSegment(zero, Rect(5, 5, 35, 55), SevenSegmentMask(0), 2, 255);
  EXPECT_FALSE(ConfirmSameImage(eight, zero, 0, 0).same);
  const Confirmation c = ConfirmSameImage(eight, eight.clone(), 0, 0);
  EXPECT_FALSE(c.same);
  EXPECT_EQ(c.score, -1);
  // Five pixels thick, the same drawing is judged.
  cv::Mat thick8 = cv::Mat::zeros(60, 40, CV_8U), thick0 = thick8.clone();
  DrawSevenSegment(thick8, Rect(5, 5, 35, 55), SevenSegmentMask(8), 5, 255);
  DrawSevenSegment(thick0, Rect(5, 5, 35, 55), SevenSegmentMask(0), 5, 255);
  EXPECT_TRUE(ConfirmSameImage(thick8, thick8.clone(), 0, 0).same);
  EXPECT_FALSE(ConfirmSameImage(thick8, thick0, 0, 0).same);
}

// --- Tables over every plausible number ------------------------------------------

// Full-size crops: every ordered pair of different numbers 30..220 (SpO2 50..100 lies
// within) is never "unchanged". The crops are two-valued, so their correlation is
// exact from pixel counts; only pairs near the 0.95 threshold need the real test.
TEST(DifferentValues, AreNeverUnchangedCrops) {
  const auto& crops = cropPerValue();
  ASSERT_EQ(crops.size(), 191u);
  const double n = static_cast<double>(crops.begin()->second.total());
  std::map<int, double> lit;
  for (const auto& [v, m] : crops) {
    ASSERT_TRUE(isTwoValued(m)) << v;
    lit[v] = cv::countNonZero(m);
  }
  Margins margins;
  int checked = 0;
  cv::Mat both;
  for (const auto& [va, a] : crops) {
    for (const auto& [vb, b] : crops) {
      if (vb <= va) continue;
      cv::bitwise_and(a, b, both);
      const double common = cv::countNonZero(both), na = lit[va], nb = lit[vb];
      const double r = (n * common - na * nb) / std::sqrt(na * (n - na) * nb * (n - nb));
      if (r < 0.94) continue;
      ++checked;
      const float exact = correlation(a, b);
      EXPECT_NEAR(exact, r, 1e-4) << pairName(va, vb);
      EXPECT_FALSE(imagesMatch(a, b)) << pairName(va, vb);
      EXPECT_FALSE(imagesMatch(b, a)) << pairName(vb, va);
      if (exact >= 0.95f) {
        margins.different(ConfirmSameImage(a, b, 0, 0).score, pairName(va, vb));
      }
    }
  }
  std::printf(
      "unchanged test: %d pairs near the threshold, %d reached the confirmation, "
      "lowest score %.2f (%s)\n",
      checked, margins.confirmed, margins.lowestDifferent, margins.lowestPair.c_str());
  EXPECT_GT(margins.confirmed, 0);
}

// The cache's correlation of a query with an entry's centre template, computed for all
// pairs at once through the Fourier transform; only the pairs this puts near the 0.9
// threshold need OpenCV's own matchTemplate.
class CentreCorrelation {
 public:
  static constexpr int kW = 140, kH = 85, kTx = 28, kTy = 17, kTw = 84, kTh = 51;
  static constexpr int kDftW = 144, kDftH = 90;

  void addQuery(const cv::Mat& q) {
    cv::Mat f = cv::Mat::zeros(kDftH, kDftW, CV_32F);
    q.convertTo(f(cv::Rect(0, 0, kW, kH)), CV_32F);
    cv::Mat spectrum;
    cv::dft(f, spectrum);
    querySpectra_.push_back(spectrum);
    // 1 / (standard deviation x sqrt(count)) of each template-sized window, or 0 for a
    // flat window, which is left to the real test.
    cv::Mat sum, sqsum;
    cv::integral(q, sum, sqsum, CV_64F, CV_64F);
    cv::Mat inverse(kH - kTh + 1, kW - kTw + 1, CV_32F);
    const double count = kTw * kTh;
    for (int y = 0; y < inverse.rows; ++y) {
      for (int x = 0; x < inverse.cols; ++x) {
        auto window = [&](const cv::Mat& m) {
          return m.at<double>(y + kTh, x + kTw) - m.at<double>(y, x + kTw) -
                 m.at<double>(y + kTh, x) + m.at<double>(y, x);
        };
        const double s1 = window(sum);
        const double var = window(sqsum) - s1 * s1 / count;
        if (var <= 1e-6) flat_.insert(querySpectra_.size() - 1);
        inverse.at<float>(y, x) = var <= 1e-6 ? 0.0f : static_cast<float>(1.0 / std::sqrt(var));
      }
    }
    inverseDeviations_.push_back(inverse);
  }

  void addEntry(const cv::Mat& e) {
    cv::Mat t;
    e(cv::Rect(kTx, kTy, kTw, kTh)).convertTo(t, CV_32F);
    t -= cv::mean(t)[0];
    cv::Mat f = cv::Mat::zeros(kDftH, kDftW, CV_32F);
    t.copyTo(f(cv::Rect(0, 0, kTw, kTh)));
    cv::Mat spectrum;
    cv::dft(f, spectrum);
    entrySpectra_.push_back(spectrum);
    templateNorms_.push_back(cv::norm(t));
  }

  // The best TM_CCOEFF_NORMED score of entry `e` in query `q`.
  double best(size_t q, size_t e) {
    if (flat_.count(q)) return 1;
    cv::mulSpectrums(querySpectra_[q], entrySpectra_[e], product_, 0, true);
    cv::dft(product_, corr_, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
    const cv::Mat& inverse = inverseDeviations_[q];
    cv::multiply(corr_(cv::Rect(0, 0, inverse.cols, inverse.rows)), inverse, scores_);
    double maxVal = 0;
    cv::minMaxLoc(scores_, nullptr, &maxVal);
    return maxVal / templateNorms_[e];
  }

 private:
  std::vector<cv::Mat> querySpectra_, entrySpectra_, inverseDeviations_;
  std::vector<double> templateNorms_;
  std::set<size_t> flat_;
  cv::Mat product_, corr_, scores_;
};

// Resized 140 x 85 crops as the cache stores them: no query is answered by an entry of
// another number, whichever reading either came from.
TEST(DifferentValues, AreNeverCacheHits) {
  const auto& crops = cropPerValue();
  std::vector<int> values;
  std::vector<cv::Mat> small;
  CentreCorrelation centre;
  for (const auto& [v, m] : crops) {
    values.push_back(v);
    small.push_back(resizeForOCR(m));
    centre.addQuery(small.back());
    centre.addEntry(small.back());
  }
  Margins margins;
  int checked = 0;
  double worstDeviation = 0;
  for (size_t q = 0; q < small.size(); ++q) {
    for (size_t e = 0; e < small.size(); ++e) {
      if (q == e) continue;
      const double estimate = centre.best(q, e);
      // Every 97th pair is checked against matchTemplate whatever its score, so
      // the estimate that skips the rest is itself under test.
      if (estimate < 0.85 && (q * small.size() + e) % 97 != 0) continue;
      ++checked;
      const CacheVerdict v = cacheLookup(small[q], small[e]);
      // The cache reports a score of 0 or below as 0.
      worstDeviation = std::max(worstDeviation, std::abs(v.correlation - std::max(estimate, 0.0)));
      EXPECT_FALSE(v.hit()) << pairName(values[q], values[e]) << " correlation " << v.correlation
                            << " score " << v.confirmation.score;
      if (v.candidate()) margins.different(v.confirmation.score, pairName(values[q], values[e]));
    }
  }
  EXPECT_LT(worstDeviation, 1e-3);
  std::printf(
      "cache: %d pairs checked, %d candidates reached the confirmation, "
      "lowest score %.2f (%s)\n",
      checked, margins.confirmed, margins.lowestDifferent, margins.lowestPair.c_str());
  EXPECT_GT(margins.confirmed, 0);
}

// Whether a first (correlation) stage lets two views of one number through.
enum class Stage { Passes, Fails, Varies };

// Two frames of one number seen differently by the camera, and what the two
// correlation stages make of them: the confirmation must accept every one.
struct Change {
  const char* name;
  std::function<void(SimOptions&)> first, second;
  Stage unchanged;  // correlation of the whole crops at least 0.95
  Stage cache;      // centre-template correlation at least 0.9
};

const std::vector<Change>& cameraChanges() {
  auto none = [](SimOptions&) {};
  static const std::vector<Change> changes = {
      {"noise 8", none, [](SimOptions& o) { o.noise = 8, o.seed = 2; }, Stage::Passes,
       Stage::Passes},
      {"noise 15 both", [](SimOptions& o) { o.noise = 15, o.seed = 3; },
       [](SimOptions& o) { o.noise = 15, o.seed = 4; }, Stage::Passes, Stage::Passes},
      {"blur 0.8", none, [](SimOptions& o) { o.blur = 0.8; }, Stage::Passes, Stage::Passes},
      {"blur 1.5", none, [](SimOptions& o) { o.blur = 1.5; }, Stage::Fails, Stage::Passes},
      {"blur 2.5", none, [](SimOptions& o) { o.blur = 2.5; }, Stage::Fails, Stage::Varies},
      {"brightness 0.85 / 1.2", [](SimOptions& o) { o.blur = 1.2, o.brightness = 0.85; },
       [](SimOptions& o) { o.blur = 1.2, o.brightness = 1.2; }, Stage::Passes, Stage::Passes},
      {"tilt 0.3", none, [](SimOptions& o) { o.tiltDeg = 0.3; }, Stage::Varies, Stage::Passes},
      {"tilt -0.15 / 0.15", [](SimOptions& o) { o.tiltDeg = -0.15; },
       [](SimOptions& o) { o.tiltDeg = 0.15; }, Stage::Varies, Stage::Passes},
      {"shift 3, 0", none, [](SimOptions& o) { o.shiftX = 3; }, Stage::Fails, Stage::Passes},
      {"shift -3, 3", none, [](SimOptions& o) { o.shiftX = -3, o.shiftY = 3; }, Stage::Fails,
       Stage::Passes},
      {"shift 0, -3", none, [](SimOptions& o) { o.shiftY = -3; }, Stage::Fails, Stage::Passes},
      {"everything", [](SimOptions& o) { o.noise = 6, o.blur = 1.0, o.seed = 5; },
       [](SimOptions& o) {
         o.noise = 10, o.blur = 1.5, o.brightness = 0.9, o.tiltDeg = 0.3, o.shiftX = 3,
         o.shiftY = -3, o.seed = 6;
       },
       Stage::Fails, Stage::Varies},
  };
  return changes;
}

void expectStage(Stage want, int passed, int of, const std::string& what) {
  if (want == Stage::Passes) {
    EXPECT_EQ(passed, of) << what;
  } else if (want == Stage::Fails) {
    EXPECT_EQ(passed, 0) << what;
  }
}

// The same number through every change: the confirmation accepts it at full size and
// at the cache's size, so it is "unchanged" exactly when the correlation stage lets it
// through, and a cache hit exactly when the cache's correlation does.
TEST(SameValue, ConfirmationAcceptsEveryCameraChange) {
  const int pairs[][2] = {{96, 98},   {55, 59}, {99, 100}, {100, 108},
                          {126, 128}, {71, 77}, {30, 220}, {188, 39}};
  Margins full, cache;
  for (const Change& change : cameraChanges()) {
    int unchanged = 0, hits = 0, compared = 0;
    for (const auto& p : pairs) {
      SimOptions first = showing(p[0], p[1]), second = showing(p[0], p[1]);
      change.first(first);
      change.second(second);
      const Crops a = cropsOf(first, lockedLayout()), b = cropsOf(second, lockedLayout());
      for (int i = 0; i < 2; ++i) {
        const cv::Mat& ca = i == 0 ? a.spo2 : a.hr;
        const cv::Mat& cb = i == 0 ? b.spo2 : b.hr;
        const std::string name = std::to_string(p[i]) + " " + change.name;
        ++compared;

        const Confirmation c = ConfirmSameImage(ca, cb, 0, 0);
        EXPECT_TRUE(c.same) << name << " score " << c.score;
        full.same(c.score, name);
        const bool stageOne = correlation(ca, cb) >= 0.95f;
        EXPECT_EQ(imagesMatch(ca, cb), stageOne) << name;
        unchanged += stageOne;

        for (const auto& [q, e] : {std::pair{ca, cb}, std::pair{cb, ca}}) {
          const CacheVerdict v = cacheLookup(resizeForOCR(q), resizeForOCR(e));
          EXPECT_TRUE(v.confirmation.same) << name << " score " << v.confirmation.score;
          EXPECT_EQ(v.hit(), v.candidate()) << name;
          cache.same(v.confirmation.score, name);
          hits += v.hit();
        }
      }
    }
    std::printf("  %-22s unchanged %2d of %d, cache hits %2d of %d\n", change.name, unchanged,
                compared, hits, 2 * compared);
    expectStage(change.unchanged, unchanged, compared, std::string(change.name) + " unchanged");
    expectStage(change.cache, hits, 2 * compared, std::string(change.name) + " cache");
  }
  std::printf("same number: highest score full size %.2f (%s), cache %.2f (%s)\n", full.highestSame,
              full.highestPair.c_str(), cache.highestSame, cache.highestPair.c_str());
}

// The direct correlation gives what matchTemplate gives for equal sizes, so every
// decision of the unchanged-crop check stays as it was: the same crops, a segment
// changed, camera noise and light, flat and colour images.
TEST(CorrelationCoefficient, IsMatchTemplatesScoreForEqualSizes) {
  struct Pair {
    std::string name;
    cv::Mat a, b;
  };
  std::vector<Pair> pairs;
  const Crops plain = cropsOf(showing(96, 72), lockedLayout());
  pairs.push_back({"same", plain.spo2, plain.spo2.clone()});
  for (const auto& [x, y] :
       {std::pair{96, 98}, {98, 96}, {55, 59}, {60, 68}, {71, 77}, {100, 108}}) {
    const Crops cx = cropsOf(showing(x, x), lockedLayout());
    const Crops cy = cropsOf(showing(y, y), lockedLayout());
    pairs.push_back({"one segment " + pairName(x, y), cx.spo2, cy.spo2});
    pairs.push_back({"one segment hr " + pairName(x, y), cx.hr, cy.hr});
  }
  for (const Change& change : cameraChanges()) {
    SimOptions first = showing(96, 72), second = showing(96, 72);
    change.first(first);
    change.second(second);
    const Crops a = cropsOf(first, lockedLayout()), b = cropsOf(second, lockedLayout());
    pairs.push_back({std::string("camera ") + change.name, a.spo2, b.spo2});
    pairs.push_back({std::string("camera hr ") + change.name, a.hr, b.hr});
  }
  const cv::Mat flat(plain.spo2.size(), CV_8UC1, cv::Scalar(0));
  pairs.push_back({"flat template", plain.spo2, flat});
  pairs.push_back({"flat image", flat, plain.spo2});
  pairs.push_back({"both flat", flat, flat.clone()});
  cv::Mat ca, cb, fa, fb;
  cv::cvtColor(plain.spo2, ca, cv::COLOR_GRAY2BGR);
  cv::cvtColor(cropsOf(showing(98, 72), lockedLayout()).spo2, cb, cv::COLOR_GRAY2BGR);
  cb.col(3).setTo(cv::Scalar(255, 0, 0));
  pairs.push_back({"colour", ca, cb});
  plain.spo2.convertTo(fa, CV_32F);
  cropsOf(showing(97, 72), lockedLayout()).spo2.convertTo(fb, CV_32F);
  pairs.push_back({"float", fa, fb});
  int sameDecisions = 0;
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    const float want = correlation(p.a, p.b);
    const double got = CorrelationCoefficient(p.a, p.b);
    EXPECT_NEAR(got, want, 1e-4);
    EXPECT_EQ(static_cast<float>(got) >= 0.95f, want >= 0.95f);
    sameDecisions += (static_cast<float>(got) >= 0.95f) == (want >= 0.95f);
  }
  EXPECT_EQ(sameDecisions, static_cast<int>(pairs.size()));
  EXPECT_EQ(CorrelationCoefficient(plain.spo2, plain.spo2.colRange(1, plain.spo2.cols)), 0);
  EXPECT_EQ(CorrelationCoefficient(plain.spo2, fa), 0);  // types differ
}

}  // namespace
