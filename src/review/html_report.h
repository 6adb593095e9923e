// The live review page review/review.html (relative to the working directory).
//
// The page is written in pieces: the head when a streaming run starts (title, guidance,
// styles and scripts for enlarging images and approving a corrected number, and a table
// left open after its header row); then, for every frame that went to recognition, the
// whole page again with a trend chart above the table and one row per frame, newest
// first; and the footer when the run ends (the table closed and a colour legend).
// Nothing here touches the review server.
//
// Files under review/ are only ever replaced by renaming a finished temporary file
// (a dotfile, which the server never serves) over them, so a browser or the server
// never reads half a page or half an image, and a crash leaves the last whole page.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/types.h"
#include "publish/publisher.h"
#include "review/trend_chart.h"

// The exact bytes of the page head and footer, UTF-8.
std::string_view ReviewHTMLHead();
std::string_view ReviewHTMLFooter();

// Writes the head to review/review.html, creating or replacing the file with
// permissions 0644, in one write. Fails with "failed to write review/review.html: <reason>"
// when the file cannot be opened or written (for instance when review/ is missing).
Result<void> initReviewHTML();

// Completes review/review.html once the run has ended: the page as it stands (the
// head alone, or the last rewrite with its chart and rows) loses the live heading
// "(Live)" and the call to refresh (FinishedReviewPage), gains the footer, and
// replaces the file whole. Never creates the file: a missing page fails with
// "failed to open review/review.html: <reason>"; a failed write with "failed to write
// review/review.html: <reason>".
Result<void> closeReviewHTML();

// `page` as it reads once the run has ended: the live heading and the call to refresh
// replaced by the finished ones, the footer appended.
std::string FinishedReviewPage(std::string page);

// ---- Rows ----------------------------------------------------------------------

// A row holds one crop per display value. The page and /approve name each by its
// page name ("spo2", "hr"), the log by its label ("SpO2", "HR").

// "frame_<frame>_<page name>.png": a row's crop, inside review/.
std::string ReviewCropFile(int64_t frame, Vital display);

// The page keeps this many rows, the newest; older rows and their crops are removed.
constexpr size_t kMaxReviewRows = 500;

// A crop counts as sure (`conf-high`, green) from this confidence on, as the page's
// legend says; below it is `conf-low` (red).
constexpr double kSureConfidence = 0.95;

// One table row, as the page shows it: frame number, time, each crop with its value,
// source and confidence, an input to correct it, and the row's status.
std::string RenderReviewRow(const ReviewEntry& entry);

// The crop saved for a row, exactly as it was saved (8-bit, 1 or 3 channels), read
// from review/. Fails with "no crop for frame <frame>" when the row or its image is
// gone (never written, or removed with rows beyond kMaxReviewRows).
Result<cv::Mat> LoadReviewCrop(int64_t frame, Vital display);

// ---- The whole page ------------------------------------------------------------

// The page as it stands during the run: head, `picture` (the block of the latest
// frame, RenderFramePicture; empty for none), chart above the table, rows newest
// first, table left open (the footer comes at the end of the run).
std::string RenderReviewPage(const std::vector<ReviewEntry>& rows,
                             const std::deque<TrendPoint>& trend, TimePoint now,
                             const std::string& picture = "");

// Replaces review/review.html with RenderReviewPage (temporary file, then rename;
// mode 0644). Fails with "failed to write review/review.html: <reason>".
Result<void> WriteReviewPage(const std::vector<ReviewEntry>& rows,
                             const std::deque<TrendPoint>& trend, TimePoint now,
                             const std::string& picture = "");

// Adds the row of one recognized frame: saves its crop of each value (PNG, lossless)
// under review/ as ReviewCropFile names them, appends `entry` to `rows`, and removes the
// oldest rows beyond kMaxReviewRows with their images. Every crop is tried; the first
// failure is returned ("failed to write review/<file>: <reason>"), and the row is
// added either way. The page itself changes only with the next WriteReviewPage, which
// the caller calls as often as the page should refresh: a whole page per recognised
// frame would wear out a memory card within months.
Result<void> AddReviewRow(std::vector<ReviewEntry>& rows, ReviewEntry entry,
                          const PerVital<cv::Mat>& crops);

// ---- The page during a run -----------------------------------------------------

