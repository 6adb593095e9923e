#include "reading/crop_compare.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <opencv2/imgproc.hpp>
#include <type_traits>
#include <vector>

#include "common/log.h"

namespace {

// Grey level above which a pixel of a crop counts as lit. Crops are two-valued
// except for the grey steps that rotation and resizing leave along edges; the
// middle of the range splits those steps evenly between the two sides.
constexpr int kLitLevel = 127;

// A difference region may be at most this many squared stroke widths. The smallest
// change between two different numbers is one whole segment, a stroke wide and
// about three strokes long (the middle bar is the shortest); what two views of the
// same digits leave after the opening is nothing or a few specks. Half a square
// keeps a wide margin on both sides.
constexpr double kLimitInStrokeSquares = 0.5;

// How far the confirmation may move `b` from the given alignment, in stroke widths.
// A quarter of a stroke absorbs camera shifts of a few pixels and the rounding of
// the correlation peak, but cannot make a segment-sized difference disappear.
constexpr double kSearchInStrokes = 0.25;

// The thinnest stroke the confirmation can judge. The smallest opening is 3 px across;
// a thinner digit would be opened away with its differences, so such pictures are
// never confirmed.
constexpr double kMinStroke = 4.0;

// The score of a pair that could not be judged (strokes too thin, no overlap).
constexpr double kUnjudged = -1;

cv::Mat litMask(const cv::Mat& img) {
  cv::Mat grey;
  if (img.channels() == 3) {
    cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
  } else if (img.channels() == 4) {
    cv::cvtColor(img, grey, cv::COLOR_BGRA2GRAY);
  } else {
    grey = img;
  }
  if (grey.depth() != CV_8U) grey.convertTo(grey, CV_8U);
  cv::Mat mask;
  cv::threshold(grey, mask, kLitLevel, 255, cv::THRESH_BINARY);
  return mask;
}

// The opening that drops noise specks before the stroke is measured.
cv::Mat openedSpecks(const cv::Mat& mask) {
  cv::Mat opened;
  cv::morphologyEx(mask, opened, cv::MORPH_OPEN, cv::Mat::ones(3, 3, CV_8U));
  return opened;
}

// Half-widths of the lit strokes: the distance-transform values on the ridge lines
// (local maxima) of the lit areas, after an opening that drops noise specks, which
// would otherwise pull the estimate towards one pixel.
void collectRidgeValues(const cv::Mat& mask, std::vector<float>& out) {
  const cv::Mat opened = openedSpecks(mask);
  if (cv::countNonZero(opened) == 0) return;
  cv::Mat dist;
  cv::distanceTransform(opened, dist, cv::DIST_L2, cv::DIST_MASK_5);
  cv::Mat localMax;
  cv::dilate(dist, localMax, cv::Mat::ones(3, 3, CV_8U));
  for (int y = 0; y < dist.rows; ++y) {
    const float* d = dist.ptr<float>(y);
    const float* m = localMax.ptr<float>(y);
    for (int x = 0; x < dist.cols; ++x) {
      if (d[x] >= 1.0f && d[x] >= m[x]) out.push_back(d[x]);
    }
  }
}

// What the confirmation works out about one image on its own, which stays the same
// for as long as the image does: its lit mask, the number of lit pixels, and, worked
// out when first needed, their bounding box, whether anything lit survives the speck
// opening, and the ridge values of its strokes.
struct Analysis {
  cv::Mat mask;
  int lit = 0;
  std::optional<cv::Rect> litBox;
  std::optional<bool> thick;
  std::optional<std::vector<float>> ridge;
};

Analysis analyse(const cv::Mat& img) {
  Analysis a;
  a.mask = litMask(img);
  a.lit = cv::countNonZero(a.mask);
  return a;
}

const cv::Rect& litBoxOf(Analysis& a) {
  if (!a.litBox) a.litBox = cv::boundingRect(a.mask);
  return *a.litBox;
}

const std::vector<float>& ridgeOf(Analysis& a) {
  if (!a.ridge) {
    std::vector<float> ridge;
    collectRidgeValues(a.mask, ridge);
    a.ridge = std::move(ridge);  // only once whole
  }
  return *a.ridge;
}

// Whether the image has a ridge at all. The speck opening keeps only whole lit 3 x 3
// squares, and the centre of one lies 2 or more from every unlit pixel in the
// distance transform's metric, so each pixel left has a neighbour (or is one) of
// value 2 or more: every ridge value is at least 2, and an image with anything left
// after the opening measures a stroke of at least 4, never too thin to judge.
bool thickOf(Analysis& a) {
  if (!a.thick) a.thick = a.ridge ? !a.ridge->empty() : cv::countNonZero(openedSpecks(a.mask)) > 0;
  return *a.thick;
}
static_assert(kMinStroke <= 4.0, "thickOf assumes that a stroke of 4 can be judged");

// Twice the median of `ridge`, 0 when it is empty.
double strokeOfRidge(std::vector<float> ridge) {
  if (ridge.empty()) return 0;
  auto mid = ridge.begin() + static_cast<std::ptrdiff_t>(ridge.size() / 2);
  std::nth_element(ridge.begin(), mid, ridge.end());
  return 2.0 * static_cast<double>(*mid);
}

// Typical stroke width of the digits in either image: twice the median ridge value
// of both together, 0 when nothing lit is thick enough to have a ridge. Taken from
// the images themselves, so it scales with full-size display crops and with the
// small resized crops of the digit cache alike.
double estimateStrokeWidth(Analysis& a, Analysis& b) {
  std::vector<float> ridge = ridgeOf(a);
  const std::vector<float>& fromB = ridgeOf(b);
  ridge.insert(ridge.end(), fromB.begin(), fromB.end());
  return strokeOfRidge(std::move(ridge));
}

bool sameMask(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size()) return false;
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), static_cast<size_t>(a.cols)) != 0) return false;
  }
  return true;
}

