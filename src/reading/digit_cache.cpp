#include "reading/digit_cache.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "reading/crop_compare.h"

namespace {

// ---- Geometry ------------------------------------------------------------------

// The centre template of a 140 x 85 entry starts at (28, 17) and is 84 x 51, so it
// has 57 x 35 placements in a query of the same size.
constexpr int kMarginX = std::max(kDigitCropWidth / 5, 10);
constexpr int kMarginY = std::max(kDigitCropHeight / 5, 10);
constexpr int kTemplW = kDigitCropWidth - 2 * kMarginX;
constexpr int kTemplH = kDigitCropHeight - 2 * kMarginY;
constexpr int kArea = kTemplW * kTemplH;
constexpr int kPlacesX = kDigitCropWidth - kTemplW + 1;
constexpr int kPlacesY = kDigitCropHeight - kTemplH + 1;

// Vector widths of the kernels below (128-bit vectors: SSE2 on any x86-64, NEON).
constexpr int kLanes16 = 8;
constexpr int kLanes32 = 4;
// Placements per row rounded up to whole vectors, so the kernels have no tails; the
// extra placements are computed and ignored.
constexpr int kPlacesStride = 64;
constexpr int kPlaces = kPlacesY * kPlacesStride;
static_assert(kPlacesX <= kPlacesStride);
// Template rows padded to whole 16-byte vectors for the exact comparison.
constexpr int kTemplStride = 96;
// Query rows padded so that every placement can read a whole padded template row.
constexpr int kQueryStride = 160;
static_assert(kTemplStride >= kTemplW && kPlacesX - 1 + kTemplStride <= kQueryStride);

bool isStandardCrop(const cv::Mat& m) {
  return m.type() == CV_8UC1 && m.cols == kDigitCropWidth && m.rows == kDigitCropHeight;
}

cv::Mat centreOf(const cv::Mat& image) {
  return image(cv::Rect(kMarginX, kMarginY, kTemplW, kTemplH));
}

// ---- Region sums ---------------------------------------------------------------

// Region sums are kept in sixths of a fully lit pixel, rounded up. Rounding up keeps
// every bound an upper bound; sixths cost at most a pixel's worth per six regions,
// every sum over a whole template still fits a signed 16-bit lane, and a fine
// region's sum fits a byte.
constexpr int kSumSteps = 6;
int16_t quantize(int64_t greySum) {
  return static_cast<int16_t>((kSumSteps * greySum + 254) / 255);
}
// The grey-level product that one unit of two quantized sums stands for.
constexpr float kUnitProduct = 255.0f * 255.0f / kSumSteps;

// A partition of the template into equal columns and rows of regions; the last row
// is lower when the height does not divide evenly.
struct Grid {
  int cellW, cellH;
  constexpr int cols() const { return kTemplW / cellW; }
  constexpr int rows() const { return (kTemplH + cellH - 1) / cellH; }
  constexpr int count() const { return cols() * rows(); }
  constexpr int heightOfRow(int r) const { return std::min(cellH, kTemplH - r * cellH); }
};
// 6 x 3 regions of 14 x 17 px, and 12 x 9 regions of 7 x 6 px (the last row 3 px).
constexpr Grid kCoarse{14, 17};
constexpr Grid kFine{7, 6};
static_assert(kTemplW % kCoarse.cellW == 0 && kTemplW % kFine.cellW == 0);
constexpr int kCoarseRegions = kCoarse.count();
constexpr int kFineRegions = kFine.count();
static_assert(kSumSteps * kArea + kFineRegions <= 32767 &&
                  kSumSteps * kArea + kCoarseRegions <= 32767,
              "region sums must fit signed 16-bit lanes");
static_assert(kSumSteps * kFine.cellW * kFine.cellH + 1 <= 255, "fine sums must fit a byte");

// Everything the index keeps of one centre template, from a single pass over its
// pixels: a start loads thousands of entries, and a call per region (126 of them)
// cost more than the rest of the start together.
struct CentreFigures {
  int64_t sum = 0;                               // of the grey levels
  int64_t sumSq = 0;                             // of their squares
  uint64_t hash = 0;                             // of the pixels, to find identical centres quickly
  std::array<int16_t, kCoarseRegions> coarse{};  // quantized region sums, row by row
  std::array<uint8_t, kFineRegions> fine{};
};

CentreFigures figuresOf(const cv::Mat& templ) {
  static_assert(kCoarse.cellW == 2 * kFine.cellW, "a coarse column is two fine ones");
  CentreFigures f;
  std::array<int64_t, kCoarseRegions> coarse{};
  std::array<int64_t, kFineRegions> fine{};
  // FNV-1a over whole words: only a quick first test before the pixels are compared.
  uint64_t h = 1469598103934665603ull;
  for (int r = 0; r < kTemplH; ++r) {
    const uint8_t* p = templ.ptr<uint8_t>(r);
    int64_t* fineRow = fine.data() + (r / kFine.cellH) * kFine.cols();
    int64_t* coarseRow = coarse.data() + (r / kCoarse.cellH) * kCoarse.cols();
    for (int c = 0; c < kFine.cols(); ++c) {
      int32_t cell = 0;
      for (int x = 0; x < kFine.cellW; ++x) {
        const int32_t v = p[c * kFine.cellW + x];
        cell += v;
        f.sumSq += v * v;
      }
      fineRow[c] += cell;
      coarseRow[c / 2] += cell;
      f.sum += cell;
    }
    int x = 0;
    for (; x + 8 <= kTemplW; x += 8) {
      uint64_t word;
      std::memcpy(&word, p + x, sizeof word);
      h = (h ^ word) * 1099511628211ull;
    }
    for (; x < kTemplW; ++x) h = (h ^ p[x]) * 1099511628211ull;
  }
  f.hash = h;
  for (int i = 0; i < kCoarseRegions; ++i) f.coarse[i] = quantize(coarse[i]);
  for (int i = 0; i < kFineRegions; ++i) f.fine[i] = static_cast<uint8_t>(quantize(fine[i]));
  return f;
}

// ---- Tolerances ------------------------------------------------------------------

// OpenCV's comparison works in single precision: its score stays within this share
// of |template| |query| / (deviation of the template * deviation of the window) of
// the exact value (measured at most 1.3e-7 on digit crops, noise and sparse images).
// Everything here allows for eighty times that.
constexpr double kComparisonError = 1e-5;
// Scores this close to each other, to the threshold or to zero are taken from OpenCV
// itself, so that every decision is the one the one-by-one comparison makes.
constexpr double kDecisionBand = 2e-5;
// The least margin by which bounds must fall short of what matters.
constexpr double kPruneSlack = 1e-3;

// ---- Per-entry data ----------------------------------------------------------------

struct TemplateStats {
  // False for entries the bounds do not cover (another size or type, or a centre of
  // one grey level, which OpenCV scores 1 everywhere): those are always compared by
  // OpenCV.
  bool bounded = false;
  int64_t sum = 0;          // sum of the centre's grey levels
  double deviation = 0;     // sqrt of the sum of squared deviations from the mean
  double norm = 0;          // sqrt of the sum of squared grey levels
  int32_t coarseTotal = 0;  // sums of the quantized region sums
  int32_t fineTotal = 0;
  uint64_t centreHash = 0;  // of the centre's pixels, to find identical centres quickly
};

// ---- Per-query data ------------------------------------------------------------------

// One level of bounds: a grid of regions, and placements taken in square groups of
// `group` x `group` (a bound for a group holds for each of its placements).
struct Level {
  Grid grid;
  int group;
  constexpr int groupsX() const { return (kPlacesX + group - 1) / group; }
  constexpr int groupsY() const { return (kPlacesY + group - 1) / group; }
  // Groups per row rounded up to whole vectors; the extra groups are computed and
  // ignored.
  constexpr int stride() const { return (groupsX() + kLanes16 - 1) / kLanes16 * kLanes16; }
  constexpr int chunks() const { return stride() / kLanes16; }
};
// The coarse level sorts out most entries for little work; the fine one, whose bounds
// lie within a few hundredths of the true score at each placement, picks the
// placements to compare.
constexpr Level kCoarseLevel{kCoarse, 2};
constexpr Level kFineLevel{kFine, 1};
static_assert(kFineLevel.stride() == kPlacesStride);
constexpr int kMaxChunks = kPlacesStride / kLanes16;

// The largest quantized sum of the query over a w x h region among the placements of
// each group, at every row offset: row y, column j holds the maximum over
// dy, dx < group of the region's sum at (group * j + dx, y + dy). Rows are long
// enough to read a whole row of groups from any region of the level; what lies
// beyond the query counts as 0.
struct BoxMap {
  static constexpr int kStride = 160;
  int w = 0, h = 0;
  std::vector<int16_t> sums;
  const int16_t* row(int y) const { return sums.data() + static_cast<size_t>(y) * kStride; }
};

// Per-group figures of the windows: the smallest mean and the largest and smallest
// 1 / deviation (0 for a window of one grey level, which OpenCV scores 0).
struct GroupStats {
  std::vector<float> minMean, maxInvDeviation, minInvDeviation;
};

struct QueryMaps {
  // Per level: a map per region size of its grid.
  std::array<std::vector<BoxMap>, 2> maps;
  std::array<GroupStats, 2> groups;
  // Per placement (rows of kPlacesStride): the window's sum and deviation.
  std::array<int32_t, kPlaces> windowSum{};
  std::array<double, kPlaces> deviation{};
  double norm = 0;  // sqrt of the sum of the query's squared grey levels
  // The smallest deviation of a window that is not of one grey level (0 if none).
  double minDeviation = 0;
  std::vector<uint8_t> padded;  // the query, rows of kQueryStride

