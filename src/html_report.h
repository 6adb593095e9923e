// The live review page review/review.html.
#pragma once

#include "types.h"

// Writes the page head (one write, permissions 0644).
Result<void> initReviewHTML();
// Appends the footer; never creates the file.
Result<void> closeReviewHTML();
