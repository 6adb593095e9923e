// The review page's rows, its trend chart and its whole-page rewrites.

#include "review/charted_publisher.h"
#include "review/page_frame.h"
#include "review/review_crops.h"
#include "review/review_page.h"
#include "review/review_rows.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <string>
#include <thread>

#include "review/frame_picture.h"
#include "review/picture_demand.h"
#include "support/capture.h"
#include "support/fake_clock.h"
#include "support/fakes.h"
#include "support/golden.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Moves on by one character after each find, so overlapping occurrences are counted too.
size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// A row in good order: SpO2 is certain, while HR's 0.93 lies just under the 0.95 that counts as
// sure, so one row shows both colours. Tests copy it and change the fields they are about.
ReviewEntry row(int64_t frame, int64_t spo2 = 97, int64_t hr = 72) {
  ReviewEntry e;
  e.FrameNum = frame;
  e.Timestamp = "14:03:27.045";
  e.Value[Vital::SpO2] = spo2;
  e.Value[Vital::HR] = hr;
  e.Source[Vital::SpO2] = "vision";
  e.Conf[Vital::SpO2] = 1.0;
  e.Source[Vital::HR] = "cache";
  e.Conf[Vital::HR] = 0.93;
  e.NewReading = true;
  return e;
}

// A black crop with a white bar whose position tells crops apart.
cv::Mat crop(int seed) {
  // The bar starts at x 4 to 103 and is 12 wide, so it fits the 120 columns for any seed from 0
  // up. Seeds that differ by 100 give the same picture.
  cv::Mat m(64, 120, CV_8UC1, cv::Scalar(0));
  cv::rectangle(m, cv::Rect(4 + seed % 100, 10, 12, 40), cv::Scalar(255), cv::FILLED);
  return m;
}

TEST(ReviewRow, ShowsBothCropsWithValueSourceInputAndStatus) {
  const std::string html = RenderReviewRow(row(7));
  const char* const expected[] = {
      "<td>7</td>",
      "<td>14:03:27.045</td>",
      "<img class=\"crop-img\" id=\"img_7_spo2\" src=\"frame_7_spo2.png\"",
      "onclick=\"enlargeImage('frame_7_spo2.png')\"",
      "<div class=\"ocr-value conf-high\">97</div>",
      "<input class=\"approve-input\"",
      "onkeydown=\"handleKey(event, this, 7, 'spo2')\"",
      "<div class=\"approve-status\">SpO2: vision, 100%</div>",
      "<img class=\"crop-img\" id=\"img_7_hr\" src=\"frame_7_hr.png\"",
      "<div class=\"ocr-value conf-low\">72</div>",
      "onkeydown=\"handleKey(event, this, 7, 'hr')\"",
      "<div class=\"approve-status\">HR: cache, 93%</div>",
      "<p>New reading</p>",
  };
  // Each search starts where the last piece was found, so the list checks the order of the pieces
  // as well as their presence.
  size_t at = 0;
  for (const char* piece : expected) {
    const size_t found = html.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << html;
    at = found;
  }
  EXPECT_EQ(html.rfind("        <tr>\n", 0), 0u);
  EXPECT_EQ(count(html, "<tr>"), 1u);
  EXPECT_EQ(count(html, "</td>"), 3u) << "three cells, as the header row has";
}

