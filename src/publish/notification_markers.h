// The marker files that throttle notifications across restarts: a notification that
// went out within the hour, by any run in this working directory, is not sent again.
// They say what was sent, not how: any notifier (Home Assistant's notify service
// today) is throttled by them.
#pragma once

#include "common/clock.h"

// Marker files ".startup_notified", ".detection_fail_notified" and
// ".camera_lost_notified" in the working directory. A marker is recent when it exists and the
// clock's wall time minus its modification time is under one hour (a time in the future counts as
// recent); a marker that cannot be examined is not recent. Callers test, send, and mark only after
// a successful send.
bool recentStartupNotification();
bool recentDetectionFailNotification();
bool recentStartupNotification(Clock& clock);
bool recentDetectionFailNotification(Clock& clock);
bool recentCameraLostNotification(Clock& clock);

// Writes the clock's wall time as local RFC 3339 ("2026-12-20T23:04:05+01:00", "Z" at
// UTC, no line end) into the marker, created 0644 or truncated, and sets its
// modification time to that same instant. A failure to write is ignored silently.
void markStartupNotification();
void markDetectionFailNotification();
void markStartupNotification(Clock& clock);
void markDetectionFailNotification(Clock& clock);
void markCameraLostNotification(Clock& clock);
