// The review page's trend chart: the readings that were posted over the last hours,
// drawn as an inline SVG.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "common/time_values.h"
#include "common/vitals.h"

// A reading that was posted, or (Available false) the moment the sensors were marked
// unavailable; the chart shows a gap from then until the next reading. Times are
// wall-clock times: the chart is for a person.
struct TrendPoint {
  TimePoint When;
  PerVital<int64_t> Value;
  bool Available = true;
};

// The chart covers at most the last 12 hours; the history keeps no more than that,
// and never more than kMaxTrendPoints points.
constexpr std::chrono::hours kTrendWindow{12};
constexpr size_t kMaxTrendPoints = 20000;

// Appends `point` and drops what has left the window: every point older than the
// window except the last of them, whose value still holds at the window's start.
void AddTrendPoint(std::deque<TrendPoint>& trend, TrendPoint point);

// An inline SVG (no scripts, no outside fonts or images): a panel per display value
// where the values' table puts it (SpO2 above with lines at 95 % and 90 %, heart rate
// below), each value held as a step from one posted reading to the next, up to `now`,
// with gaps where the sensors were unavailable. At most a few points per pixel
// column, however long the history.
std::string RenderTrendChart(const std::deque<TrendPoint>& trend, TimePoint now);
