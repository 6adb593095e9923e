#include "types.h"

bool ProcessingState::NeedsDetection() const {
  return LockedRotation == kUnlockedRotation || LockedScale == 0 || !LayoutValid;
}

void ProcessingState::ResetDetection() {
  LockedRotation = kUnlockedRotation;
  LockedScale = 0;
  LayoutValid = false;
  Layout.reset();
}

ProcessingState NewProcessingState() {
  ProcessingState s;
  s.LastPosted.SpO2 = -1;
  s.LastPosted.HR = -1;
  s.LastReading.SpO2 = -1;
  s.LastReading.HR = -1;
  s.BaselineReading.SpO2 = -1;
  s.BaselineReading.HR = -1;
  return s;
}
