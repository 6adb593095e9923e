#include "reading/seven_segment.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "common/format.h"

// How a number is read:
//  1. The crop is split into lit and dark at grey level 128 and cut into connected
//     shapes (on most displays each segment is a shape of its own).
//  2. The stroke width is measured on the strokes themselves (the runs of lit
//     pixels across them), so every later step scales with the font.
//  3. Upright strokes give the lean (the font's slant and the camera's leftover
//     tilt); the shapes are sheared back so that the digits stand upright. The
//     tilt of a couple of degrees leaves the bars within their sampling bands.
//  4. Shapes are gathered into digits: wide shapes (a digit's horizontal segments, or
//     a whole digit whose seams are closed) form its core, and the single strokes
//     beside a core belong to it. Strokes far from every core are a "1".
//  5. Each segment is decided by sampling its place in the digit's box: the share
//     of rows (or columns) that meet a lit pixel of that digit. A segment is on or
//     off only when that share is clearly high or clearly low.
//  6. The digits must agree with one another: height, line, width, spacing.
// Every doubt ends the reading as not confident with its reason.

namespace {

// ---- Patterns --------------------------------------------------------------------

struct Pattern {
  uint8_t segments;
  int digit;
};

// The usual forms, and the variants some displays use for 6, 7 and 9 (none of
// which is another digit's form).
constexpr Pattern kPatterns[] =
    {
        {0b0111111, 0}, {0b0000110, 1}, {0b1011011, 2}, {0b1001111, 3},
        {0b1100110, 4}, {0b1101101, 5}, {0b1111101, 6}, {0b0000111, 7},
        {0b1111111, 8}, {0b1101111, 9}, {0b1111100, 6},  // 6 without its top
        {0b0100111, 7},                                  // 7 with its upper left stroke
        {0b1100111, 9},                                  // 9 without its bottom
};

// ---- Thresholds --------------------------------------------------------------------

// Base frames are 0/255; a locked rotation leaves grey edges, which belong to
// whichever side they are nearer.
constexpr int kLitLevel = 128;

// A segment's sampled share: on at or above, off at or below, unclear between.
constexpr double kOnShare = 0.75;
constexpr double kOffShare = 0.15;

// In stroke widths: a single stroke is narrower than this, unless it lies wider
// than high.
constexpr double kStrokeMaxWidth = 2.2;
// In stroke widths: a stroke this close to a core is part of that digit; from
// kApartGap on it is not; in between the spacing is ambiguous.
constexpr double kAttachGap = 1.2;
constexpr double kApartGap = 1.6;

// Least digit height in pixels, and as a share of the crop's height.
constexpr int kMinDigitHeight = 10;
constexpr double kMinDigitShare = 0.3;

// ---- Geometry ------------------------------------------------------------------------

// Pixel box, maximum exclusive; starts empty. An empty box measures 0: its
// sentinel corners would overflow a subtraction.
struct Box {
  int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
  int w() const { return empty() ? 0 : x1 - x0; }
  int h() const { return empty() ? 0 : y1 - y0; }
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  void add(int x, int y) {
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x + 1);
    y1 = std::max(y1, y + 1);
  }
  void add(const Box& b) {
    if (b.empty()) return;
    x0 = std::min(x0, b.x0);
    y0 = std::min(y0, b.y0);
    x1 = std::max(x1, b.x1);
    y1 = std::max(y1, b.y1);
  }
};

int lround(double v) { return static_cast<int>(std::lround(v)); }

double middleX(const Box& b) { return (b.x0 + b.x1) / 2.0; }

// Horizontal distance between two boxes, 0 when their columns overlap.
int gapBetween(const Box& a, const Box& b) { return std::max({0, b.x0 - a.x1, a.x0 - b.x1}); }

// ---- Lit mask --------------------------------------------------------------------

// Fills `s.lit` with the crop's lit pixels (255) on dark (0); false for a crop that
// is not an 8-bit image of one, three or four channels.
bool litMask(const cv::Mat& crop, SevenSegmentReader::Scratch& s) {
  if (crop.empty() || crop.depth() != CV_8U) return false;
  const cv::Mat* grey = &crop;
  switch (crop.channels()) {
    case 1:
      break;
    case 3:
      cv::cvtColor(crop, s.grey, cv::COLOR_BGR2GRAY);
      grey = &s.grey;
      break;
    case 4:
      cv::cvtColor(crop, s.grey, cv::COLOR_BGRA2GRAY);
      grey = &s.grey;
      break;
    default:
      return false;
  }
  cv::threshold(*grey, s.lit, kLitLevel - 1, 255, cv::THRESH_BINARY);
  return true;
}

// Lit share bounds of a crop that holds strokes at all: below, nothing is lit; above,
// the crop is a lit area (an overexposed or grey frame), not strokes on a ground.
constexpr double kMinLitShare = 0.002;
constexpr double kMaxLitShare = 0.60;

bool litShareHoldsStrokes(const cv::Mat& lit) {
  const double share = cv::countNonZero(lit) / static_cast<double>(lit.total());
  return share >= kMinLitShare && share <= kMaxLitShare;
}

// ---- Shapes ----------------------------------------------------------------------

struct Shape {
  int area = 0;
  Box box;               // in the crop
  double slopeXonY = 0;  // of an upright shape: its lean
  bool upright = false;
  double minorVariance = 0;  // across the shape's long axis
  bool touchesEdge = false;
  bool kept = false;    // not a speck
  bool fringe = false;  // a low piece at the top or bottom edge: what lies beyond it
  Box straight;         // in the straightened image
};

// A shape is elongated when the variance along one axis is this many times the other.
constexpr double kElongation = 2.5;

struct Sums {
  int64_t n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  Box box;
  // Adds the pixels x0..x1-1 of row y, in closed form: a shape's pixels come in
  // runs along the rows.
  void addRun(int64_t x0, int64_t x1, int64_t y) {
    const int64_t k = x1 - x0;
    const auto squares = [](int64_t m) { return (m - 1) * m * (2 * m - 1) / 6; };  // 0..m-1
    const int64_t sumX = (x0 + x1 - 1) * k / 2;
    n += k;
    sx += sumX;
    sy += k * y;
    sxx += squares(x1) - squares(x0);
    syy += k * y * y;
    sxy += sumX * y;
    box.add(static_cast<int>(x0), static_cast<int>(y));
    box.add(static_cast<int>(x1 - 1), static_cast<int>(y));
  }
};

// Cuts `lit` into 8-connected shapes; `labels` gets each pixel's shape (1-based).
// The labelling is OpenCV's; the measures are taken here in one pass over the runs
// of each row, which costs less than OpenCV's own statistics.
std::vector<Shape> measureShapes(const cv::Mat& lit, cv::Mat& labels) {
  const int n = cv::connectedComponents(lit, labels, 8, CV_32S);
  std::vector<Sums> sums(static_cast<size_t>(n));
  for (int y = 0; y < lit.rows; ++y) {
    const int* row = labels.ptr<int>(y);
    for (int x = 0; x < lit.cols;) {
      const int label = row[x];
      int end = x + 1;
      while (end < lit.cols && row[end] == label) ++end;
      if (label != 0) sums[static_cast<size_t>(label)].addRun(x, end, y);
      x = end;
    }
  }
  std::vector<Shape> shapes(static_cast<size_t>(n));
  for (int i = 1; i < n; ++i) {
    Shape& sh = shapes[static_cast<size_t>(i)];
    const Sums& s = sums[static_cast<size_t>(i)];
    sh.area = static_cast<int>(s.n);
    sh.box = s.box;
    sh.touchesEdge =
        sh.box.x0 == 0 || sh.box.y0 == 0 || sh.box.x1 == lit.cols || sh.box.y1 == lit.rows;
    const double count = static_cast<double>(s.n);
    const double mx = s.sx / count, my = s.sy / count;
    const double mu20 = s.sxx / count - mx * mx, mu02 = s.syy / count - my * my;
    const double mu11 = s.sxy / count - mx * my;
    sh.minorVariance = (mu20 + mu02) / 2 - std::hypot((mu20 - mu02) / 2, mu11);
    if (mu02 > kElongation * mu20 && mu02 > 0) {
      sh.upright = true;
      sh.slopeXonY = mu11 / mu02;
    }
  }
  return shapes;
}

