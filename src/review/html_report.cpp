/*
 * Builds the review page of a run and keeps it current on disk. Results become rows through
 * ReviewEntryOf, AddReviewRow stores their crops and trims the oldest, and RenderReviewPage joins
 * head, picture, chart and rows into a page whose table stays open. ReviewPage gathers these in
 * memory behind a changed flag, so many frames can share one rewrite. A run starts with
 * initReviewHTML; closeReviewHTML comes last, after a final Flush, because a later rewrite would
 * bring back the live head without a footer. ChartedPublisher wraps a publisher and feeds the
 * chart from its calls.
 */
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

// The script leans on markup that renderCrop writes: approve finds the crop by its id, made of
// "img_", the frame number and the page name, and showRefusal looks for the approve-status element
// inside the input's parent. Those names must change together. Numbers outside 0 to 200 are turned
// down in the browser before a request goes out. The heading and the refresh line must match
// kLiveLines byte for byte.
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
// Paired with kLiveLines by index: entry i takes the place of live line i, so both arrays need the
// same length and order.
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

// Closes the table that kTableTop leaves open. The 95% in the legend repeats kSureConfidence by
// hand, so the two must be changed together.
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

// Encodes in memory first, so the file is touched only once a complete PNG exists. An empty crop
// is refused up front, and an OpenCV exception during encoding becomes an ordinary failure like a
// false return, so it does not escape into the frame loop.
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
  // The result of unlink is not checked: a crop whose save failed has no file to remove.
  for (Vital v : kVitals) ::unlink(cropPath(frame, v).c_str());
}

// ---- Rows ----------------------------------------------------------------------

struct CropView {
  Vital display;
  int64_t value;
  // A reference, not a copy: the view may be used only while the string it was built from lives.
  const std::string& source;
  double conf;
};

std::string confidenceText(const CropView& crop) {
  if (crop.source.empty()) return "not read";
  // Rounded down so that the text does not claim more than the colour: 0.949 shows 94% in red,
  // where rounding to the nearest would print 95% beside a red value. The clamp keeps the number
  // between 0 and 100.
  return Format("%s, %d%%", EscapeHTML(crop.source, 20),
                static_cast<int64_t>(std::floor(std::clamp(crop.conf, 0.0, 1.0) * 100)));
}

std::string renderCrop(int64_t frame, const CropView& crop) {
  const std::string name = TraitsOf(crop.display).pageName;
  const std::string label = TraitsOf(crop.display).label;
  const std::string file = ReviewCropFile(frame, crop.display);
  // A value of 0 counts as read. A negative value or an empty source shows "?" in red, whatever
  // the confidence says.
  const bool read = crop.value >= 0 && !crop.source.empty();
  const char* sure = read && crop.conf >= kSureConfidence ? "conf-high" : "conf-low";
  std::string out;
  out +=
      "                <div style=\"display: inline-block; margin: 0 18px; vertical-align: "
      "top;\">\n";
  // The frame number, page name and label go in as they are, and the page name also lands inside a
  // quoted script argument further down, so a quote in it would end that string early. The source
  // text is the part that passes through EscapeHTML, in confidenceText.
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
  // showRefusal in the page's script replaces this text with the server's message when a number is
  // refused.
  out += Format("                    <div class=\"approve-status\">%s: %s</div>\n", label,
                confidenceText(crop));
  out += "                </div>\n";
  return out;
}

// Failed wins over NewReading. A failure without a reason reads "Refused: not read", and a long
// reason is cut after 200 characters.
std::string statusText(const ReviewEntry& e) {
  if (e.Failed) {
    return "<p class=\"conf-low\">Refused: " +
           EscapeHTML(e.FailureReason.empty() ? "not read" : e.FailureReason, 200) + "</p>";
  }
  return e.NewReading ? "<p>New reading</p>" : "<p>Same as the last posted reading</p>";
}

}  // namespace

// Joined once on first use and kept until the program ends, so the returned view stays valid. It
// is the page of a run that has no picture, chart or rows yet.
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

