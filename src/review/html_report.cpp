#include "review/html_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <utility>

#include "common/fd.h"
#include "common/format.h"
#include "common/log.h"
#include "common/replace_file.h"
#include "layout/base_frame.h"
#include "review/frame_picture.h"
#include "review/html_escape.h"

namespace {

const std::string kReviewPage = "review/review.html";

constexpr std::string_view kHeadTop = R"HTML(<!DOCTYPE html>
<html>
<head>
    <meta charset="UTF-8">
    <title>Pulse-Ox Recognition Review</title>
    <style>
        body { font-family: Arial, sans-serif; margin: 20px; background: #000; color: #fff; }
        h1 { color: #fff; }
        table { border-collapse: collapse; width: 100%; margin-top: 20px; }
        th, td { border: 1px solid #444; padding: 12px; text-align: center; }
        th { background-color: #2a5c2e; color: white; }
        tr:nth-child(even) { background-color: #1a1a1a; }
        tr:nth-child(odd) { background-color: #0a0a0a; }
        .conf-high { color: #4CAF50; font-weight: bold; }
        .conf-low { color: #f44336; font-weight: bold; }
        .crop-img { max-height: 60px; cursor: pointer; transition: transform 0.2s; border: 2px solid #444; }
        .crop-img:hover { opacity: 0.8; border-color: #4CAF50; }
        .ocr-value { font-size: 42px; font-weight: bold; }
        p { color: #ccc; }
        strong { color: #fff; }
        code { background: #222; padding: 2px 6px; border-radius: 3px; color: #4CAF50; }
        .modal { display: none; position: fixed; z-index: 1000; left: 0; top: 0; width: 100%; height: 100%; background-color: rgba(0, 0, 0, 0.95); }
        .modal-content { position: absolute; top: 50%; left: 50%; transform: translate(-50%, -50%); max-width: 90%; max-height: 90%; }
        .close { position: absolute; top: 20px; right: 35px; color: #f1f1f1; font-size: 40px; font-weight: bold; cursor: pointer; }
        .close:hover { color: #bbb; }
        .approve-input { width: 60px; font-size: 18px; padding: 5px; text-align: center; background: #222; color: #fff; border: 2px solid #444; border-radius: 4px; }
        .approve-input:focus { border-color: #4CAF50; outline: none; }
        .approve-input.success { border-color: #4CAF50; background: #1a3a1a; }
        .approve-input.error { border-color: #f44336; background: #3a1a1a; }
        .approve-status { font-size: 12px; margin-top: 5px; }
    </style>
    <script>
        function enlargeImage(imgSrc) {
            document.getElementById('imageModal').style.display = 'block';
            document.getElementById('enlargedImg').src = imgSrc;
        }

        function closeModal() {
            document.getElementById('imageModal').style.display = 'none';
        }

        window.onclick = function(event) {
            const modal = document.getElementById('imageModal');
            if (event.target === modal) {
                modal.style.display = 'none';
            }
        };

        // The server's reason for refusing a number, in the row under its input.
        function showRefusal(input, data) {
            const status = input.parentElement
                ? input.parentElement.querySelector('.approve-status') : null;
            if (status && data && typeof data.message === 'string' && data.message) {
                status.textContent = data.message;
            }
        }

        function approve(input, frame, display) {
            const number = parseInt(input.value, 10);
            if (isNaN(number) || number < 0 || number > 200) {
                input.className = 'approve-input error';
                return;
            }
            fetch('/approve', {
                method: 'POST',
                headers: { 'Content-Type': 'application/json' },
                body: JSON.stringify({ frame: frame, display: display, number: number })
            })
                .then(response => response.json())
                .then(data => {
                    if (data && data.status === 'ok') {
                        input.className = 'approve-input success';
                        input.disabled = true;
                        const img = document.getElementById('img_' + frame + '_' + display);
                        if (img) {
                            img.style.opacity = '0.3';
                        }
                    } else {
                        input.className = 'approve-input error';
                        showRefusal(input, data);
                    }
                })
                .catch(error => {
                    console.error('Approve failed:', error);
                    input.className = 'approve-input error';
                });
        }

        function handleKey(event, input, frame, display) {
            if (event.key === 'Enter') {
                approve(input, frame, display);
            }
        }
    </script>
</head>
<body>
    <div id="imageModal" class="modal" onclick="closeModal()">
        <span class="close" onclick="closeModal()">&times;</span>
        <img class="modal-content" id="enlargedImg">
    </div>
    <h1>Pulse-Ox Recognition Review (Live)</h1>
    <p><strong>Tip:</strong> Type correct number in input box and press Enter to save as template</p>
    <p><em>Refresh page to see latest frames...</em></p>
)HTML";

// Once the run has ended the page no longer changes: it says so instead of calling
// itself live and asking for a refresh that would show nothing new.
constexpr std::string_view kLiveLines[] = {
    "    <h1>Pulse-Ox Recognition Review (Live)</h1>\n",
    "    <p><em>Refresh page to see latest frames...</em></p>\n",
};
constexpr std::string_view kFinishedLines[] = {
    "    <h1>Pulse-Ox Recognition Review</h1>\n",
    "    <p><em>This run has ended: the page no longer changes.</em></p>\n",
};

// The chart stands between the guidance and the table once there is something to show.
constexpr std::string_view kTableTop = R"HTML(    <table>
        <tr>
            <th>Frame</th>
            <th>Time</th>
            <th>SpO2 / HR</th>
        </tr>
)HTML";

constexpr std::string_view kFooter = R"HTML(    </table>
    <p style="margin-top: 20px;"><strong>Color of a value: how sure the reader was of it</strong> (not a clinical threshold): <span class="conf-high">green, at least 95% sure</span>, <span class="conf-low">red, less sure</span></p>
</body>
</html>)HTML";

std::string errnoText(int err) { return std::strerror(err); }

// A regular file only writes short when the disk is full; that is reported.
Result<void> writePage(int fd, std::string_view text, const std::string& name = kReviewPage) {
  if (auto written = WriteAll(fd, text); !written) {
    return Fail("failed to write " + name + ": " + written.error().message);
  }
  return {};
}

std::string cropPath(int64_t frame, Vital display) {
  return "review/" + ReviewCropFile(frame, display);
}

Result<void> saveCrop(int64_t frame, Vital display, const cv::Mat& crop) {
  const std::string path = cropPath(frame, display);
  if (crop.empty()) return Fail("failed to write " + path + ": empty image");
  std::vector<uchar> png;
  try {
    if (!cv::imencode(".png", crop, png)) return Fail("failed to write " + path + ": no encoder");
  } catch (const cv::Exception& e) {
    return Fail("failed to write " + path + ": " + e.what());
  }
  return ReplaceFileWhole(path,
                          std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

void removeCrops(int64_t frame) {
  for (Vital v : kVitals) ::unlink(cropPath(frame, v).c_str());
}

// ---- Rows ----------------------------------------------------------------------

struct CropView {
  Vital display;
  int64_t value;
  const std::string& source;
  double conf;
};

std::string confidenceText(const CropView& crop) {
  if (crop.source.empty()) return "not read";
  return Format("%s, %d%%", EscapeHTML(crop.source, 20),
                static_cast<int64_t>(std::floor(std::clamp(crop.conf, 0.0, 1.0) * 100)));
}

std::string renderCrop(int64_t frame, const CropView& crop) {
  const std::string name = TraitsOf(crop.display).pageName;
  const std::string label = TraitsOf(crop.display).label;
  const std::string file = ReviewCropFile(frame, crop.display);
  const bool read = crop.value >= 0 && !crop.source.empty();
  const char* sure = read && crop.conf >= kSureConfidence ? "conf-high" : "conf-low";
  std::string out;
  out +=
      "                <div style=\"display: inline-block; margin: 0 18px; vertical-align: "
      "top;\">\n";
  out += Format(
      "                    <img class=\"crop-img\" id=\"img_%d_%s\" src=\"%s\" alt=\"%s crop of "
      "frame %d\" onclick=\"enlargeImage('%s')\">\n",
      frame, name, file, label, frame, file);
  out += Format("                    <div class=\"ocr-value %s\">%s</div>\n", std::string(sure),
                read ? std::to_string(crop.value) : std::string("?"));
  out += Format(
      "                    <input class=\"approve-input\" type=\"text\" inputmode=\"numeric\" "
      "maxlength=\"3\" title=\"Correct %s\" onkeydown=\"handleKey(event, this, %d, '%s')\">\n",
      label, frame, name);
  out += Format("                    <div class=\"approve-status\">%s: %s</div>\n", label,
                confidenceText(crop));
  out += "                </div>\n";
  return out;
}

std::string statusText(const ReviewEntry& e) {
  if (e.Failed) {
    return "<p class=\"conf-low\">Refused: " +
           EscapeHTML(e.FailureReason.empty() ? "not read" : e.FailureReason, 200) + "</p>";
  }
  return e.NewReading ? "<p>New reading</p>" : "<p>Same as the last posted reading</p>";
}

// ---- Trend chart ---------------------------------------------------------------

constexpr int kChartWidth = 960;
constexpr int kChartHeight = 300;
constexpr int kPlotLeft = 56;
constexpr int kPlotRight = 900;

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
    low = std::min(low, v - v % 5);
    high = std::max(high, v + (5 - v % 5) % 5);
  }
  return Panel{vital, traits.chart.top, traits.chart.bottom, std::max(low, traits.min),
               std::min(high, traits.max)};
}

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
    const int x1 = std::max(axis.x(until), x0 + 1);
    out += Format(
        "        <rect x=\"%d\" y=\"16\" width=\"%d\" height=\"256\" fill=\"#444\" "
        "opacity=\"0.35\"><title>sensors unavailable</title></rect>\n",
        x0, (x1 - x0));
  }
  return out;
}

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

std::string_view ReviewHTMLHead() {
  static const std::string head = std::string(kHeadTop) + std::string(kTableTop);
  return head;
}
std::string_view ReviewHTMLFooter() { return kFooter; }

Result<void> initReviewHTML() {
  // Closed on every path; a failing close(2) is deliberately ignored.
  const UniqueFd file(::open(kReviewPage.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) {
    return Fail(std::string("failed to write ") + kReviewPage + ": " + errnoText(errno));
  }
  // An existing page keeps its old mode through O_TRUNC, and the umask narrows a new
  // one; the server must be able to read it and nobody else may write it.
  if (::fchmod(file.get(), 0644) != 0) {
    return Fail(std::string("failed to write ") + kReviewPage + ": " + errnoText(errno));
  }
  return writePage(file.get(), ReviewHTMLHead());
}

std::string FinishedReviewPage(std::string page) {
  for (size_t i = 0; i < std::size(kLiveLines); ++i) {
    // Only the head's own lines: a row cannot hold them, since its text is escaped.
    const size_t at = page.find(kLiveLines[i]);
    if (at != std::string::npos) page.replace(at, kLiveLines[i].size(), kFinishedLines[i]);
  }
  return page + std::string(kFooter);
}

Result<void> closeReviewHTML() {
  // No O_CREAT: a page deleted during the run must stay deleted rather than come back
  // as a footer without a head. Opened for writing so that what cannot be written
  // (a directory) fails here, as opening it to append did.
  const UniqueFd file(::open(kReviewPage.c_str(), O_RDWR | O_CLOEXEC));
  if (!file.valid()) {
    return Fail(std::string("failed to open ") + kReviewPage + ": " + errnoText(errno));
  }
  std::string page;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("failed to open ") + kReviewPage + ": " + errnoText(errno));
    if (n == 0) break;
    page.append(buf, static_cast<size_t>(n));
  }
  // Replaced whole, like every rewrite during the run: a browser never sees the
  // live head with half a footer.
  return ReplaceFileWhole(kReviewPage, FinishedReviewPage(std::move(page)));
}

std::string ReviewCropFile(int64_t frame, Vital display) {
  return "frame_" + std::to_string(frame) + "_" + TraitsOf(display).pageName + ".png";
}

std::string RenderReviewRow(const ReviewEntry& e) {
  std::string out = "        <tr>\n";
  out += Format("            <td>%d</td>\n", e.FrameNum);
  out += Format("            <td>%s</td>\n", EscapeHTML(e.Timestamp, 40));
  out += "            <td>\n";
  for (Vital v : kVitals) out += renderCrop(e.FrameNum, {v, e.Value[v], e.Source[v], e.Conf[v]});
  out += "                " + statusText(e) + "\n";
  out += "            </td>\n";
  out += "        </tr>\n";
  return out;
}

Result<cv::Mat> LoadReviewCrop(int64_t frame, Vital display) {
  const std::string path = cropPath(frame, display);
  cv::Mat crop;
  try {
    crop = cv::imread(path, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    crop.release();
  }
  if (crop.empty()) return Fail("no crop for frame " + std::to_string(frame));
  return crop;
}

void AddTrendPoint(std::deque<TrendPoint>& trend, TrendPoint point) {
  trend.push_back(point);
  const TimePoint start = point.When - kTrendWindow;
  while (trend.size() > 1 && trend[1].When <= start) trend.pop_front();
  while (trend.size() > kMaxTrendPoints) trend.pop_front();
}

std::string RenderTrendChart(const std::deque<TrendPoint>& trend, TimePoint now) {
  TimeAxis axis{now - kTrendWindow, now};
  if (!trend.empty()) axis.start = std::max(axis.start, trend.front().When);
  axis.start = std::min(axis.start, now - kShortestAxis);

  PerVital<Panel> panels;
  for (Vital v : kVitals) panels[v] = panelOf(trend, v);
  const TrendPoint* latest = nullptr;
  for (const TrendPoint& p : trend) latest = &p;
  const bool showLatest = latest != nullptr && latest->Available;

  std::string out = Format(
      "    <svg id=\"trend\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\" "
      "width=\"100%%\" style=\"max-width: %dpx; display: block; background: #0a0a0a; "
      "border: 1px solid #444;\" role=\"img\" aria-label=\"SpO2 and heart rate of the "
      "posted readings\">\n",
      kChartWidth, kChartHeight, kChartWidth);
  out += "      <g font-size=\"12\" fill=\"#ccc\">\n";
  out += unavailableSpans(trend, axis);
  for (Vital v : kVitals) {
    out += panelFrame(panels[v], showLatest ? " " + std::to_string(latest->Value[v]) : "");
    for (int64_t reference : TraitsOf(v).chart.references) {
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

std::string RenderReviewPage(const std::vector<ReviewEntry>& rows,
                             const std::deque<TrendPoint>& trend, TimePoint now,
                             const std::string& picture) {
  std::string page(kHeadTop);
  page += picture;
  page += RenderTrendChart(trend, now);
  page += kTableTop;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) page += RenderReviewRow(*it);
  return page;
}

Result<void> WriteReviewPage(const std::vector<ReviewEntry>& rows,
                             const std::deque<TrendPoint>& trend, TimePoint now,
                             const std::string& picture) {
  return ReplaceFileWhole(kReviewPage, RenderReviewPage(rows, trend, now, picture));
}

Result<void> AddReviewRow(std::vector<ReviewEntry>& rows, ReviewEntry entry,
                          const PerVital<cv::Mat>& crops) {
  Result<void> outcome;
  for (Vital v : kVitals) {
    Result<void> saved = saveCrop(entry.FrameNum, v, crops[v]);
    if (outcome && !saved) outcome = std::move(saved);
  }
  rows.push_back(std::move(entry));
  if (rows.size() > kMaxReviewRows) {
    const auto drop = static_cast<std::ptrdiff_t>(rows.size() - kMaxReviewRows);
    for (auto it = rows.begin(); it != rows.begin() + drop; ++it) removeCrops(it->FrameNum);
    rows.erase(rows.begin(), rows.begin() + drop);
  }
  return outcome;
}

namespace {

// A row names only the sources a reader gave; a crop not read shows no source.
std::string sourceName(ValueSource source) {
  if (source == ValueSource::None || source == ValueSource::Unchanged) return "";
  return ValueSourceName(source);
}

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Unchanged crops are not read again; when the last reading of them failed, their
// sources say None instead of Unchanged.
bool readAgain(const ProcessingResult& result) {
  bool noneRead = true;
  for (Vital v : kVitals) {
    if (result.Crop[v].empty() || result.Source[v] == ValueSource::Unchanged) return false;
    noneRead = noneRead && result.Source[v] == ValueSource::None;
  }
  return !(result.Status == StatusNoChange && noneRead);
}

}  // namespace

std::optional<ReviewEntry> ReviewEntryOf(const ProcessingResult& result) {
  if (!readAgain(result)) return std::nullopt;
  ReviewEntry e;
  e.FrameNum = result.Reading.FrameNum;
  e.Timestamp = result.Reading.Timestamp;
  e.Value = result.Reading.Value;
  e.Digits = result.Reading.Digits;
  e.Failed = result.Status == StatusCorrupted || result.Status == StatusLowConfidence;
  e.FailureReason = e.Failed ? trimmed(result.FailureReason) : "";
  for (Vital v : kVitals) {
    e.Source[v] = sourceName(result.Source[v]);
    if (result.Unchecked[v]) e.Source[v] += " unchecked";
    e.Conf[v] = result.Conf[v];
  }
  e.NewReading = result.ShouldPost;
  return e;
}

void ReviewPage::AddFrame(const ProcessingResult& result) {
  if (auto entry = ReviewEntryOf(result)) {
    auto saved = AddReviewRow(rows_, std::move(*entry), result.Crop);
    if (!saved && !cropsFailing_) {
      logMessage(LogTarget::Both, LogLevel::Warning, "Warning: Could not save review crops: %v",
                 saved.error());
    }
    cropsFailing_ = !saved;
    changed_ = true;
  }
  if (changed_ && (!lastWrite_ || clock_.Now() - *lastWrite_ >= kReviewRewriteInterval)) {
    writeRows();
  }
}

void ReviewPage::AddPosted(const Reading& reading) {
  AddTrendPoint(trend_, {clock_.WallNow(), reading.Value, true});
  changed_ = true;
}

void ReviewPage::AddUnavailable() {
  if (!trend_.empty() && !trend_.back().Available) return;
  AddTrendPoint(trend_, {clock_.WallNow(), {}, false});
  changed_ = true;
}

void ReviewPage::ShowFrame(const cv::Mat& frame, const ScreenLayout& layout, int64_t frameNum,
                           double rotation) {
  pendingFrame_ = PendingFrame{frame, layout, frameNum,
                               FormatLocalTime(clock_.WallNow(), "%H:%M:%S"), rotation};
  if (!lastPicture_ || clock_.Now() - *lastPicture_ >= kFramePictureInterval) changed_ = true;
}

void ReviewPage::ShowCameraFrame(const cv::Mat& camera, const ScreenLayout& layout,
                                 int64_t frameNum, double rotation) {
  ShowFrame(camera, layout, frameNum, rotation);
  pendingFrame_->camera = true;
}

void ReviewPage::savePicture() {
  if (!pendingFrame_) return;
  const PendingFrame pending = std::move(*pendingFrame_);
  pendingFrame_.reset();
  lastPicture_ = clock_.Now();
  const cv::Mat base = pending.camera ? prepareBaseFrame(pending.frame) : pending.frame;
  const cv::Mat level = pending.rotation == 0 ? base : RotateImage(base, pending.rotation);
  auto saved = SaveFramePicture(DrawFramePicture(level, pending.layout));
  if (!saved) {
    if (!pictureFailing_) {
      logMessage(LogTarget::Both, LogLevel::Warning,
                 "Warning: Could not save the frame picture: %v", saved.error());
    }
    pictureFailing_ = true;
    return;
  }
  pictureFailing_ = false;
  pictureBlock_ = RenderFramePicture(pending.frameNum, pending.time);
}

void ReviewPage::Flush() {
  if (changed_) writeRows();
}

void ReviewPage::writeRows() {
  lastWrite_ = clock_.Now();
  savePicture();
  auto written = WriteReviewPage(rows_, trend_, clock_.WallNow(), pictureBlock_);
  if (!written) {
    if (!failing_) {
      logMessage(LogTarget::Both, LogLevel::Warning, "Warning: Could not update review HTML: %v",
                 written.error());
    }
    failing_ = true;
    return;
  }
  failing_ = false;
  changed_ = false;
}

Result<void> ChartedPublisher::Publish(const Reading& reading) {
  Result<void> published = inner_.Publish(reading);
  if (published) page_.AddPosted(reading);
  return published;
}

Result<void> ChartedPublisher::MarkUnavailable() {
  page_.AddUnavailable();
  return inner_.MarkUnavailable();
}