  explicit QueryMaps(const cv::Mat& query);
  const BoxMap& mapFor(int level, int w, int h) const {
    for (const BoxMap& m : maps[level]) {
      if (m.w == w && m.h == h) return m;
    }
    return maps[level].front();  // not reached: every size of the grid has a map
  }
};

constexpr int levelIndex(const Level& l) { return l.group == kCoarseLevel.group ? 0 : 1; }

QueryMaps::QueryMaps(const cv::Mat& query) {
  cv::Mat sum, sqsum;
  cv::integral(query, sum, sqsum, CV_32S, CV_64F);
  const auto box = [&](int x, int y, int w, int h) {
    return static_cast<int64_t>(sum.at<int>(y + h, x + w)) - sum.at<int>(y, x + w) -
           sum.at<int>(y + h, x) + sum.at<int>(y, x);
  };
  const auto boxSq = [&](int x, int y, int w, int h) {
    return std::llround(sqsum.at<double>(y + h, x + w) - sqsum.at<double>(y, x + w) -
                        sqsum.at<double>(y + h, x) + sqsum.at<double>(y, x));
  };

  std::array<float, kPlaces> mean{}, invDeviation{};
  for (int y = 0; y < kPlacesY; ++y) {
    for (int x = 0; x < kPlacesX; ++x) {
      const int64_t s = box(x, y, kTemplW, kTemplH);
      // n * (sum of squared deviations), exact in integers: zero exactly when the
      // window is of one grey level.
      const int64_t spread = kArea * boxSq(x, y, kTemplW, kTemplH) - s * s;
      const size_t i = static_cast<size_t>(y) * kPlacesStride + x;
      windowSum[i] = static_cast<int32_t>(s);
      mean[i] = static_cast<float>(static_cast<double>(s) / kArea);
      if (spread > 0) {
        deviation[i] = std::sqrt(static_cast<double>(spread) / kArea);
        invDeviation[i] = static_cast<float>(1.0 / deviation[i]);
        if (minDeviation == 0 || deviation[i] < minDeviation) minDeviation = deviation[i];
      }
    }
  }

  for (const Level& level : {kCoarseLevel, kFineLevel}) {
    const int li = levelIndex(level), g = level.group;
    for (int r = 0; r < level.grid.rows(); ++r) {
      const int w = level.grid.cellW, h = level.grid.heightOfRow(r);
      auto& maps_ = maps[li];
      if (std::any_of(maps_.begin(), maps_.end(),
                      [&](const BoxMap& m) { return m.w == w && m.h == h; }))
        continue;
      BoxMap m;
      m.w = w;
      m.h = h;
      const int rows = kDigitCropHeight - h + 1;
      m.sums.assign(static_cast<size_t>(rows + g) * BoxMap::kStride, 0);
      for (int y = 0; y < rows; ++y) {
        for (int j = 0; g * j + w <= kDigitCropWidth; ++j) {
          int16_t most = 0;
          for (int dy = 0; dy < g && y + dy < rows; ++dy) {
            for (int dx = 0; dx < g && g * j + dx + w <= kDigitCropWidth; ++dx) {
              most = std::max(most, quantize(box(g * j + dx, y + dy, w, h)));
            }
          }
          m.sums[static_cast<size_t>(y) * BoxMap::kStride + j] = most;
        }
      }
      maps_.push_back(std::move(m));
    }
    GroupStats& gs = groups[li];
    const size_t n = static_cast<size_t>(level.groupsY()) * level.stride();
    gs.minMean.assign(n, 0);
    gs.maxInvDeviation.assign(n, 0);
    gs.minInvDeviation.assign(n, 0);
    for (int gy = 0; gy < level.groupsY(); ++gy) {
      for (int gx = 0; gx < level.groupsX(); ++gx) {
        float lo = std::numeric_limits<float>::max(), most = 0,
              least = std::numeric_limits<float>::max();
        for (int y = gy * g; y < std::min(kPlacesY, gy * g + g); ++y) {
          for (int x = gx * g; x < std::min(kPlacesX, gx * g + g); ++x) {
            const size_t i = static_cast<size_t>(y) * kPlacesStride + x;
            lo = std::min(lo, mean[i]);
            most = std::max(most, invDeviation[i]);
            least = std::min(least, invDeviation[i]);
          }
        }
        const size_t i = static_cast<size_t>(gy) * level.stride() + gx;
        gs.minMean[i] = lo;
        gs.maxInvDeviation[i] = most;
        gs.minInvDeviation[i] = least;
      }
    }
  }

  norm = std::sqrt(sqsum.at<double>(kDigitCropHeight, kDigitCropWidth));
  padded.assign(static_cast<size_t>(kDigitCropHeight) * kQueryStride, 0);
  for (int y = 0; y < kDigitCropHeight; ++y) {
    std::copy_n(query.ptr<uint8_t>(y), kDigitCropWidth, padded.data() + y * kQueryStride);
  }
}

// ---- Bounds ------------------------------------------------------------------------

// Upper bounds of an entry's score over the placement groups of `level`, from the
// entry's quantized region sums `sums` (their total `total`). Gives the largest; with
// `out`, every group's bound is written there too (rows of the level's stride, 0 for
// the padding).
//
// Over a region, sum(T * I) <= 255 * min(sum T, sum I) since no pixel exceeds 255, so
// the correlation at a placement is at most the sum of those minima less
// sum T * sum I / n, and the score at most that over the two deviations.
template <Level level, class Sum>
float boundOn(const QueryMaps& q, const TemplateStats& t, const Sum* sums, int32_t total,
              float* out) {
  using namespace cv;
  constexpr int li = levelIndex(level);
  constexpr Grid grid = level.grid;
  const GroupStats& gs = q.groups[li];
  // Rounding allowance: this computation's own (single precision, on terms no larger
  // than those below) and OpenCV's.
  const float allowance = static_cast<float>(
      std::ldexp(static_cast<double>(kUnitProduct) * total + 255.0 * static_cast<double>(t.sum),
                 -20) +
      kComparisonError * t.norm * q.norm);
  const v_float32x4 unit = v_setall_f32(kUnitProduct);
  const v_float32x4 templSum = v_setall_f32(static_cast<float>(t.sum));
  const v_float32x4 allow = v_setall_f32(allowance);
  v_float32x4 best = v_setall_f32(-std::numeric_limits<float>::infinity());

  const BoxMap* rowMaps[16];
  for (int r = 0; r < grid.rows(); ++r) rowMaps[r] = &q.mapFor(li, grid.cellW, grid.heightOfRow(r));
  constexpr int chunks = level.chunks();

  for (int gy = 0; gy < level.groupsY(); ++gy) {
    v_int16x8 acc[kMaxChunks];
#pragma GCC unroll 8
    for (int k = 0; k < kMaxChunks; ++k) acc[k] = v_setzero_s16();
    const Sum* s = sums;
    for (int r = 0; r < grid.rows(); ++r) {
      const int16_t* mapRow = rowMaps[r]->row(gy * level.group + r * grid.cellH);
      for (int c = 0; c < grid.cols(); ++c, ++s) {
        if (*s == 0) continue;  // a dark region adds nothing
        const v_int16x8 mine = v_setall_s16(static_cast<int16_t>(*s));
        const int16_t* theirs = mapRow + c * grid.cellW / level.group;
        // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 8
        for (int k = 0; k < kMaxChunks; ++k) {
          if (k < chunks) acc[k] = acc[k] + v_min(mine, v_load(theirs + k * kLanes16));
        }
      }
    }
    const size_t rowStart = static_cast<size_t>(gy) * level.stride();
#pragma GCC unroll 8
    for (int k = 0; k < kMaxChunks; ++k) {
      if (k >= chunks) break;
      v_int32x4 halves[2];
      v_expand(acc[k], halves[0], halves[1]);
      for (int h = 0; h < 2; ++h) {
        const size_t i = rowStart + static_cast<size_t>(k * kLanes16 + h * kLanes32);
        const v_float32x4 num =
            v_cvt_f32(halves[h]) * unit - templSum * v_load(&gs.minMean[i]) + allow;
        // A positive bound is largest with the smallest deviation in the group, a
        // negative one with the largest.
        const v_float32x4 bound =
            v_max(num * v_load(&gs.maxInvDeviation[i]), num * v_load(&gs.minInvDeviation[i]));
        best = v_max(best, bound);
        if (out) v_store(out + i, bound);
      }
    }
  }
  // Single-precision products and quotients are off by a few units in the last place.
  const auto finish = [&](float b) {
    const float bound = b / static_cast<float>(t.deviation);
    return bound + std::fabs(bound) * 0x1p-18f;
  };
  if (out) {
    const int n = level.groupsY() * level.stride();
    for (int i = 0; i < n; ++i) out[i] = finish(out[i]);
  }
  // The padding groups bound 0, which only loosens the maximum when every real bound
  // is negative (such entries never matter).
  return finish(v_reduce_max(best));
}

// ---- Exact comparison ----------------------------------------------------------------

// The entry's centre, rows padded with zeros to kTemplStride.
struct PaddedTemplate {
  alignas(16) std::array<uint8_t, kTemplH * kTemplStride> pixels{};
  explicit PaddedTemplate(const cv::Mat& templ) {
    for (int y = 0; y < kTemplH; ++y) {
      std::copy_n(templ.ptr<uint8_t>(y), kTemplW, pixels.data() + y * kTemplStride);
    }
  }
};

// sum(T * I) at one placement, exact in integers.
int64_t correlationAt(const PaddedTemplate& t, const QueryMaps& q, int px, int py) {
  using namespace cv;
  v_int32x4 acc = v_setzero_s32();
  for (int y = 0; y < kTemplH; ++y) {
    const uint8_t* trow = t.pixels.data() + y * kTemplStride;
    const uint8_t* qrow = q.padded.data() + (py + y) * kQueryStride + px;
    for (int x = 0; x < kTemplStride; x += 16) {
      v_uint16x8 tlo, thi, qlo, qhi;
      v_expand(v_load(trow + x), tlo, thi);
      v_expand(v_load(qrow + x), qlo, qhi);
      acc = v_dotprod(v_reinterpret_as_s16(tlo), v_reinterpret_as_s16(qlo), acc);
      acc = v_dotprod(v_reinterpret_as_s16(thi), v_reinterpret_as_s16(qhi), acc);
    }
  }
  return v_reduce_sum(acc);
}

// One entry compared at the placements its bounds could not rule out.
struct ExactScore {
  double score = -2;     // the highest exact score found
  cv::Point location;    // its first placement in row order
  double runnerUp = -2;  // the next highest at another placement
  double band = kDecisionBand;
  size_t placements = 0;  // placements compared
};

// What a lookup still needs to see: scores of at least `floor`, and only positive ones
// when `positiveOnly` (a score of 0 or below never wins and is no candidate then).
struct Relevance {
  float floor;
  bool positiveOnly;
  bool excludes(float bound) const { return bound < floor || (positiveOnly && bound <= 0); }
};

ExactScore compareAt(const cv::Mat& image, const TemplateStats& t, const QueryMaps& q,
                     const float* bounds, Relevance relevance) {
  ExactScore out;
  const PaddedTemplate templ(centreOf(image));
  for (int py = 0; py < kPlacesY; ++py) {
    for (int px = 0; px < kPlacesX; ++px) {
      const size_t i = static_cast<size_t>(py) * kPlacesStride + px;
      if (relevance.excludes(bounds[i])) continue;
      ++out.placements;
      double score = 0;
      if (q.deviation[i] > 0) {
        const double num = static_cast<double>(correlationAt(templ, q, px, py)) -
                           static_cast<double>(t.sum) * q.windowSum[i] / kArea;
        score = num / (t.deviation * q.deviation[i]);
      }
      if (score > out.score) {
        out.runnerUp = out.score;
        out.score = score;
        out.location = cv::Point(px, py);
        // Twice what OpenCV may be off by here, so that two figures further apart than
        // the band are ordered alike by both.
        out.band =
            kDecisionBand + 2 * kComparisonError * t.norm * q.norm / (t.deviation * q.deviation[i]);
      } else if (score > out.runnerUp) {
        out.runnerUp = score;
      }
    }
  }
  return out;
}

}  // namespace

