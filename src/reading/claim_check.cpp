#include "reading/claim_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "common/format.h"
#include "reading/digit_layout.h"
#include "reading/lit_mask.h"
#include "reading/seven_segment.h"

// How a claim is tested:
//  1. The crop is split into lit and dark at grey level 128, as the reader splits it.
//  2. The stroke width is measured on the strokes inside the boxes, so that every
//     band below scales with the font.
//  3. Each box is stretched to the number's top and bottom lines: a 4 without its top
//     bar, a 7 without its bottom bar and a short 1 have boxes lower than the cell.
//  4. Each segment of the claimed digit is sampled where it lies in its box, away
//     from the corners where segments meet: the share of the columns (of a bar) or
//     rows (of a side) that cross at least half a stroke of ink in the segment's band.
//     Counting half a stroke, not any lit pixel, keeps scattered noise and the
//     speckle of ghost segments from lighting a dark segment.
//  5. A share clearly high on a segment the claim leaves dark, or clearly low on one
//     it lights, refutes the claim; a share in between is weak evidence either way
//     and refutes nothing.

namespace {

constexpr double kLitShare = 0.6;    // at or above: the segment is lit
constexpr double kDarkShare = 0.35;  // at or below: the segment is dark
// Below this many rows a box has too few pixels to tell its segments apart.
constexpr int kMinTestableHeight = 10;

const char kSegmentLetters[] = "abcdefg";

// The median, over the lit pixels inside the boxes, of the shorter of the two runs
// through a pixel (along its row, along its column): across an upright stroke the
// row run is its width, across a bar the column run is.
double strokeWidth(const cv::Mat& lit, const std::vector<cv::Rect>& boxes) {
  std::vector<int> counts;
  int64_t total = 0;
  for (const cv::Rect& b : boxes) {
    const cv::Mat part = lit(b);
    cv::Mat across(part.size(), CV_32S, cv::Scalar(0)), down(part.size(), CV_32S, cv::Scalar(0));
    for (int y = 0; y < part.rows; ++y) {
      const uint8_t* row = part.ptr<uint8_t>(y);
      for (int x = 0; x < part.cols;) {
        if (!row[x]) {
          ++x;
          continue;
        }
        int end = x;
        while (end < part.cols && row[end]) ++end;
        for (int i = x; i < end; ++i) across.at<int>(y, i) = end - x;
        x = end;
      }
    }
    for (int x = 0; x < part.cols; ++x) {
      for (int y = 0; y < part.rows;) {
        if (!part.at<uint8_t>(y, x)) {
          ++y;
          continue;
        }
        int end = y;
        while (end < part.rows && part.at<uint8_t>(end, x)) ++end;
        for (int i = y; i < end; ++i) down.at<int>(i, x) = end - y;
        y = end;
      }
    }
    for (int y = 0; y < part.rows; ++y) {
      for (int x = 0; x < part.cols; ++x) {
        if (!part.at<uint8_t>(y, x)) continue;
        const auto w = static_cast<size_t>(std::min(across.at<int>(y, x), down.at<int>(y, x)));
        if (counts.size() <= w) counts.resize(w + 1, 0);
        ++counts[w];
        ++total;
      }
    }
  }
  int64_t seen = 0;
  for (size_t w = 1; w < counts.size(); ++w) {
    seen += counts[w];
    if (2 * seen >= total) return static_cast<double>(w);
  }
  return 1;
}

// A digit as the segments are sampled in it: upright columns xl..xr and rows
// top..bottom; a point (u, y) of the upright digit lies at u + slant * (y - middle) in
// the crop.
struct DigitFrame {
  double xl = 0, xr = 0;
  int top = 0, bottom = 0;
  double slant = 0, middle = 0;
  double width() const { return xr - xl; }
  int height() const { return bottom - top; }
};

class Sampler {
 public:
  Sampler(const cv::Mat& lit, const DigitFrame& f, int need) : lit_(lit), f_(f), need_(need) {}

