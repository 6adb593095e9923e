#include "run/stop_signals.h"

#include <pthread.h>

#include <csignal>
#include <cstdlib>

#include "common/log.h"

StopSignalThread::StopSignalThread(StopToken& stop) : stop_(stop) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  // A parent that ignored them (a shell's background job) must not leave the
  // program deaf to them: an ignored signal is dropped even while blocked.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  thread_ = std::thread([this] { Run(); });
}

// The thread blocks until a signal comes, rather than waking every so often to
// look for an end: each wake-up costs a monitor tens of microseconds of CPU. Its
// end is one of the signals it waits for, sent to it alone.
StopSignalThread::~StopSignalThread() {
  quit_.store(true);
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void StopSignalThread::Run() {
  bool handled = false;
  while (!quit_.load()) {
    const int sig = sigwaitinfo(&set_, nullptr);
    if (sig < 0 || quit_.load()) continue;
    if (!subscribed_.load()) EndByDefault(sig);
    if (handled) continue;  // a second signal is absorbed
    handled = true;
    logMessage(LogTarget::Console, LogLevel::Info, "");
    logMessage(LogTarget::Console, LogLevel::Info, "");
    logMessage(LogTarget::Console, LogLevel::Info, "🛑 Received stop signal, finishing up...");
    stop_.Request();
    std::lock_guard lock(sourceMu_);
    if (source_) (void)source_->Close();
  }
}

void StopSignalThread::EndByDefault(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}
