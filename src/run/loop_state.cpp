/*
 * Tells whether a layout is locked, drops that lock, and builds the starting state.
 */
#include "run/loop_state.h"

bool ProcessingState::NeedsDetection() const {
  return LockedRotation == kUnlockedRotation || LockedScale == 0 || !LayoutValid;
}

void ProcessingState::ResetDetection() {
  LockedRotation = kUnlockedRotation;
  LockedScale = 0;
  LayoutValid = false;
  // NeedsDetection does not look at Layout, so stale areas would otherwise linger.
  Layout = std::nullopt;
}

ProcessingState NewProcessingState() {
  ProcessingState s;
  for (Vital v : kVitals) {
    s.LastReading.Value[v] = -1;
    s.BaselineReading.Value[v] = -1;
  }
  return s;
}
