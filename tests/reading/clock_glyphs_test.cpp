/*
 * Draws clock strips with OpenCV's Hershey fonts and checks that a glyph store taught from them
 * returns the right text or nothing. ClockStrip turns a text and a Drawing into a binary 512x34
 * image, BoxesOf takes character spans from that same image, and LearnRight hands image, text and
 * spans to Learn. What has been learnt lives in the ClockGlyphs object, so the order of Learn and
 * Read calls decides what each Read may return, and each scenario starts with a fresh object.
 */
#include "reading/clock_glyphs.h"

#include <gtest/gtest.h>

#include <ctime>
#include <opencv2/imgproc.hpp>
#include <random>

namespace {

struct Drawing {
  int shiftX = 0;  // full-size columns
  // Stroke width before the strip is halved, so 3 ends up about one and a half pixels wide.
  int thickness = 3;
  bool monospace = true;  // an on-screen display's fixed cells, else one proportional line
  int font = cv::FONT_HERSHEY_SIMPLEX;
  double noise = 0;  // grey levels
};

// The clock strip as the camera-clock reader makes it: the camera's 1024x68 top
// strip, light text on dark, halved and Otsu-thresholded.
cv::Mat ClockStrip(const std::string& text, const Drawing& d = {}) {
  cv::Mat strip(68, 1024, CV_8UC1, cv::Scalar(12));
  if (d.monospace) {
    for (size_t i = 0; i < text.size(); ++i) {
      // Start and pitch are even, so after halving every cell begins on a whole column, 17 apart,
      // and a digit looks alike in any cell. A shiftX of 10 moves the ink by 5 halved columns.
      const int x = 10 + d.shiftX + static_cast<int>(i) * 34;
      cv::putText(strip, std::string(1, text[i]), cv::Point(x, 52), d.font, 1.4, cv::Scalar(235),
                  d.thickness, cv::LINE_AA);
    }
  } else {
    cv::putText(strip, text, cv::Point(8 + d.shiftX, 54), d.font, 1.5, cv::Scalar(235), d.thickness,
                cv::LINE_AA);
  }
  if (d.noise > 0) {
    // Signed 16-bit keeps the negative half of the noise, and the conversion back clamps sums to
    // 0..255. The generator is seeded anew on each call, so equal noise levels give the same
    // pattern on every strip.
    cv::Mat noise(strip.size(), CV_16SC1);
    cv::RNG(5).fill(noise, cv::RNG::NORMAL, 0, d.noise);
    cv::Mat wide;
    strip.convertTo(wide, CV_16SC1);
    wide += noise;
    wide.convertTo(strip, CV_8UC1);
  }
  cv::Mat half, binary;
  cv::resize(strip, half, cv::Size(512, 34), 0, 0, cv::INTER_AREA);
  // Otsu picks the level from each strip's own histogram; the 0 passed as threshold is ignored.
  cv::threshold(half, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  return binary;
}

// What an engine that read the strip right reports as its characters' boxes.
std::vector<SymbolSpan> BoxesOf(const cv::Mat& binary) {
  std::vector<SymbolSpan> spans;
  for (const InkCell& c : SplitInkCells(binary)) spans.push_back({c.left, c.right});
  return spans;
}

void LearnRight(ClockGlyphs& glyphs, const std::string& text, const Drawing& d = {}) {
  const cv::Mat strip = ClockStrip(text, d);
  glyphs.Learn(strip, text, BoxesOf(strip));
}

TEST(ClockGlyphs, ReadsOnlyWhatItsGlyphsMatchClearly) {
  ClockGlyphs glyphs;
  EXPECT_FALSE(glyphs.Read(ClockStrip("2024-03-07 08:15:42")));  // nothing learnt yet
  LearnRight(glyphs, "2024-03-07 08:15:42");
  ASSERT_GT(glyphs.GlyphCount(), 0u);
  // Until every digit has been seen, a cell could be one never seen.
  EXPECT_FALSE(glyphs.Read(ClockStrip("2024-03-07 08:15:42")));
  // The first text has no 6 and no 9. This one brings both, which completes the ten digits and
  // lets Read answer.
  LearnRight(glyphs, "2019-06-28 13:57:46");

  Drawing shifted;
  shifted.shiftX = 10;
  Drawing bolder;
  bolder.thickness = 5;
  Drawing otherFont;
  otherFont.font = cv::FONT_HERSHEY_DUPLEX;
  Drawing noisy;
  noisy.noise = 60;
  const cv::Mat blank(34, 512, CV_8UC1, cv::Scalar(0));
  cv::Mat wider;
  // The ink stays where it was and only the width differs, 520 columns against 512, so size alone
  // must cause the refusal.
  cv::hconcat(ClockStrip("2024-03-07 08:15:42"), cv::Mat(34, 8, CV_8UC1, cv::Scalar(0)), wider);
  struct Case {
    const char* what;
    cv::Mat strip;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"the same strip", ClockStrip("2024-03-07 08:15:42"), "2024-03-07 08:15:42"},
      {"digits seen elsewhere on the strip", ClockStrip("2024-03-07 08:15:47"),
       "2024-03-07 08:15:47"},
      {"digits moved around", ClockStrip("2024-07-03 02:51:48"), "2024-07-03 02:51:48"},
      {"digits seen in another reading", ClockStrip("2024-03-07 08:15:49"), "2024-03-07 08:15:49"},
      {"a glyph never seen", ClockStrip("2024-03-07 08:15:4#"), std::nullopt},
      {"the clock moved", ClockStrip("2024-03-07 08:15:42", shifted), std::nullopt},
      {"a bolder font", ClockStrip("2024-03-07 08:15:42", bolder), std::nullopt},
      {"another font", ClockStrip("2024-03-07 08:15:42", otherFont), std::nullopt},
      {"a noisy strip", ClockStrip("2024-03-07 08:15:42", noisy), std::nullopt},
      {"a blank strip", blank, std::nullopt},
      {"other text", ClockStrip("12:34"), std::nullopt},
      {"one more character", ClockStrip("2024-03-07 108:15:42"), std::nullopt},
      {"a strip of another size", wider, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares optionals: a wrong text, a missing one and an unexpected one all fail.
    EXPECT_EQ(glyphs.Read(c.strip), c.want);
  }
}

TEST(ClockGlyphs, LearnsOnlyReadingsItCanTrust) {
  const std::string text = "2024-03-07 08:15:42";
  const cv::Mat strip = ClockStrip(text);
  {
    SCOPED_TRACE("boxes that do not lie on the cells");
    ClockGlyphs glyphs;
    std::vector<SymbolSpan> off = BoxesOf(strip);
    // Nine columns is more than half the 17-column pitch, so each span starts nearer to the next
    // cell than to its own.
    for (SymbolSpan& s : off) s = {s.left + 9, s.right + 9};
    glyphs.Learn(strip, text, off);
    EXPECT_EQ(glyphs.GlyphCount(), 0u);
    EXPECT_FALSE(glyphs.Read(strip));
  }
  {
    SCOPED_TRACE("a character more than the cells");
    ClockGlyphs glyphs;
    glyphs.Learn(strip, "2024-03-07 08:15:421", BoxesOf(strip));
    EXPECT_FALSE(glyphs.Read(strip));
  }
  {
    SCOPED_TRACE("a glyph read as two characters forgets all");
    ClockGlyphs glyphs;
    LearnRight(glyphs, text);
    // The pixels just learnt as a 2 are now called a 3. The count of 0 shows that every glyph
    // goes, not only the disputed one.
    glyphs.Learn(strip, "2024-03-07 08:15:43", BoxesOf(strip));
    EXPECT_EQ(glyphs.GlyphCount(), 0u);
    EXPECT_FALSE(glyphs.Read(strip));
  }
  {
    SCOPED_TRACE("a new layout starts over");
    ClockGlyphs glyphs;
    LearnRight(glyphs, text);
    LearnRight(glyphs, "2019-06-28 13:57:46");
    Drawing shifted;
    shifted.shiftX = 10;
    // This text has no 6. Had the digits of the old layout survived, the shifted strip would be
    // readable at once; it becomes so only after the next reading supplies the 6.
    LearnRight(glyphs, "2024-03-07 08:15:49", shifted);
    EXPECT_FALSE(glyphs.Read(strip));
    EXPECT_FALSE(glyphs.Read(ClockStrip("2024-03-07 08:15:49", shifted)));  // digits forgotten
    LearnRight(glyphs, "2019-06-28 13:57:46", shifted);
    EXPECT_EQ(glyphs.Read(ClockStrip("2024-03-07 08:15:49", shifted)), "2024-03-07 08:15:49");
  }
}

std::string ClockText(std::time_t t) {
  std::tm tm{};
  // UTC keeps the text independent of the machine's time zone.
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// A clock read every ten seconds or so for hours, in fonts whose characters sit at
// any sub-pixel place: every reading either is right or leaves the strip to the
// engine, which here reads right and is learnt from.
TEST(ClockGlyphs, ARunningClockIsReadRightOrNotAtAll) {
  struct Case {
    const char* what;
    Drawing drawing;
  };
  Drawing proportional;
  proportional.monospace = false;
  Drawing duplex = proportional;
  duplex.font = cv::FONT_HERSHEY_DUPLEX;
  duplex.thickness = 2;
  Drawing noisy;
  noisy.noise = 6;
  const Case cases[] = {
      {"proportional", proportional}, {"duplex", duplex}, {"monospace, noisy", noisy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClockGlyphs glyphs;
    std::mt19937 random(3);
    // The base is a whole number of days, so the clock starts at 09:58:00 and soon rolls over to
    // 10:00, changing both hour digits and both minute digits at once.
    std::time_t t = 1798761600 + 9 * 3600 + 58 * 60;
    int read = 0;
    const int readings = 150;
    for (int i = 0; i < readings; ++i) {
      // Steps are 7 to 13 seconds, so the last digit varies instead of repeating as it would with
      // a fixed ten. The fixed seed repeats the same run.
      t += 7 + static_cast<std::time_t>(random() % 7);
      const std::string text = ClockText(t);
      const cv::Mat strip = ClockStrip(text, c.drawing);
      // Read comes before Learn, so the store is taught only the strips it refused, and a wrong
      // answer ends the test at once.
      if (auto got = glyphs.Read(strip)) {
        ASSERT_EQ(*got, text);
        ++read;
      } else {
        glyphs.Learn(strip, text, BoxesOf(strip));
      }
    }
    // Refusing everything would pass the check above, so at least 113 of the 150 strips must be
    // read.
    EXPECT_GT(read, readings * 3 / 4);
  }
}

}  // namespace
