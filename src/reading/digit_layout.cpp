#include "reading/digit_layout.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <optional>

#include "reading/lit_mask.h"

// How the digits are laid out:
//  1. Lit and dark at grey level 128, as the reader splits the crop; the stroke width
//     is the median, over the lit pixels of shapes larger than specks, of the shorter
//     run through each pixel.
//  2. Shapes too small to be a segment (specks of noise or of ghost segments, a
//     decimal point) are set aside.
//  3. The slant is the shear under which the ink's columns are most compact: upright
//     strokes then fall into few columns, whatever the bars do.
//  4. The number's band is the run of rows that holds the most ink, gaps of a couple
//     of strokes (the seam between a digit's halves) bridged: a label or a bezel line
//     beyond a gap is no part of it.
//  5. In the band, the sheared columns with ink make runs; the gaps between digits are
//     wider than every gap inside one (the seams between bars and sides), so a split
//     into m digits takes the m - 1 widest gaps, and only when they are strictly wider
//     than the rest. A split stands when its digits look like one number.

namespace {

constexpr int kMaxDigits = 3;
// Below this many rows a digit has too few pixels to tell its segments apart (as the
// claim check has it).
constexpr int kMinDigitHeight = 10;
// More column runs than this is texture, not a number.
constexpr size_t kMaxRuns = 64;
constexpr double kMaxSlant = 0.35;  // about 19 degrees either way
constexpr double kSlantStep = 0.02;

struct Shapes {
  cv::Mat labels;
  cv::Mat stats;
  int count = 0;
};

// The median of the shorter run (along the row, along the column) through each lit
// pixel of a shape of at least `minArea` pixels; every shape counts when none is that
// large.
double strokeWidth(const cv::Mat& lit, const Shapes& s, int minArea) {
  bool anyLarge = false;
  for (int i = 1; i < s.count; ++i)
    anyLarge = anyLarge || s.stats.at<int>(i, cv::CC_STAT_AREA) >= minArea;
  const auto counts = [&](int label) {
    return !anyLarge || s.stats.at<int>(label, cv::CC_STAT_AREA) >= minArea;
  };
  cv::Mat across(lit.size(), CV_32S, cv::Scalar(0));
  for (int y = 0; y < lit.rows; ++y) {
    const uint8_t* row = lit.ptr<uint8_t>(y);
    int* out = across.ptr<int>(y);
    for (int x = 0; x < lit.cols;) {
      if (!row[x]) {
        ++x;
        continue;
      }
      int end = x;
      while (end < lit.cols && row[end]) ++end;
      for (int i = x; i < end; ++i) out[i] = end - x;
      x = end;
    }
  }
  std::vector<int64_t> hist;
  int64_t total = 0;
  for (int x = 0; x < lit.cols; ++x) {
    for (int y = 0; y < lit.rows;) {
      if (!lit.at<uint8_t>(y, x)) {
        ++y;
        continue;
      }
      int end = y;
      while (end < lit.rows && lit.at<uint8_t>(end, x)) ++end;
      for (int i = y; i < end; ++i) {
        if (!counts(s.labels.at<int>(i, x))) continue;
        const auto w = static_cast<size_t>(std::min(across.at<int>(i, x), end - y));
        if (hist.size() <= w) hist.resize(w + 1, 0);
        ++hist[w];
        ++total;
      }
      y = end;
    }
  }
  int64_t seen = 0;
  for (size_t w = 1; w < hist.size(); ++w) {
    seen += hist[w];
    if (2 * seen >= total) return static_cast<double>(w);
  }
  return 1;
}

// The lit pixels of the shapes that could be part of a segment: at least a stroke
// and a half square in area, and two strokes long one way unless the crop's edge cuts
// them short.
std::vector<cv::Point> segmentPixels(const Shapes& s, double stroke, cv::Size size) {
  const double minArea = std::max(4.0, 1.5 * stroke * stroke), minLength = 2 * stroke;
  std::vector<bool> kept(static_cast<size_t>(s.count), false);
  for (int i = 1; i < s.count; ++i) {
    const int area = s.stats.at<int>(i, cv::CC_STAT_AREA);
    const int x = s.stats.at<int>(i, cv::CC_STAT_LEFT), y = s.stats.at<int>(i, cv::CC_STAT_TOP);
    const int w = s.stats.at<int>(i, cv::CC_STAT_WIDTH), h = s.stats.at<int>(i, cv::CC_STAT_HEIGHT);
    const bool atEdge = x == 0 || y == 0 || x + w == size.width || y + h == size.height;
    kept[static_cast<size_t>(i)] = area >= minArea && (std::max(w, h) >= minLength || atEdge);
  }
  std::vector<cv::Point> pixels;
  for (int y = 0; y < s.labels.rows; ++y) {
    const int* row = s.labels.ptr<int>(y);
    for (int x = 0; x < s.labels.cols; ++x) {
      if (row[x] > 0 && kept[static_cast<size_t>(row[x])]) pixels.emplace_back(x, y);
    }
  }
  return pixels;
}

// Sheared columns: u = x - slant * (y - centre), shifted by `pad` to be an index.
struct Shear {
  double slant = 0, centre = 0;
  int pad = 0, columns = 0;
  int at(const cv::Point& p) const {
    return static_cast<int>(std::lround(p.x - slant * (p.y - centre))) + pad;
  }
};

Shear shearFor(double slant, cv::Size size) {
  Shear s;
  s.slant = slant;
  s.centre = size.height / 2.0;
  s.pad = static_cast<int>(std::ceil(std::abs(slant) * size.height / 2.0)) + 1;
  s.columns = size.width + 2 * s.pad;
  return s;
}

// The shear that packs the ink into the fewest, fullest columns (the largest sum of
// squared column counts); upright when nothing leans.
Shear bestShear(const std::vector<cv::Point>& pixels, cv::Size size) {
  Shear best = shearFor(0, size);
  double bestScore = -1;
  std::vector<int64_t> hist;
  const int steps = static_cast<int>(std::lround(kMaxSlant / kSlantStep));
  for (int k = 0; k <= 2 * steps; ++k) {
    // 0, then +-1 step, +-2 steps...: ties keep the smaller slant.
    const int signedStep = (k % 2 == 1 ? 1 : -1) * ((k + 1) / 2);
    const Shear s = shearFor(signedStep * kSlantStep, size);
    hist.assign(static_cast<size_t>(s.columns), 0);
    for (const cv::Point& p : pixels) ++hist[static_cast<size_t>(s.at(p))];
    double score = 0;
    for (int64_t c : hist) score += static_cast<double>(c) * static_cast<double>(c);
    if (score > bestScore * 1.001) {
      bestScore = score;
      best = s;
    }
  }
  return best;
}

// The rows y0..y1-1 of the run of inked rows with the most ink. Runs are joined
// across a gap of up to two strokes, or a quarter of the taller one's height: the
// seams between a digit's bars and its sides may be several strokes wide, while a
// label or a bezel line stands farther off.
std::pair<int, int> numberBand(const std::vector<cv::Point>& pixels, int rows, double stroke) {
  std::vector<int> count(static_cast<size_t>(rows), 0);
  for (const cv::Point& p : pixels) ++count[static_cast<size_t>(p.y)];
  struct Run {
    int y0, y1;
    int64_t ink;
  };
  std::vector<Run> runs;
  for (int y = 0; y < rows;) {
    if (count[static_cast<size_t>(y)] == 0) {
      ++y;
      continue;
    }
    Run r{y, y, 0};
    for (; y < rows && count[static_cast<size_t>(y)] > 0; ++y)
      r.ink += count[static_cast<size_t>(y)];
    r.y1 = y;
    runs.push_back(r);
  }
  if (runs.empty()) return {0, 0};
  // Joined runs may reach the next across a wider gap: repeated until none does.
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i + 1 < runs.size(); ++i) {
      const int gap = runs[i + 1].y0 - runs[i].y1;
      const int taller = std::max(runs[i].y1 - runs[i].y0, runs[i + 1].y1 - runs[i + 1].y0);
      if (gap > std::max(2.0, std::max(2 * stroke, 0.25 * taller))) continue;
      runs[i].y1 = runs[i + 1].y1;
      runs[i].ink += runs[i + 1].ink;
      runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      changed = true;
      break;
    }
  }
  const Run& best = *std::max_element(runs.begin(), runs.end(),
                                      [](const Run& a, const Run& b) { return a.ink < b.ink; });
  return {best.y0, best.y1};
}