// Calls `run(first, length)` for every lit run along a line of `n` pixels, where
// `lit(i)` tells whether pixel i is lit. A run goes on across a dark gap of up to
// two pixels: pinholes that noise leaves in a stroke do not cut it.
template <class Lit, class Run>
void litRuns(int n, Lit lit, Run run) {
  constexpr int kBridge = 2;
  int first = -1, last = -1;
  for (int i = 0; i < n; ++i) {
    if (!lit(i)) continue;
    if (first >= 0 && i - last > kBridge + 1) {
      run(first, last - first + 1);
      first = -1;
    }
    if (first < 0) first = i;
    last = i;
  }
  if (first >= 0) run(first, last - first + 1);
}

// Each lit pixel's run length along its row (CV_16U, 0 where dark) into `runs`.
void rowRuns(const cv::Mat& lit, cv::Mat& runs) {
  runs.create(lit.size(), CV_16U);
  runs.setTo(0);
  for (int y = 0; y < lit.rows; ++y) {
    const uint8_t* row = lit.ptr<uint8_t>(y);
    uint16_t* out = runs.ptr<uint16_t>(y);
    litRuns(
        lit.cols, [&](int x) { return row[x] != 0; },
        [&](int first, int length) {
          const auto value = static_cast<uint16_t>(std::min(length, 0xffff));
          for (int x = first; x < first + length; ++x) out[x] = value;
        });
  }
}

// The stroke width: the median, over all lit pixels, of the shorter of the two runs
// through a pixel (along its row and along its column). Across an upright stroke
// the row run is the stroke's width, across a bar the column run is, and a leaning
// stroke keeps its width along the rows; only the few pixels where strokes meet see
// longer runs both ways.
double strokeWidth(const cv::Mat& lit, SevenSegmentReader::Scratch& scratch) {
  rowRuns(lit, scratch.across);
  cv::transpose(lit, scratch.litT);
  rowRuns(scratch.litT, scratch.alongT);
  cv::transpose(scratch.alongT, scratch.along);
  const cv::Mat& across = scratch.across;
  const cv::Mat& along = scratch.along;
  constexpr int kLongest = 1024;
  std::vector<int64_t> counts(kLongest + 1, 0);
  int64_t total = 0;
  for (int y = 0; y < lit.rows; ++y) {
    const uint8_t* row = lit.ptr<uint8_t>(y);
    const uint16_t* a = across.ptr<uint16_t>(y);
    const uint16_t* b = along.ptr<uint16_t>(y);
    for (int x = 0; x < lit.cols; ++x) {
      if (row[x] == 0) continue;
      ++counts[static_cast<size_t>(std::min<int>({a[x], b[x], kLongest}))];
      ++total;
    }
  }
  int64_t seen = 0;
  for (int w = 1; w <= kLongest; ++w) {
    seen += counts[static_cast<size_t>(w)];
    if (2 * seen >= total) return w;
  }
  return kLongest;
}

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// Beyond this the shapes are not a display's digits; they are left as they are.
constexpr double kMaxLean = 0.5;

// The lean under which the kept shapes' pixels pile up in the fewest columns (the
// largest sum of squared column counts): upright strokes stack, bars spread the same
// whatever the lean. Used when no single stroke shows the lean, as when every seam
// of a slanted digit has closed.
double leanByProjection(const cv::Mat& labels, const std::vector<Shape>& shapes) {
  std::vector<cv::Point> pixels;
  for (int y = 0; y < labels.rows; ++y) {
    const int* row = labels.ptr<int>(y);
    for (int x = 0; x < labels.cols; ++x) {
      if (row[x] != 0 && shapes[static_cast<size_t>(row[x])].kept) pixels.emplace_back(x, y);
    }
  }
  const double cy = labels.rows / 2.0;
  const int pad = static_cast<int>(std::ceil(kMaxLean * cy)) + 1;
  std::vector<int> columns(static_cast<size_t>(labels.cols + 2 * pad));
  const auto score = [&](double lean) {
    std::fill(columns.begin(), columns.end(), 0);
    for (const cv::Point& p : pixels) {
      ++columns[static_cast<size_t>(p.x + pad + lround(-lean * (p.y - cy)))];
    }
    int64_t sum = 0;
    for (int c : columns) sum += static_cast<int64_t>(c) * c;
    return sum;
  };
  // Coarse steps over the whole range, then fine ones around the best.
  double best = 0;
  int64_t bestScore = score(0);
  for (int pass = 0; pass < 2; ++pass) {
    const double step = pass == 0 ? 0.02 : 0.004, from = pass == 0 ? -kMaxLean : best - 0.02;
    const double to = pass == 0 ? kMaxLean : best + 0.02;
    for (double lean = from; lean <= to + 1e-9; lean += step) {
      const int64_t sc = score(lean);
      if (sc > bestScore) {
        bestScore = sc;
        best = lean;
      }
    }
  }
  return best;
}

// The lean of the upright strokes: x moves by this much per row down. Single strokes
// show it best, so they decide when there are any: as thin across their long axis
// as a stroke is (a bar of width w spreads w^2/12 across). Two segments whose seam
// has closed make an L, whose moments lean along its diagonal.
double estimateLean(const cv::Mat& labels, const std::vector<Shape>& shapes, double stroke) {
  std::vector<double> leans;
  for (const Shape& s : shapes) {
    const bool single = s.minorVariance <= 0.2 * stroke * stroke;
    if (s.kept && s.upright && single && s.box.h() >= 2 * stroke) leans.push_back(s.slopeXonY);
  }
  if (leans.empty()) return leanByProjection(labels, shapes);
  return std::clamp(medianOf(leans), -kMaxLean, kMaxLean);
}

// Index value of a lit pixel that belongs to no kept shape: a speck, a ghost
// segment's scattered pixels. No digit is made of them, but they count against a
// segment being clearly off.
constexpr uint16_t kSpeck = 0xffff;