// Where the two images overlap when b(x, y) lies over a(x + dx, y + dy), in the
// coordinates of each.
struct Overlap {
  cv::Rect inA;
  cv::Rect inB;
};

Overlap overlapAt(const cv::Size& a, const cv::Size& b, int dx, int dy) {
  cv::Rect inA = cv::Rect(0, 0, a.width, a.height) & cv::Rect(dx, dy, b.width, b.height);
  return Overlap{inA, inA - cv::Point(dx, dy)};
}

// Pixels that differ when the images are laid over each other at (dx, dy). Lit pixels
// of one image that fall outside the other count as differences: a digit that only
// one of them shows must not hide beyond the edge of the other.
struct Aligner {
  Analysis& a;
  Analysis& b;
  cv::Mat scratch = {};

  // Every lit pixel without a lit partner differs, so the count is both lit totals
  // less twice the lit pixels the two share, and those lie in both lit boxes.
  int differenceCount(cv::Point at) {
    const cv::Rect inA = litBoxOf(a) & (litBoxOf(b) + at);
    if (inA.empty()) return a.lit + b.lit;
    cv::bitwise_and(a.mask(inA), b.mask(inA - at), scratch);
    return a.lit + b.lit - 2 * cv::countNonZero(scratch);
  }

  // Whether the walk of `refine` stays at `start` whatever its radius: no neighbour
  // has fewer differing pixels.
  bool staysAt(cv::Point start) {
    const int count = differenceCount(start);
    for (int j = -1; j <= 1; ++j) {
      for (int i = -1; i <= 1; ++i) {
        if ((i != 0 || j != 0) && differenceCount(start + cv::Point(i, j)) < count) return false;
      }
    }
    return true;
  }