  // Share of the columns u0..u1-1 that cross `need` lit pixels in rows r0..r1-1.
  double bar(int r0, int r1, double u0, double u1) const {
    const int c0 = static_cast<int>(std::ceil(u0)), c1 = static_cast<int>(std::floor(u1));
    if (c1 - c0 < 2 || r1 - r0 < 1) return -1;
    int hits = 0;
    for (int u = c0; u < c1; ++u) {
      int n = 0;
      for (int y = r0; y < r1; ++y) n += at(u, y);
      hits += n >= need_;
    }
    return hits / static_cast<double>(c1 - c0);
  }

  // Share of the rows r0..r1-1 that cross `need` lit pixels in columns u0..u1-1.
  double side(int r0, int r1, double u0, double u1) const {
    const int c0 = static_cast<int>(std::floor(u0)), c1 = static_cast<int>(std::ceil(u1));
    if (r1 - r0 < 2 || c1 - c0 < 1) return -1;
    int hits = 0;
    for (int y = r0; y < r1; ++y) {
      int n = 0;
      for (int u = c0; u < c1; ++u) n += at(u, y);
      hits += n >= need_;
    }
    return hits / static_cast<double>(r1 - r0);
  }

 private:
  int at(int u, int y) const {
    if (y < 0 || y >= lit_.rows) return 0;
    const int x = static_cast<int>(std::lround(u + f_.slant * (y - f_.middle)));
    if (x < 0 || x >= lit_.cols) return 0;
    return lit_.at<uint8_t>(y, x) != 0;
  }

