// The stop signals: SIGINT and SIGTERM, taken on a thread of their own.
#pragma once

#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "camera/frame_source.h"
#include "common/clock.h"

// Waits for SIGINT and SIGTERM on its own thread. Started before any other
// thread exists, with the two signals blocked, so every later thread (review
// server, GStreamer) inherits the block and only this one sees them. Until
// Subscribe the signal ends the process as the default action would; after it
// the first signal logs, requests the run's stop and closes the source; later
// ones are absorbed.
class StopSignalThread {
 public:
  explicit StopSignalThread(StopToken& stop);
  // Signals arriving after the thread ended stay pending until the process exits.
  ~StopSignalThread();
  StopSignalThread(const StopSignalThread&) = delete;
  StopSignalThread& operator=(const StopSignalThread&) = delete;

  // From here on a signal ends the run in order instead of the process at once.
  void Subscribe() { subscribed_.store(true); }
  // The source a signal closes; null when there is none (any longer).
  void SetSource(FrameSource* source) {
    std::lock_guard lock(sourceMu_);
    source_ = source;
  }

 private:
  void Run();
  // The default action: the process ends, killed by the signal.
  [[noreturn]] static void EndByDefault(int sig);

  StopToken& stop_;
  sigset_t set_{};
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> subscribed_{false};
  std::mutex sourceMu_;
  FrameSource* source_ = nullptr;
};
