#include "run/service_notify.h"

#include <systemd/sd-daemon.h>

namespace {

// Far below the unit's WatchdogSec=60.
constexpr auto kAliveSlice = std::chrono::seconds(5);

// Keeps NOTIFY_SOCKET in the environment (the 0): nothing of this program reads it but
// sd_notify, and a later call must still find it.
void Send(const std::string& state) { (void)sd_notify(0, state.c_str()); }

}  // namespace

void NotifyServiceReady() { Send("READY=1\nSTATUS=Streaming"); }

void NotifyServiceAlive() { Send("WATCHDOG=1"); }

void NotifyServiceStatus(const std::string& text) {
  // One line: a line feed would start another assignment.
  std::string line = text.substr(0, 200);
  for (char& ch : line) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  Send("STATUS=" + line);
}

void NotifyServiceStopping() { Send("STOPPING=1"); }

bool AliveWhileSleeping::Sleep(Duration d, const StopToken* stop) {
  while (d > kAliveSlice) {
    if (!inner_.Sleep(kAliveSlice, stop)) return false;
    d -= kAliveSlice;
    NotifyServiceAlive();
  }
  return inner_.Sleep(d, stop);
}
