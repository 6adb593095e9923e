/*
 * Request threads and the frame loop meet here through two counters under one mutex. Each request
 * raises requests_ and, if it has to wait, sleeps until answered_ reaches its own number or the
 * page is released.
 */
#include "review/picture_demand.h"

#include <algorithm>

bool PictureDemand::PageRequested(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t asked = ++requests_;
  if (watched_ || released_) return true;
  return drawn_.wait_for(lock, wait, [&] { return answered_ >= asked || released_; });
}

void PictureDemand::PictureRequested() {
  std::lock_guard<std::mutex> lock(mu_);
  ++requests_;
}

uint64_t PictureDemand::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void PictureDemand::Drawn(uint64_t requests) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    answered_ = std::max(answered_, requests);
    watched_ = true;
  }
  drawn_.notify_all();
}

bool PictureDemand::Unwatched(uint64_t requests) {
  std::lock_guard<std::mutex> lock(mu_);
  // A request counted after the caller's snapshot keeps the page watched.
  if (requests_ != requests) return false;
  watched_ = false;
  return true;
}

void PictureDemand::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  drawn_.notify_all();
}
