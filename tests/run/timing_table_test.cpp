#include "run/timing_table.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "support/capture.h"

namespace {

// TIMING_MODE as it was before the test.
struct TimingFlagGuard {
  bool timing = TIMING_MODE;
  ~TimingFlagGuard() { TIMING_MODE = timing; }
};

TEST(TimingTable, HeaderAndRowLayout) {
  TimingFlagGuard guard;
  TIMING_MODE = true;
  TimingData t;
  t.FrameNum = 3;
  t.Acquire = 500;
  t.Preprocess = 7;
  t.ClockRead = 240;
  t.Scale = 3;
  t.OCR[Vital::SpO2] = 812;
  t.OCR[Vital::HR] = 9;
  t.Validation = 4;
  t.FileIO = 11;
  t.HASS = 20;
  t.Total = 1606;
  StdoutCapture out;
  printTimingTable(t, true);
  printTimingTable(t, false);
  const std::string row =
      "#3    |   500ms |   7ms |  240ms |    3ms |     812ms |     9ms |    4ms |    11ms |  20ms "
      "| 1606ms\n";
  EXPECT_EQ(
      out.Finish(),
      "\nFrame | Acquire | Prep | Clock | Scale | OCR_SpO2 | OCR_HR | Valid | FileIO | HASS | "
      "Total\n------|---------|------|-------|-------|----------|--------|-------|--------|---"
      "---|-------\n" +
          row + row);
  TIMING_MODE = false;
  StdoutCapture quiet;
  printTimingTable(t, true);
  EXPECT_EQ(quiet.Finish(), "");
}

}  // namespace