  // The alignment within `radius` of `start` with the fewest differing pixels, found by
  // walking downhill one pixel at a time; a walk that stops early is only stricter.
  cv::Point refine(cv::Point start, int radius) {
    cv::Point best = start;
    int bestCount = differenceCount(best);
    for (int step = 0; step < radius * 2; ++step) {
      cv::Point centre = best;
      for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
          cv::Point p = centre + cv::Point(i, j);
          if (p == centre || std::abs(p.x - start.x) > radius || std::abs(p.y - start.y) > radius) {
            continue;
          }
          int count = differenceCount(p);
          if (count < bestCount) {
            bestCount = count;
            best = p;
          }
        }
      }
      if (best == centre) break;
    }
    return best;
  }
};

// The difference image on a canvas that holds both images at `at`; pixels that only
// one image covers are compared against an unlit background.
cv::Mat differenceImage(const cv::Mat& maskA, const cv::Mat& maskB, cv::Point at) {
  cv::Mat diff;
  if (at == cv::Point(0, 0) && maskA.size() == maskB.size()) {
    cv::bitwise_xor(maskA, maskB, diff);  // the canvas is either image
    return diff;
  }
  cv::Rect rectA(0, 0, maskA.cols, maskA.rows);
  cv::Rect rectB(at.x, at.y, maskB.cols, maskB.rows);
  cv::Rect canvas = rectA | rectB;
  cv::Mat placedA = cv::Mat::zeros(canvas.size(), CV_8U);
  cv::Mat placedB = cv::Mat::zeros(canvas.size(), CV_8U);
  maskA.copyTo(placedA(rectA - canvas.tl()));
  maskB.copyTo(placedB(rectB - canvas.tl()));
  cv::bitwise_xor(placedA, placedB, diff);
  return diff;
}

// Area of the largest 8-connected region. Flood fills run sequentially, which on the
// sparse difference images here beats the labelling functions and their worker threads.
int largestRegionArea(cv::Mat& diff) {
  std::vector<cv::Point> lit;
  cv::findNonZero(diff, lit);
  int largest = 0;
  for (const cv::Point& p : lit) {
    if (diff.at<uint8_t>(p) == 0) continue;
    largest = std::max(
        largest, cv::floodFill(diff, p, cv::Scalar(0), nullptr, cv::Scalar(), cv::Scalar(), 8));
  }
  return largest;
}

// Whether the confirmation would find nothing left of the differences, decided
// without the stroke estimate, whose distance transform costs more than the rest of
// the check: a camera's views of a steady display differ only in seams a pixel or
// two wide. Each test stands for a step of the confirmation at whatever stroke it
// would measure: an image with a ridge makes the pair judgeable (thickOf); the
// alignment walk does not leave a place that no neighbour improves; and the opening,
// by a square of 3 px or more, leaves nothing where a 3 x 3 erosion leaves nothing.
bool nothingLeft(Aligner& aligner, Analysis& a, Analysis& b, cv::Point at) {
  if (overlapAt(a.mask.size(), b.mask.size(), at.x, at.y).inA.empty()) return false;
  if (!aligner.staysAt(at)) return false;
  cv::Mat diff = differenceImage(a.mask, b.mask, at);
  cv::erode(diff, diff, cv::Mat::ones(3, 3, CV_8U));
  if (cv::countNonZero(diff) != 0) return false;
  return thickOf(b) || thickOf(a);  // b first: a remembered image keeps its answer
}