// The row of a frame that went to recognition: its number and time, each value with
// its source ("cache", "vision"; "local" for a reader on this machine) and
// confidence, and its outcome (refused with the reason, a new reading, or the pair
// last posted). Nothing for a frame that was not read: unchanged crops, or no crops.
std::optional<ReviewEntry> ReviewEntryOf(const ProcessingResult& result);

// Rewriting the whole page at every recognised frame would write gigabytes a night
// to the memory card; at most every few seconds is fresh enough for a person.
constexpr std::chrono::seconds kReviewRewriteInterval{5};

// While no row changes, the frame picture is still renewed this often.
constexpr std::chrono::seconds kFramePictureInterval{60};

// The review page of a streaming run, used by the frame loop's thread only. It owns
// its rows: the loop hands it every frame it read, and the page keeps the row of each
// recognised one; the chart gets the posted readings and unavailable spans. The page is
// rewritten when something changed and kReviewRewriteInterval has passed since the
// last rewrite, and by Flush. A failed rewrite is logged once ("Warning: Could not
// update review HTML: <reason>") until one succeeds again, and so are crops that
// cannot be saved ("Warning: Could not save review crops: <reason>"). Borrows `clock`.
class ReviewPage {
 public:
  explicit ReviewPage(Clock& clock) : clock_(clock) {}

  // Adds the row of `result` (see ReviewEntryOf) with its crops; other frames only
  // let a due rewrite happen.
  void AddFrame(const ProcessingResult& result);
  // A reading the publisher accepted, for the chart.
  void AddPosted(const Reading& reading);
  // The sensors were marked unavailable: a gap in the chart until the next reading.
  void AddUnavailable();
  // The latest base frame `frame` (frame number `frameNum`), levelled by turning it
  // `rotation` degrees (RotateImage), and the locked layout, for the picture at the
  // top of the page. Kept, not drawn: the picture is levelled, drawn and saved with
  // the next rewrite, and a picture older than kFramePictureInterval makes the page
  // due by itself, so it stays current while the rows do not change. (The loop turns
  // only the display areas of each frame; the whole frame is turned only for the
  // picture.) Shares `frame`'s pixels, which the caller must not change.
  void ShowFrame(const cv::Mat& frame, const ScreenLayout& layout, int64_t frameNum,
                 double rotation = 0);
  // The same for the camera frame `camera` the base frame is prepared from
  // (prepareBaseFrame); it is prepared only when the picture is drawn, since the
  // loop prepares only the display areas of a locked frame.
  void ShowCameraFrame(const cv::Mat& camera, const ScreenLayout& layout, int64_t frameNum,
                       double rotation = 0);
  // Rewrites the page now if anything changed since the last rewrite.
  void Flush();

  // The rows the page shows, oldest first: at most kMaxReviewRows.
  const std::vector<ReviewEntry>& Rows() const { return rows_; }
  const std::deque<TrendPoint>& Trend() const { return trend_; }

 private:
  void writeRows();

  void savePicture();

  Clock& clock_;
  std::vector<ReviewEntry> rows_;
  std::deque<TrendPoint> trend_;
  // The frame for the picture, until it is drawn.
  struct PendingFrame {
    cv::Mat frame;
    ScreenLayout layout;
    int64_t frameNum = 0;
    std::string time;
    double rotation = 0;  // still to be applied
    bool camera = false;  // a camera frame, still to be prepared
  };
  std::optional<PendingFrame> pendingFrame_;
  std::string pictureBlock_;  // the page's block of the picture on disk; empty for none
  std::optional<MonoTime> lastPicture_;
  bool pictureFailing_ = false;
  bool changed_ = false;
  bool failing_ = false;
  bool cropsFailing_ = false;
  std::optional<MonoTime> lastWrite_;
};

// The chart shows what the home-automation server was given: every reading `inner`
// accepted, and a gap from every attempt to mark the sensors unavailable (accepted
// or not: no reading is trusted then either way). Borrows both.
class ChartedPublisher final : public Publisher {
 public:
  ChartedPublisher(Publisher& inner, ReviewPage& page) : inner_(inner), page_(page) {}
  Result<void> Publish(const Reading& reading) override;
  Result<void> MarkUnavailable() override;

 private:
  Publisher& inner_;
  ReviewPage& page_;
};
