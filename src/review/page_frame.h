// The live review page review/review.html (relative to the working directory).
//
// The page is written in pieces: the head when a streaming run starts (title, guidance,
// styles and scripts for enlarging images and approving a corrected number, and a table
// left open after its header row); then, for every frame that went to recognition, the
// whole page again with a trend chart above the table and one row per frame, newest
// first; and the footer when the run ends (the table closed and a colour legend).
// Nothing here touches the review server.
//
// This pair holds the frame of the page (head, footer, the whole page around its
// rows); the rows, their crops and the page of a run have pairs of their own.
//
// Files under review/ are only ever replaced by renaming a finished temporary file
// (a dotfile, which the server never serves) over them, so a browser or the server
// never reads half a page or half an image, and a crash leaves the last whole page.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/types.h"
#include "review/trend_chart.h"

// The exact bytes of the page head and footer, UTF-8.
std::string_view ReviewHTMLHead();
std::string_view ReviewHTMLFooter();

// Writes the head to review/review.html, creating or replacing the file with
// permissions 0644, in one write. Fails with "failed to write review/review.html: <reason>"
// when the file cannot be opened or written (for instance when review/ is missing).
Result<void> initReviewHTML();

// Completes review/review.html once the run has ended: the page as it stands (the
// head alone, or the last rewrite with its chart and rows) loses the live heading
// "(Live)" and the call to refresh (FinishedReviewPage), gains the footer, and
// replaces the file whole. Never creates the file: a missing page fails with
// "failed to open review/review.html: <reason>"; a failed write with "failed to write
// review/review.html: <reason>".
Result<void> closeReviewHTML();

// `page` as it reads once the run has ended: the live heading and the call to refresh
// replaced by the finished ones, the footer appended.
std::string FinishedReviewPage(std::string page);

// The page as it stands during the run: head, `picture` (the block of the latest
// frame, RenderFramePicture; empty for none), chart above the table, rows newest
// first, table left open (the footer comes at the end of the run).
std::string RenderReviewPage(const std::vector<ReviewEntry>& rows,
                             const std::deque<TrendPoint>& trend, TimePoint now,
                             const std::string& picture = "");

// Replaces review/review.html with RenderReviewPage (temporary file, then rename;
// mode 0644). Fails with "failed to write review/review.html: <reason>".
Result<void> WriteReviewPage(const std::vector<ReviewEntry>& rows,
                             const std::deque<TrendPoint>& trend, TimePoint now,
                             const std::string& picture = "");

// The same, from rows already rendered by RenderReviewRow, oldest first. A row never
// changes once added, so a page rewritten all night renders each row once instead of
// its whole table at every rewrite.
Result<void> WriteRenderedReviewPage(const std::deque<std::string>& renderedRows,
                                     const std::deque<TrendPoint>& trend, TimePoint now,
                                     const std::string& picture = "");