TEST(ReviewRow, ColourFollowsTheLegendAndStatusNamesTheOutcome) {
  struct Case {
    const char* name;
    ReviewEntry entry;
    const char* spo2Value;
    const char* status;
  };
  // The limit belongs to the sure side: 0.95 is shown as conf-high and 0.9499 as conf-low.
  ReviewEntry sure = row(3);
  sure.Conf[Vital::SpO2] = 0.95;
  ReviewEntry unsure = row(3);
  unsure.Conf[Vital::SpO2] = 0.9499;
  // -1 stands for a value that was not read; the row shows "?" for it and the status says "not
  // read".
  ReviewEntry unread = row(3, -1);
  unread.Source[Vital::SpO2] = "";
  unread.Failed = true;
  unread.FailureReason = "OCR error";
  ReviewEntry implausible = row(3, 12);
  implausible.Failed = true;
  implausible.FailureReason = "implausible";
  ReviewEntry same = row(3);
  same.NewReading = false;
  ReviewEntry hostile = row(3);
  hostile.Failed = true;
  // Three things in one text: markup has to be escaped, the newline becomes a space, and the
  // thousand characters are cut so that the row stays under 3000 bytes.
  hostile.FailureReason = "<script>alert(1)</script>\n" + std::string(1000, 'x');
  const Case cases[] = {
      {"95 % is sure", sure, "ocr-value conf-high\">97<", "<p>New reading</p>"},
      {"just below is not", unsure, "ocr-value conf-low\">97<", "<p>New reading</p>"},
      {"not read", unread, "ocr-value conf-low\">?<", "Refused: OCR error"},
      {"implausible", implausible, "ocr-value conf-high\">12<", "Refused: implausible"},
      {"same as posted", same, "conf-high\">97<", "<p>Same as the last posted reading</p>"},
      {"outside text", hostile, "conf-high\">97<",
       "Refused: &lt;script&gt;alert(1)&lt;/script&gt; x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = RenderReviewRow(c.entry);
    EXPECT_NE(html.find(c.spo2Value), std::string::npos) << html;
    EXPECT_NE(html.find(c.status), std::string::npos) << html;
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_LT(html.size(), 3000u) << "outside text is cut";
  }
  EXPECT_NE(RenderReviewRow(unread).find("SpO2: not read"), std::string::npos);
}

// Rows use these names in their image links and the crops are saved under them, so a change here
// has to reach both.
TEST(ReviewCropFile, NamesTheCropByItsPageName) {
  EXPECT_EQ(ReviewCropFile(12, Vital::SpO2), "frame_12_spo2.png");
  EXPECT_EQ(ReviewCropFile(12, Vital::HR), "frame_12_hr.png");
}

// ---------------------------------------------------------------------------------
// The whole page

class ReviewPageFiles : public ::testing::Test {
 protected:
  // The temporary directory is a member and so is already entered when this runs; the relative
  // path "review" is created inside it.
  void SetUp() override {
    fs::create_directory("review");
    ASSERT_TRUE(initReviewHTML());
  }
  ScopedTempDir work_;
  std::vector<ReviewEntry> rows_;
  std::deque<TrendPoint> trend_;
  // Taken once per test, so a page written with it can be compared with one rendered later from
  // the same time.
  TimePoint now_ = std::chrono::system_clock::now();
};

TEST_F(ReviewPageFiles, RowsGoBetweenTheHeadAndTheFooterNewestFirstWithTheChartAbove) {
  // Rows are kept oldest first, in the order they are added; the page turns them round, which the
  // positions of frames 9, 4 and 3 show below.
  for (int64_t frame : {3, 4, 9}) {
    ASSERT_TRUE(AddReviewRow(rows_, row(frame), {{crop(frame), crop(frame + 50)}}));
  }
  ASSERT_EQ(rows_.size(), 3u);
  EXPECT_EQ(ReadFile("review/review.html"), std::string(ReviewHTMLHead()))
      << "the page changes only when it is written";
  ASSERT_TRUE(WriteReviewPage(rows_, trend_, now_));
  ASSERT_TRUE(closeReviewHTML());
  const std::string page = ReadFile("review/review.html");
  const std::string head(ReviewHTMLHead());
  // The head is split where the table opens, since the picture and the chart go between its two
  // halves in a written page.
  const size_t table = head.find("    <table>\n");
  ASSERT_NE(table, std::string::npos);
  const std::string finishedHead = FinishedReviewPage(head.substr(0, table));
  // FinishedReviewPage ends its result with the footer, even for this half of a page, so that many
  // characters are cut off before the text is compared as a prefix.
  EXPECT_EQ(page.rfind(finishedHead.substr(0, finishedHead.size() - ReviewHTMLFooter().size()), 0),
            0u)
      << "the head stands above, as it reads once the run has ended";
  const size_t svg = page.find("<svg id=\"trend\"");
  const size_t tableAt = page.find(head.substr(table));
  ASSERT_NE(svg, std::string::npos);
  ASSERT_NE(tableAt, std::string::npos) << "the table opens as the head does";
  EXPECT_LT(svg, tableAt);
  const size_t f9 = page.find("id=\"img_9_spo2\"");
  const size_t f4 = page.find("id=\"img_4_spo2\"");
  const size_t f3 = page.find("id=\"img_3_spo2\"");
  EXPECT_LT(tableAt, f9);
  EXPECT_LT(f9, f4);
  EXPECT_LT(f4, f3);
  const std::string footer(ReviewHTMLFooter());
  ASSERT_GE(page.size(), footer.size());
  EXPECT_EQ(page.substr(page.size() - footer.size()), footer);
  // The file on disk is the rendered page put through FinishedReviewPage, with nothing added by
  // the write or the close.
  EXPECT_EQ(page, FinishedReviewPage(RenderReviewPage(rows_, trend_, now_)));
}

TEST_F(ReviewPageFiles, CropsAreSavedLosslesslyAndLoadBack) {
  // One grey and one colour crop, so that both kinds of image go through the file and back.
  const cv::Mat spo2 = crop(1);
  cv::Mat hr(40, 90, CV_8UC3, cv::Scalar(10, 200, 30));
  ASSERT_TRUE(AddReviewRow(rows_, row(5), {{spo2, hr}}));
  ASSERT_TRUE(WriteReviewPage(rows_, trend_, now_));
  auto back = LoadReviewCrop(5, Vital::SpO2);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->type(), CV_8UC1);
  // This norm is the largest difference of any pixel, so 0 means that the two images are equal
  // throughout.
  EXPECT_EQ(cv::norm(*back, spo2, cv::NORM_INF), 0);
  auto backHR = LoadReviewCrop(5, Vital::HR);
  ASSERT_TRUE(backHR);
  EXPECT_EQ(cv::norm(*backHR, hr, cv::NORM_INF), 0);
  const auto missing = LoadReviewCrop(6, Vital::HR);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no crop for frame 6");
  struct stat st {};
  ASSERT_EQ(::stat("review/frame_5_spo2.png", &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat("review/review.html", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ReviewPageFiles, KeepsTheNewest500RowsAndRemovesTheImagesOfOlderOnes) {
  // Three rows more than are kept, so frames 1 to 3 drop out and 4 to 503 stay.
  for (int64_t frame = 1; frame <= 503; ++frame) {
    ASSERT_TRUE(AddReviewRow(rows_, row(frame), {{crop(1), crop(2)}}));
  }
  ASSERT_TRUE(WriteReviewPage(rows_, trend_, now_));
  ASSERT_EQ(rows_.size(), kMaxReviewRows);
  EXPECT_EQ(rows_.front().FrameNum, 4);
  EXPECT_EQ(rows_.back().FrameNum, 503);
  for (int64_t gone : {1, 2, 3}) {
    EXPECT_FALSE(fs::exists("review/" + ReviewCropFile(gone, Vital::SpO2))) << gone;
    EXPECT_FALSE(fs::exists("review/" + ReviewCropFile(gone, Vital::HR))) << gone;
  }
  EXPECT_TRUE(fs::exists("review/" + ReviewCropFile(4, Vital::HR)));
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator("review")) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << "no temporary file is left behind";
    ++files;
  }
  // Two crops for each of the 500 rows and the page itself: 1001 files. A crop left behind by a
  // dropped row would raise the number.
  EXPECT_EQ(files, 2 * kMaxReviewRows + 1);
  const std::string page = ReadFile("review/review.html");
  EXPECT_EQ(count(page, "<tr>"), kMaxReviewRows + 1) << "the header row and 500 rows";
  EXPECT_EQ(page.find("id=\"img_3_spo2\""), std::string::npos);
}

// The page is replaced by renaming a finished file over it: a write that cannot finish
// leaves the previous page whole.
TEST_F(ReviewPageFiles, AFailedRewriteLeavesTheLastWholePage) {
  ASSERT_TRUE(AddReviewRow(rows_, row(1), {{crop(1), crop(2)}}));
  ASSERT_TRUE(WriteReviewPage(rows_, trend_, now_));
  const std::string before = ReadFile("review/review.html");
  // A directory under the temporary file's name stops the write for any user, root included, which
  // permission bits would not do.
  fs::create_directory("review/.review.html.tmp");  // the temporary file cannot be made
  ASSERT_TRUE(AddReviewRow(rows_, row(2), {{crop(1), crop(2)}}));
  const auto failed = WriteReviewPage(rows_, trend_, now_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("failed to write review/review.html: ", 0), 0u)
      << failed.error().message;
  EXPECT_EQ(ReadFile("review/review.html"), before);
  fs::remove("review/.review.html.tmp");
  // Row 2 was added to the rows although its page could not be written, so the next write that
  // succeeds brings it in without adding it again.
  ASSERT_TRUE(WriteReviewPage(rows_, trend_, now_));
  EXPECT_NE(ReadFile("review/review.html").find("id=\"img_2_hr\""), std::string::npos);
}

TEST_F(ReviewPageFiles, ACropThatCannotBeSavedIsReportedAndTheRowStillShown) {
  // The empty SpO2 crop comes first, yet the HR crop after it is still saved and the row still
  // joins the list; the error reports the one that failed.
  const auto failed = AddReviewRow(rows_, row(4), {{cv::Mat(), crop(2)}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "failed to write review/frame_4_spo2.png: empty image");
  EXPECT_TRUE(fs::exists("review/frame_4_hr.png"));
  ASSERT_TRUE(WriteReviewPage(rows_, trend_, now_));
  EXPECT_NE(ReadFile("review/review.html").find("id=\"img_4_hr\""), std::string::npos);
}

// ---------------------------------------------------------------------------------
// The trend chart

TimePoint at(int minutes) {
  // A fixed local midday, so labels do not depend on when the test runs.
  std::tm tm{};
  // Years count from 1900 and months from 0, so the fields mean 10 May 2024; at(30) is then 12:30
  // local time.
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 10;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::minutes(minutes);
}

// The d attribute of a series' path (std::regex overflows its stack on a long one).
std::string pathOf(const std::string& svg, const std::string& series) {
  const std::string open = "<path class=\"series-" + series + "\" d=\"";
  const size_t start = svg.find(open);
  // Tells a missing path apart from one that is there but empty, which gives "".
  if (start == std::string::npos) return "none";
  const size_t from = start + open.size();
  return svg.substr(from, svg.find('"', from) - from);
}

// Reads the height of a reference line out of the markup, or -1 if there is no such line, which
// fails the callers' check for more than 0. In SVG y grows downward, so a higher value has the
// smaller y.
double yOfReference(const std::string& svg, int value) {
  const std::regex line("<line class=\"ref-" + std::to_string(value) +
                        "\" x1=\"[0-9]+\" y1=\"([0-9.]+)\"");
  std::smatch m;
  if (!std::regex_search(svg, m, line)) return -1;
  return std::stod(m[1]);
}

TEST(TrendChart, SelfContainedWithBothSeriesAndTheTwoReferenceLines) {
  std::deque<TrendPoint> trend;
  AddTrendPoint(trend, {at(0), {{97, 70}}});
  AddTrendPoint(trend, {at(30), {{93, 88}}});
  AddTrendPoint(trend, {at(60), {{89, 101}}});
  const std::string svg = RenderTrendChart(trend, at(90));
  EXPECT_EQ(svg.rfind("    <svg id=\"trend\"", 0), 0u);
  // Each of these would make a browser load or run something beyond the chart's own markup.
  for (const char* outside : {"<script", "href", "url(", "@import", "font-face", "<image"}) {
    EXPECT_EQ(svg.find(outside), std::string::npos) << outside;
  }
  EXPECT_EQ(count(svg, "http"), 1u) << "only the SVG namespace";
  const double y95 = yOfReference(svg, 95);
  const double y90 = yOfReference(svg, 90);
  ASSERT_GT(y95, 0);
  ASSERT_GT(y90, 0);
  EXPECT_LT(y95, y90) << "95 % stands above 90 %";
  EXPECT_NE(svg.find(">95%</text>"), std::string::npos);
  EXPECT_NE(svg.find(">90%</text>"), std::string::npos);
  EXPECT_NE(svg.find("SpO2 89 %"), std::string::npos) << "the latest value is named";
  EXPECT_NE(svg.find("HR 101 bpm"), std::string::npos);
  // The axis runs from the first reading, at 12:00, to the given now, 90 minutes later.
  EXPECT_NE(svg.find(">12:00</text>"), std::string::npos);
  EXPECT_NE(svg.find(">13:30</text>"), std::string::npos);
  for (const char* series : {"spo2", "hr"}) {
    const std::string d = pathOf(svg, series);
    // M lifts the pen and starts a new line, so the number of M is the number of unbroken
    // stretches.
    EXPECT_EQ(count(d, "M"), 1u) << series << ": one unbroken line";
    // Values are held until the next reading, so each change is drawn as a level and an upright
    // stroke. Two changes give four L, and the last value carried on to now gives the fifth.
    EXPECT_GE(count(d, "L"), 5u) << series << ": three steps, held to now";
  }
}

TEST(TrendChart, GapsWhereTheSensorsWereUnavailable) {
  std::deque<TrendPoint> trend;
  AddTrendPoint(trend, {at(0), {{97, 70}}});
  // A point with false and no values marks the start of a gap, which lasts until the next reading
  // or, if none comes, until now.
  AddTrendPoint(trend, {at(10), {}, false});
  AddTrendPoint(trend, {at(40), {{96, 72}}});
  AddTrendPoint(trend, {at(50), {}, false});
  const std::string svg = RenderTrendChart(trend, at(60));
  // Readings at 0 and 40 minutes each start a stretch, and the gaps at 10 and 50 minutes end them:
  // two lines and two gap marks, the second gap running to the chart's end at 60.
  EXPECT_EQ(count(pathOf(svg, "spo2"), "M"), 2u) << pathOf(svg, "spo2");
  EXPECT_EQ(count(pathOf(svg, "hr"), "M"), 2u);
  EXPECT_EQ(count(svg, "<title>sensors unavailable</title>"), 2u);
  EXPECT_EQ(svg.find("SpO2 96"), std::string::npos) << "no latest value while unavailable";
}

TEST(TrendChart, EmptyHistoryShowsTheFrameAndSaysSo) {
  const std::string svg = RenderTrendChart({}, at(0));
  EXPECT_NE(svg.find("No reading posted yet"), std::string::npos);
  // The path is still in the markup with nothing in it; a chart without the path would give "none"
  // here.
  EXPECT_EQ(pathOf(svg, "spo2"), "");
  EXPECT_GT(yOfReference(svg, 95), 0);
}

TEST(TrendChart, HistoryKeepsTwelveHoursAndTheValueHeldAtItsStart) {
  std::deque<TrendPoint> trend;
  // One reading every 30 minutes for 14 hours. The window then starts at minute 120, and the
  // points from 120 to 840 remain, which makes 25.
  for (int m = 0; m <= 14 * 60; m += 30) AddTrendPoint(trend, {at(m), {{90 + m % 7, 60}}});
  ASSERT_FALSE(trend.empty());
  // One point at or before the window's start has to stay, as it gives the value that held when
  // the window opens; the point after it must lie inside.
  EXPECT_LE(trend.front().When, at(14 * 60) - kTrendWindow) << "the value held at the start";
  EXPECT_GT(trend[1].When, at(14 * 60) - kTrendWindow);
  EXPECT_EQ(trend.size(), 12u * 2 + 1);
  const std::string svg = RenderTrendChart(trend, at(14 * 60));
  // at(0) is 12:00, so now is 02:00 the next day and the window opens at 14:00.
  EXPECT_NE(svg.find(">14:00</text>"), std::string::npos) << "the axis starts 12 h back";
  EXPECT_NE(svg.find(">02:00</text>"), std::string::npos) << "and ends now";
}

// The x of every vertex of a path, in order.
std::vector<int> xsOf(const std::string& d) {
  std::vector<int> xs;
  // The x of a vertex is the whole number between its letter and the space before the y.
  const std::regex vertex("[ML](-?[0-9]+) ");
  for (auto it = std::sregex_iterator(d.begin(), d.end(), vertex); it != std::sregex_iterator();
       ++it) {
    xs.push_back(std::stoi((*it)[1]));
  }
  return xs;
}

TEST(TrendChart, TheTimeAxisSpansItsDataNotAFixedTenMinutes) {
  struct Case {
    const char* what;
    std::chrono::seconds data;  // how long before "now" the first reading came
    const char* firstLabel;
    const char* lastLabel;
  };
  // A short span is labelled with seconds and a long one without: 40 s before 12:00:00 is
  // 11:59:20. Twenty hours are cut to the twelve of the window, so that axis starts at 00:00.
  const Case cases[] = {
      {"40 s of a fresh run", 40s, ">11:59:20</text>", ">12:00:00</text>"},
      {"two hours", 2h, ">10:00</text>", ">12:00</text>"},
      {"more than the window keeps", 20h, ">00:00</text>", ">12:00</text>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<TrendPoint> trend;
    const TimePoint now = at(0);
    // Put into the deque directly, so the 20 hour case shows that the drawing itself cuts to the
    // window and does not rely on AddTrendPoint having trimmed the history.
    trend.push_back({now - c.data, {{97, 70}}});
    trend.push_back({now - c.data / 2, {{95, 75}}});
    const std::string svg = RenderTrendChart(trend, now);
    EXPECT_NE(svg.find(c.firstLabel), std::string::npos) << svg;
    EXPECT_NE(svg.find(c.lastLabel), std::string::npos);
    const std::vector<int> xs = xsOf(pathOf(svg, "spo2") + " ");
    ASSERT_FALSE(xs.empty());
    EXPECT_EQ(xs.front(), 56) << "the data starts at the axis' left end";
    EXPECT_EQ(xs.back(), 900) << "and is held to now at its right end";
    // The second reading lies halfway through the data, and halfway between 56 and 900 is 478.
    // With 20 hours of data the change is 10 hours back in a 12 hour axis, so it falls left of the
    // middle and is not looked for.
    if (c.data <= kTrendWindow) {
      EXPECT_NE(std::find(xs.begin(), xs.end(), 478), xs.end()) << "the change in the middle";
    }
  }
  // A first reading just now still spans a short axis rather than none.
  std::deque<TrendPoint> fresh{{at(0), {{97, 70}}}};
  // The first reading and now are the same moment here; the axis still covers the 30 s before it,
  // which keeps its length from being 0.
  EXPECT_NE(RenderTrendChart(fresh, at(0)).find(">11:59:30</text>"), std::string::npos);
}

TEST(TrendChart, ANightOfReadingsStaysASmallPath) {
  std::deque<TrendPoint> trend;
  // The seed is fixed, so each run draws the same readings.
  cv::RNG rng(7);
  // Offers 21600 readings that lie within twelve hours, so the window alone would drop none of
  // them and the limit on the number of points has to do the work.
  for (int s = 0; s < 12 * 3600; s += 2) {
    TrendPoint p{at(0) + std::chrono::seconds(s),
                 {{85 + rng.uniform(0, 15), 50 + rng.uniform(0, 80)}}};
    AddTrendPoint(trend, p);
  }
  EXPECT_EQ(trend.size(), kMaxTrendPoints) << "bounded by count as well";
  const std::string svg = RenderTrendChart(trend, trend.back().When);
  const std::string d = pathOf(svg, "spo2");
  // Allows 3600 vertices at most, far fewer than two strokes for each jump would need if the
  // readings were drawn one by one.
  EXPECT_LE(count(d, "L") + count(d, "M"), 4u * 900) << "a few vertices per pixel column";
  EXPECT_LT(svg.size(), 200000u);
}

// ---------------------------------------------------------------------------------
// Rows from the frame loop's outcomes

ProcessingResult outcome(ProcessingStatus status, int64_t spo2, int64_t hr,
                         ValueSource source = ValueSource::Service) {
  // Builds what the frame loop hands over for frame 12, with the same source for both vitals. The
  // confidence is 0 without a source and 1 otherwise, and only a success is marked for posting.
  ProcessingResult r;
  r.Status = status;
  r.Reading.Value[Vital::SpO2] = spo2;
  r.Reading.Value[Vital::HR] = hr;
  r.Reading.FrameNum = 12;
  r.Reading.Timestamp = "01:02:03.004";
  r.Crop[Vital::SpO2] = crop(3);
  r.Crop[Vital::HR] = crop(40);
  r.Source[Vital::SpO2] = r.Source[Vital::HR] = source;
  r.Conf[Vital::SpO2] = r.Conf[Vital::HR] = source == ValueSource::None ? 0 : 1;
  r.ShouldPost = status == StatusSuccess;
  return r;
}

TEST(ReviewEntryOf, ARowForEveryFrameThatWentToRecognition) {
  struct Case {
    const char* name;
    ProcessingResult result;
    bool row;
    bool failed;
    const char* reason;
    bool newReading;
  };
  // SpO2 failed while HR was read, so the row has one empty source and one value.
  ProcessingResult unread = outcome(StatusLowConfidence, -1, 72);
  unread.Source[Vital::SpO2] = ValueSource::None;
  unread.Conf[Vital::SpO2] = 0;
  // The trailing space is deliberate: the row's reason is expected without it.
  unread.FailureReason = "OCR error: SpO2: LLM returned FAIL (unclear image) ";
  ProcessingResult implausible = outcome(StatusCorrupted, 12, 72);
  implausible.FailureReason = "implausible values";
  // A failed frame that has no crops gets no row, since there would be no picture to show for it.
  ProcessingResult uncut = outcome(StatusLowConfidence, -1, -1, ValueSource::None);
  uncut.Crop[Vital::SpO2] = cv::Mat();
  uncut.Crop[Vital::HR] = cv::Mat();
  // The status alone does not decide. An unchanged reading gets a row if its crops went through
  // recognition, and none if its source is Unchanged or None.
  const Case cases[] = {
      {"a new reading", outcome(StatusSuccess, 97, 72), true, false, "", true},
      {"from the cache", outcome(StatusSuccess, 97, 72, ValueSource::Cache), true, false, "", true},
      {"the pair last posted", outcome(StatusNoChange, 97, 72), true, false, "", false},
      {"unchanged crops", outcome(StatusNoChange, 97, 72, ValueSource::Unchanged), false, false, "",
       false},
      {"unchanged crops whose reading failed", outcome(StatusNoChange, -1, -1, ValueSource::None),
       false, false, "", false},
      {"an OCR error", unread, true, true, "OCR error: SpO2: LLM returned FAIL (unclear image)",
       false},
      {"implausible", implausible, true, true, "implausible values", false},
      {"not cut", uncut, false, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = ReviewEntryOf(c.result);
    // Stops the test if a row is missing or unexpected, so the entry is only opened further down
    // when it is there.
    ASSERT_EQ(entry.has_value(), c.row);
    if (!c.row) continue;
    EXPECT_EQ(entry->FrameNum, 12);
    EXPECT_EQ(entry->Timestamp, "01:02:03.004");
    EXPECT_EQ(entry->Value[Vital::SpO2], c.result.Reading.Value[Vital::SpO2]);
    EXPECT_EQ(entry->Value[Vital::HR], c.result.Reading.Value[Vital::HR]);
    EXPECT_EQ(entry->Failed, c.failed);
    EXPECT_EQ(entry->FailureReason, c.reason);
    EXPECT_EQ(entry->NewReading, c.newReading);
  }
  const auto cached = ReviewEntryOf(outcome(StatusSuccess, 97, 72, ValueSource::Cache));
  EXPECT_EQ(cached->Source[Vital::SpO2], "cache");
  const auto read = ReviewEntryOf(outcome(StatusSuccess, 97, 72));
  EXPECT_EQ(read->Source[Vital::HR], "vision");
  EXPECT_EQ(ReviewEntryOf(unread)->Source[Vital::SpO2], "");
}

class ReviewPageRun : public ReviewPageFiles {
 protected:
  // Declared above page_, which is built with it. Both exist before SetUp makes the review
  // directory, so the first write comes with the first AddFrame in a test.
  FakeClock clock_;
  ReviewPage page_{clock_};
  std::string current() { return ReadFile("review/review.html"); }
};

TEST_F(ReviewPageRun, RewritesAtMostEveryFewSecondsAndOnFlush) {
  const std::string head(ReviewHTMLHead());
  ProcessingResult r = outcome(StatusSuccess, 97, 72);
  page_.AddFrame(r);
  EXPECT_NE(current().find("id=\"img_12_spo2\""), std::string::npos) << "the first row at once";
  // Two frames one second apart stay within the rewrite interval, so their rows and crops are
  // taken in while the page on disk remains that of frame 12.
  for (int64_t frame : {13, 14}) {
    clock_.Advance(1s);
    r.Reading.FrameNum = frame;
    page_.AddFrame(r);
  }
  EXPECT_EQ(page_.Rows().size(), 3u);
  EXPECT_TRUE(fs::exists("review/frame_14_hr.png")) << "crops are saved at once";
  EXPECT_EQ(current().find("img_14_spo2"), std::string::npos) << "the page waits";
  clock_.Advance(kReviewRewriteInterval);
  // The rewrite happens inside AddFrame, not on a timer, so some frame has to arrive once it is
  // due; this one adds no row and still brings in frames 13 and 14.
  page_.AddFrame(outcome(StatusNoChange, 97, 72, ValueSource::Unchanged));
  EXPECT_EQ(page_.Rows().size(), 3u) << "no row for an unchanged frame";
  EXPECT_NE(current().find("img_14_spo2"), std::string::npos) << "but it lets a due rewrite happen";

  r.Reading.FrameNum = 15;
  page_.AddFrame(r);
  EXPECT_EQ(current().find("img_15_spo2"), std::string::npos);
  // No time has passed since the last rewrite, so frame 15 waits until Flush, which writes without
  // regard to the interval.
  page_.Flush();
  EXPECT_NE(current().find("img_15_spo2"), std::string::npos);
  const std::string flushed = current();
  // An hour makes a rewrite long due, but with no change since the last write both calls leave the
  // file as it is.
  clock_.Advance(1h);
  page_.AddFrame(outcome(StatusNoChange, 97, 72, ValueSource::Unchanged));
  page_.Flush();
  EXPECT_EQ(current(), flushed) << "nothing changed, nothing written";
}

Reading pair(int64_t spo2, int64_t hr) {
  Reading r;
  r.Value[Vital::SpO2] = spo2;
  r.Value[Vital::HR] = hr;
  return r;
}

TEST_F(ReviewPageRun, ChartsPostedReadingsWithGapsAndNamesTheLatest) {
  page_.AddPosted(pair(96, 70));
  clock_.Advance(10min);
  page_.AddUnavailable();
  page_.AddUnavailable();  // one gap, however often it is marked
  clock_.Advance(10min);
  page_.AddPosted(pair(91, 88));
  // Two readings and one gap; the second AddUnavailable in a row adds no point.
  ASSERT_EQ(page_.Trend().size(), 3u);
  EXPECT_FALSE(page_.Trend()[1].Available);
  // Points carry the clock's time at the moment they were added: two steps of 10 minutes have
  // passed since the first.
  EXPECT_EQ(page_.Trend()[0].When, clock_.wall - 20min);
  page_.Flush();
  const std::string page = current();
  EXPECT_NE(page.find("SpO2 91 %"), std::string::npos);
  EXPECT_NE(page.find("<title>sensors unavailable</title>"), std::string::npos);
}

TEST_F(ReviewPageRun, AFailingRewriteIsLoggedOnceAndRetried) {
  fs::create_directory("review/.review.html.tmp");
  StdoutCapture capture;
  ProcessingResult r = outcome(StatusSuccess, 97, 72);
  // The clock moves a whole interval after each frame, so each of the four frames tries a rewrite
  // and fails; the log must still have a single line.
  for (int64_t frame = 20; frame < 24; ++frame) {
    r.Reading.FrameNum = frame;
    page_.AddFrame(r);
    clock_.Advance(kReviewRewriteInterval);
  }
  const auto lines = LogMessages(capture.Finish());
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("Warning: Could not update review HTML: failed to write "
                           "review/review.html: ",
                           0),
            0u)
      << lines[0];
  fs::remove("review/.review.html.tmp");
  // This frame adds no row. The rewrite is still owed from the failed tries, and with the obstacle
  // gone it writes the rows up to frame 23.
  page_.AddFrame(outcome(StatusNoChange, 97, 72, ValueSource::Unchanged));
  EXPECT_NE(current().find("img_23_spo2"), std::string::npos) << "the next due rewrite succeeds";
}

TEST_F(ReviewPageRun, TheChartShowsWhatThePublisherAccepted) {
  RecordingPublisher inner;
  ChartedPublisher charted(inner, page_);
  ASSERT_TRUE(charted.Publish(pair(97, 70)));
  // From here on the inner publisher refuses what it is given, as a server that is down would.
  inner.failWith = "HTTP error: Connection refused";
  EXPECT_FALSE(charted.Publish(pair(93, 80)));
  EXPECT_FALSE(charted.MarkUnavailable());
  // The refused reading did reach the inner publisher; the chart is decided by the result of that
  // call and not before it.
  ASSERT_EQ(inner.published.size(), 2u);
  EXPECT_EQ(inner.unavailable, 1);
  // The accepted reading and the gap. A gap is charted even if the inner call fails, unlike a
  // reading.
  ASSERT_EQ(page_.Trend().size(), 2u);
  EXPECT_EQ(page_.Trend()[0].Value[Vital::SpO2], 97) << "the refused 93 is not drawn";
  EXPECT_FALSE(page_.Trend()[1].Available) << "the gap is, refused or not";
}

// ---------------------------------------------------------------------------------
// The frame picture at the top of the page

// A base frame as the loop has it: white bands on black, at camera size.
cv::Mat baseFrame() {
  cv::Mat m(1080, 1920, CV_8UC1, cv::Scalar(0));
  cv::rectangle(m, cv::Rect(300, 200, 700, 300), cv::Scalar(255), cv::FILLED);
  return m;
}

ScreenLayout layout() {
  ScreenLayout l;
  // Areas are given by two opposite corners in pixels of the base frame. Both boxes lie within the
  // white band of baseFrame, so their coloured edges stand out from what surrounds them.
  l.Area[Vital::SpO2] = {{400, 240}, {640, 440}};
  l.Area[Vital::HR] = {{700, 240}, {940, 440}};
  return l;
}

// Pixels of `picture` within 40 of `bgr` in every channel.
int pixelsOf(const cv::Mat& picture, cv::Scalar bgr) {
  // The mask holds a nonzero value where all three channels lie within the bounds, so counting
  // nonzero entries counts matching pixels.
  cv::Mat near;
  cv::inRange(picture, bgr - cv::Scalar(40, 40, 40), bgr + cv::Scalar(40, 40, 40), near);
  return cv::countNonZero(near);
}

TEST(FramePicture, TheFrameScaledDownWithBothAreasOutlinedInTheChartsColours) {
  // The longer side is brought to kFramePictureSide and the other follows in proportion: 1920 x
  // 1080 is halved to 540 rows, and the upright 1000 x 1920 frame to 500 columns.
  const cv::Mat picture = DrawFramePicture(baseFrame(), layout());
  ASSERT_FALSE(picture.empty());
  EXPECT_EQ(picture.cols, kFramePictureSide);
  EXPECT_EQ(picture.rows, 540);
  const cv::Mat upright = DrawFramePicture(cv::Mat(1920, 1000, CV_8UC1, cv::Scalar(0)), layout());
  EXPECT_EQ(upright.rows, kFramePictureSide) << "a base frame stands upright";
  EXPECT_EQ(upright.cols, 500);
  EXPECT_EQ(picture.type(), CV_8UC3);
  // OpenCV keeps channels in the order blue, green, red, so these read backwards compared with a
  // colour written for a web page.
  const cv::Scalar spo2(247, 195, 79), hr(77, 183, 255);
  // The SpO2 box's left edge at x 200 (400 / 2) from y 120 to 220.
  for (int y : {130, 170, 210}) {
    const cv::Vec3b p = picture.at<cv::Vec3b>(y, 200);
    EXPECT_EQ(p, cv::Vec3b(247, 195, 79)) << y;
  }
  EXPECT_EQ(picture.at<cv::Vec3b>(170, 350), cv::Vec3b(77, 183, 255)) << "the HR box's left edge";
  // At half size a box is 120 x 100, with a border of 440 pixels. More than 400 can therefore not
  // come from an outline that lacks a side.
  EXPECT_GT(pixelsOf(picture, spo2), 4 * 100) << "a whole outline";
  EXPECT_GT(pixelsOf(picture, hr), 4 * 100);
  // at takes the row first, so this is x 260, y 170: inside the SpO2 box and still white, so the
  // boxes are outlined and not filled.
  EXPECT_EQ(picture.at<cv::Vec3b>(170, 260), cv::Vec3b(255, 255, 255)) << "the frame inside";
  EXPECT_EQ(picture.at<cv::Vec3b>(500, 900), cv::Vec3b(0, 0, 0));

  const cv::Mat small(480, 640, CV_8UC1, cv::Scalar(0));
  // The HR box spans x 700 to 940 and so lies wholly outside this 640 wide frame; drawing has to
  // cope with areas beyond the picture.
  EXPECT_EQ(DrawFramePicture(small, layout()).cols, 640) << "never enlarged";
  EXPECT_TRUE(DrawFramePicture(cv::Mat(), layout()).empty());
  // A pixel type that cannot be drawn gives an empty picture, as an empty frame does.
  EXPECT_TRUE(DrawFramePicture(cv::Mat(10, 10, CV_32FC1), layout()).empty());
}

// The page renders each row once, when it is added; what it writes must stay the page
// of its rows, also once the oldest rows are dropped.
TEST_F(ReviewPageRun, ThePageWrittenIsThePageOfItsRowsPastItsShareToo) {
  ProcessingResult r = outcome(StatusSuccess, 97, 72);
  // Goes three rows past the limit and mixes refused rows, changing values and a charted reading
  // on every fifth frame, so that a stored row mixed up with its neighbour would show.
  for (int64_t frame = 1; frame <= static_cast<int64_t>(kMaxReviewRows) + 3; ++frame) {
    r.Reading.FrameNum = frame;
    r.Reading.Value[Vital::HR] = 60 + frame % 40;
    r.Status = frame % 7 == 0 ? StatusCorrupted : StatusSuccess;
    r.FailureReason = frame % 7 == 0 ? "implausible values" : "";
    page_.AddFrame(r);
    if (frame % 5 == 0) page_.AddPosted(r.Reading);
    clock_.Advance(1s);
  }
  page_.Flush();
  ASSERT_EQ(page_.Rows().size(), kMaxReviewRows);
  EXPECT_EQ(page_.Rows().front().FrameNum, 4);
  // Rendered afresh from the rows and compared with what was built up piece by piece. The clock
  // has not moved since Flush, so both pages end at the same time, and neither has a picture
  // because ShowFrame was not called.
  EXPECT_EQ(current(), RenderReviewPage(page_.Rows(), page_.Trend(), clock_.WallNow()));
}

TEST_F(ReviewPageRun, ThePictureOfTheLatestFrameStandsAboveTheChartAndFollowsThePage) {
  ProcessingResult r = outcome(StatusSuccess, 97, 72);
  // ShowFrame comes before AddFrame, because AddFrame may rewrite the page and then uses the frame
  // shown last.
  page_.ShowFrame(baseFrame(), layout(), 12);
  page_.AddFrame(r);
  std::string page = current();
  // The file name stays the same from frame to frame; the number after the question mark changes
  // the address, so a browser does not show an older copy from its cache.
  const size_t picture = page.find("<img id=\"frame-picture\" src=\"latest_frame.png?frame=12\"");
  const size_t chart = page.find("<svg id=\"trend\"");
  ASSERT_NE(picture, std::string::npos) << page;
  EXPECT_LT(page.find("Refresh page to see latest frames"), picture);
  EXPECT_LT(picture, chart);
  const cv::Mat saved = cv::imread("review/latest_frame.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.cols, kFramePictureSide);
  EXPECT_EQ(saved.at<cv::Vec3b>(170, 200), cv::Vec3b(247, 195, 79));

  // A later frame goes with the next rewrite; alone it does not make one due.
  clock_.Advance(1s);
  page_.ShowFrame(baseFrame(), layout(), 13);
  page_.AddFrame(outcome(StatusNoChange, 97, 72, ValueSource::Unchanged));
  clock_.Advance(kReviewRewriteInterval);
  page_.ShowFrame(baseFrame(), layout(), 14);
  page_.AddFrame(outcome(StatusNoChange, 97, 72, ValueSource::Unchanged));
  EXPECT_NE(current().find("latest_frame.png?frame=12"), std::string::npos)
      << "nothing else changed, so nothing was written";
  // While the rows stand still, the picture is still renewed once it is old.
  clock_.Advance(kFramePictureInterval);
  // The picture on the page is now older than kFramePictureInterval, which makes a rewrite due
  // although no row was added since frame 12.
  page_.ShowFrame(baseFrame(), layout(), 15);
  page_.AddFrame(outcome(StatusNoChange, 97, 72, ValueSource::Unchanged));
  page = current();
  EXPECT_NE(page.find("latest_frame.png?frame=15"), std::string::npos) << page;
  EXPECT_NE(page.find("Frame 15 at "), std::string::npos);
  EXPECT_FALSE(fs::exists("review/.latest_frame.png.tmp"));
}

TEST_F(ReviewPageRun, APictureThatCannotBeSavedIsLoggedOnceAndThePageGoesOnWithoutIt) {
  // A directory in the place of the temporary file makes each save of the picture fail, while the
  // page, which has its own temporary file, can still be written.
  fs::create_directory("review/.latest_frame.png.tmp");
  StdoutCapture capture;
  ProcessingResult r = outcome(StatusSuccess, 97, 72);
  for (int64_t frame = 30; frame < 33; ++frame) {
    r.Reading.FrameNum = frame;
    page_.ShowFrame(baseFrame(), layout(), frame);
    page_.AddFrame(r);
    // Long enough for a new picture to be due with each frame, so the save is tried and fails
    // again while the log keeps to one line.
    clock_.Advance(kFramePictureInterval);
  }
  const auto lines = LogMessages(capture.Finish());
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("Warning: Could not save the frame picture: failed to write "
                           "review/latest_frame.png: ",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(current().find("frame-picture"), std::string::npos) << "no picture that is not there";
  EXPECT_NE(current().find("img_32_spo2"), std::string::npos) << "the rows still are";
}

// ---------------------------------------------------------------------------------
// The picture drawn only while someone looks

// The page as the run mode builds it beside a review server, which tells it of looks.
class LookedAtPage : public ReviewPageFiles {
 protected:
  // Waits (bounded) until `count` requests have been told, as a request thread does.
  void awaitRequests(uint64_t count) {
    // At least 10 s of waiting in steps of 1 ms. Without a bound, a request that never arrives
    // would hang the test; this way the check after the loop reports it.
    for (int i = 0; i < 10000 && demand_.Requests() < count; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(demand_.Requests(), count);
  }
  // A frame the loop took: shown to the page and added, one second after the last.
  void frame(int64_t frameNum, ProcessingStatus status = StatusNoChange) {
    // The clock moves first, so the frame is one second younger than the one before. Without a
    // status the frame is an unchanged one, which adds no row and makes no rewrite due by itself.
    clock_.Advance(1s);
    page_.ShowFrame(baseFrame(), layout(), frameNum);
    ProcessingResult r = outcome(status, 97, 72,
                                 status == StatusNoChange ? ValueSource::Unchanged
                                                          : ValueSource::Service);
    r.Reading.FrameNum = frameNum;
    page_.AddFrame(r);
  }
  std::string current() { return ReadFile("review/review.html"); }
  bool names(int64_t frameNum) {
    // The closing quote is part of the search, so that frame 1 would not be found in the address
    // of frame 13.
    return current().find("latest_frame.png?frame=" + std::to_string(frameNum) + "\"") !=
           std::string::npos;
  }

  FakeClock clock_;
  PictureDemand demand_;
  // Holds a pointer to demand_ and so is declared after it: the page is destroyed first, while the
  // demand it reports to still exists.
  ReviewPage page_{clock_, &demand_};
};

TEST_F(LookedAtPage, NothingIsDrawnUntilALookWhichWaitsForTheLatestFrame) {
  frame(12, StatusSuccess);
  EXPECT_NE(current().find("img_12_spo2"), std::string::npos) << "rows are written all the same";
  EXPECT_EQ(current().find("frame-picture"), std::string::npos);
  EXPECT_FALSE(fs::exists("review/latest_frame.png")) << "nobody looked";
  clock_.Advance(kFramePictureInterval);
  frame(13);
  EXPECT_FALSE(fs::exists("review/latest_frame.png")) << "nor does age make it due";

  bool answered = false;
  // PageRequested blocks until a picture is ready or its time is up, so it needs a thread of its
  // own while the test plays the frame loop.
  std::thread look([&] { answered = demand_.PageRequested(60s); });
  // The request has to be registered before the next frame is taken; otherwise frame 14 could pass
  // without anyone asking, and the look would sit out its 60 s.
  awaitRequests(1);
  frame(14);  // not due by the rows (nothing changed, 5 s have not passed), yet asked for
  // The other thread writes answered, so it may be read only after the join.
  look.join();
  EXPECT_TRUE(answered) << "the request got its picture, not the end of its wait";
  EXPECT_TRUE(names(14)) << current();
  EXPECT_NE(current().find("Frame 14 at "), std::string::npos);
  const cv::Mat saved = cv::imread("review/latest_frame.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(saved.empty());
  // The file holds the same pixels that DrawFramePicture returns for the frame, with no loss from
  // saving.
  EXPECT_EQ(cv::norm(saved, DrawFramePicture(baseFrame(), layout()), cv::NORM_INF), 0);

  // While watched, looks do not wait and the picture follows the rewrites as without a
  // server.
  EXPECT_TRUE(demand_.PageRequested(0ms));
  clock_.Advance(kReviewRewriteInterval);
  frame(15, StatusSuccess);
  EXPECT_TRUE(names(15)) << current();
}

TEST_F(LookedAtPage, AfterTheLastLookThePageKeepsNamingThePictureOnDiskUntilTheNextLook) {
  frame(12);
  std::thread look([&] { demand_.PageRequested(60s); });
  awaitRequests(1);
  frame(13);
  look.join();
  ASSERT_TRUE(names(13));
  const std::string drawn = ReadFile("review/latest_frame.png");

  clock_.Advance(kPictureWatchWindow);
  // The end of the watch is found when a frame arrives, not by a timer, so a frame is needed after
  // the window has passed.
  frame(14);  // notices that nobody looked for the whole window
  clock_.Advance(kReviewRewriteInterval);
  // A new row forces a rewrite while nobody is looking: the page must change without a new picture
  // being drawn.
  frame(20, StatusSuccess);
  EXPECT_NE(current().find("img_20_spo2"), std::string::npos) << "the row is written";
  EXPECT_TRUE(names(13)) << "with the picture that is on disk, by its frame and time";
  EXPECT_EQ(ReadFile("review/latest_frame.png"), drawn);
  // With a wait of 0 ms the call returns at once; false means that no current picture was ready,
  // where a watched page would give true.
  EXPECT_FALSE(demand_.PageRequested(0ms)) << "a look waits again";

  // The finished page shows the last frame whoever looked.
  page_.Flush();
  EXPECT_TRUE(names(20)) << current();
}

TEST_F(LookedAtPage, ALookNeverWaitsForAPageThatIsGone) {
  // A separate demand, because the fixture's page lives as long as the test, while here the page
  // has to go away during a look.
  PictureDemand demand;
  bool answered = false;
  // Declared outside the block, so that the thread outlives the page and can be joined once the
  // page is gone.
  std::thread look;
  {
    ReviewPage page(clock_, &demand);
    look = std::thread([&] { answered = demand.PageRequested(60s); });
    // Makes sure that the look is already waiting when the block ends and the page is destroyed;
    // that destruction has to wake it, well before its 60 s are over.
    for (int i = 0; i < 10000 && demand.Requests() < 1; ++i) std::this_thread::sleep_for(1ms);
  }
  look.join();
  EXPECT_TRUE(answered);
  // With no page left to draw anything, a later look returns true without waiting.
  EXPECT_TRUE(demand.PageRequested(0ms));
}

// ---------------------------------------------------------------------------------
// The page as a browser receives it, byte for byte

TEST(ReviewPageBytes, RowsChartAndPictureAreThePublishedMarkup) {
  // Three kinds of row in one page: a good one, one whose SpO2 was not read, and one whose values
  // were refused as implausible.
  std::vector<ReviewEntry> rows = {row(5), row(6, -1, 64), row(7, 12, 250)};
  rows[1].Source[Vital::SpO2] = "";
  rows[1].Conf[Vital::SpO2] = 0;
  rows[1].Source[Vital::HR] = "vision unchecked";
  rows[1].Conf[Vital::HR] = 0.5;
  rows[1].Failed = true;
  rows[1].FailureReason = "OCR error: SpO2: LLM returned FAIL (unclear image)";
  rows[2].Failed = true;
  rows[2].FailureReason = "implausible values";
  rows[2].NewReading = false;
  std::deque<TrendPoint> trend;
  AddTrendPoint(trend, {at(0), {{97, 70}}});
  AddTrendPoint(trend, {at(30), {{93, 88}}});
  AddTrendPoint(trend, {at(40), {}, false});
  AddTrendPoint(trend, {at(60), {{84, 131}}});
  // Times, frame number and picture caption are fixed, so nothing in the page depends on when the
  // test runs and it can be compared byte by byte.
  const std::string page = RenderReviewPage(rows, trend, at(90), RenderFramePicture(7, "14:03:27"));
  EXPECT_TRUE(MatchesGolden("review_page.html", FinishedReviewPage(page)));
}

TEST(ReviewPageBytes, TheFramePictureIsTheDrawnImage) {
  const cv::Mat picture = DrawFramePicture(baseFrame(), layout());
  // The loop below walks the pixels as one block of memory, which is right only if no padding lies
  // between the rows.
  ASSERT_TRUE(picture.isContinuous());
  // FNV-1a over the pixels: any moved outline, colour or label changes it.
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < picture.total() * picture.elemSize(); ++i) {
    // Each byte is mixed in before the multiplication, the order that makes it the 1a form. The
    // product wraps at 64 bits, which is well defined for unsigned numbers.
    hash = (hash ^ picture.data[i]) * 1099511628211ull;
  }
  EXPECT_TRUE(MatchesGolden("frame_picture.fnv", std::to_string(hash) + "\n"));
}

}  // namespace