// Swaps each live line for its finished counterpart, then appends the footer. An absent live line
// is skipped, but the footer is added whatever the page holds, so this must be given a page whose
// table is still open, and only once.
std::string FinishedReviewPage(std::string page) {
  for (size_t i = 0; i < std::size(kLiveLines); ++i) {
    // Only the head's own lines: a row cannot hold them, since its text is escaped.
    const size_t at = page.find(kLiveLines[i]);
    if (at != std::string::npos) page.replace(at, kLiveLines[i].size(), kFinishedLines[i]);
  }
  return page + std::string(kFooter);
}

// Works on the page read back from disk instead of rendering it again, so it needs no rows and
// handles the bare head and the last rewrite alike.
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
    // A signal interrupted the call before any data arrived, so it is simply repeated. A short
    // read needs no special care, since just the n bytes received are appended; 0 marks the end of
    // the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("failed to open ") + kReviewPage + ": " + errnoText(errno));
    if (n == 0) break;
    page.append(buf, static_cast<size_t>(n));
  }
  // Replaced whole, like every rewrite during the run: a browser never sees the
  // live head with half a footer.
  return ReplaceFileWhole(kReviewPage, FinishedReviewPage(std::move(page)));
}

// Frame 12 with the page name "spo2" gives frame_12_spo2.png. The page uses the bare name as the
// image address, which works because page and crops share one directory; file access goes through
// cropPath, which adds that directory.
std::string ReviewCropFile(int64_t frame, Vital display) {
  return "frame_" + std::to_string(frame) + "_" + TraitsOf(display).pageName + ".png";
}

// The three cells must follow the columns of kTableTop. All crops share the third cell, with the
// row's status below them.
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
    // IMREAD_UNCHANGED keeps the stored channels; the default mode would turn a grey crop into a
    // three-channel one. A missing or undecodable file gives an empty image, and an exception is
    // reduced to the same, so the caller sees one kind of failure.
    crop = cv::imread(path, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    crop.release();
  }
  if (crop.empty()) return Fail("no crop for frame " + std::to_string(frame));
  return crop;
}

