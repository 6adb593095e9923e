// The review page of a streaming run: its rows, its chart and the picture of the latest
// frame, rewritten at a bounded pace (review/page_frame.h writes it).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/types.h"
#include "review/picture_demand.h"
#include "review/trend_chart.h"

// Rewriting the whole page at every recognised frame would write gigabytes a night
// to the memory card; at most every few seconds is fresh enough for a person.
constexpr std::chrono::seconds kReviewRewriteInterval{5};

// While no row changes, the frame picture is still renewed this often.
constexpr std::chrono::seconds kFramePictureInterval{60};

// With a PictureDemand, the picture is drawn only while someone asked for the page or
// its picture within this long: a person reading the page reloads it now and then.
constexpr std::chrono::seconds kPictureWatchWindow{300};

// The review page of a streaming run, used by the frame loop's thread only. It owns
// its rows: the loop hands it every frame it read, and the page keeps the row of each
// recognised one; the chart gets the posted readings and unavailable spans. The page is
// rewritten when something changed and kReviewRewriteInterval has passed since the
// last rewrite, and by Flush. A failed rewrite is logged once ("Warning: Could not
// update review HTML: <reason>") until one succeeds again, and so are crops that
// cannot be saved ("Warning: Could not save review crops: <reason>"). Borrows `clock`.
//
// With `demand` (the review server's view of who looks), the frame picture is drawn
// only while someone looks (kPictureWatchWindow) and by Flush; a look after a quiet
// spell makes the next frame rewrite the page at once with a fresh picture, for the
// request that waits for it. Meanwhile the page keeps naming the picture on disk, by
// its frame and time. Without `demand` the picture is drawn at every rewrite.
// Borrows `demand`, and releases it when the page goes.
class ReviewPage {
 public:
  explicit ReviewPage(Clock& clock, PictureDemand* demand = nullptr)
      : clock_(clock), demand_(demand) {}
  ~ReviewPage();
  ReviewPage(const ReviewPage&) = delete;
  ReviewPage& operator=(const ReviewPage&) = delete;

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
  // Rewrites the page now if anything changed since the last rewrite, or if a frame
  // came since the picture was last drawn; the picture is drawn whoever looks.
  void Flush();

  // The rows the page shows, oldest first: at most kMaxReviewRows.
  const std::vector<ReviewEntry>& Rows() const { return rows_; }
  const std::deque<TrendPoint>& Trend() const { return trend_; }

 private:
  void writeRows(bool drawPicture);
  bool drawsPicture() const { return demand_ == nullptr || watched_; }
  void noticeViewers();

  void savePicture();

  Clock& clock_;
  PictureDemand* const demand_;
  uint64_t seenRequests_ = 0;
  std::optional<MonoTime> lastViewed_;
  bool watched_ = false;
  bool pictureAsked_ = false;  // a look began: draw and answer at the next frame
  std::vector<ReviewEntry> rows_;
  std::deque<std::string> renderedRows_;  // RenderReviewRow of each of rows_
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
