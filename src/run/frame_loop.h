// The frame loop: pulls frames from a source, locks the layout, hands locked frames
// to the processor and what the display shows to the publication, the review page
// and the timing table.
#pragma once

#include <functional>
#include <string>

#include "camera/frame_source.h"
#include "common/clock.h"
#include "common/types.h"
#include "publish/notifier.h"
#include "publish/publication.h"
#include "review/review_page.h"
#include "run/loop_state.h"
#include "run/processor.h"

class CameraClockReader;

// After a back-off wait ends, the failure count resumes here: two quick retries
// (stages 5 and 6), then a 10 s wait again, so a display that comes back is seen
// within about ten seconds instead of a minute.
constexpr int64_t kDetectResumeStage = 4;

// What the loop tells the run mode after every pass, with a frame or without.
struct PassReport {
  bool cameraLost = false;      // no frame for kCameraLostAfter
  int64_t framesProcessed = 0;  // state.ProcessedCount
  int64_t readingsPosted = 0;       // the publication's SuccessCount
  Publication::Accepted accepted;  // the publication's LastAccepted
};

// What the frame loop meets outside itself, besides its frame source and processor.
// All borrowed for the run.
struct LoopOutside {
  Clock* clock = nullptr;              // null: the real clock
  Publication* publication = nullptr;  // null: test mode, nothing is posted
  Notifier* notifier = nullptr;        // null: no notification is sent
  // The title of every notification: NotificationTitle of the monitor's device id.
  std::string notificationTitle = "Velmora";
  const StopToken* stop = nullptr;  // once requested, nothing more is posted
  // Reads the camera's clock on every tenth frame; null: the clock is not checked.
  CameraClockReader* clockReader = nullptr;
  ReviewPage* review = nullptr;  // null: no review page (single-frame mode)
  // Where the first base frame is saved; empty saves nothing.
  std::string firstFramePath = "test_output/pre_threshold_gray.png";
  // Called on the loop's thread after every pass (the health report and the service
  // watchdog); empty: nothing is told.
  std::function<void(const PassReport&)> afterPass;
};

// How long a camera may deliver no frame before it counts as lost: one
// notification "Camera lost: no frames for 60 s" (at most one an hour, marker
// ".camera_lost_notified"), and one "Camera back: frames again" when frames return
// after it was sent.
inline constexpr Duration kCameraLostAfter = std::chrono::seconds(60);

// How the last frame the loop took ended: single-frame mode's exit status.
enum class FrameOutcome {
  NoFrame,     // no frame was taken (the source ended first)
  Unreadable,  // the source failed to deliver it
  NoDisplay,   // no display found in it (or its layout did not fit)
  NoNumber,    // the display was found but no plausible pair could be read
  Read,        // a pair was read
};

// Pulls frames from `source` until it ends (or a stop is requested), locking the
// layout (again whenever the frame size changes), backing off while the display is
// not found, handing locked frames to `processor`, every reading the display shows to
// the publication, which is also ticked once per iteration, and every recognised
// frame to the review page, which keeps its row. Returns how the last frame it took
// ended.
FrameOutcome processFrames(FrameSource& source, Processor& processor, ProcessingState& state,
                           const LoopOutside& outside = {});