// Every lit pixel, sheared upright by whole-pixel row shifts, into `index`: each
// pixel of a kept shape holds its shape's index (1-based, 16 bits), every other lit
// pixel kSpeck, 0 elsewhere. Its
// margins fit the largest lean, so its size depends on the crop's alone. Fills each
// shape's `straight` box.
void straighten(const cv::Mat& labels, std::vector<Shape>& shapes, double lean, cv::Mat& index) {
  const double cy = labels.rows / 2.0;
  const int pad = static_cast<int>(std::ceil(kMaxLean * cy)) + 1;
  index.create(labels.rows, labels.cols + 2 * pad, CV_16U);
  index.setTo(0);
  for (int y = 0; y < labels.rows; ++y) {
    const int shift = pad + lround(-lean * (y - cy));
    const int* in = labels.ptr<int>(y);
    uint16_t* out = index.ptr<uint16_t>(y);
    for (int x = 0; x < labels.cols; ++x) {
      if (in[x] == 0) continue;
      if (!shapes[static_cast<size_t>(in[x])].kept) {
        out[x + shift] = kSpeck;
        continue;
      }
      out[x + shift] = static_cast<uint16_t>(in[x]);
      shapes[static_cast<size_t>(in[x])].straight.add(x + shift, y);
    }
  }
}

// ---- Digits ------------------------------------------------------------------------

// The evidence of one segment's place (see DigitPixels::ink).
struct Ink {
  double own = -1, any = -1;
};

// The pixels of one digit in the straightened index image.
class DigitPixels {
 public:
  DigitPixels(const cv::Mat& index, const std::vector<int>& groupOfShape, int group)
      : index_(index), groupOfShape_(groupOfShape), group_(group) {}

  // Share of the rows r0..r1-1 that meet a pixel of the digit in columns c0..c1-1;
  // -1 when the window holds no row or no column.
  double rowShare(int r0, int r1, int c0, int c1) const {
    clip(r0, r1, index_.rows);
    clip(c0, c1, index_.cols);
    if (r1 <= r0 || c1 <= c0) return -1;
    int hits = 0;
    for (int y = r0; y < r1; ++y) {
      for (int x = c0; x < c1; ++x) {
        if (mine(x, y)) {
          ++hits;
          break;
        }
      }
    }
    return hits / static_cast<double>(r1 - r0);
  }

  // How much ink a segment's place holds, in the band rows r0..r1-1 x columns
  // c0..c1-1 that runs along the rows (`alongRows`, a bar) or the columns (an
  // upright): the lit share of its densest strip `thick` pixels across, the strip
  // standing at one place across the band for the whole segment. -1 when the band
  // is empty.
  //  - `own`, the evidence that the segment is lit, counts the digit's own pixels
  //    and allows the strip a pixel of play at each position along it (up to
  //    `thick` lit pixels of the `thick` + 1 there count): a stroke only a pixel or
  //    two wide, sheared upright by whole-pixel shifts, wobbles by one, while a
  //    line thinner than the strip still fills only its own share of it.
  //  - `any`, the evidence that it is dark, counts specks too, without play: specks
  //    may make a dark segment doubtful, but never light one.
  Ink ink(int r0, int r1, int c0, int c1, int thick, bool alongRows) const {
    clip(r0, r1, index_.rows);
    clip(c0, c1, index_.cols);
    if (r1 <= r0 || c1 <= c0) return {};
    const int length = alongRows ? c1 - c0 : r1 - r0;
    const int across = std::min(alongRows ? r1 - r0 : c1 - c0, kMaxBand);
    thick = std::clamp(thick, 1, across);
    const int play = std::min(across, thick + 1);
    // The band's pixels, position by position along it, each position's line
    // across it in a row: 2 the digit's own, 1 a speck, 0 dark.
    thread_local std::vector<uint8_t> band;
    band.assign(static_cast<size_t>(across) * length, 0);
    for (int y = r0; y < r1; ++y) {
      const uint16_t* row = index_.ptr<uint16_t>(y);
      for (int x = c0; x < c1; ++x) {
        const uint16_t i = row[x];
        if (i == 0) continue;
        const int a = alongRows ? y - r0 : x - c0, p = alongRows ? x - c0 : y - r0;
        if (a >= across) continue;
        band[static_cast<size_t>(p) * across + a] =
            i == kSpeck ? 1 : (groupOfShape_[i] == group_ ? 2 : 0);
      }
    }
    // Per place across: the lit pixels of the strip without play, and the own
    // pixels with play (at most `thick` per position).
    int lit[kMaxBand] = {}, own[kMaxBand] = {};
    for (int p = 0; p < length; ++p) {
      const uint8_t* line = band.data() + static_cast<size_t>(p) * across;
      int litSum = 0, ownSum = 0;
      for (int a = 0; a < across; ++a) {
        litSum += (line[a] != 0) - (a >= thick ? line[a - thick] != 0 : 0);
        ownSum += (line[a] == 2) - (a >= play ? line[a - play] == 2 : 0);
        if (a + 1 >= thick) lit[a + 1 - thick] += litSum;
        if (a + 1 >= play) own[a + 1 - play] += std::min(ownSum, thick);
      }
    }
    const int bestLit = *std::max_element(lit, lit + across - thick + 1);
    const int bestOwn = *std::max_element(own, own + across - play + 1);
    const double n = static_cast<double>(length) * thick;
    return {bestOwn / n, bestLit / n};
  }

  // The share of an area's pixels whose index `counts`; -1 for an area outside.
  template <class Counts>
  double shareOf(int r0, int r1, int c0, int c1, Counts counts) const {
    clip(r0, r1, index_.rows);
    clip(c0, c1, index_.cols);
    if (r1 <= r0 || c1 <= c0) return -1;
    int n = 0;
    for (int y = r0; y < r1; ++y) {
      const uint16_t* row = index_.ptr<uint16_t>(y);
      for (int x = c0; x < c1; ++x) n += counts(row[x]);
    }
    return n / static_cast<double>((r1 - r0) * (c1 - c0));
  }

  // The lit share of an area, specks included.
  double litShare(int r0, int r1, int c0, int c1) const {
    return shareOf(r0, r1, c0, c1, [this](uint16_t i) {
      return i == kSpeck || (i != 0 && groupOfShape_[i] == group_);
    });
  }

  static constexpr int kMaxBand = 256;

  // Share of the band's pixels that are specks: lit, but part of no stroke.
  double specks(int r0, int r1, int c0, int c1) const {
    return shareOf(r0, r1, c0, c1, [](uint16_t i) { return i == kSpeck; });
  }

 private:
  static void clip(int& lo, int& hi, int size) {
    lo = std::max(lo, 0);
    hi = std::min(hi, size);
  }
  bool mine(int x, int y) const {
    const uint16_t i = index_.at<uint16_t>(y, x);
    return i != 0 && i != kSpeck && groupOfShape_[i] == group_;
  }

  const cv::Mat& index_;
  const std::vector<int>& groupOfShape_;
  int group_;
};

// ---- Segments ------------------------------------------------------------------------

// What the samples of one digit say.
struct Decoded {
  SevenSegmentDigit digit;
  bool clear = false;  // every segment clearly on or off
};

// Folds one segment's evidence into the digit: on, off or unclear. `specks` is the
// share of the place lit by specks alone.
void decide(Decoded& d, uint8_t bit, const Ink& ink, double specks) {
  const auto at = static_cast<size_t>(std::countr_zero(bit));
  d.digit.ink[at] = ink.any;
  d.digit.faint[at] = specks;
  if (ink.own >= kOnShare) {
    d.digit.segments |= bit;
    d.digit.confidence = std::min(d.digit.confidence, ink.own);
  } else if (ink.any >= 0 && ink.any <= kOffShare) {
    d.digit.confidence = std::min(d.digit.confidence, 1.0 - ink.any);
  } else {
    d.clear = false;
    d.digit.confidence =
        std::min(d.digit.confidence, std::max(0.0, std::min(ink.any, 1.0 - ink.any)));
  }
}

