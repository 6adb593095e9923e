#include "run/loop_state.h"

#include <gtest/gtest.h>

namespace {

// The lock alone: what the processor and the publication remember is theirs, so a
// new detection cannot drop it.
TEST(ProcessingStateTest, LockAndReset) {
  ProcessingState s = NewProcessingState();
  EXPECT_TRUE(s.NeedsDetection());
  EXPECT_EQ(s.MaxRetries, 1);
  EXPECT_EQ(s.TickDuration, std::chrono::seconds(300));
  s.LockedRotation = 0;
  s.LockedScale = 1.0;
  s.LayoutValid = true;
  s.Layout = ScreenLayout{};
  EXPECT_FALSE(s.NeedsDetection());
  // A scale factor of exactly 0 keeps searching, even with a valid layout.
  s.LockedScale = 0;
  EXPECT_TRUE(s.NeedsDetection());
  s.LockedScale = 1.0;
  s.DetectFailStage = 3;
  s.ResetDetection();
  EXPECT_TRUE(s.NeedsDetection());
  EXPECT_FALSE(s.Layout.has_value());
  EXPECT_EQ(s.LockedRotation, 9999);
  EXPECT_EQ(s.DetectFailStage, 3);
}

}  // namespace