// A run of sheared columns with ink, or a digit made of several.
struct Piece {
  int u0 = 0, u1 = 0;  // sheared columns, end exclusive
  int y0 = 0, y1 = 0;  // rows, end exclusive
  int widestGap = 0;   // columns without ink inside it
  bool touchesSide = false, touchesLeft = false, touchesRight = false, touchesTopOrBottom = false;
  int width() const { return u1 - u0; }
  int height() const { return y1 - y0; }
};

Piece join(const Piece& a, const Piece& b) {
  Piece p;
  p.u0 = std::min(a.u0, b.u0);
  p.u1 = std::max(a.u1, b.u1);
  p.widestGap = std::max({a.widestGap, b.widestGap, b.u0 - a.u1});
  p.y0 = std::min(a.y0, b.y0);
  p.y1 = std::max(a.y1, b.y1);
  p.touchesLeft = a.touchesLeft || b.touchesLeft;
  p.touchesRight = a.touchesRight || b.touchesRight;
  p.touchesSide = p.touchesLeft || p.touchesRight;
  p.touchesTopOrBottom = a.touchesTopOrBottom || b.touchesTopOrBottom;
  return p;
}

std::vector<Piece> columnRuns(const std::vector<cv::Point>& pixels, const Shear& shear,
                              std::pair<int, int> band, cv::Size size) {
  struct Column {
    int count = 0, y0 = 0, y1 = 0;
    bool left = false, right = false, topOrBottom = false;
  };
  std::vector<Column> cols(static_cast<size_t>(shear.columns));
  for (const cv::Point& p : pixels) {
    if (p.y < band.first || p.y >= band.second) continue;
    Column& c = cols[static_cast<size_t>(shear.at(p))];
    if (c.count++ == 0) {
      c.y0 = p.y;
      c.y1 = p.y + 1;
    }
    c.y0 = std::min(c.y0, p.y);
    c.y1 = std::max(c.y1, p.y + 1);
    c.left = c.left || p.x == 0;
    c.right = c.right || p.x == size.width - 1;
    c.topOrBottom = c.topOrBottom || p.y == 0 || p.y == size.height - 1;
  }
  std::vector<Piece> runs;
  for (int u = 0; u < shear.columns;) {
    if (cols[static_cast<size_t>(u)].count == 0) {
      ++u;
      continue;
    }
    Piece r;
    r.u0 = u;
    r.y0 = cols[static_cast<size_t>(u)].y0;
    r.y1 = cols[static_cast<size_t>(u)].y1;
    for (; u < shear.columns && cols[static_cast<size_t>(u)].count > 0; ++u) {
      const Column& c = cols[static_cast<size_t>(u)];
      r.y0 = std::min(r.y0, c.y0);
      r.y1 = std::max(r.y1, c.y1);
      r.touchesLeft = r.touchesLeft || c.left;
      r.touchesRight = r.touchesRight || c.right;
      r.touchesTopOrBottom = r.touchesTopOrBottom || c.topOrBottom;
    }
    r.u1 = u;
    r.touchesSide = r.touchesLeft || r.touchesRight;
    runs.push_back(r);
  }
  return runs;
}

