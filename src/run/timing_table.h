// The timing table: one row per frame the loop read, shown with /timing.
#pragma once

#include "common/types.h"

// Prints one row of the timing table (and the header before it when asked), only
// while TIMING_MODE is set. The columns are the parts of TimingData in the order of
// the header, with the camera-clock reading under Clock. The threshold has no column
// of its own: it is one call inside the base-frame preparation and is timed with it
// under Prep.
void printTimingTable(const TimingData& t, bool showHeader);
