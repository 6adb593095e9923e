#include "run/timing_table.h"

#include <string>

#include "common/format.h"
#include "common/log.h"

namespace {

std::string ocrColumn(Vital v) { return std::string("OCR_") + TraitsOf(v).label; }

}  // namespace

void printTimingTable(const TimingData& t, bool showHeader) {
  if (!TIMING_MODE) return;
  std::string out;
  if (showHeader) {
    out += "\n";
    // The header over its rule, as they print, with a column "OCR_<label>" per value.
    out += "Frame | Acquire | Prep | Clock | Scale | ";
    for (Vital v : kVitals) out += ocrColumn(v) + " | ";
    out += "Valid | FileIO | HASS | Total\n";
    out += "------|---------|------|-------|-------|";
    for (Vital v : kVitals) out += std::string(ocrColumn(v).size() + 2, '-') + "|";
    out += "-------|--------|------|-------\n";
  }
  out += Format("#%-4d | %5dms | %3dms | %4dms | %4dms | ", t.FrameNum, t.Acquire, t.Preprocess,
                t.ClockRead, t.Scale);
  for (Vital v : kVitals) {
    // A cell one wider than its heading, as most columns have.
    const std::string cell = "%" + std::to_string(ocrColumn(v).size() - 1) + "dms | ";
    out += Format(cell.c_str(), t.OCR[v]);
  }
  out += Format("%4dms | %5dms | %3dms | %4dms\n", t.Validation, t.FileIO, t.HASS, t.Total);
  WriteStdout(out);
}
