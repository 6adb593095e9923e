/*
 * Produces the parts of the review page around its rows and writes the page to disk.
 * initReviewHTML lays down the head with an open table, and during the run WriteReviewPage or
 * WriteRenderedReviewPage replaces the whole file, the first from entries and the second from rows
 * already turned into HTML. Both build on pageAboveRows, so head, picture, chart and table header
 * come in one fixed order. closeReviewHTML must come after the last of these writes: it reads the
 * page back, swaps the live lines and adds the footer.
 */
#include "review/page_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "common/fd.h"
#include "common/replace_file.h"
#include "review/review_rows.h"

namespace {

const std::string kReviewPage = "review/review.html";

// The script expects certain markup in the rows: an image whose id joins "img_", the frame number
// and the display name with underscores, and an approve-status element beside the input. After an
// accepted number the input is locked and that image fades; after a refusal the input turns red
// and stays editable. The live heading and the refresh line appear again in kLiveLines, and both
// copies must stay identical, or FinishedReviewPage will not find them.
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
// Entry i replaces entry i of kLiveLines, so a line added to one array needs its partner at the
// same place in the other.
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

// Begins by closing the table that kTableTop opens, so it fits only after the rows. Its legend
// borrows the conf-high and conf-low styles from the head.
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

}  // namespace

// The static string is built on the first call and lives until the program ends, which keeps the
// returned view valid for callers.
std::string_view ReviewHTMLHead() {
  static const std::string head = std::string(kHeadTop) + std::string(kTableTop);
  return head;
}
std::string_view ReviewHTMLFooter() { return kFooter; }

// Once the open succeeds, O_TRUNC has already emptied an earlier page, so a failure after that
// point leaves an empty or partly written file.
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

// The page is taken by value and edited in place. A live line that is not found is passed over
// without an error, while the footer is appended in any case, so a page must go through here only
// once.
std::string FinishedReviewPage(std::string page) {
  for (size_t i = 0; i < std::size(kLiveLines); ++i) {
    // Only the head's own lines: a row cannot hold them, since its text is escaped.
    const size_t at = page.find(kLiveLines[i]);
    if (at != std::string::npos) page.replace(at, kLiveLines[i].size(), kFinishedLines[i]);
  }
  return page + std::string(kFooter);
}

// Starts from the file and not from rows in memory, so a run that never got past the bare head is
// finished the same way as one with many rows.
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
    // EINTR means that a signal arrived before any data, so the read is tried again; other errors
    // end the function with the page on disk untouched.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("failed to open ") + kReviewPage + ": " + errnoText(errno));
    if (n == 0) break;
    page.append(buf, static_cast<size_t>(n));
  }
  // Replaced whole, like every rewrite during the run: a browser never sees the
  // live head with half a footer.
  return ReplaceFileWhole(kReviewPage, FinishedReviewPage(std::move(page)));
}

namespace {

// Everything above the rows, with room reserved for `rowBytes` more.
std::string pageAboveRows(const std::deque<TrendPoint>& trend, TimePoint now,
                          const std::string& picture, size_t rowBytes) {
  // Rendered before the page is assembled, because its length is part of the reservation.
  const std::string chart = RenderTrendChart(trend, now);
  std::string page;
  // The sum covers all that is appended here plus the caller's rows, so an exact rowBytes spares
  // the string from growing again. With 0 only the part above the rows is covered, and the string
  // grows as rows are added.
  page.reserve(kHeadTop.size() + picture.size() + chart.size() + kTableTop.size() + rowBytes);
  page += kHeadTop;
  page += picture;
  page += chart;
  page += kTableTop;
  return page;
}

}  // namespace

std::string RenderReviewPage(const std::vector<ReviewEntry>& rows,
                             const std::deque<TrendPoint>& trend, TimePoint now,
                             const std::string& picture) {
  std::string page = pageAboveRows(trend, now, picture, 0);
  // Entries are expected oldest first; the reverse walk puts the newest row directly under the
  // table header.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) page += RenderReviewRow(*it);
  return page;
}

Result<void> WriteReviewPage(const std::vector<ReviewEntry>& rows,
                             const std::deque<TrendPoint>& trend, TimePoint now,
                             const std::string& picture) {
  return ReplaceFileWhole(kReviewPage, RenderReviewPage(rows, trend, now, picture));
}

// Joins rows the caller has already rendered, so an unchanged row need not be rendered again for
// each rewrite. The strings go in as they are: each must be a complete table row with its text
// already escaped, and the deque must run from oldest to newest.
Result<void> WriteRenderedReviewPage(const std::deque<std::string>& renderedRows,
                                     const std::deque<TrendPoint>& trend, TimePoint now,
                                     const std::string& picture) {
  size_t rowBytes = 0;
  // Two rows of 900 and 1100 bytes make rowBytes 2000, which pageAboveRows reserves on top of its
  // own text.
  for (const std::string& row : renderedRows) rowBytes += row.size();
  std::string page = pageAboveRows(trend, now, picture, rowBytes);
  for (auto it = renderedRows.rbegin(); it != renderedRows.rend(); ++it) page += *it;
  return ReplaceFileWhole(kReviewPage, page);
}