Confirmation confirm(Analysis& a, Analysis& b, int dx, int dy) {
  // Two dark pictures show the same nothing.
  if (a.lit == 0 && b.lit == 0) return Confirmation{true, 0};
  // Equal masks laid on each other differ nowhere: what is left to decide is only
  // whether strokes that thin can be judged. Two views of a steady display often
  // threshold to the same mask; this saves the rest.
  if (dx == 0 && dy == 0 && sameMask(a.mask, b.mask)) {
    return thickOf(b) ? Confirmation{true, 0} : Confirmation{false, kUnjudged};
  }
  Aligner aligner{a, b};
  if (nothingLeft(aligner, a, b, cv::Point(dx, dy))) return Confirmation{true, 0};

  double stroke = estimateStrokeWidth(a, b);
  if (stroke < kMinStroke) return Confirmation{false, kUnjudged};

  int radius = std::max(1, static_cast<int>(std::lround(kSearchInStrokes * stroke)));
  cv::Point at = aligner.refine(cv::Point(dx, dy), radius);
  if (overlapAt(a.mask.size(), b.mask.size(), at.x, at.y).inA.empty()) {
    return Confirmation{false, kUnjudged};
  }
  cv::Mat diff = differenceImage(a.mask, b.mask, at);

  // Edges of the same strokes move by a pixel or two between frames (noise, blur,
  // brightness, tilt); an opening about a third of a stroke across removes those
  // seams but keeps any region that is a whole segment wide.
  int kernel = std::max(3, 2 * static_cast<int>(stroke / 6.0) + 1);
  cv::morphologyEx(diff, diff, cv::MORPH_OPEN, cv::Mat::ones(kernel, kernel, CV_8U));

  double limit = kLimitInStrokeSquares * stroke * stroke;
  // No region can be larger than all differences together; that is the common case
  // for two views of the same digits and saves the labelling.
  int total = cv::countNonZero(diff);
  int largest = total <= limit ? total : largestRegionArea(diff);
  return Confirmation{largest <= limit, largest / limit};
}

// The confirmation with its failures as an unjudged pair; `b` analysed by `analysedB`.
template <class AnalyseB>
Confirmation confirmGuarded(const cv::Mat& a, AnalyseB&& analysedB, int dx, int dy) {
  try {
    Analysis analysedA = analyse(a);
    return confirm(analysedA, analysedB(), dx, dy);
  } catch (const cv::Exception& e) {
    logMessage(LogTarget::Console, LogLevel::Debug, "image confirmation failed: %s", e.what());
    return Confirmation{false, kUnjudged};
  }
}

}  // namespace

Confirmation ConfirmSameImage(const cv::Mat& a, const cv::Mat& b, int dx, int dy) {
  if (a.empty() || b.empty()) return Confirmation{false, kUnjudged};
  Analysis analysedB;
  return confirmGuarded(
      a,
      [&]() -> Analysis& {
        analysedB = analyse(b);
        return analysedB;
      },
      dx, dy);
}

namespace {

// Per channel: sums of a, b, a², b² and a·b over every pixel.
struct PairSums {
  std::vector<double> a, b, aa, bb, ab;
};

template <class T>
PairSums SumPairs(const cv::Mat& a, const cv::Mat& b) {
  const int channels = a.channels();
  PairSums s{std::vector<double>(channels), std::vector<double>(channels),
             std::vector<double>(channels), std::vector<double>(channels),
             std::vector<double>(channels)};
  for (int y = 0; y < a.rows; ++y) {
    const T* pa = a.ptr<T>(y);
    const T* pb = b.ptr<T>(y);
    for (int c = 0; c < channels; ++c) {
      // A row of 8-bit values sums exactly in integers; wider types in doubles.
      using Acc = std::conditional_t<std::is_integral_v<T>, int64_t, double>;
      Acc sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (int x = c; x < a.cols * channels; x += channels) {
        const Acc va = pa[x];
        const Acc vb = pb[x];
        sa += va;
        sb += vb;
        saa += va * va;
        sbb += vb * vb;
        sab += va * vb;
      }
      s.a[c] += static_cast<double>(sa);
      s.b[c] += static_cast<double>(sb);
      s.aa[c] += static_cast<double>(saa);
      s.bb[c] += static_cast<double>(sbb);
      s.ab[c] += static_cast<double>(sab);
    }
  }
  return s;
}

// The same sums for one 8-bit channel through OpenCV's vectorised sum and dot
// product, which add 8-bit values exactly in integers: the crops of every frame
// are compared, and one pass over them in 64-bit integers costs several of these.
PairSums SumGreyPairs(const cv::Mat& a, const cv::Mat& b) {
  return PairSums{{cv::sum(a)[0]}, {cv::sum(b)[0]}, {a.dot(a)}, {b.dot(b)}, {a.dot(b)}};
}

}  // namespace