// The place of one segment in a digit's cell: a band of rows and columns, and
// whether the segment runs along the rows (a bar) or down the columns.
struct Place {
  uint8_t bit;
  int r0, r1, c0, c1;
  bool bar;
  // The whole run of the place along the segment (columns of a bar, rows of an
  // upright), from one corner to the other; the band above is its middle.
  int from = 0, to = 0;
};

// A segment is lit by the ink in the middle of its place, clear of the corners
// where its neighbours end. It is dark only when its whole place holds none of the
// digit's strokes: a segment drawn in two halves with a gap in its middle (as a
// fourteen-segment display's middle bar is) or a stub at one end is not nothing.
// (Specks count in the middle only, where a ghost segment shows as much as anywhere.)
void decidePlace(Decoded& d, const DigitPixels& px, const Place& p, int thick) {
  Ink ink = px.ink(p.r0, p.r1, p.c0, p.c1, thick, p.bar);
  if (p.to > p.from && ink.own < kOnShare && ink.any <= kOffShare) {
    const Ink whole = p.bar ? px.ink(p.r0, p.r1, p.from, p.to, thick, true)
                            : px.ink(p.from, p.to, p.c0, p.c1, thick, false);
    ink.any = std::max(ink.any, whole.own);
  }
  decide(d, p.bit, ink, px.specks(p.r0, p.r1, p.c0, p.c1));
}

// A digit with a core: each segment sampled where it lies in the digit's cell, away
// from the corners where segments meet. `b` spans the number's rows at the digit
// (a 4 or a 7 lacks a bar at one end, so its own box would be short).
Decoded decodeFull(const DigitPixels& px, const Box& b, double stroke) {
  Decoded d;
  d.clear = true;
  d.digit.confidence = 1;
  const int edge = std::max(2, lround(1.5 * stroke) + 1);  // a stroke's band, with room for tilt
  const int half = std::max(1, lround(stroke));            // around the middle bar
  const int thick = std::max(1, lround(0.6 * stroke));     // the strip that must be lit
  const int ym = b.y0 + b.h() / 2;
  // The bars are sampled in the digit's middle, clear of the seams where they end;
  // a 3 or 7, whose box ends where its bars do, still has its middle on them.
  const int reach = std::max(1, lround(0.12 * b.w()));
  const int cx0 = b.x0 + b.w() / 2 - reach, cx1 = b.x0 + b.w() / 2 + reach;
  const int up0 = b.y0 + edge, up1 = ym - half;  // between top and middle bars
  const int lo0 = ym + half, lo1 = b.y1 - edge;  // between middle and bottom bars
  if (cx1 - cx0 < 2 || up1 - up0 < 2 || lo1 - lo0 < 2) {
    d.clear = false;
    d.digit.confidence = 0;
    return d;
  }
  // The uprights along the middle of their half, clear of the gaps at their ends
  // that condensed fonts leave wide.
  const int upIn = (up1 - up0) / 5, loIn = (lo1 - lo0) / 5;
  const int bar0 = b.x0 + edge, bar1 = b.x1 - edge;  // between the sides
  const Place places[] = {
      {kSegmentA, b.y0, b.y0 + edge, cx0, cx1, true, bar0, bar1},
      {kSegmentG, ym - half - 1, ym + half + 1, cx0, cx1, true, bar0, bar1},
      {kSegmentD, b.y1 - edge, b.y1, cx0, cx1, true, bar0, bar1},
      {kSegmentF, up0 + upIn, up1 - upIn, b.x0, b.x0 + edge, false, up0, up1},
      {kSegmentB, up0 + upIn, up1 - upIn, b.x1 - edge, b.x1, false, up0, up1},
      {kSegmentE, lo0 + loIn, lo1 - loIn, b.x0, b.x0 + edge, false, lo0, lo1},
      {kSegmentC, lo0 + loIn, lo1 - loIn, b.x1 - edge, b.x1, false, lo0, lo1},
  };
  for (const Place& p : places) decidePlace(d, px, p, thick);
  // The two holes are mostly dark: a lit block is no digit, whatever its outline.
  // Their lit share is that of their whole area: where the number's rows are a
  // guess (no digit shows both outer bars), the middle bar may reach into one.
  constexpr double kLitHole = 0.5;
  for (const auto& [r0, r1] : {std::pair{up0, up1}, std::pair{lo0, lo1}}) {
    const double share = px.litShare(r0, r1, cx0, cx1);
    if (share < 0 || share > kLitHole) d.clear = false;
    d.digit.confidence = std::min(d.digit.confidence, 1.0 - std::max(0.0, share));
  }
  if (d.clear) d.digit.value = DigitOfSegments(d.digit.segments);
  return d;
}

// A digit of single strokes only: a "1" when it is one stroke wide and lit in both
// halves of the number's rows, whichever side of its cell it stands on. `b` is its
// own box with the number's rows.
Decoded decodeStroke(const DigitPixels& px, const Box& b, double stroke) {
  Decoded d;
  if (b.w() > lround(2.5 * stroke) + 2) return d;
  d.clear = true;
  d.digit.confidence = 1;
  const int h = b.h(), thick = std::max(1, lround(0.6 * stroke));
  decidePlace(d, px, {kSegmentB, b.y0 + h / 8, b.y0 + 3 * h / 8, b.x0, b.x1, false}, thick);
  decidePlace(d, px, {kSegmentC, b.y0 + 5 * h / 8, b.y0 + 7 * h / 8, b.x0, b.x1, false}, thick);
  if (d.clear) d.digit.value = DigitOfSegments(d.digit.segments);
  return d;
}

// ---- Grouping ------------------------------------------------------------------------

struct Group {
  std::vector<int> members;  // shape indices
  Box box;                   // straightened, of every member
  Box coreBox;               // of the core's shapes alone
  bool hasCore = false;
  bool touchesEdge = false;
  // The widest gap between the core and a column joined on its left, on its right;
  // -1 for none.
  int leftSeam = -1, rightSeam = -1;
  Box leftSide, rightSide;  // of the columns joined on each side
  bool rightSideIn = false;  // a column joined on the right of the core's middle
};

struct Grouping {
  std::vector<Group> groups;
  bool ambiguousSpacing = false;
  // Between a digit's bars and its left and right sides, as the digits with two
  // sides show them; -1 when none does.
  double leftSeam = -1, rightSeam = -1;
};

// A stroke sheared upright by whole-pixel row shifts may come out a pixel or two
// wider than it is.
bool isCoreShape(const Shape& s, double stroke) {
  return s.straight.w() >= kStrokeMaxWidth * stroke + 1.5 ||
         s.straight.w() * 10 >= s.straight.h() * 13;
}

// Sorts `items` by left edge and joins neighbours whose gap is at most `maxGap`.
std::vector<std::vector<int>> clusterByColumns(std::vector<int> items,
                                               const std::vector<Shape>& shapes, int maxGap) {
  std::sort(items.begin(), items.end(),
            [&](int a, int b) { return shapes[a].straight.x0 < shapes[b].straight.x0; });
  std::vector<std::vector<int>> clusters;
  int right = INT_MIN;
  for (int i : items) {
    const Box& b = shapes[i].straight;
    if (clusters.empty() || b.x0 - right > maxGap) {
      clusters.emplace_back();
      right = b.x1;
    } else {
      right = std::max(right, b.x1);
    }
    clusters.back().push_back(i);
  }
  return clusters;
}

