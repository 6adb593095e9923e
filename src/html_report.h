// The live review page review/review.html (relative to the working directory).
//
// The page is written in two pieces: the head when a streaming run starts (title,
// guidance, styles and scripts for enlarging images and approving a corrected number,
// and a table left open after its header row) and the footer when the run ends (the
// table closed and a colour legend). Nothing here touches the review server.
#pragma once

#include <string_view>

#include "types.h"

// The exact bytes of the page head and footer, UTF-8.
std::string_view ReviewHTMLHead();
std::string_view ReviewHTMLFooter();

// Writes the head to review/review.html, creating or replacing the file with
// permissions 0644, in one write. Fails with "failed to write review/review.html: <reason>"
// when the file cannot be opened or written (for instance when review/ is missing).
Result<void> initReviewHTML();

// Appends the footer to review/review.html in one write. Never creates the file: a
// missing page fails with "failed to open review/review.html: <reason>"; a short or
// failed write with "failed to write review/review.html: <reason>". A failure to close
// the file is ignored.
Result<void> closeReviewHTML();
