/*
 * Turns a frame's recognition result into a table row of the review page and keeps the list of
 * rows bounded. ReviewEntryOf decides whether a frame gets a row and flattens its result into an
 * entry, AddReviewRow stores that entry along with its crop images, and RenderReviewRow writes an
 * entry as HTML. An empty source string marks a crop that was not read: sourceName produces it,
 * and the rendering helpers test for it.
 */
#include "review/review_rows.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <utility>

#include "common/format.h"
#include "review/html_escape.h"
#include "review/review_crops.h"

namespace {

// The source is held by reference, so its string must outlive the view; RenderReviewRow builds a
// view just for the renderCrop call.
struct CropView {
  Vital display;
  int64_t value;
  const std::string& source;
  double conf;
};

std::string confidenceText(const CropView& crop) {
  if (crop.source.empty()) return "not read";
  // Rounding down keeps the text in step with the colour: 0.949 shows as 94%, not 95%, while
  // renderCrop marks it conf-low.
  return Format("%s, %d%%", EscapeHTML(crop.source, 20),
                static_cast<int64_t>(std::floor(std::clamp(crop.conf, 0.0, 1.0) * 100)));
}

std::string renderCrop(int64_t frame, const CropView& crop) {
  const std::string name = TraitsOf(crop.display).pageName;
  const std::string label = TraitsOf(crop.display).label;
  const std::string file = ReviewCropFile(frame, crop.display);
  // Zero counts as a value. A negative value or an empty source shows "?" and stays conf-low, even
  // at a confidence of 0.99.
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


// A row names only the sources a reader gave; a crop not read shows no source.
std::string sourceName(ValueSource source) {
  if (source == ValueSource::None || source == ValueSource::Unchanged) return "";
  return ValueSourceName(source);
}

// The cast matters, since std::isspace is undefined for negative char values. Text of nothing but
// whitespace ends up empty, which statusText shows as "not read".
std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Unchanged crops are not read again; when the last reading of them failed, their
// sources say None instead of Unchanged.
bool readAgain(const ProcessingResult& result) {
  bool noneRead = true;
  for (Vital v : kVitals) {
    // One empty or unchanged crop is enough to rule out a row for the whole frame.
    if (result.Crop[v].empty() || result.Source[v] == ValueSource::Unchanged) return false;
    noneRead = noneRead && result.Source[v] == ValueSource::None;
  }
  // With StatusNoChange, one source other than None is enough to keep the frame; other statuses
  // pass even when all sources are None.
  return !(result.Status == StatusNoChange && noneRead);
}

}  // namespace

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

Result<void> AddReviewRow(std::vector<ReviewEntry>& rows, ReviewEntry entry,
                          const PerVital<cv::Mat>& crops) {
  Result<void> outcome;
  for (Vital v : kVitals) {
    Result<void> saved = SaveReviewCrop(entry.FrameNum, v, crops[v]);
    if (outcome && !saved) outcome = std::move(saved);
  }
  rows.push_back(std::move(entry));
  if (rows.size() > kMaxReviewRows) {
    // New rows go to the back, so the oldest are at the front: 503 rows give a drop of 3. Images
    // are removed first, because the frame numbers come from the rows about to be erased.
    const auto drop = static_cast<std::ptrdiff_t>(rows.size() - kMaxReviewRows);
    for (auto it = rows.begin(); it != rows.begin() + drop; ++it) RemoveReviewCrops(it->FrameNum);
    rows.erase(rows.begin(), rows.begin() + drop);
  }
  return outcome;
}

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