// ---- Scoring one entry the way OpenCV does -----------------------------------------

std::optional<EntryScore> ScoreCacheEntry(const cv::Mat& query, const cv::Mat& image) {
  if (image.empty() || query.empty()) return std::nullopt;
  EntryScore s;
  s.marginX = std::max(image.cols / 5, 10);
  s.marginY = std::max(image.rows / 5, 10);
  int x0 = s.marginX, x1 = image.cols - s.marginX;
  int y0 = s.marginY, y1 = image.rows - s.marginY;
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  const int tw = x1 - x0, th = y1 - y0;
  if (!(tw < query.cols && th < query.rows)) return std::nullopt;
  if (tw <= 0 || th <= 0 || image.type() != query.type()) return std::nullopt;
  try {
    cv::Mat result;
    cv::matchTemplate(query, image(cv::Rect(x0, y0, tw, th)), result, cv::TM_CCOEFF_NORMED);
    double maxVal = 0;
    cv::minMaxLoc(result, nullptr, &maxVal, nullptr, &s.location);
    s.similarity = static_cast<float>(maxVal);
    return s;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

// ---- The cache -----------------------------------------------------------------------

struct DigitCache::Slot {
  DigitCacheEntry entry;
  uint64_t tick = 0;  // recency: set when added and at every hit
  TemplateStats stats;
};

DigitCache::DigitCache(DigitCacheLimits limits) : limits_(limits) {
  limits_.perValue = std::max<size_t>(limits_.perValue, 1);
  limits_.total = std::max<size_t>(limits_.total, 1);
}

DigitCache::~DigitCache() = default;

uint64_t DigitCache::Add(cv::Mat image, int64_t value, TimePoint now) {
  std::unique_lock lock(mu_);
  return addLocked(std::move(image), value, now);
}

uint64_t DigitCache::addLocked(cv::Mat image, int64_t value, TimePoint now) {
  makeRoomLocked(value);
  DigitCacheEntry e{nextId_, std::move(image), value, now, now};
  insertLocked(e);
  if (listener_) listener_->EntryAdded(e);
  return e.id;
}

void DigitCache::insertLocked(DigitCacheEntry entry) {
  nextId_ = std::max(nextId_, entry.id + 1);
  Slot slot;
  slot.tick = ++tick_;
  std::array<int16_t, kCoarseRegions> coarse{};
  std::array<uint8_t, kFineRegions> fine{};
  if (isStandardCrop(entry.image)) {
    const CentreFigures f = figuresOf(centreOf(entry.image));
    const int64_t spread = kArea * f.sumSq - f.sum * f.sum;
    if (spread > 0) {
      TemplateStats& t = slot.stats;
      t.bounded = true;
      t.sum = f.sum;
      t.deviation = std::sqrt(static_cast<double>(spread) / kArea);
      t.norm = std::sqrt(static_cast<double>(f.sumSq));
      coarse = f.coarse;
      fine = f.fine;
      t.centreHash = f.hash;
      t.coarseTotal = std::accumulate(coarse.begin(), coarse.end(), 0);
      t.fineTotal = std::accumulate(fine.begin(), fine.end(), 0);
    }
  }
  slot.entry = std::move(entry);
  slots_.push_back(std::move(slot));
  coarseSums_.insert(coarseSums_.end(), coarse.begin(), coarse.end());
  fineSums_.insert(fineSums_.end(), fine.begin(), fine.end());
}

void DigitCache::makeRoomLocked(int64_t value) {
  const auto evictLeastRecent = [&](auto&& eligible) {
    size_t victim = slots_.size();
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (eligible(slots_[i]) && (victim == slots_.size() || slots_[i].tick < slots_[victim].tick))
        victim = i;
    }
    if (victim < slots_.size()) removeAtLocked(victim);
  };
  size_t sameValue = 0;
  for (const Slot& s : slots_) sameValue += s.entry.value == value ? 1 : 0;
  for (; sameValue >= limits_.perValue; --sameValue) {
    evictLeastRecent([&](const Slot& s) { return s.entry.value == value; });
  }
  while (slots_.size() >= limits_.total) evictLeastRecent([](const Slot&) { return true; });
}

void DigitCache::removeAtLocked(size_t pos) {
  const uint64_t id = slots_[pos].entry.id;
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(pos));
  const auto cut = [pos](auto& v, size_t per) {
    const auto first = v.begin() + static_cast<std::ptrdiff_t>(pos * per);
    v.erase(first, first + static_cast<std::ptrdiff_t>(per));
  };
  cut(coarseSums_, kCoarseRegions);
  cut(fineSums_, kFineRegions);
  if (listener_) listener_->EntryRemoved(id);
}