// The split of `runs` at the m - 1 widest gaps, when they are strictly wider than
// every other gap; none otherwise.
std::optional<std::vector<Piece>> splitAtWidestGaps(const std::vector<Piece>& runs, size_t m) {
  if (m == 0 || m > runs.size()) return std::nullopt;
  std::vector<size_t> order(runs.size() - 1);
  std::iota(order.begin(), order.end(), 0);
  const auto gap = [&](size_t i) { return runs[i + 1].u0 - runs[i].u1; };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return gap(a) > gap(b); });
  if (m - 1 < order.size() && m > 1 && gap(order[m - 2]) <= gap(order[m - 1])) return std::nullopt;
  std::vector<bool> cutAfter(runs.size(), false);
  for (size_t i = 0; i + 1 < m; ++i) cutAfter[order[i]] = true;
  std::vector<Piece> digits;
  Piece current = runs[0];
  for (size_t i = 1; i < runs.size(); ++i) {
    if (cutAfter[i - 1]) {
      digits.push_back(current);
      current = runs[i];
    } else {
      current = join(current, runs[i]);
    }
  }
  digits.push_back(current);
  return digits;
}

// Whether `digits` look like the digits of one number: each as tall as the number,
// each a full digit (a quarter to nine tenths as wide as high, the narrowest at least
// six tenths of the widest: a 7 may lack its upper left stroke) or the single stroke
// of a 1, with no wide gap inside, three of them at a steady pitch (a 1 stands at the right of its
// cell, as every digit reaches the cell's right edge). A digit cut by the crop's edge is only
// counted.
bool looksLikeANumber(const std::vector<Piece>& digits, double stroke) {
  if (digits.empty() || digits.size() > static_cast<size_t>(kMaxDigits)) return false;
  int height = 0;
  for (const Piece& d : digits) {
    if (!d.touchesSide) height = std::max(height, d.height());
  }
  if (height < kMinDigitHeight) return false;
  int widest = 0, narrowest = 1 << 30;
  for (const Piece& d : digits) {
    if (d.touchesSide) continue;
    if (d.height() * 2 < height) return false;
    // Inside a digit, columns go without ink only at the seams between its bars and
    // sides, never across a digit's width.
    if (d.widestGap > std::max(2 * stroke, 0.25 * height)) return false;
    const bool single = d.width() <= 2.5 * stroke + 2 && d.width() * 10 <= height * 3;
    if (single) continue;
    if (d.width() * 4 < height || d.width() * 10 > height * 9) return false;
    widest = std::max(widest, d.width());
    narrowest = std::min(narrowest, d.width());
  }
  if (widest > 0 && narrowest * 10 < widest * 6) return false;
  // Every digit has a cell at least as wide as the widest digit, all at one pitch: a
  // digit's side split off by a seam would stand closer to the rest of it than that.
  for (size_t i = 1; i < digits.size(); ++i) {
    if (digits[i].u1 - digits[i - 1].u1 < widest) return false;
  }
  if (digits.size() == 3) {
    const int p1 = digits[1].u1 - digits[0].u1, p2 = digits[2].u1 - digits[1].u1;
    if (std::abs(p1 - p2) > std::max(0.15 * height, 2 * stroke)) return false;
  }
  return true;
}