Box boxOf(const std::vector<int>& members, const std::vector<Shape>& shapes) {
  Box b;
  for (int i : members) b.add(shapes[i].straight);
  return b;
}

// Whether the digit `digit` (its core and the columns it has so far) already has an
// upright stroke on the side that faces the column `c`, over a good part of the
// rows `c` spans (its bars' ends alone cover less). Then `c` stands beside that
// digit, not in it: a "1" lies as close to a digit's left side as that side lies to
// the digit's bars when the seams are closed.
bool coreHasSideFacing(const DigitPixels& digit, const Box& digitBox, const Box& c, double stroke) {
  const int edge = std::max(1, lround(1.5 * stroke));
  const bool left = c.x1 <= digitBox.x0;
  const int c0 = left ? digitBox.x0 : digitBox.x1 - edge;
  return digit.rowShare(c.y0, c.y1, c0, c0 + edge) >= 0.42;
}

// A digit's horizontal segments overlap one another; two digits' never do. Each
// cluster of overlapping wide shapes is the core of one digit.
std::vector<Group> coresOf(const std::vector<int>& cores, const std::vector<Shape>& shapes) {
  std::vector<Group> groups;
  for (auto& members : clusterByColumns(cores, shapes, -1)) {
    Group g;
    g.members = std::move(members);
    g.coreBox = g.box = boxOf(g.members, shapes);
    g.hasCore = true;
    groups.push_back(std::move(g));
  }
  return groups;
}

// Strokes one above the other: a digit's left or right side, or a "1".
struct Column {
  std::vector<int> members;
  Box box;
  int group = -1;  // the nearest core
  int gap = INT_MAX;
};

std::vector<Column> columnsOf(const std::vector<int>& strokes, const std::vector<Shape>& shapes,
                              const std::vector<Group>& cores) {
  std::vector<Column> columns;
  for (auto& members : clusterByColumns(strokes, shapes, -1)) {
    Column c;
    c.members = std::move(members);
    c.box = boxOf(c.members, shapes);
    for (size_t g = 0; g < cores.size(); ++g) {
      const int gap = gapBetween(c.box, cores[g].coreBox);
      if (gap < c.gap) {
        c.gap = gap;
        c.group = static_cast<int>(g);
      }
    }
    columns.push_back(std::move(c));
  }
  // Nearest first, so that a digit's own sides are in place before a column beside
  // it is judged.
  std::stable_sort(columns.begin(), columns.end(),
                   [](const Column& a, const Column& b) { return a.gap < b.gap; });
  return columns;
}

// Whether core `g` with the columns `with` beside it decodes as a digit, the columns
// taken as its own for the test. `groupOf` is left as it was.
bool readsAsDigit(const Group& core, int g, std::initializer_list<const Column*> with,
                  std::vector<int>& groupOf, const cv::Mat& index, double stroke) {
  Box b = core.box;
  for (const Column* c : with) {
    b.add(c->box);
    for (int i : c->members) groupOf[static_cast<size_t>(i)] = g;
  }
  const Decoded d = decodeFull(DigitPixels(index, groupOf, g), b, stroke);
  for (const Column* c : with) {
    for (int i : c->members) groupOf[static_cast<size_t>(i)] = -1;
  }
  return d.clear && d.digit.value >= 0;
}

// Whether column `c` spans only one half of the digit that `core` and `other` make
// with it: the f of a 4, 5, 7 or 9, the e of a 2. A "1" spans both halves.
bool spansOneHalf(const Column& c, const Group& core, const Column& other) {
  Box digit = core.box;
  digit.add(c.box);
  digit.add(other.box);
  return c.box.h() * 10 <= digit.h() * 6;
}

// The seams between a digit's bars and its sides, as the digits show them; -1 for a
// side none shows. Condensed fonts leave seams of many stroke widths, and some fonts
// shift their bars to one side, so the left seam differs from the right.
//
// A seam is shown by a digit that needs its side: every digit has a right side, so
// a core that becomes a digit with the column on its right owns that column; a core
// that is no digit with its right side alone (the bars of a 0, 2, 5, 6) but is one
// with the column on its left owns that one too, and so does a digit whose left
// column spans one half only. A 3 or 7 does not show its left seam by a column of
// both halves, since that may be a "1". Beyond those, a core with sides on its
// left and right at the same distance, or several cores whose left sides agree and
// whose right sides agree, show them. Only the nearest column on each side within
// half the bars' length can be a side: a "1" stands a whole cell off on the right,
// and on the left at least its own width and the gap between cells beyond the seam.
void learnSeams(const std::vector<Column>& columns, Grouping& out, std::vector<int>& groupOf,
                const cv::Mat& index, double stroke, int height, double unevenness) {
  const size_t n = out.groups.size();
  std::vector<const Column*> nearLeft(n, nullptr), nearRight(n, nullptr);
  // A side that overlaps its bars by up to a stroke has a seam of 0.
  for (const Column& c : columns) {
    if (c.group < 0) continue;
    const Box& core = out.groups[static_cast<size_t>(c.group)].coreBox;
    if (c.gap > std::min(0.3 * height, 0.5 * core.w())) continue;
    const bool onLeft = middleX(c.box) < middleX(core);
    const int overlap = onLeft ? c.box.x1 - core.x0 : core.x1 - c.box.x0;
    if (overlap > stroke) continue;
    const Column*& near = (onLeft ? nearLeft : nearRight)[static_cast<size_t>(c.group)];
    if (near == nullptr || c.gap < near->gap) near = &c;
  }
  std::vector<double> even, lefts, rights, neededLeft, neededRight;
  for (size_t g = 0; g < n; ++g) {
    const Column *l = nearLeft[g], *r = nearRight[g];
    if (r == nullptr) continue;
    const int gi = static_cast<int>(g);
    const bool withRight = readsAsDigit(out.groups[g], gi, {r}, groupOf, index, stroke);
    if (withRight) neededRight.push_back(r->gap);
    if (l != nullptr && (!withRight || spansOneHalf(*l, out.groups[g], *r)) &&
        readsAsDigit(out.groups[g], gi, {l, r}, groupOf, index, stroke)) {
      neededLeft.push_back(l->gap);
      neededRight.push_back(r->gap);
    }
    if (l == nullptr) continue;
    if (std::abs(l->gap - r->gap) <= unevenness) even.push_back(std::max(l->gap, r->gap));
    lefts.push_back(l->gap);
    rights.push_back(r->gap);
  }
  const auto agree = [&](const std::vector<double>& v) {
    return v.size() >= 2 &&
           *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end()) <=
               unevenness;
  };
  if (agree(lefts) && agree(rights)) {
    out.leftSeam = *std::max_element(lefts.begin(), lefts.end());
    out.rightSeam = *std::max_element(rights.begin(), rights.end());
  } else if (!even.empty()) {
    out.leftSeam = out.rightSeam = medianOf(even);
  }
  for (const auto& [seam, needed] :
       {std::pair{&out.leftSeam, &neededLeft}, std::pair{&out.rightSeam, &neededRight}}) {
    if (!needed->empty()) *seam = std::max(*seam, *std::max_element(needed->begin(), needed->end()));
  }
}