size_t DigitCache::findLocked(uint64_t id) const {
  // Ids grow with the position, so the slots are sorted by id.
  const auto it = std::lower_bound(slots_.begin(), slots_.end(), id,
                                   [](const Slot& s, uint64_t v) { return s.entry.id < v; });
  return it != slots_.end() && it->entry.id == id ? static_cast<size_t>(it - slots_.begin())
                                                  : slots_.size();
}

void DigitCache::Load(std::vector<DigitCacheEntry> entries) {
  std::unique_lock lock(mu_);
  slots_.clear();
  coarseSums_.clear();
  fineSums_.clear();
  for (const DigitCacheEntry& e : entries) nextId_ = std::max(nextId_, e.id + 1);

  // Keep what eviction would have kept: the most recently hit entries, at most
  // `perValue` of each number and `total` in all.
  std::vector<size_t> byRecency(entries.size());
  std::iota(byRecency.begin(), byRecency.end(), 0);
  std::sort(byRecency.begin(), byRecency.end(), [&](size_t a, size_t b) {
    return entries[a].lastHit != entries[b].lastHit ? entries[a].lastHit > entries[b].lastHit
                                                    : entries[a].id > entries[b].id;
  });
  std::vector<char> keep(entries.size(), 0);
  std::vector<uint64_t> tick(entries.size(), 0);
  std::map<int64_t, size_t> perValue;
  size_t kept = 0;
  for (size_t rank = 0; rank < byRecency.size(); ++rank) {
    const size_t i = byRecency[rank];
    // Recency ticks follow the recorded last hits, so eviction after a restart picks
    // what it would have picked before.
    tick[i] = byRecency.size() - rank;
    size_t& n = perValue[entries[i].value];
    if (n >= limits_.perValue || kept >= limits_.total) continue;
    ++n;
    ++kept;
    keep[i] = 1;
  }

  std::vector<size_t> byId(entries.size());
  std::iota(byId.begin(), byId.end(), 0);
  std::sort(byId.begin(), byId.end(),
            [&](size_t a, size_t b) { return entries[a].id < entries[b].id; });
  for (size_t i : byId) {
    if (!keep[i]) {
      if (listener_) listener_->EntryRemoved(entries[i].id);
      continue;
    }
    insertLocked(std::move(entries[i]));
    slots_.back().tick = tick[i];
  }
  tick_ = entries.size();
}

