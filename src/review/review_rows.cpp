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


// A row names only the sources a reader gave; a crop not read shows no source.
std::string sourceName(ValueSource source) {
  if (source == ValueSource::None || source == ValueSource::Unchanged) return "";
  return ValueSourceName(source);
}

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

}  // namespace

std::string RenderReviewRow(const ReviewEntry& e) {
  std::string out = "        <tr>\n";
  out += Format("            <td>%d</td>\n", e.FrameNum);
  out += Format("            <td>%s</td>\n", EscapeHTML(e.Timestamp, 40));
  out += "            <td>\n";
  out += renderCrop(e.FrameNum, {Vital::SpO2, e.SpO2Value, e.SpO2Source, e.SpO2Conf});
  out += renderCrop(e.FrameNum, {Vital::HR, e.HRValue, e.HRSource, e.HRConf});
  out += "                " + statusText(e) + "\n";
  out += "            </td>\n";
  out += "        </tr>\n";
  return out;
}

Result<void> AddReviewRow(std::vector<ReviewEntry>& rows, ReviewEntry entry,
                          const cv::Mat& spo2Crop, const cv::Mat& hrCrop) {
  Result<void> outcome = SaveReviewCrop(entry.FrameNum, Vital::SpO2, spo2Crop);
  Result<void> hr = SaveReviewCrop(entry.FrameNum, Vital::HR, hrCrop);
  if (outcome && !hr) outcome = hr;
  rows.push_back(std::move(entry));
  if (rows.size() > kMaxReviewRows) {
    const auto drop = static_cast<std::ptrdiff_t>(rows.size() - kMaxReviewRows);
    for (auto it = rows.begin(); it != rows.begin() + drop; ++it) RemoveReviewCrops(it->FrameNum);
    rows.erase(rows.begin(), rows.begin() + drop);
  }
  return outcome;
}

std::optional<ReviewEntry> ReviewEntryOf(const ProcessingResult& result) {
  if (result.SpO2Crop.empty() || result.HRCrop.empty()) return std::nullopt;
  // Unchanged crops are not read again; when the last reading of them failed, their
  // sources say None instead of Unchanged.
  const bool unchanged =
      result.SpO2Source == ValueSource::Unchanged || result.HRSource == ValueSource::Unchanged ||
      (result.Status == StatusNoChange && result.SpO2Source == ValueSource::None);
  if (unchanged) return std::nullopt;
  ReviewEntry e;
  e.FrameNum = result.Reading.FrameNum;
  e.Timestamp = result.Reading.Timestamp;
  const PerVital<DigitDetail>& digits = result.Reading.Digits;
  e.SpO2Value = result.Reading.Value[Vital::SpO2];
  e.SpO2LeftDigit = digits[Vital::SpO2].LeftDigit;
  e.SpO2LeftConf = digits[Vital::SpO2].LeftConf;
  e.SpO2RightDigit = digits[Vital::SpO2].RightDigit;
  e.SpO2RightConf = digits[Vital::SpO2].RightConf;
  e.HRValue = result.Reading.Value[Vital::HR];
  e.HRLeftDigit = digits[Vital::HR].LeftDigit;
  e.HRLeftConf = digits[Vital::HR].LeftConf;
  e.HRRightDigit = digits[Vital::HR].RightDigit;
  e.HRRightConf = digits[Vital::HR].RightConf;
  e.Failed = result.Status == StatusCorrupted || result.Status == StatusLowConfidence;
  e.FailureReason = e.Failed ? trimmed(result.FailureReason) : "";
  e.SpO2Source = sourceName(result.SpO2Source);
  if (result.SpO2Unchecked) e.SpO2Source += " unchecked";
  e.SpO2Conf = result.SpO2Conf;
  e.HRSource = sourceName(result.HRSource);
  if (result.HRUnchecked) e.HRSource += " unchecked";
  e.HRConf = result.HRConf;
  e.NewReading = result.ShouldPost;
  return e;
}
