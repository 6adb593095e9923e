// The review server's health requests: GET (or HEAD) /healthz and /metrics answer
// from the run's MonitorHealth (200 or 503 with a small JSON; the Prometheus text
// format), another method 405.
#pragma once

#include "common/health.h"

struct mg_connection;

// Answers one request for /healthz (or /metrics when `metrics`) from `monitor`;
// not-found when the run has none. Returns the status sent.
int ServeHealth(mg_connection* conn, const MonitorHealth* monitor, bool metrics);