DigitLookup DigitCache::Lookup(const cv::Mat& query, float threshold) const {
  std::shared_lock lock(mu_);
  return lookupLocked(query, threshold);
}

DigitMatch DigitCache::matchAt(size_t pos, float similarity, cv::Point location) const {
  const DigitCacheEntry& e = slots_[pos].entry;
  DigitMatch m;
  m.found = true;
  m.index = static_cast<int>(pos);
  m.id = e.id;
  m.value = e.value;
  m.similarity = similarity;
  m.location = location;
  m.marginX = kMarginX;
  m.marginY = kMarginY;
  if (!isStandardCrop(e.image)) {
    m.marginX = std::max(e.image.cols / 5, 10);
    m.marginY = std::max(e.image.rows / 5, 10);
  }
  m.image = e.image;
  return m;
}

// An entry that may matter to the outcome, with its score as computed here or, when
// `fromOpenCV`, as OpenCV gives it.
struct DigitCache::Contender {
  uint32_t pos = 0;
  double score = 0;
  cv::Point location;
  bool fromOpenCV = false;
  bool placeClear = true;  // no other placement of this entry scores within the band
  double band = kDecisionBand;
};

DigitLookup DigitCache::lookupOneByOne(const cv::Mat& query, float threshold) const {
  DigitLookup out;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const auto s = ScoreCacheEntry(query, slots_[i].entry.image);
    if (!s) continue;
    if (s->similarity > out.best.similarity) out.best = matchAt(i, s->similarity, s->location);
    if (s->similarity >= threshold)
      out.candidates.push_back(matchAt(i, s->similarity, s->location));
  }
  std::stable_sort(
      out.candidates.begin(), out.candidates.end(),
      [](const DigitMatch& a, const DigitMatch& b) { return a.similarity > b.similarity; });
  return out;
}

