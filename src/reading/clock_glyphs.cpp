#include "reading/clock_glyphs.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>

namespace {

// Wider than this is no character of a clock on a half-size strip; it also keeps
// a cell and a glyph shifted against it within one 64-bit row.
constexpr int kMaxCellWidth = 60;
// A clock line has about twenty characters; a strip with far more cells is noise.
constexpr size_t kMaxCells = 48;
// Ink beyond this share of the strip is no line of characters on a plain ground.
constexpr double kMaxInkShare = 0.4;
// Glyphs kept per character: the same character lands on different sub-pixel
// positions in different places of the line, and each renders a little apart.
constexpr size_t kGlyphsPerLabel = 8;
// A cell whose centre moved more than this many columns from the learnt one is
// another layout (a character's ink may sit off the middle of its place).
constexpr int kLayoutSlackColumns = 3;
// Cells and glyphs compared differ in width by at most this.
constexpr int kWidthSlack = 2;

// A cell matches a glyph closely when they differ in at most this share of the
// glyph's ink (sub-pixel placement and compression move a few edge pixels) ...
constexpr double kCloseShare = 0.08;
constexpr int kCloseMin = 2;
// ... and every glyph of another character differs by at least this many times as
// much plus this many pixels: a clear margin, not the nearer of two guesses.
constexpr int kMarginFactor = 3;
constexpr int kMarginMin = 8;

int CloseLimit(int ink) { return std::max(kCloseMin, static_cast<int>(ink * kCloseShare)); }

// The ink value of a two-valued strip, or -1 when the strip is not two-valued
// with the ink clearly the smaller part.
int InkValue(const cv::Mat& binary) {
  if (binary.empty() || binary.type() != CV_8UC1) return -1;
  const int total = binary.rows * binary.cols;
  const int nonzero = cv::countNonZero(binary);
  const bool inkIsNonzero = nonzero <= total - nonzero;
  const int ink = inkIsNonzero ? nonzero : total - nonzero;
  if (ink == 0 || ink > total * kMaxInkShare) return -1;
  return inkIsNonzero ? 255 : 0;
}

// Pixels that differ between the cell and the glyph placed at `offset` columns
// into the cell (negative: the glyph starts left of the cell).
int Difference(const InkCell& cell, const std::vector<uint64_t>& glyph, int offset) {
  int diff = 0;
  for (size_t y = 0; y < cell.rows.size(); ++y) {
    const uint64_t c = offset >= 0 ? cell.rows[y] : cell.rows[y] << -offset;
    const uint64_t g = offset >= 0 ? glyph[y] << offset : glyph[y];
    diff += std::popcount(c ^ g);
  }
  return diff;
}

// The least difference over the placements of the glyph centred on the cell and
// one column to either side; INT_MAX when their widths are too far apart.
int Distance(const InkCell& cell, int glyphWidth, const std::vector<uint64_t>& glyph) {
  const int cellWidth = cell.right - cell.left;
  if (std::abs(cellWidth - glyphWidth) > kWidthSlack || glyph.size() != cell.rows.size()) {
    return INT_MAX;
  }
  const int centred = (cellWidth - glyphWidth) / 2;
  int best = INT_MAX;
  for (int offset = centred - 1; offset <= centred + 1; ++offset) {
    best = std::min(best, Difference(cell, glyph, offset));
  }
  return best;
}

int InkOf(const std::vector<uint64_t>& rows) {
  int ink = 0;
  for (uint64_t r : rows) ink += std::popcount(r);
  return ink;
}

double Centre(const InkCell& c) { return (c.left + c.right) / 2.0; }

}  // namespace

std::vector<InkCell> SplitInkCells(const cv::Mat& binary) {
  const int inkValue = InkValue(binary);
  if (inkValue < 0) return {};
  std::vector<bool> inked(static_cast<size_t>(binary.cols), false);
  for (int y = 0; y < binary.rows; ++y) {
    const uchar* row = binary.ptr<uchar>(y);
    for (int x = 0; x < binary.cols; ++x) {
      if (row[x] == inkValue) inked[static_cast<size_t>(x)] = true;
    }
  }
  std::vector<InkCell> cells;
  for (int x = 0; x < binary.cols;) {
    if (!inked[static_cast<size_t>(x)]) {
      ++x;
      continue;
    }
    InkCell cell;
    cell.left = x;
    while (x < binary.cols && inked[static_cast<size_t>(x)]) ++x;
    cell.right = x;
    if (cell.right - cell.left > kMaxCellWidth || cells.size() == kMaxCells) return {};
    cell.rows.assign(static_cast<size_t>(binary.rows), 0);
    for (int y = 0; y < binary.rows; ++y) {
      const uchar* row = binary.ptr<uchar>(y);
      for (int cx = cell.left; cx < cell.right; ++cx) {
        if (row[cx] == inkValue)
          cell.rows[static_cast<size_t>(y)] |= uint64_t{1} << (cx - cell.left);
      }
    }
    cells.push_back(std::move(cell));
  }
  return cells;
}