double CorrelationCoefficient(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || a.size() != b.size() || a.type() != b.type()) return 0;
  PairSums s;
  switch (a.depth()) {
    case CV_8U:
      s = a.channels() == 1 ? SumGreyPairs(a, b) : SumPairs<uint8_t>(a, b);
      break;
    case CV_32F:
      s = SumPairs<float>(a, b);
      break;
    default:
      return 0;
  }
  const double n = static_cast<double>(a.total());
  double cross = 0, varA = 0, varB = 0;
  for (size_t c = 0; c < s.a.size(); ++c) {
    cross += s.ab[c] - s.a[c] * s.b[c] / n;
    varA += s.aa[c] - s.a[c] * s.a[c] / n;
    varB += s.bb[c] - s.b[c] * s.b[c] / n;
  }
  // matchTemplate's conventions: a flat template matches anything, a flat image
  // nothing, and rounding just past +-1 is +-1.
  if (varB / n < DBL_EPSILON) return 1;
  const double t = std::sqrt(std::max(varA, 0.0)) * std::sqrt(varB);
  if (std::fabs(cross) < t) return cross / t;
  if (std::fabs(cross) < t * 1.125) return cross > 0 ? 1 : -1;
  return 0;
}

namespace {

bool comparable(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty() || a.rows != b.rows || a.cols != b.cols) return false;
  return a.type() == b.type() && (a.depth() == CV_8U || a.depth() == CV_32F);
}

// The confirmation's verdict on a correlation candidate, logged when it rejects.
bool confirmedCandidate(float correlation, const Confirmation& c) {
  if (!c.same) {
    logMessage(LogTarget::Console, LogLevel::Debug,
               "Unchanged-crop candidate rejected: correlation=%.4f difference=%.2f (limit 1)",
               correlation, c.score);
  }
  return c.same;
}

bool sameImage(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  const size_t rowBytes = static_cast<size_t>(a.cols) * a.elemSize();
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), rowBytes) != 0) return false;
  }
  return true;
}

}  // namespace

bool imagesMatch(const cv::Mat& a, const cv::Mat& b) {
  if (!comparable(a, b)) return false;
  const float correlation = static_cast<float>(CorrelationCoefficient(a, b));
  if (!(correlation >= 0.95f)) return false;
  return confirmedCandidate(correlation, ConfirmSameImage(a, b, 0, 0));
}

struct RememberedImage::Kept {
  cv::Mat image;  // a copy of the remembered image the analysis is of
  Analysis analysis;
};

RememberedImage::RememberedImage() = default;
RememberedImage::~RememberedImage() = default;
RememberedImage::RememberedImage(RememberedImage&&) noexcept = default;
RememberedImage& RememberedImage::operator=(RememberedImage&&) noexcept = default;

bool RememberedImage::Matches(const cv::Mat& current, const cv::Mat& remembered) {
  if (!comparable(current, remembered)) return false;
  const float correlation = static_cast<float>(CorrelationCoefficient(current, remembered));
  if (!(correlation >= 0.95f)) return false;
  const Confirmation c = confirmGuarded(
      current,
      [&]() -> Analysis& {
        if (!kept_ || !sameImage(kept_->image, remembered)) {
          kept_.reset();  // a failed analysis is not kept
          auto fresh = std::make_unique<Kept>();
          fresh->image = remembered.clone();
          fresh->analysis = analyse(remembered);
          kept_ = std::move(fresh);
        }
        return kept_->analysis;
      },
      0, 0);
  return confirmedCandidate(correlation, c);
}
