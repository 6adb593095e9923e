#include "run/timing_table.h"

#include <string>

#include "common/format.h"
#include "common/log.h"

void printTimingTable(const TimingData& t, bool showHeader) {
  if (!TIMING_MODE) return;
  std::string out;
  if (showHeader) {
    out += "\n";
    // The header over its rule, as they print.
    // clang-format off
    out += "Frame | Acquire | Prep | Clock | Scale | OCR_SpO2 | OCR_HR | Valid | FileIO | HASS | Total\n";
    out += "------|---------|------|-------|-------|----------|--------|-------|--------|------|-------\n";
    // clang-format on
  }
  out += Format(
      "#%-4d | %5dms | %3dms | %4dms | %4dms | %7dms | %5dms | %4dms | %5dms | %3dms | %4dms\n",
      t.FrameNum, t.Acquire, t.Preprocess, t.ClockRead, t.Scale, t.OCR_SpO2, t.OCR_HR, t.Validation,
      t.FileIO, t.HASS, t.Total);
  WriteStdout(out);
}
