// The answers of the review server's /healthz and /metrics, from a health report and
// the time they are asked at: pure, so each can be checked without a server.
#pragma once

#include <string>

#include "common/health.h"

struct HealthAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};

// /healthz: 200 when a reading was posted within the last 60 s, else 503, with
// {"status":"ok"|"stale","last_reading_age_s":<seconds, one decimal, or null before
// the first reading>,"camera":..,"home_assistant":..,"mqtt":..,"vision":..}.
HealthAnswer HealthzAnswer(const HealthReport& report, MonoTime now);

// /metrics in the Prometheus text format (version 0.0.4), every family with its HELP
// and TYPE lines: the run's counters ("quillet_..._total"), each display value last
// posted (its gauge in the values' table, as "quillet_spo2_percent"; NaN while no
// reading is current) and the age of the last reading (+Inf before the first).
HealthAnswer MetricsAnswer(const HealthReport& report, MonoTime now);
