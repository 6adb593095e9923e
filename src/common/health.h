// How the running monitor is doing, for the review server's /healthz and /metrics.
//
// The run mode owns one MonitorHealth and hands it to the review server, which only
// reads it; the frame loop's thread records a fresh report after every pass. A loop
// that stops passing stops recording, so the age of the last reading keeps growing
// and the monitor turns unhealthy on its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/types.h"

// A reading counts as current this long after the display last showed it.
inline constexpr Duration kHealthyReadingAge = std::chrono::seconds(60);

// One pass's view of the monitor. Counters count since the start of the run.
struct HealthReport {
  // The newest reading the publisher accepted, and when the display last showed it;
  // absent before the first.
  std::optional<Reading> posted;
  MonoTime postedShownAt{};

  int64_t ReadingsPosted = 0;   // readings the publisher accepted
  int64_t FramesProcessed = 0;  // frames made into a base frame
  int64_t CacheHits = 0;        // crops answered from the digit cache
  int64_t RequestsSent = 0;     // requests sent to the vision service
  int64_t LocalReadings = 0;    // readings the local reader gave alone
  int64_t Disagreements = 0;    // sure local readings the service contradicted
  int64_t RefutedAnswers = 0;   // service answers the display refuted
  int64_t CameraReconnects = 0;
  int64_t MqttReconnects = 0;

  // Each peer in a word: camera "connecting", "ok" or "lost"; home_assistant and
  // vision "ok", "failing", "unknown" (not asked yet) or "off"; mqtt "connected",
  // "disconnected" or "off".
  std::string Camera = "connecting";
  std::string HomeAssistant = "unknown";
  std::string Mqtt = "off";
  std::string Vision = "unknown";
};

// The report of the last pass, shared between the loop's thread (Record) and the
// review server's threads (Latest, Now). Borrows the clock, which must outlive it.
class MonitorHealth {
 public:
  explicit MonitorHealth(Clock& clock) : clock_(clock) {}
  MonitorHealth(const MonitorHealth&) = delete;
  MonitorHealth& operator=(const MonitorHealth&) = delete;

  void Record(const HealthReport& report);
  HealthReport Latest() const;
  // The monotonic time the ages are measured against.
  MonoTime Now() const { return clock_.Now(); }

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  HealthReport report_;
};

// Seconds since the posted reading was last shown at `now`; absent before the first.
std::optional<double> LastReadingAgeSeconds(const HealthReport& report, MonoTime now);
// Whether a reading was posted within kHealthyReadingAge of `now`.
bool ReadingIsCurrent(const HealthReport& report, MonoTime now);