  const cv::Mat& lit_;
  const DigitFrame& f_;
  int need_;
};

// The seven shares of a full digit, in segment order a..g; -1 for a segment whose
// place is too small to sample.
std::array<double, 7> segmentShares(const Sampler& s, const DigitFrame& f, double stroke) {
  const int band = static_cast<int>(std::lround(1.5 * stroke)) + 1;
  const double corner = 1.25 * stroke + 1;
  const int half = static_cast<int>(std::lround(stroke)) + 1;
  const int ym = (f.top + f.bottom) / 2;
  const double u0 = f.xl + corner, u1 = f.xr - corner;
  // The sides are sampled between the bars with a quarter stroke to spare on each
  // side of them: less, and a bar thicker than the measured stroke lights its
  // neighbours; more, and the strokes of a display whose bars are a fifth of the
  // digit's height leave no rows to sample.
  const int edge = static_cast<int>(std::lround(1.25 * stroke)) + 1;
  const int mid = static_cast<int>(std::lround(0.75 * stroke)) + 1;
  const int upper0 = f.top + edge, upper1 = ym - mid;
  const int lower0 = ym + mid, lower1 = f.bottom - edge;
  return {
      s.bar(f.top, f.top + band, u0, u1),         // a
      s.side(upper0, upper1, f.xr - band, f.xr),  // b
      s.side(lower0, lower1, f.xr - band, f.xr),  // c
      s.bar(f.bottom - band, f.bottom, u0, u1),   // d
      s.side(lower0, lower1, f.xl, f.xl + band),  // e
      s.side(upper0, upper1, f.xl, f.xl + band),  // f
      s.bar(ym - half, ym + half, u0, u1),        // g
  };
}

struct DigitVerdict {
  bool tested = false;
  std::string refutation;  // "" unless the digit contradicts the claim
  // A segment whose place was too small to sample, or whose ink is neither clearly
  // what the claim says nor clearly not, if any.
  std::string untested;
};

DigitVerdict checkFullDigit(const Sampler& s, const Sampler& raw, const DigitFrame& f,
                            double stroke, int index, int claimed) {
  const ClaimPattern p = ClaimPatternOf(claimed);
  DigitVerdict v;
  const std::array<double, 7> shares = segmentShares(s, f, stroke);
  const std::array<double, 7> rawShares = segmentShares(raw, f, stroke);
  for (int seg = 0; seg < 7; ++seg) {
    const uint8_t bit = static_cast<uint8_t>(1 << seg);
    const double share = shares[static_cast<size_t>(seg)];
    if (share < 0) {
      if (v.untested.empty()) {
        v.untested = Format("digit %d: segment %s too small to test", index + 1,
                            std::string(1, kSegmentLetters[seg]));
      }
      continue;
    }
    v.tested = true;
    if (p.either & bit) continue;
    const bool claimedLit = (p.lit & bit) != 0;
    if (claimedLit && share <= kDarkShare) {
      v.refutation = Format("digit %d: segment %s is dark, a %d has it", index + 1,
                            std::string(1, kSegmentLetters[seg]), claimed);
      return v;
    }
    if (!claimedLit && share >= kLitShare) {
      v.refutation = Format("digit %d: segment %s is lit, a %d has none", index + 1,
                            std::string(1, kSegmentLetters[seg]), claimed);
      return v;
    }
    const bool clear = claimedLit
                           ? share >= kLitShare
                           : share <= kDarkShare && rawShares[static_cast<size_t>(seg)] < kLitShare;
    if (!clear && v.untested.empty()) {
      v.untested =
          Format("digit %d: segment %s unclear", index + 1, std::string(1, kSegmentLetters[seg]));
    }
  }
  return v;
}

// A box one stroke wide holds a "1" or nothing a digit could be.
DigitVerdict checkStrokeDigit(const Sampler& s, const DigitFrame& f, int index, int claimed) {
  DigitVerdict v;
  const int h = f.height();
  const double upper = s.side(f.top + h / 10, f.top + 4 * h / 10, f.xl, f.xr);
  const double lower = s.side(f.top + 6 * h / 10, f.top + 9 * h / 10, f.xl, f.xr);
  if (upper < 0 || lower < 0) return v;
  v.tested = true;
  if (claimed != 1) {
    v.refutation = Format("digit %d is a single stroke, not a %d", index + 1, claimed);
  } else if (upper <= kDarkShare || lower <= kDarkShare) {
    v.refutation = Format("digit %d: no stroke where a 1 stands", index + 1);
  } else if (upper < kLitShare || lower < kLitShare) {
    v.untested = Format("digit %d: its stroke unclear", index + 1);
  }
  return v;
}

// The line through the tops (or bottoms) of the full-height boxes, as y at a column.
struct Line {
  double y0 = 0, slope = 0, x0 = 0;
  double at(double x) const { return y0 + slope * (x - x0); }
};

Line fitLine(const std::vector<cv::Point2d>& points) {
  Line l;
  if (points.empty()) return l;
  double mx = 0, my = 0;
  for (const auto& p : points) {
    mx += p.x;
    my += p.y;
  }
  mx /= static_cast<double>(points.size());
  my /= static_cast<double>(points.size());
  double sxx = 0, sxy = 0;
  for (const auto& p : points) {
    sxx += (p.x - mx) * (p.x - mx);
    sxy += (p.x - mx) * (p.y - my);
  }
  l.x0 = mx;
  l.y0 = my;
  l.slope = sxx > 0 ? sxy / sxx : 0;
  return l;
}

std::vector<DigitFrame> framesOf(const std::vector<ClaimDigitBox>& digits,
                                 const std::vector<cv::Rect>& boxes) {
  // A cut digit's box ends at the crop's edge, not at the number's lines.
  int tallest = 0;
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (!digits[i].cut) tallest = std::max(tallest, boxes[i].height);
  }
  std::vector<cv::Point2d> tops, bottoms;
  for (size_t i = 0; i < boxes.size(); ++i) {
    const cv::Rect& b = boxes[i];
    if (digits[i].cut || b.height * 100 < tallest * 85) continue;
    const double cx = b.x + b.width / 2.0;
    tops.emplace_back(cx, b.y);
    bottoms.emplace_back(cx, b.y + b.height);
  }
  const Line top = fitLine(tops), bottom = fitLine(bottoms);
  std::vector<DigitFrame> frames;
  for (size_t i = 0; i < boxes.size(); ++i) {
    const cv::Rect& b = boxes[i];
    const double cx = b.x + b.width / 2.0;
    DigitFrame f;
    f.top = std::min(b.y, static_cast<int>(std::lround(top.at(cx))));
    f.bottom = std::max(b.y + b.height, static_cast<int>(std::lround(bottom.at(cx))));
    f.slant = digits[i].slant;
    f.middle = b.y + b.height / 2.0;
    f.xl = b.x;
    f.xr = b.x + b.width;
    frames.push_back(f);
  }
  return frames;
}