std::string RenderReviewPage(const std::vector<ReviewEntry>& rows,
                             const std::deque<TrendPoint>& trend, TimePoint now,
                             const std::string& picture) {
  std::string page(kHeadTop);
  page += picture;
  page += RenderTrendChart(trend, now);
  page += kTableTop;
  // Rows are kept oldest first, so walking them backwards puts the newest at the top.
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
  // The crops are saved before the entry is moved into the rows, because its frame number names
  // their files.
  for (Vital v : kVitals) {
    Result<void> saved = saveCrop(entry.FrameNum, v, crops[v]);
    // Keeps the first failure; a later one neither replaces it nor stops the remaining crops from
    // being tried.
    if (outcome && !saved) outcome = std::move(saved);
  }
  rows.push_back(std::move(entry));
  if (rows.size() > kMaxReviewRows) {
    const auto drop = static_cast<std::ptrdiff_t>(rows.size() - kMaxReviewRows);
    // With 501 rows, drop is 1 and the front row goes. Its images are removed before the erase,
    // since the frame number needed to name them is lost with the row.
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
  // One empty or unchanged crop is enough to skip the frame. noneRead stays true only if every
  // source is None: together with StatusNoChange that is a repeat of a failed reading, while the
  // same sources with StatusCorrupted still earn a refused row.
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
  // These two statuses are the refusals. For any other status the reason is dropped, even if the
  // result carries one.
  e.Failed = result.Status == StatusCorrupted || result.Status == StatusLowConfidence;
  e.FailureReason = e.Failed ? trimmed(result.FailureReason) : "";
  for (Vital v : kVitals) {
    e.Source[v] = sourceName(result.Source[v]);
    // A "cache" source then reads "cache unchecked", 15 characters, which fits within the 20 that
    // confidenceText lets through.
    if (result.Unchecked[v]) e.Source[v] += " unchecked";
    e.Conf[v] = result.Conf[v];
  }
  e.NewReading = result.ShouldPost;
  return e;
}

void ReviewPage::AddFrame(const ProcessingResult& result) {
  if (auto entry = ReviewEntryOf(result)) {
    auto saved = AddReviewRow(rows_, std::move(*entry), result.Crop);
    // cropsFailing_ holds the outcome of the previous row, so a series of failures logs one
    // warning and a row that saves arms it again.
    if (!saved && !cropsFailing_) {
      logMessage(LogTarget::Both, LogLevel::Warning, "Warning: Could not save review crops: %v",
                 saved.error());
    }
    cropsFailing_ = !saved;
    changed_ = true;
  }
  // Runs for frames without a row too, so changes noted by AddPosted, AddUnavailable or ShowFrame
  // reach the disk here. The first write happens at once, as lastWrite_ is empty. After a write at
  // second 10, changes at 12 and 14 wait, and the first frame from 15 on writes them together.
  if (changed_ && (!lastWrite_ || clock_.Now() - *lastWrite_ >= kReviewRewriteInterval)) {
    writeRows();
  }
}

void ReviewPage::AddPosted(const Reading& reading) {
  // Chart points carry wall-clock time, whereas the pacing of rewrites uses the monotonic clock,
  // which does not jump when the system time is set.
  AddTrendPoint(trend_, {clock_.WallNow(), reading.Value, true});
  changed_ = true;
}

void ReviewPage::AddUnavailable() {
  // One marker is enough for a gap: while the last point is already unavailable, further calls add
  // nothing and do not make the page due. An empty chart does get the marker.
  if (!trend_.empty() && !trend_.back().Available) return;
  AddTrendPoint(trend_, {clock_.WallNow(), {}, false});
  changed_ = true;
}

void ReviewPage::ShowFrame(const cv::Mat& frame, const ScreenLayout& layout, int64_t frameNum,
                           double rotation) {
  // Replaces a frame that was not drawn yet, so just the newest one waits. The time is taken here
  // and not when drawing, so it belongs to this frame.
  pendingFrame_ = PendingFrame{frame, layout, frameNum,
                               FormatLocalTime(clock_.WallNow(), "%H:%M:%S"), rotation};
  // With the last picture at second 100, a frame at 130 is kept but does not make the page due by
  // itself; one at 160 does.
  if (!lastPicture_ || clock_.Now() - *lastPicture_ >= kFramePictureInterval) changed_ = true;
}

void ReviewPage::ShowCameraFrame(const cv::Mat& camera, const ScreenLayout& layout,
                                 int64_t frameNum, double rotation) {
  ShowFrame(camera, layout, frameNum, rotation);
  // ShowFrame has just filled pendingFrame_, so it can be dereferenced. The flag must be set after
  // that call, which starts each frame with false.
  pendingFrame_->camera = true;
}

void ReviewPage::savePicture() {
  if (!pendingFrame_) return;
  const PendingFrame pending = std::move(*pendingFrame_);
  // Moving the value out leaves the optional engaged, so without the reset the next rewrite would
  // draw a moved-from frame.
  pendingFrame_.reset();
  // Set before the attempt, so a failed picture counts as well and does not make the page due
  // again at each new frame.
  lastPicture_ = clock_.Now();
  // A camera frame is prepared first and turned second, because the rotation is given for the base
  // frame.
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
  // Reached only after a successful save. Until then the page keeps the block of the earlier
  // picture, or none.
  pictureBlock_ = RenderFramePicture(pending.frameNum, pending.time);
}

void ReviewPage::Flush() {
  if (changed_) writeRows();
}

// lastWrite_ is set before the attempt, so AddFrame waits out the interval after a failure too.
// changed_ is cleared only on success, which makes a later AddFrame or Flush try again. The
// picture is saved before the page, since saving it renews the block that the page includes.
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
  // The inner publisher goes first here, because only an accepted reading belongs on the chart.
  // MarkUnavailable can record its gap beforehand, as that does not depend on the answer.
  Result<void> published = inner_.Publish(reading);
  if (published) page_.AddPosted(reading);
  return published;
}

Result<void> ChartedPublisher::MarkUnavailable() {
  page_.AddUnavailable();
  return inner_.MarkUnavailable();
}