// The least step between the right edges of digits whose right sides are in place,
// 0 while fewer than two have them. Digits stand one pitch apart, so the step is at
// least that pitch.
int pitchOf(const std::vector<Group>& groups) {
  std::vector<int> rights;
  for (const Group& g : groups) {
    if (g.hasCore && g.rightSideIn) rights.push_back(g.box.x1);
  }
  std::sort(rights.begin(), rights.end());
  int least = 0;
  for (size_t i = 1; i < rights.size(); ++i) {
    const int step = rights[i] - rights[i - 1];
    if (least == 0 || step < least) least = step;
  }
  return least;
}

int widthWith(const Group& g, const Column& c) {
  Box b = g.box;
  b.add(c.box);
  return b.w();
}

// Joins each column to the core it stands beside, or makes it a digit of its own.
// Seams are narrow against the strokes, or at least against the digits (`height` is
// the tallest core or column), unless the digits show them wider.
void joinColumns(std::vector<Column> columns, Grouping& out, std::vector<int>& groupOf,
                 const cv::Mat& index, double stroke, int height) {
  const double unevenness = std::max(0.6 * stroke + 1, 0.03 * height);
  learnSeams(columns, out, groupOf, index, stroke, height, unevenness);
  const auto limits = [&](double seam) {
    seam = std::max(0.0, seam);
    return std::pair{std::max({kAttachGap * stroke + 1, 0.05 * height, 1.25 * seam + 1}),
                     std::max({kApartGap * stroke + 1, 0.08 * height, 1.6 * seam + 1})};
  };
  const auto [attachLeft, apartLeft] = limits(out.leftSeam);
  const auto [attachRight, apartRight] = limits(out.rightSeam);
  for (Column& c : columns) {
    bool alone = true;
    const bool onLeft =
        c.group >= 0 && c.box.x1 <= out.groups[static_cast<size_t>(c.group)].coreBox.x0;
    const double attach = onLeft ? attachLeft : attachRight;
    const double apart = onLeft ? apartLeft : apartRight;
    if (c.group >= 0 && c.gap < apart) {
      const Group& g = out.groups[static_cast<size_t>(c.group)];
      const DigitPixels digit(index, groupOf, c.group);
      if (c.gap > 0 && coreHasSideFacing(digit, g.box, c.box, stroke)) {
        alone = true;
      } else if (c.gap <= attach) {
        alone = false;
      } else if (const int pitch = pitchOf(out.groups); pitch > 0 && widthWith(g, c) > pitch) {
        // No digit is wider than its cell: the column stands in the cell beside.
        alone = true;
      } else if (c.box.h() >= 2 * stroke) {
        // Only a column of segment size makes the spacing matter.
        out.ambiguousSpacing = true;
      }
    }
    if (alone) {
      Group g;
      g.members = std::move(c.members);
      g.box = c.box;
      out.groups.push_back(std::move(g));
      continue;
    }
    Group& g = out.groups[static_cast<size_t>(c.group)];
    for (int i : c.members) groupOf[static_cast<size_t>(i)] = c.group;
    g.members.insert(g.members.end(), c.members.begin(), c.members.end());
    g.box.add(c.box);
    g.rightSideIn = g.rightSideIn || middleX(c.box) > middleX(g.coreBox);
    if (c.box.x1 <= g.coreBox.x0) {
      g.leftSeam = std::max(g.leftSeam, c.gap);
      g.leftSide.add(c.box);
    }
    if (c.box.x0 >= g.coreBox.x1) {
      g.rightSeam = std::max(g.rightSeam, c.gap);
      g.rightSide.add(c.box);
    }
  }
}

// A digit touches the crop's edge when one of its shapes does, or when a fringe
// piece lies right above or below it: that piece may be the digit's own, cut off.
void markEdges(std::vector<Group>& groups, const std::vector<Shape>& shapes, double stroke) {
  for (Group& g : groups) {
    for (int i : g.members) g.touchesEdge = g.touchesEdge || shapes[i].touchesEdge;
  }
  for (const Shape& f : shapes) {
    if (!f.kept || !f.fringe || f.straight.empty()) continue;
    for (Group& g : groups) {
      const bool beside = gapBetween(f.straight, g.box) <= stroke;
      const int apartY = std::max({0, g.box.y0 - f.straight.y1, f.straight.y0 - g.box.y1});
      if (beside && apartY <= 2 * stroke) g.touchesEdge = true;
    }
  }
}

// Gathers the kept shapes (fringe pieces aside) into digits, left to right.
Grouping groupDigits(const std::vector<Shape>& shapes, const cv::Mat& index, double stroke) {
  std::vector<int> cores, strokes;
  for (size_t i = 1; i < shapes.size(); ++i) {
    const Shape& s = shapes[i];
    if (!s.kept || s.fringe || s.straight.empty()) continue;
    (isCoreShape(s, stroke) ? cores : strokes).push_back(static_cast<int>(i));
  }
  Grouping out;
  out.groups = coresOf(cores, shapes);
  std::vector<int> groupOf(shapes.size(), -1);
  for (size_t g = 0; g < out.groups.size(); ++g) {
    for (int i : out.groups[g].members) groupOf[static_cast<size_t>(i)] = static_cast<int>(g);
  }
  std::vector<Column> columns = columnsOf(strokes, shapes, out.groups);
  int height = 0;
  for (const Group& g : out.groups) height = std::max(height, g.coreBox.h());
  for (const Column& c : columns) height = std::max(height, c.box.h());
  joinColumns(std::move(columns), out, groupOf, index, stroke, height);
  markEdges(out.groups, shapes, stroke);
  std::sort(out.groups.begin(), out.groups.end(),
            [](const Group& a, const Group& b) { return a.box.x0 < b.box.x0; });
  return out;
}

SevenSegmentReading notConfident(std::string reason, std::vector<SevenSegmentDigit> digits = {}) {
  SevenSegmentReading r;
  r.reason = std::move(reason);
  r.digits = std::move(digits);
  return r;
}

// The digits found must look like one number: same height and line, full digits of
// one width, a "1" narrow.
std::string inconsistency(const std::vector<const Group*>& digits,
                          const std::vector<SevenSegmentDigit>& read) {
  int height = 0, widest = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    height = std::max(height, digits[i]->box.h());
    if (read[i].value != 1) widest = std::max(widest, digits[i]->box.w());
  }
  for (size_t i = 0; i < digits.size(); ++i) {
    const Box& b = digits[i]->box;
    const int v = read[i].value;
    if (v == 1) {
      if (b.w() * 10 > height * 3) return Format("digit %d: too wide for a 1", i + 1);
      continue;
    }
    // A 3 or a 7 has no left strokes, so its box is narrower by one stroke.
    const bool leftOpen = v == 3 || v == 7;
    if (b.w() * 100 < height * (leftOpen ? 12 : 18) || b.w() * 10 > height * 8) {
      return Format("digit %d: not shaped like a digit", i + 1);
    }
    if (b.w() * 10 < widest * (leftOpen ? 6 : 8)) {
      return Format("digit %d: narrower than the others", i + 1);
    }
  }
  // Digits stand at a steady pitch, their right edges (where a "1" stands too) one
  // cell apart: a wider step hides a blank or a stray stroke between them.
  std::vector<int> pitches;
  for (size_t i = 1; i < digits.size(); ++i) {
    pitches.push_back(digits[i]->box.x1 - digits[i - 1]->box.x1);
    if (pitches.back() * 100 > height * 105) return "digits too far apart";
  }
  if (pitches.size() == 2 && std::abs(pitches[0] - pitches[1]) * 100 > height * 12) {
    return "digits unevenly spaced";
  }
  return "";
}