// The crop pixels a leaning cell covers.
cv::Rect cropRegion(const ClaimDigitBox& d, cv::Size size) {
  const int lean = static_cast<int>(std::ceil(std::abs(d.slant) * d.box.height / 2.0));
  const cv::Rect wide(d.box.x - lean, d.box.y, d.box.width + 2 * lean, d.box.height);
  return wide & cv::Rect(0, 0, size.width, size.height);
}

ClaimCheck verdict(ClaimVerdict v, std::string reason, int tested = 0) {
  ClaimCheck c;
  c.verdict = v;
  c.reason = std::move(reason);
  c.digitsTested = tested;
  return c;
}

}  // namespace

std::vector<ClaimDigitBox> ClaimBoxesOf(const SevenSegmentReading& reading) {
  std::vector<ClaimDigitBox> boxes;
  for (const SevenSegmentDigit& d : reading.digits) {
    if (!d.box.empty()) boxes.push_back({d.box, d.slant});
  }
  return boxes;
}

ClaimPattern ClaimPatternOf(int digit) {
  switch (digit) {
    case 6:
      return {0b1111100, kSegmentA};
    case 7:
      return {0b0000111, kSegmentF};
    case 9:
      return {0b1100111, kSegmentD};
    default:
      break;
  }
  for (uint8_t mask = 0; mask < 128; ++mask) {
    if (DigitOfSegments(mask) == digit && digit >= 0 && digit <= 9) return {mask, 0};
  }
  return {};
}

ClaimCheck CheckClaim(const cv::Mat& crop, const std::vector<ClaimDigitBox>& digits,
                      int64_t claimed, double measuredStroke) {
  if (claimed < 0) return verdict(ClaimVerdict::Refuted, "a display shows no negative number");
  cv::Mat lit;
  if (!LitMask(crop, lit)) return verdict(ClaimVerdict::Unchecked, "not an 8-bit image");
  if (digits.empty()) return verdict(ClaimVerdict::Unchecked, "no digit boxes to test");

  // Rows beyond the crop hold nothing to test; columns beyond it may still be the
  // place of a leaning digit's other end, and are simply dark.
  std::vector<cv::Rect> boxes, regions;
  bool testable = false;
  for (const ClaimDigitBox& d : digits) {
    const int y0 = std::max(d.box.y, 0), y1 = std::min(d.box.y + d.box.height, lit.rows);
    boxes.emplace_back(d.box.x, y0, std::max(d.box.width, 0), std::max(y1 - y0, 0));
    regions.push_back(cropRegion(d, lit.size()));
    testable = testable ||
               (!d.cut && boxes.back().height >= kMinTestableHeight && !regions.back().empty());
  }
  if (!testable) {
    const bool allCut = std::all_of(digits.begin(), digits.end(), [](auto& d) { return d.cut; });
    return verdict(ClaimVerdict::Unchecked, allCut ? "the digits are cut by the crop's edge"
                                                   : "digit boxes too small to test");
  }

  const std::string text = std::to_string(claimed);
  if (text.size() != boxes.size()) {
    return verdict(ClaimVerdict::Refuted,
                   Format("the display shows %d digits, not %d", boxes.size(), text.size()));
  }

  const double stroke = measuredStroke > 0 ? measuredStroke : strokeWidth(lit, regions);
  // Speckle (ghost segments, glow, noise) crosses half a stroke in many columns of a
  // dark segment once it is dense: solid ink alone lights a segment. But a segment
  // is clearly dark only when the ink as it is shows no segment there either: what
  // solid ink leaves of a broken stroke may be all that is left of it.
  const cv::Mat solid = SolidInk(lit, stroke);
  const int need = std::max(1, static_cast<int>(std::lround(0.5 * stroke)));
  const std::vector<DigitFrame> frames = framesOf(digits, boxes);
  int tested = 0;
  // A digit with a segment left untested, or unclear, is no evidence for the claim:
  // another digit may differ from it in just that segment.
  std::string untested;
  for (size_t i = 0; i < frames.size(); ++i) {
    const DigitFrame& f = frames[i];
    if (digits[i].cut || boxes[i].height < kMinTestableHeight || regions[i].empty()) continue;
    const Sampler s(solid, f, need), raw(lit, f, need);
    const int claimedDigit = text[i] - '0';
    const int index = static_cast<int>(i);
    const DigitVerdict v = f.width() <= 2.5 * stroke + 2
                               ? checkStrokeDigit(s, f, index, claimedDigit)
                               : checkFullDigit(s, raw, f, stroke, index, claimedDigit);
    if (!v.refutation.empty()) return verdict(ClaimVerdict::Refuted, v.refutation, tested + 1);
    tested += v.tested;
    if (untested.empty()) untested = v.untested;
  }
  if (tested == 0) return verdict(ClaimVerdict::Unchecked, "digit boxes too small to test");
  if (!untested.empty()) return verdict(ClaimVerdict::Unchecked, untested, tested);
  // Any digit could stand where a cut one is.
  for (size_t i = 0; i < digits.size(); ++i) {
    if (digits[i].cut) {
      return verdict(ClaimVerdict::Unchecked,
                     Format("digit %d is cut by the crop's edge", static_cast<int64_t>(i) + 1),
                     tested);
    }
  }
  return verdict(ClaimVerdict::Consistent, "", tested);
}

