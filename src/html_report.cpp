/*
 * Refuses both page steps with one fixed failure and writes nothing to disk.
 */
#include "html_report.h"

Result<void> initReviewHTML() { return Fail("review page not available"); }
Result<void> closeReviewHTML() { return Fail("review page not available"); }
