#include "common/types.h"

const char* ValueSourceName(ValueSource source) {
  switch (source) {
    case ValueSource::Cache:
      return "cache";
    case ValueSource::Service:
      return "vision";
    case ValueSource::Local:
      return "local";
    case ValueSource::Unchanged:
      return "unchanged";
    case ValueSource::None:
    default:
      return "none";
  }
}

bool ProcessingState::NeedsDetection() const {
  return LockedRotation == kUnlockedRotation || LockedScale == 0 || !LayoutValid;
}

void ProcessingState::ResetDetection() {
  LockedRotation = kUnlockedRotation;
  LockedScale = 0;
  LayoutValid = false;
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