ClaimCheck CheckClaimAgainstReading(const cv::Mat& crop, const SevenSegmentReading& reading,
                                    int64_t claimed) {
  if (reading.confident) return CheckClaimAgainstReading(crop, reading, DigitLayouts{}, claimed);
  return CheckClaimAgainstReading(crop, reading, FindDigitLayouts(crop), claimed);
}

ClaimCheck CheckClaimAgainstReading(const cv::Mat& crop, const SevenSegmentReading& reading,
                                    const DigitLayouts& layouts, int64_t claimed) {
  if (reading.confident) {
    if (reading.value == claimed) {
      return verdict(ClaimVerdict::Consistent, "", static_cast<int>(reading.digits.size()));
    }
    return verdict(ClaimVerdict::Refuted, Format("the display reads %d here", reading.value),
                   static_cast<int>(reading.digits.size()));
  }
  if (claimed < 0) return CheckClaim(crop, {}, claimed);
  // Where the reader placed digits and where the ink alone puts them are both fair
  // readings of the crop; a claim that one of them fits and another contradicts is
  // decided by neither.
  std::vector<ClaimCheck> checks;
  if (const auto boxes = ClaimBoxesOf(reading); !boxes.empty()) {
    checks.push_back(CheckClaim(crop, boxes, claimed, reading.stroke));
  }
  for (const auto& split : layouts.splits) {
    checks.push_back(CheckClaim(crop, split, claimed, layouts.stroke));
  }
  // Refuted only where every place contradicts it, and standing only where every
  // place agrees with it clearly: one tested in part (a segment unclear, a digit cut
  // by the edge) neither refutes it nor lets it stand.
  const ClaimCheck* refuted = nullptr;
  const ClaimCheck* consistent = nullptr;
  const ClaimCheck* partial = nullptr;
  for (const ClaimCheck& c : checks) {
    if (c.verdict == ClaimVerdict::Refuted && !refuted) refuted = &c;
    if (c.verdict == ClaimVerdict::Consistent && !consistent) consistent = &c;
    if (c.verdict == ClaimVerdict::Unchecked && c.digitsTested > 0 && !partial) partial = &c;
  }
  const int kinds = (refuted != nullptr) + (consistent != nullptr) + (partial != nullptr);
  if (kinds > 1) {
    return verdict(ClaimVerdict::Unchecked, "the digits could stand more than one way");
  }
  if (refuted) {
    return verdict(ClaimVerdict::Refuted,
                   Format("the display does not show %d here: %s", claimed, refuted->reason),
                   refuted->digitsTested);
  }
  if (consistent) return *consistent;
  if (partial) return *partial;
  if (!checks.empty()) return checks.front();
  return verdict(ClaimVerdict::Unchecked,
                 layouts.reason.empty() ? "no digit boxes to test" : layouts.reason);
}