bool ClockGlyphs::SameLayout(const cv::Mat& binary, const std::vector<InkCell>& cells) const {
  if (binary.size() != size_ || cells.empty() || cells.size() != layout_.size()) return false;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (std::abs(Centre(cells[i]) - Centre(layout_[i])) > kLayoutSlackColumns) return false;
  }
  return true;
}

ClockGlyphs::Match ClockGlyphs::Best(const InkCell& cell) const {
  int best = INT_MAX;
  const Glyph* bestGlyph = nullptr;
  for (const Glyph& g : glyphs_) {
    const int d = Distance(cell, g.width, g.rows);
    if (d < best) {
      best = d;
      bestGlyph = &g;
    }
  }
  if (!bestGlyph || best > CloseLimit(bestGlyph->ink)) return {};
  int other = INT_MAX;
  for (const Glyph& g : glyphs_) {
    if (g.label != bestGlyph->label) other = std::min(other, Distance(cell, g.width, g.rows));
  }
  // A glyph of another character more columns wider or narrower than the widths
  // compared is no rival.
  const long margin = static_cast<long>(best) * kMarginFactor + kMarginMin;
  return {bestGlyph->label, other == INT_MAX || other >= margin};
}

bool ClockGlyphs::KnowsEveryDigit() const {
  bool known[10] = {};
  for (const Glyph& g : glyphs_) {
    if (g.label >= '0' && g.label <= '9') known[g.label - '0'] = true;
  }
  return std::all_of(std::begin(known), std::end(known), [](bool k) { return k; });
}

std::optional<std::string> ClockGlyphs::Read(const cv::Mat& binary) const {
  // A cell is only told from every digit it might be when each has a glyph: a
  // digit never seen could otherwise lie closest to another one's.
  if (!KnowsEveryDigit()) return std::nullopt;
  const std::vector<InkCell> cells = SplitInkCells(binary);
  if (!SameLayout(binary, cells)) return std::nullopt;
  std::string text = text_;
  for (size_t i = 0; i < cells.size(); ++i) {
    const Match m = Best(cells[i]);
    if (!m.clear) return std::nullopt;
    text[textAt_[i]] = m.label;
  }
  return text;
}

void ClockGlyphs::Remember(const InkCell& cell, char label) {
  const int width = cell.right - cell.left;
  // A cell its character's glyphs already match needs no glyph of its own, and
  // would push out one of a place they do not match.
  for (const Glyph& g : glyphs_) {
    if (g.label == label && Distance(cell, g.width, g.rows) <= CloseLimit(g.ink)) return;
  }
  size_t held = 0;
  auto oldest = glyphs_.end();
  for (auto it = glyphs_.begin(); it != glyphs_.end(); ++it) {
    if (it->label != label) continue;
    if (held++ == 0) oldest = it;
  }
  if (held >= kGlyphsPerLabel) glyphs_.erase(oldest);
  glyphs_.push_back(Glyph{label, width, InkOf(cell.rows), cell.rows});
}

void ClockGlyphs::Learn(const cv::Mat& binary, const std::string& text,
                        const std::vector<SymbolSpan>& symbols) {
  std::vector<size_t> at;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ' ') at.push_back(i);
  }
  std::vector<InkCell> cells = SplitInkCells(binary);
  if (cells.empty() || cells.size() != at.size() || symbols.size() != at.size()) return;
  for (size_t i = 0; i < cells.size(); ++i) {
    // The engine's box of a character may reach a column or two past its ink.
    const double centre = (symbols[i].left + symbols[i].right) / 2.0;
    if (centre < cells[i].left - 1 || centre > cells[i].right + 1) return;
  }
  if (binary.size() != size_) glyphs_.clear();
  // A glyph as close to another character's glyph as to its own makes every
  // reading of either unsure.
  for (size_t i = 0; i < cells.size(); ++i) {
    const Match m = Best(cells[i]);
    if (m.label != 0 && m.label != text[at[i]]) {
      glyphs_.clear();
      layout_.clear();
      return;
    }
  }
  if (!SameLayout(binary, cells)) glyphs_.clear();
  for (size_t i = 0; i < cells.size(); ++i) Remember(cells[i], text[at[i]]);
  size_ = binary.size();
  layout_ = std::move(cells);
  text_ = text;
  textAt_ = std::move(at);
}
