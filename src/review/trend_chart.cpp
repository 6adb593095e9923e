/*
 * Turns the history of posted readings into one SVG string and trims that history as points
 * arrive. RenderTrendChart first settles the time axis, then one panel per display value, and
 * hands both to the helpers, which return pieces of markup to be joined. Every horizontal position
 * comes from TimeAxis::x and every data height from Panel::y, so curves, gaps, lines and labels
 * agree. SVG paints in document order, so the order of appending decides what lies on top. Nothing
 * is kept between calls; the history belongs to the caller.
 */
#include "review/trend_chart.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/format.h"

namespace {

// Units of the viewBox, not screen pixels: the picture scales with the page. The 56 units left of
// the plot hold the scale's numbers, the 60 right of it the labels of the reference lines.
constexpr int kChartWidth = 960;
constexpr int kChartHeight = 300;
constexpr int kPlotLeft = 56;
constexpr int kPlotRight = 900;

// The vertical scale of one value. `high` must be above `low`, as y() divides by their difference.
// SVG's y grows downwards, so `low` maps to `bottom`: with a range of 85 to 100, a value of 95
// lies two thirds of the way up.
struct Panel {
  Vital vital;
  int top;
  int bottom;
  int64_t low;
  int64_t high;
  double y(int64_t value) const {
    const double v = static_cast<double>(std::clamp(value, low, high));
    return bottom -
           (v - static_cast<double>(low)) * (bottom - top) / static_cast<double>(high - low);
  }
};

// The time axis spans the data: from the first point still in the window (12 hours at
// most) to now, so a run of a minute fills the width instead of a corner of it.
constexpr std::chrono::seconds kShortestAxis{30};
// Below this span minute labels would repeat; the labels then show seconds.
constexpr std::chrono::minutes kLabelSecondsBelow{10};

// Times outside the axis land on its nearer edge, so a reading from before the window starts at
// the left border. `end` must be later than `start`; halfway between them gives 56 + 422 = 478.
struct TimeAxis {
  TimePoint start;
  TimePoint end;
  int x(TimePoint t) const {
    const auto span = std::chrono::duration<double>(end - start).count();
    const auto at = std::chrono::duration<double>(std::clamp(t, start, end) - start).count();
    return kPlotLeft + static_cast<int>(std::lround(at / span * (kPlotRight - kPlotLeft)));
  }
};

// The panel of a value: always its shown range (85 to 100 %, 50 to 120 bpm), widened
// to hold every value in the window, in steps of 5, but never past the plausible range.
Panel panelOf(const std::deque<TrendPoint>& trend, Vital vital) {
  const VitalTraits& traits = TraitsOf(vital);
  int64_t low = traits.chart.shownLow;
  int64_t high = traits.chart.shownHigh;
  for (const TrendPoint& p : trend) {
    if (!p.Available) continue;
    const int64_t v = p.Value[vital];
    // Rounds down to a step of 5, for example 83 to 80.
    low = std::min(low, v - v % 5);
    // Rounds up: 103 becomes 105. The outer `% 5` keeps a multiple such as 100 where it is instead
    // of raising it to 105.
    high = std::max(high, v + (5 - v % 5) % 5);
  }
  return Panel{vital, traits.chart.top, traits.chart.bottom, std::max(low, traits.min),
               std::min(high, traits.max)};
}

// `x` is a whole unit so that vertices of one column compare equal; `y` keeps its fraction until
// it is printed.
struct Vertex {
  int x;
  double y;
};

// Vertices in one pixel column draw a vertical stroke; its first, lowest, highest and
// last vertex draw the same stroke, so a night of readings stays a small path.
void appendRun(std::string& path, const std::vector<Vertex>& run) {
  size_t i = 0;
  bool first = true;
  while (i < run.size()) {
    size_t j = i;
    double low = run[i].y, high = run[i].y;
    while (j + 1 < run.size() && run[j + 1].x == run[i].x) {
      ++j;
      low = std::min(low, run[j].y);
      high = std::max(high, run[j].y);
    }
    // Heights of 80, 40, 60 in one column become 80, 40, 80, 60. The first and last must stay in
    // place, as the lines from and to the neighbouring columns join there. Dropping adjacent
    // repeats leaves a single point for a flat column.
    std::vector<double> ys = {run[i].y, low, high, run[j].y};
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    for (double y : ys) {
      path += Format(first ? "M%d %.1f" : " L%d %.1f", run[i].x, y);
      first = false;
    }
    i = j + 1;
  }
}

// The series as steps: each posted value holds until the next reading, a gap, or `now`.
std::string seriesPath(const std::deque<TrendPoint>& trend, const TimeAxis& axis,
                       const Panel& panel) {
  std::string path;
  std::vector<Vertex> run;
  // Ends the current stretch. The next one opens with its own "M", so no line is drawn across a
  // gap.
  auto finish = [&] {
    if (run.size() > 1) {
      if (!path.empty()) path += ' ';
      appendRun(path, run);
    }
    run.clear();
  };
  for (size_t i = 0; i < trend.size(); ++i) {
    const TrendPoint& p = trend[i];
    const TimePoint until = i + 1 < trend.size() ? trend[i + 1].When : axis.end;
    if (!p.Available) {
      finish();
      continue;
    }
    if (until < axis.start) continue;  // replaced before the window opens
    const double y = panel.y(p.Value[panel.vital]);
    // Two vertices per reading make the flat part of the step. The next reading starts at the same
    // x, which adds the vertical part.
    run.push_back({axis.x(p.When), y});
    run.push_back({axis.x(until), y});
  }
  finish();
  return path;
}

std::string unavailableSpans(const std::deque<TrendPoint>& trend, const TimeAxis& axis) {
  std::string out;
  for (size_t i = 0; i < trend.size(); ++i) {
    if (trend[i].Available) continue;
    const TimePoint until = i + 1 < trend.size() ? trend[i + 1].When : axis.end;
    if (until < axis.start) continue;
    const int x0 = axis.x(trend[i].When);
    // Even an outage shorter than one column stays visible, one unit wide.
    const int x1 = std::max(axis.x(until), x0 + 1);
    out += Format(
        "        <rect x=\"%d\" y=\"16\" width=\"%d\" height=\"256\" fill=\"#444\" "
        "opacity=\"0.35\"><title>sensors unavailable</title></rect>\n",
        x0, (x1 - x0));
  }
  return out;
}

// `latest` is empty or brings its own leading space, so the caption has no double space when there
// is no value to show.
std::string panelFrame(const Panel& panel, const std::string& latest) {
  std::string out;
  out += Format(
      "        <rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" "
      "stroke=\"#444\"/>\n",
      kPlotLeft, panel.top, (kPlotRight - kPlotLeft), (panel.bottom - panel.top));
  for (int64_t v : {panel.low, panel.high}) {
    out += Format(
        "        <text x=\"%d\" y=\"%.1f\" text-anchor=\"end\" dominant-baseline=\"middle\">"
        "%d</text>\n",
        (kPlotLeft - 6), panel.y(v), v);
  }
  const VitalTraits& traits = TraitsOf(panel.vital);
  out += Format("        <text x=\"%d\" y=\"%d\" fill=\"%s\">%s%s %s</text>\n", (kPlotLeft + 6),
                (panel.top + 14), std::string(traits.chart.colour), std::string(traits.label),
                latest, std::string(traits.unit));
  return out;
}

std::string referenceLine(const Panel& panel, int64_t value) {
  const double y = panel.y(value);
  return Format(
      "        <line class=\"ref-%d\" x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" "
      "stroke=\"#888\" stroke-dasharray=\"6 4\"/>\n"
      "        <text x=\"%d\" y=\"%.1f\" dominant-baseline=\"middle\">%d%s</text>\n",
      value, kPlotLeft, y, kPlotRight, y, (kPlotRight + 6), y, value,
      std::string(TraitsOf(panel.vital).unit));
}

std::string timeLabels(const TimeAxis& axis) {
  std::string out;
  constexpr int kTicks = 4;
  for (int i = 0; i <= kTicks; ++i) {
    // Multiplying before dividing makes the last tick exactly `end`. The five ticks fall at x =
    // 56, 267, 478, 689 and 900; the outer two labels are anchored inwards to stay within the
    // plot.
    const TimePoint t = axis.start + (axis.end - axis.start) * i / kTicks;
    const char* anchor = i == 0 ? "start" : i == kTicks ? "end" : "middle";
    out += Format(
        "        <text x=\"%d\" y=\"292\" text-anchor=\"%s\">%s</text>\n", axis.x(t),
        std::string(anchor),
        FormatLocalTime(t, axis.end - axis.start < kLabelSecondsBelow ? "%H:%M:%S" : "%H:%M"));
  }
  return out;
}

}  // namespace