DigitLookup DigitCache::lookupLocked(const cv::Mat& query, float threshold) const {
  if (!isStandardCrop(query)) return lookupOneByOne(query, threshold);
  const QueryMaps maps(query);

  std::vector<Contender> contenders;
  DigitLookup::Cost cost;
  double bestScore = 0;
  const auto consider = [&](const Contender& c) {
    contenders.push_back(c);
    bestScore = std::max(bestScore, c.score);
  };

  // Coarse bounds for every entry; entries without bounds are compared by OpenCV.
  std::vector<std::pair<float, uint32_t>> order;
  order.reserve(slots_.size());
  double worstRatio = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    if (s.stats.bounded) {
      order.emplace_back(boundOn<kCoarseLevel>(maps, s.stats, &coarseSums_[i * kCoarseRegions],
                                               s.stats.coarseTotal, nullptr),
                         static_cast<uint32_t>(i));
      worstRatio = std::max(worstRatio, s.stats.norm / s.stats.deviation);
    } else if (const auto score = ScoreCacheEntry(query, s.entry.image)) {
      ++cost.openCV;
      consider(Contender{static_cast<uint32_t>(i), score->similarity, score->location, true});
    }
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });

  // Bounds are compared with what matters less this slack: more than any decision band
  // and OpenCV's largest error for this query, so that no entry OpenCV would score
  // within a band of the best, or at the threshold, is passed over.
  const double worstError =
      maps.minDeviation > 0 ? kComparisonError * maps.norm / maps.minDeviation * worstRatio : 0;
  const double slack = kPruneSlack + 4 * worstError;
  const auto relevance = [&] {
    return Relevance{static_cast<float>(std::min<double>(bestScore, threshold) - slack),
                     threshold > 0};
  };

  // In the order of the coarse bounds: the fine bounds, then an exact comparison at the
  // placements they leave, until no bound can reach what matters.
  std::array<float, kPlaces> fine{};
  for (const auto& [coarse, i] : order) {
    if (relevance().excludes(coarse)) break;
    const Slot& s = slots_[i];
    ++cost.fineBounds;
    if (relevance().excludes(boundOn<kFineLevel>(maps, s.stats, &fineSums_[i * kFineRegions],
                                                 s.stats.fineTotal, fine.data()))) {
      continue;
    }
    ++cost.compared;
    const ExactScore e = compareAt(s.entry.image, s.stats, maps, fine.data(), relevance());
    cost.placements += e.placements;
    // An exact score is kept when near 0 (OpenCV may put it on either side), unlike a
    // bound, which already allows for that.
    const Relevance now = relevance();
    if (e.score < -1 || e.score < now.floor || (now.positiveOnly && e.score <= -e.band)) continue;
    const bool clear = e.score - e.runnerUp > e.band && e.band < slack / 2;
    consider(Contender{i, e.score, e.location, false, clear, e.band});
  }
  return resolve(query, std::move(contenders), threshold, cost);
}

