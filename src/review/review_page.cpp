/*
 * Collects rows, chart points and the latest frame, and turns them into page rewrites at a limited
 * pace. The Add and Show methods mostly just store data and set changed_; AddFrame is where a due
 * rewrite happens, and Flush forces one. writeRows saves the picture first and then the page that
 * names it. When a demand is shared with the server, each AddFrame first checks for new viewers,
 * which decides whether pictures are drawn.
 */
#include "review/review_page.h"

#include <utility>

#include "common/format.h"
#include "common/log.h"
#include "layout/base_frame.h"
#include "review/frame_picture.h"
#include "review/page_frame.h"
#include "review/review_rows.h"

ReviewPage::~ReviewPage() {
  // Wakes requests still waiting for a picture that will not be drawn any more.
  if (demand_) demand_->Release();
}

void ReviewPage::noticeViewers() {
  if (!demand_) return;
  const uint64_t requests = demand_->Requests();
  const MonoTime now = clock_.Now();
  if (requests != seenRequests_) {
    seenRequests_ = requests;
    lastViewed_ = now;
    if (watched_) {
      demand_->Drawn(requests);  // the picture is kept current while watched
    } else {
      watched_ = true;
      pictureAsked_ = true;
    }
  } else if (watched_ && now - *lastViewed_ >= kPictureWatchWindow &&
             demand_->Unwatched(requests)) {
    watched_ = false;
  }
}

void ReviewPage::AddFrame(const ProcessingResult& result) {
  noticeViewers();
  if (auto entry = ReviewEntryOf(result)) {
    auto saved = AddReviewRow(rows_, std::move(*entry), result.Crop);
    // Rendered once here, then trimmed from the front to the length of rows_, so both lists keep
    // the same rows.
    renderedRows_.push_back(RenderReviewRow(rows_.back()));
    while (renderedRows_.size() > rows_.size()) renderedRows_.pop_front();
    if (!saved && !cropsFailing_) {
      logMessage(LogTarget::Both, LogLevel::Warning, "Warning: Could not save review crops: %v",
                 saved.error());
    }
    cropsFailing_ = !saved;
    changed_ = true;
  }
  // A waiting viewer bypasses the rewrite interval.
  if (pictureAsked_ ||
      (changed_ && (!lastWrite_ || clock_.Now() - *lastWrite_ >= kReviewRewriteInterval))) {
    writeRows(drawsPicture());
  }
}

void ReviewPage::AddPosted(const Reading& reading) {
  AddTrendPoint(trend_, {clock_.WallNow(), reading.Value, true});
  changed_ = true;
}

void ReviewPage::AddUnavailable() {
  // Repeated calls during one outage add a single gap point.
  if (!trend_.empty() && !trend_.back().Available) return;
  AddTrendPoint(trend_, {clock_.WallNow(), {}, false});
  changed_ = true;
}

void ReviewPage::ShowFrame(const cv::Mat& frame, const ScreenLayout& layout, int64_t frameNum,
                           double rotation) {
  pendingFrame_ = PendingFrame{frame, layout, frameNum,
                               FormatLocalTime(clock_.WallNow(), "%H:%M:%S"), rotation};
  if (drawsPicture() && (!lastPicture_ || clock_.Now() - *lastPicture_ >= kFramePictureInterval)) {
    changed_ = true;
  }
}

void ReviewPage::ShowCameraFrame(const cv::Mat& camera, const ScreenLayout& layout,
                                 int64_t frameNum, double rotation) {
  ShowFrame(camera, layout, frameNum, rotation);
  // Has to follow ShowFrame, which replaces the pending frame and so resets this flag.
  pendingFrame_->camera = true;
}

void ReviewPage::savePicture() {
  if (!pendingFrame_) return;
  const PendingFrame pending = std::move(*pendingFrame_);
  pendingFrame_.reset();
  // Noted before saving, so a failed picture also waits kFramePictureInterval before it makes the
  // page due by itself.
  lastPicture_ = clock_.Now();
  const cv::Mat base = pending.camera ? prepareBaseFrame(pending.frame) : pending.frame;
  const cv::Mat level = pending.rotation == 0 ? base : RotateImage(base, pending.rotation);
  auto saved = SaveFramePicture(DrawFramePicture(level, pending.layout));
  if (!saved) {
    if (!pictureFailing_) {
      logMessage(LogTarget::Both, LogLevel::Warning,
                 "Warning: Could not save the frame picture: %v", saved.error());
    }
    pictureFailing_ = true;
    return;
  }
  pictureFailing_ = false;
  // Reached only after a successful save, so on failure the page keeps naming the earlier picture.
  pictureBlock_ = RenderFramePicture(pending.frameNum, pending.time);
}

void ReviewPage::Flush() {
  // Unlooked-at frames leave the page's picture behind; the finished page shows the last.
  if (changed_ || (demand_ && pendingFrame_)) writeRows(true);
}

void ReviewPage::writeRows(bool drawPicture) {
  // Set even if the write fails: changed_ then stays true and a later frame retries, but no sooner
  // than the interval unless a viewer asks.
  lastWrite_ = clock_.Now();
  if (drawPicture) savePicture();
  auto written = WriteRenderedReviewPage(renderedRows_, trend_, clock_.WallNow(), pictureBlock_);
  if (pictureAsked_) {
    // Answered even when the page could not be written: there is nothing more to wait for.
    pictureAsked_ = false;
    demand_->Drawn(seenRequests_);
  }
  if (!written) {
    if (!failing_) {
      logMessage(LogTarget::Both, LogLevel::Warning, "Warning: Could not update review HTML: %v",
                 written.error());
    }
    failing_ = true;
    return;
  }
  failing_ = false;
  changed_ = false;
}