// Specks are no part of a digit, nor small pieces of whatever lies beyond the crop's
// edge (a label above the digits). Low pieces at the top or bottom edge are fringe.
void sortOutSpecks(std::vector<Shape>& shapes, double stroke, int rows) {
  for (size_t i = 1; i < shapes.size(); ++i) {
    Shape& s = shapes[i];
    const double least = (s.touchesEdge ? 1.0 : 0.25) * stroke * stroke;
    s.kept = s.area >= 3 && s.area >= least;
    const bool topOrBottom = s.box.y0 == 0 || s.box.y1 == rows;
    s.fringe = topOrBottom && s.box.h() <= 2.5 * stroke;
  }
}

// The groups that are digits, or why there is no number to read among them. Dots
// and specks beside the digits do not count; anything else of digit size does.
std::string pickDigits(const Grouping& grouping, double stroke, int rows,
                       std::vector<const Group*>& digits) {
  if (grouping.groups.empty()) return "no digits found";
  int height = 0;
  for (const Group& g : grouping.groups) height = std::max(height, g.box.h());
  for (const Group& g : grouping.groups) {
    if (g.box.h() * 10 < height * 3) {
      // What reaches in over the crop's edge lies beyond the digits' cells.
      if (g.hasCore && !g.touchesEdge) return "a mark that is not a digit";
      continue;
    }
    digits.push_back(&g);
  }
  if (height < kMinDigitHeight || height < kMinDigitShare * rows) return "digits too small";
  if (digits.size() > 3) return "more than three digits";
  for (const Group* g : digits) {
    if (g->touchesEdge) return "a digit is cut by the crop's edge";
  }
  if (grouping.ambiguousSpacing) return "digit spacing unclear";
  // A digit's sides stand as close to its bars as the display's seams are on that
  // side, or else as close on the left as on the right; a side much farther off is
  // a "1" beside a 3 or 7, not the left half of an 8 or 9.
  const double unevenness = std::max(0.6 * stroke + 1, 0.03 * height);
  for (const Group* g : digits) {
    if ((grouping.leftSeam >= 0 && g->leftSeam > grouping.leftSeam + unevenness) ||
        (grouping.rightSeam >= 0 && g->rightSeam > grouping.rightSeam + unevenness)) {
      return "digit spacing unclear";
    }
    if (g->leftSeam < 0 || g->rightSeam < 0 ||
        std::abs(g->leftSeam - g->rightSeam) <= unevenness) {
      continue;
    }
    // The farther side, where the display's seam there is unknown. A side of one
    // half only (the e of a 2, the f of a 5) is no "1": a 1 spans both halves.
    const bool leftFar = g->leftSeam > g->rightSeam;
    if ((leftFar ? grouping.leftSeam : grouping.rightSeam) >= 0) continue;
    const Box& far = leftFar ? g->leftSide : g->rightSide;
    if (far.h() * 10 > g->box.h() * 6) return "digit spacing unclear";
  }
  return "";
}

// The straightened box of a digit as its upright cell in crop pixels (see
// SevenSegmentDigit): the straightened image is the crop sheared about its middle
// row and widened by a margin on either side.
cv::Rect cropBox(const Box& b, const cv::Mat& index, int cropCols, int cropRows, double lean) {
  const int pad = (index.cols - cropCols) / 2;
  const double shift = lean * ((b.y0 + b.y1) / 2.0 - cropRows / 2.0);
  return cv::Rect(lround(b.x0 - pad + shift), b.y0, b.w(), b.h());
}

// The number's rows: a line along the top bars of its digits and one along their
// bottom bars. A 1, a 4 or a 7 lacks one or both of them, so its own box is shorter;
// its segments are placed in these rows instead.
struct Rows {
  double top = 0, bottom = 0;  // at x = 0 of the straightened image
  double slope = 0;            // rows per column: the leftover tilt
  double tolerance = 0;        // px a digit's edge may stray from the line
  double at(double base, double x) const { return base + slope * x; }
  int topAt(double x) const { return lround(at(top, x)); }
  int bottomAt(double x) const { return lround(at(bottom, x)); }
};

// Larger slopes are no leftover tilt: the digits stand on no one line.
constexpr double kMaxSlope = 0.07;  // 4 degrees

// Which outer bars a digit shows: its middle columns lit at its top, at its bottom,
// as decodeFull samples them.
struct OuterBars {
  bool top = false, bottom = false;
};

OuterBars outerBarsOf(const DigitPixels& px, const Group& g, double stroke) {
  if (!g.hasCore) return {};
  const Box& b = g.box;
  const int edge = std::max(2, lround(1.5 * stroke) + 1);
  const int thick = std::max(1, lround(0.6 * stroke));
  const int reach = std::max(1, lround(0.12 * b.w()));
  const int cx0 = b.x0 + b.w() / 2 - reach, cx1 = b.x0 + b.w() / 2 + reach;
  return {px.ink(b.y0, b.y0 + edge, cx0, cx1, thick, true).own >= kOnShare,
          px.ink(b.y1 - edge, b.y1, cx0, cx1, thick, true).own >= kOnShare};
}

// The slope through the middles of the tallest digits (at least 95 % of the
// tallest), 0 for one: where only one digit shows its bars, the others' height is all
// there is to follow a tilt with (a display whose 1 spans the whole cell).
double tallestSlope(const std::vector<const Group*>& digits) {
  int tallest = 0;
  for (const Group* g : digits) tallest = std::max(tallest, g->box.h());
  double sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0;
  for (const Group* g : digits) {
    if (g->box.h() * 100 < tallest * 95) continue;
    const double x = middleX(g->box), y = (g->box.y0 + g->box.y1) / 2.0;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
    ++n;
  }
  const double var = sxx - sx * sx / n;
  return var > 0 ? (sxy - sx * sy / n) / var : 0;
}

// Fits the rows to the bars the digits show, one slope for both lines, or says why
// the digits stand on no one line. Where no digit shows a bottom bar (a number of
// 1s, 4s and 7s alone), the digits' bottoms make that line: each ends with its lower
// right side; where none shows a top bar, the highest top is the number's.
std::string fitRows(const std::vector<const Group*>& digits, const std::vector<OuterBars>& bars,
                    double stroke, Rows& rows) {
  rows.tolerance = std::max(2.0, 0.5 * stroke);
  std::vector<std::pair<double, double>> tops, bottoms;
  for (size_t i = 0; i < digits.size(); ++i) {
    const double x = middleX(digits[i]->box);
    if (bars[i].top) tops.emplace_back(x, digits[i]->box.y0);
    if (bars[i].bottom) bottoms.emplace_back(x, digits[i]->box.y1);
  }
  if (bottoms.empty()) {
    for (const Group* g : digits) bottoms.emplace_back(middleX(g->box), g->box.y1);
  }
  // Least squares of both lines at once: each its own height, one slope.
  const auto mean = [](const std::vector<std::pair<double, double>>& v) {
    double sx = 0, sy = 0;
    for (const auto& [x, y] : v) {
      sx += x;
      sy += y;
    }
    return std::pair{sx / static_cast<double>(v.size()), sy / static_cast<double>(v.size())};
  };
  double sxy = 0, sxx = 0;
  for (const auto* line : {&tops, &bottoms}) {
    if (line->empty()) continue;
    const auto [mx, my] = mean(*line);
    for (const auto& [x, y] : *line) {
      sxy += (x - mx) * (y - my);
      sxx += (x - mx) * (x - mx);
    }
  }
  rows.slope = sxx > 0 ? sxy / sxx : tallestSlope(digits);
  if (std::abs(rows.slope) > kMaxSlope) return "digits do not stand on one line";
  const auto [bx, by] = mean(bottoms);
  rows.bottom = by - rows.slope * bx;
  if (!tops.empty()) {
    const auto [tx, ty] = mean(tops);
    rows.top = ty - rows.slope * tx;
  } else {
    rows.top = INFINITY;
    for (const Group* g : digits) {
      rows.top = std::min(rows.top, g->box.y0 - rows.slope * middleX(g->box));
    }
  }
  for (const auto& [line, points] : {std::pair{rows.top, &tops}, std::pair{rows.bottom, &bottoms}}) {
    for (const auto& [x, y] : *points) {
      if (std::abs(y - rows.at(line, x)) > rows.tolerance) return "digits do not stand on one line";
    }
  }
  return "";
}

