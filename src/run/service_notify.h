// Telling the service manager how the run goes, through libsystemd's sd_notify: the
// unit (Type=notify, WatchdogSec=60) counts the monitor started only once it streams,
// and restarts it when the frame loop stops passing for a minute.
//
// Outside systemd, or under a unit that asked for no notifications, NOTIFY_SOCKET is
// unset and every call does nothing. Failures to send are ignored: the service
// manager then acts on its own time limits, which is what they are for.
#pragma once

#include <string>

#include "common/clock.h"

// "READY=1" (with "STATUS=Streaming"): the camera is open and the loop starts.
void NotifyServiceReady();
// "WATCHDOG=1": the loop made another pass (about two a second, at the camera's pace).
void NotifyServiceAlive();
// "STATUS=<text>", on one line: what `systemctl status` shows while the run waits.
void NotifyServiceStatus(const std::string& text);
// "STOPPING=1": the run is ending in order.
void NotifyServiceStopping();

// `inner` with sleeps that say "WATCHDOG=1" every few seconds while they last. For the
// recognizer, whose rate-limit wait (with the local reader off) can take most of a
// minute within one pass: a wait it chose, which must not pass for a stuck loop.
// Borrows `inner`, which must outlive it.
class AliveWhileSleeping final : public Clock {
 public:
  explicit AliveWhileSleeping(Clock& inner) : inner_(inner) {}
  MonoTime Now() override { return inner_.Now(); }
  TimePoint WallNow() override { return inner_.WallNow(); }
  bool Sleep(Duration d, const StopToken* stop = nullptr) override;

 private:
  Clock& inner_;
};
