// Reads the camera's burned-in clock again from the glyphs the OCR engine itself
// read there. A camera draws its clock in one fixed font at one place, so after a
// few readings every character it shows has been seen; matching a strip's
// character cells against them costs a fraction of a millisecond where the engine
// costs tens. Only a strip whose every cell matches one learnt glyph clearly, with
// the cells lying as learnt, is read; anything else is left to the engine.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

// Columns [left, right) of one character the engine read, in strip coordinates.
struct SymbolSpan {
  int left = 0;
  int right = 0;
};

// One cell of ink: a run of strip columns that each hold ink, between columns
// without any, as one row bit mask per strip row (bit 0: the cell's left column).
struct InkCell {
  int left = 0;
  int right = 0;  // one past the last column
  std::vector<uint64_t> rows;
};

// The cells of ink of a binarised strip (8-bit, one channel, two values; the ink
// is the less common one), left to right. Empty when the strip holds no ink, when
// the ink is not clearly the smaller part, or when a cell is too wide to be one
// character: such a strip is nothing this reader can read.
std::vector<InkCell> SplitInkCells(const cv::Mat& binary);

// The learnt glyphs and the layout of the last reading learnt from. Bounded: a few
// glyphs per character. Only one thread may use an instance.
class ClockGlyphs {
 public:
  // The text the engine read for the learnt layout, with each cell's character
  // replaced by the character of the learnt glyph it matches, or nothing when
  // unsure: not every digit learnt yet, a strip of another size, another number of
  // cells or cells moved, or a cell that matches no learnt glyph closely or two
  // characters' glyphs alike.
  std::optional<std::string> Read(const cv::Mat& binary) const;

  // Learns from a strip the engine read as `text` (white space trimmed; every
  // character other than a space one symbol) with `symbols`, the engine's boxes of
  // its non-space characters in order. Learns nothing unless each symbol lies on
  // its own cell of ink, one to one. A layout other than the learnt one (another
  // number of cells, or cells moved) starts over from this reading; a glyph that
  // would match a glyph of another character as closely forgets every glyph, since
  // what was learnt can then no longer be trusted.
  void Learn(const cv::Mat& binary, const std::string& text,
             const std::vector<SymbolSpan>& symbols);

  // Glyphs held, for tests and benchmarks.
  size_t GlyphCount() const { return glyphs_.size(); }

 private:
  struct Glyph {
    char label = 0;
    int width = 0;
    int ink = 0;
    std::vector<uint64_t> rows;
  };
  struct Match {
    char label = 0;
    bool clear = false;
  };

  bool KnowsEveryDigit() const;
  bool SameLayout(const cv::Mat& binary, const std::vector<InkCell>& cells) const;
  Match Best(const InkCell& cell) const;
  void Remember(const InkCell& cell, char label);

  cv::Size size_;
  std::vector<InkCell> layout_;  // the cells of the last reading learnt from
  std::string text_;             // its text
  std::vector<size_t> textAt_;   // the position in text_ of each cell's character
  std::vector<Glyph> glyphs_;
};