// The box a digit is decoded in: its own columns, the number's rows.
Box cellOf(const Group& g, const Rows& rows) {
  Box b = g.box;
  b.y0 = std::min(b.y0, rows.topAt(middleX(g.box)));
  b.y1 = std::max(b.y1, rows.bottomAt(middleX(g.box)));
  return b;
}

// Whether a digit's own top and bottom are where its segments put them: at the
// number's top when it has a top bar, else somewhat below it (a 1 or 4 begins
// with its uprights), and the same at the bottom. A digit shorter than its
// segments allow is a mark or a digit of another line.
bool fillsRows(const Group& g, const Rows& rows, uint8_t segments) {
  const double x = middleX(g.box), height = rows.at(rows.bottom, x) - rows.at(rows.top, x);
  const double inset = 0.3 * height;
  const auto ok = [&](double own, double line, bool bar, double inward) {
    const double in = (own - line) * inward;  // > 0: inside the rows
    if (in < -rows.tolerance) return false;
    return bar ? in <= rows.tolerance : in <= inset;
  };
  return ok(g.box.y0, rows.at(rows.top, x), segments & kSegmentA, 1) &&
         ok(g.box.y1, rows.at(rows.bottom, x), segments & kSegmentD, -1);
}

// Which digit each shape belongs to (its index in `digits`), -1 for none.
std::vector<int> digitOfShapes(const std::vector<const Group*>& digits, size_t shapeCount) {
  std::vector<int> groupOfShape(shapeCount, -1);
  for (size_t g = 0; g < digits.size(); ++g) {
    for (int i : digits[g]->members) groupOfShape[static_cast<size_t>(i)] = static_cast<int>(g);
  }
  return groupOfShape;
}

std::vector<SevenSegmentDigit> decodeDigits(const std::vector<const Group*>& digits,
                                            const std::vector<int>& groupOfShape,
                                            const cv::Mat& index, double stroke,
                                            const cv::Mat& lit, double lean, const Rows& rows) {
  std::vector<SevenSegmentDigit> read;
  for (size_t g = 0; g < digits.size(); ++g) {
    const DigitPixels px(index, groupOfShape, static_cast<int>(g));
    const Box cell = cellOf(*digits[g], rows);
    const Decoded d =
        digits[g]->hasCore ? decodeFull(px, cell, stroke) : decodeStroke(px, cell, stroke);
    read.push_back(d.digit);
    read.back().box = cropBox(cell, index, lit.cols, lit.rows, lean);
    read.back().slant = lean;
  }
  return read;
}

}  // namespace

int DigitOfSegments(uint8_t segments) {
  for (const Pattern& p : kPatterns) {
    if (p.segments == segments) return p.digit;
  }
  return -1;
}

bool SevenSegmentReader::HasLitStrokes(const cv::Mat& crop) {
  if (!litMask(crop, scratch_) || !litShareHoldsStrokes(scratch_.lit)) return false;
  const cv::Mat& lit = scratch_.lit;
  for (const Shape& s : measureShapes(lit, scratch_.labels)) {
    // The first shape is the dark ground, with no box.
    if (!s.box.empty() && s.box.h() * 5 >= lit.rows && s.box.w() * 10 < lit.cols * 9) return true;
  }
  return false;
}

SevenSegmentReading SevenSegmentReader::Read(const cv::Mat& crop) {
  if (!litMask(crop, scratch_)) return notConfident("not an 8-bit image");
  const cv::Mat& lit = scratch_.lit;
  if (!litShareHoldsStrokes(lit)) return notConfident("no lit strokes");

  const cv::Mat& labels = scratch_.labels;
  std::vector<Shape> shapes = measureShapes(lit, scratch_.labels);
  if (shapes.size() >= kSpeck) return notConfident("too many shapes");
  const double stroke = strokeWidth(lit, scratch_);
  const auto withStroke = [stroke](SevenSegmentReading r) {
    r.stroke = stroke;
    return r;
  };
  sortOutSpecks(shapes, stroke, lit.rows);
  const double lean = estimateLean(labels, shapes, stroke);
  straighten(labels, shapes, lean, scratch_.index);
  const cv::Mat& index = scratch_.index;

  const Grouping grouping = groupDigits(shapes, index, stroke);
  std::vector<const Group*> digits;
  if (std::string why = pickDigits(grouping, stroke, lit.rows, digits); !why.empty()) {
    return withStroke(notConfident(std::move(why)));
  }
  const std::vector<int> digitOf = digitOfShapes(digits, shapes.size());
  std::vector<OuterBars> bars;
  for (size_t i = 0; i < digits.size(); ++i) {
    bars.push_back(outerBarsOf(DigitPixels(index, digitOf, static_cast<int>(i)), *digits[i], stroke));
  }
  Rows rows;
  if (std::string why = fitRows(digits, bars, stroke, rows); !why.empty()) {
    return withStroke(notConfident(std::move(why)));
  }
  std::vector<SevenSegmentDigit> read =
      decodeDigits(digits, digitOf, index, stroke, lit, lean, rows);
  for (size_t i = 0; i < read.size(); ++i) {
    if (read[i].value < 0) {
      return withStroke(notConfident(Format("digit %d: segments unclear or not a digit", i + 1),
                                     std::move(read)));
    }
  }
  for (size_t i = 0; i < read.size(); ++i) {
    if (!fillsRows(*digits[i], rows, read[i].segments)) {
      return withStroke(notConfident(Format("digit %d: does not fill the number's rows", i + 1),
                                     std::move(read)));
    }
  }
  if (std::string why = inconsistency(digits, read); !why.empty()) {
    return withStroke(notConfident(std::move(why), std::move(read)));
  }
  if (read.size() > 1 && read[0].value == 0)
    return withStroke(notConfident("leading zero", std::move(read)));

  SevenSegmentReading r;
  r.confident = true;
  r.value = 0;
  for (const SevenSegmentDigit& d : read) r.value = r.value * 10 + d.value;
  r.digits = std::move(read);
  return withStroke(std::move(r));
}

bool HasLitStrokes(const cv::Mat& crop) { return SevenSegmentReader().HasLitStrokes(crop); }

SevenSegmentReading ReadSevenSegment(const cv::Mat& crop) {
  return SevenSegmentReader().Read(crop);
}