std::vector<ClaimDigitBox> boxesOf(const std::vector<Piece>& digits, const Shear& shear) {
  std::vector<ClaimDigitBox> boxes;
  for (const Piece& d : digits) {
    const double middle = d.y0 + d.height() / 2.0;
    // The sheared column u lies at x = u + slant * (y - centre), which is the box's
    // own column plus slant * (y - middle).
    const double x0 = d.u0 - shear.pad + shear.slant * (middle - shear.centre);
    ClaimDigitBox b;
    b.box = cv::Rect(static_cast<int>(std::lround(x0)), d.y0, d.width(), d.height());
    b.slant = shear.slant;
    b.cut = d.touchesSide || d.touchesTopOrBottom;
    boxes.push_back(b);
  }
  return boxes;
}

bool sameBoxes(const std::vector<ClaimDigitBox>& a, const std::vector<ClaimDigitBox>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].box != b[i].box || a[i].cut != b[i].cut) return false;
  }
  return true;
}

// The digits of a split, and, where a digit at either end touches the crop's side,
// the same without it: it may be the number's own digit cut by the edge, or a
// neighbour's reaching in.
std::vector<std::vector<Piece>> withAndWithoutSideDigits(const std::vector<Piece>& digits) {
  std::vector<std::vector<Piece>> out{digits};
  const bool left = digits.front().touchesLeft, right = digits.back().touchesRight;
  const auto without = [&](bool dropLeft, bool dropRight) {
    std::vector<Piece> d(digits.begin() + (dropLeft ? 1 : 0), digits.end() - (dropRight ? 1 : 0));
    if (!d.empty()) out.push_back(std::move(d));
  };
  if (left) without(true, false);
  if (right && digits.size() > 1) without(false, true);
  if (left && right && digits.size() > 2) without(true, true);
  return out;
}

}  // namespace

cv::Mat SolidInk(const cv::Mat& lit, double stroke) {
  if (stroke < 3) return lit.clone();
  const int side = std::max(2, static_cast<int>(std::lround(stroke / 3)));
  cv::Mat solid;
  cv::morphologyEx(lit, solid, cv::MORPH_OPEN,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(side, side)));
  return solid;
}

DigitLayouts FindDigitLayouts(const cv::Mat& crop) {
  DigitLayouts out;
  cv::Mat lit;
  if (!LitMask(crop, lit)) {
    out.reason = "not an 8-bit image";
    return out;
  }
  Shapes shapes;
  cv::Mat centroids;
  shapes.count =
      cv::connectedComponentsWithStats(lit, shapes.labels, shapes.stats, centroids, 8, CV_32S);
  if (shapes.count <= 1) {
    out.reason = "nothing lit";
    return out;
  }
  out.stroke = strokeWidth(lit, shapes, 10);
  // Ghost segments dense enough to hang together would otherwise be digits here.
  lit = SolidInk(lit, out.stroke);
  shapes.count =
      cv::connectedComponentsWithStats(lit, shapes.labels, shapes.stats, centroids, 8, CV_32S);
  const std::vector<cv::Point> pixels = segmentPixels(shapes, out.stroke, lit.size());
  if (pixels.empty()) {
    out.reason = "no strokes";
    return out;
  }
  const Shear shear = bestShear(pixels, lit.size());
  const auto band = numberBand(pixels, lit.rows, out.stroke);
  const std::vector<Piece> runs = columnRuns(pixels, shear, band, lit.size());
  if (runs.empty() || runs.size() > kMaxRuns) {
    out.reason = "no digits found";
    return out;
  }
  for (size_t m = 1; m <= static_cast<size_t>(kMaxDigits); ++m) {
    const auto digits = splitAtWidestGaps(runs, m);
    if (!digits) continue;
    for (const std::vector<Piece>& candidate : withAndWithoutSideDigits(*digits)) {
      if (!looksLikeANumber(candidate, out.stroke)) continue;
      std::vector<ClaimDigitBox> boxes = boxesOf(candidate, shear);
      const bool known = std::any_of(out.splits.begin(), out.splits.end(),
                                     [&](const auto& s) { return sameBoxes(s, boxes); });
      if (!known) out.splits.push_back(std::move(boxes));
    }
  }
  if (out.splits.empty()) out.reason = "no digits shaped like a number";
  return out;
}