DigitLookup DigitCache::resolve(const cv::Mat& query, std::vector<Contender> contenders,
                                float threshold, DigitLookup::Cost cost) const {
  const auto ranksBefore = [](const Contender& a, const Contender& b) {
    return a.score != b.score ? a.score > b.score : a.pos < b.pos;
  };
  // Entries with the same centre get the same figures from either computation, so
  // their order is settled by age alone.
  const auto sameCentre = [&](const Contender& a, const Contender& b) {
    const Slot& x = slots_[a.pos];
    const Slot& y = slots_[b.pos];
    if (!x.stats.bounded || !y.stats.bounded || x.stats.centreHash != y.stats.centreHash)
      return false;
    const cv::Mat cx = centreOf(x.entry.image), cy = centreOf(y.entry.image);
    for (int r = 0; r < kTemplH; ++r) {
      if (!std::equal(cx.ptr<uint8_t>(r), cx.ptr<uint8_t>(r) + kTemplW, cy.ptr<uint8_t>(r)))
        return false;
    }
    return true;
  };
  const auto tooClose = [&](const Contender& a, const Contender& b) {
    return std::fabs(a.score - b.score) < std::max(a.band, b.band) && !sameCentre(a, b);
  };
  const auto nearLevel = [](const Contender& a, double level) {
    return std::fabs(a.score - level) < a.band;
  };

  // Where a decision rests on a difference within the band (a near tie for the best or
  // in the candidates' order, a score near the threshold or near 0, a second placement
  // nearly as good), OpenCV's own figures decide, as in the one-by-one comparison.
  std::sort(contenders.begin(), contenders.end(), ranksBefore);
  std::vector<char> ask(contenders.size(), 0);
  for (size_t k = 0; k < contenders.size(); ++k) {
    const Contender& c = contenders[k];
    const bool leads =
        k == 0 || std::fabs(c.score - contenders[0].score) < std::max(c.band, contenders[0].band);
    const bool candidate = c.score >= threshold - c.band;
    if (!leads && !candidate) continue;
    if (!c.placeClear || nearLevel(c, threshold) || nearLevel(c, 0)) ask[k] = 1;
    if (k > 0 && leads && tooClose(c, contenders[0])) ask[0] = ask[k] = 1;
    if (candidate && k + 1 < contenders.size() && tooClose(c, contenders[k + 1])) {
      ask[k] = ask[k + 1] = 1;
    }
  }
  for (size_t k = 0; k < contenders.size(); ++k) {
    Contender& c = contenders[k];
    if (!ask[k] || c.fromOpenCV) continue;
    const auto twin = std::find_if(contenders.begin(), contenders.end(), [&](const Contender& o) {
      return o.fromOpenCV && sameCentre(o, c);
    });
    if (twin != contenders.end()) {
      c.score = twin->score;
      c.location = twin->location;
      c.fromOpenCV = true;
    } else if (const auto s = ScoreCacheEntry(query, slots_[c.pos].entry.image)) {
      ++cost.openCV;
      c.score = s->similarity;
      c.location = s->location;
      c.fromOpenCV = true;
    }
  }
  // Entries with the same centre as one OpenCV compared take its figures, so that
  // equal entries stay equal.
  for (Contender& c : contenders) {
    if (c.fromOpenCV) continue;
    const auto twin = std::find_if(contenders.begin(), contenders.end(), [&](const Contender& o) {
      return o.fromOpenCV && sameCentre(o, c);
    });
    if (twin != contenders.end()) {
      c.score = twin->score;
      c.location = twin->location;
      c.fromOpenCV = true;
    }
  }
  std::sort(contenders.begin(), contenders.end(), ranksBefore);

  DigitLookup out;
  out.cost = cost;
  for (const Contender& c : contenders) {
    const auto similarity = static_cast<float>(c.score);
    if (!out.best.found && similarity > 0) out.best = matchAt(c.pos, similarity, c.location);
    if (similarity >= threshold) out.candidates.push_back(matchAt(c.pos, similarity, c.location));
  }
  return out;
}

