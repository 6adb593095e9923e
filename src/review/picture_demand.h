// Whether anyone looks at the review page, told by the review server's request threads
// to the page on the frame loop's thread. Drawing and encoding the frame picture costs
// the loop about 8 ms at each rewrite of the page, which nobody may open for a whole
// night; so the page draws it only while someone is looking, and a request for the
// page after a quiet spell waits (a moment at most) for the loop to draw a fresh one.
// A viewer thus never gets an hours-old picture offered as the latest frame.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// How long a request for the page waits for a fresh picture. The loop takes a frame
// about once a second; a loop held up longer (a reconnecting camera, a slow vision
// service) leaves the page as it was, its picture still naming its frame and time.
constexpr std::chrono::milliseconds kPictureWait{2000};

// Shared by the review server (request threads) and one ReviewPage (the loop's
// thread); it must outlive the server's stop. All members may be called from any
// thread.
class PictureDemand {
 public:
  // Someone asked for the page. Returns at once while the page is watched or has
  // been released; otherwise waits until the loop has drawn the picture for this
  // request (Drawn), the page is released, or `wait` passed. False when the wait
  // ran out: the page is served as it stands.
  bool PageRequested(std::chrono::milliseconds wait = kPictureWait);
  // Someone asked for the picture itself: watching goes on; never waits.
  void PictureRequested();

  // The number of requests so far (page and picture), for the loop to notice new ones.
  uint64_t Requests();
  // The page now shows a picture drawn after the first `requests` requests, and stays
  // watched: later page requests no longer wait.
  void Drawn(uint64_t requests);
  // Nobody asked for a while: the next page request waits for a fresh picture. False,
  // with nothing changed, when requests came after the first `requests`.
  bool Unwatched(uint64_t requests);
  // The page is gone (the run ended): requests never wait again.
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable drawn_;
  uint64_t requests_ = 0;
  uint64_t answered_ = 0;  // requests the latest drawn picture answers
  bool watched_ = false;
  bool released_ = false;
};
