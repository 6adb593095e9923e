#include "publish/notification_markers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "common/fd.h"

namespace {

constexpr const char* kStartupMarker = ".startup_notified";
constexpr const char* kDetectionFailMarker = ".detection_fail_notified";
constexpr const char* kCameraLostMarker = ".camera_lost_notified";
constexpr auto kMarkerValidFor = std::chrono::hours(1);

TimePoint fileModTime(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// A marker's age is a wall-clock difference: it outlives the process, and only
// the file's modification time says when it was written.
bool markerIsRecent(const char* path, Clock& clock) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  return clock.WallNow() - fileModTime(st) < kMarkerValidFor;
}

// Local time as RFC 3339 with whole seconds: "2026-12-20T23:04:05+01:00", or "Z"
// for a zero offset.
std::string rfc3339Local(TimePoint t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char out[40];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string text = out;
  long off = tm.tm_gmtoff;
  if (off == 0) return text + "Z";
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(out, sizeof out, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return text + out;
}

timespec toTimespec(TimePoint t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void writeMarker(const char* path, Clock& clock) {
  const TimePoint now = clock.WallNow();
  const UniqueFd file(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) return;
  (void)WriteAll(file.get(), rfc3339Local(now));
  // The age test reads the modification time, so it must be the clock's instant
  // of the mark (the same as the write time with the real clock).
  const timespec times[2] = {toTimespec(now), toTimespec(now)};
  (void)::futimens(file.get(), times);
}

}  // namespace

bool recentStartupNotification() { return recentStartupNotification(RealClock()); }
bool recentDetectionFailNotification() { return recentDetectionFailNotification(RealClock()); }
bool recentStartupNotification(Clock& clock) { return markerIsRecent(kStartupMarker, clock); }
bool recentDetectionFailNotification(Clock& clock) {
  return markerIsRecent(kDetectionFailMarker, clock);
}

bool recentCameraLostNotification(Clock& clock) { return markerIsRecent(kCameraLostMarker, clock); }

void markStartupNotification() { markStartupNotification(RealClock()); }
void markDetectionFailNotification() { markDetectionFailNotification(RealClock()); }
void markStartupNotification(Clock& clock) { writeMarker(kStartupMarker, clock); }
void markDetectionFailNotification(Clock& clock) { writeMarker(kDetectionFailMarker, clock); }
void markCameraLostNotification(Clock& clock) { writeMarker(kCameraLostMarker, clock); }