void DigitCache::MarkHit(uint64_t id, TimePoint now) {
  std::unique_lock lock(mu_);
  const size_t pos = findLocked(id);
  if (pos == slots_.size()) return;
  slots_[pos].tick = ++tick_;
  slots_[pos].entry.lastHit = now;
  if (listener_) listener_->EntryHit(id, now);
}

DigitCorrection DigitCache::Correct(const cv::Mat& image, int64_t value, TimePoint now,
                                    float threshold) {
  DigitCorrection out;
  if (image.empty()) return out;
  std::unique_lock lock(mu_);
  bool present = false;
  for (const DigitMatch& m : lookupLocked(image, threshold).candidates) {
    const bool identical = m.image.size() == image.size() && m.image.type() == image.type() &&
                           cv::norm(m.image, image, cv::NORM_INF) == 0;
    if (m.value == value) {
      present = present || identical;
    } else if (identical ||
               ConfirmSameImage(image, m.image, m.location.x - m.marginX, m.location.y - m.marginY)
                   .same) {
      out.removed.push_back(m.id);
    }
  }
  for (uint64_t id : out.removed) {
    const size_t pos = findLocked(id);
    if (pos < slots_.size()) removeAtLocked(pos);
  }
  if (!present) out.added = addLocked(image.clone(), value, now);
  return out;
}

size_t DigitCache::Size() const {
  std::shared_lock lock(mu_);
  return slots_.size();
}

std::vector<DigitCacheEntry> DigitCache::Entries() const {
  std::shared_lock lock(mu_);
  std::vector<DigitCacheEntry> out;
  out.reserve(slots_.size());
  for (const Slot& s : slots_) out.push_back(s.entry);
  return out;
}

void DigitCache::Clear() {
  std::unique_lock lock(mu_);
  for (Slot& s : slots_) {
    if (listener_) listener_->EntryRemoved(s.entry.id);
    s.entry.image.release();
  }
  slots_.clear();
  coarseSums_.clear();
  fineSums_.clear();
}

void DigitCache::SetListener(DigitCacheListener* listener) {
  std::unique_lock lock(mu_);
  listener_ = listener;
}