void AddTrendPoint(std::deque<TrendPoint>& trend, TrendPoint point) {
  trend.push_back(point);
  // The window is measured back from the new point, not from the clock, and trimming from the
  // front relies on points arriving in time order. With points at 01:00 and 02:00 and a new one at
  // 14:30, the window starts at 02:30: 01:00 goes, 02:00 stays.
  const TimePoint start = point.When - kTrendWindow;
  while (trend.size() > 1 && trend[1].When <= start) trend.pop_front();
  while (trend.size() > kMaxTrendPoints) trend.pop_front();
}

std::string RenderTrendChart(const std::deque<TrendPoint>& trend, TimePoint now) {
  TimeAxis axis{now - kTrendWindow, now};
  if (!trend.empty()) axis.start = std::max(axis.start, trend.front().When);
  // Keeps the span at 30 seconds or more, which also keeps TimeAxis::x from dividing by zero. A
  // first point 10 seconds old gives an axis of 30 seconds, one 90 minutes old an axis of 90
  // minutes.
  axis.start = std::min(axis.start, now - kShortestAxis);

  PerVital<Panel> panels;
  for (Vital v : kVitals) panels[v] = panelOf(trend, v);
  const TrendPoint* latest = nullptr;
  for (const TrendPoint& p : trend) latest = &p;
  // After an outage mark the captions show no number, as the last reading no longer holds.
  const bool showLatest = latest != nullptr && latest->Available;

  std::string out = Format(
      "    <svg id=\"trend\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\" "
      "width=\"100%%\" style=\"max-width: %dpx; display: block; background: #0a0a0a; "
      "border: 1px solid #444;\" role=\"img\" aria-label=\"SpO2 and heart rate of the "
      "posted readings\">\n",
      kChartWidth, kChartHeight, kChartWidth);
  out += "      <g font-size=\"12\" fill=\"#ccc\">\n";
  // Comes first so that the grey spans lie beneath frames, lines and text.
  out += unavailableSpans(trend, axis);
  for (Vital v : kVitals) {
    out += panelFrame(panels[v], showLatest ? " " + std::to_string(latest->Value[v]) : "");
    for (int64_t reference : TraitsOf(v).chart.references) {
      // A reference of 0 stands for no line.
      if (reference != 0) out += referenceLine(panels[v], reference);
    }
  }
  out += timeLabels(axis);
  if (trend.empty()) {
    out += Format(
        "        <text x=\"%d\" y=\"150\" text-anchor=\"middle\">No reading posted yet</text>\n",
        (kPlotLeft + kPlotRight) / 2);
  }
  out += "      </g>\n";
  // The curves come last, above everything else. Each path is written even without readings, with
  // an empty `d` that draws nothing.
  for (Vital v : kVitals) {
    out += Format(
        "      <path class=\"series-%s\" d=\"%s\" fill=\"none\" stroke=\"%s\" "
        "stroke-width=\"2\"/>\n",
        std::string(TraitsOf(v).pageName), seriesPath(trend, axis, panels[v]),
        std::string(TraitsOf(v).chart.colour));
  }
  out += "    </svg>\n";
  return out;
}
