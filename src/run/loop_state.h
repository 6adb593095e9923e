// The frame loop's own memory. What else lasts from frame to frame has an owner of
// its own: the processor its last crops (LastCrops), the publication what was posted
// and accepted, the review page its rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "common/types.h"

constexpr double kUnlockedRotation = 9999;

// A value's open, high, low and close over one tick of the carried tick fields.
struct TickValues {
  int64_t Open = 0;
  int64_t High = 0;
  int64_t Low = 0;
  int64_t Close = 0;
};

// The frame loop's memory across frames: the locked layout, the detection back-off
// and the frame counters. The run mode creates it and hands it to the loop, which
// alone writes it. Fields marked "carried" keep their initial value; they are part
// of the record's shape, not of its behaviour.
struct ProcessingState {
  double LockedRotation = kUnlockedRotation;
  double LockedScale = 0;
  std::optional<ScreenLayout> Layout;
  bool LayoutValid = false;

  Reading LastReading;                    // carried
  bool HasLastReading = false;            // carried
  std::optional<Reading> PendingReading;  // carried
  Reading BaselineReading;                // carried
  bool InRetry = false;                   // carried
  int64_t RetryCount = 0;                 // carried
  int64_t MaxRetries = 1;                 // carried

  int64_t ConsecutiveFailures = 0;
  int64_t LowConfStage = 0;      // carried
  TimePoint LowConfWaitUntil{};  // carried
  int64_t DetectFailStage = 0;
  MonoTime DetectWaitUntil{};
  int64_t FrameCount = 0;  // carried
  int64_t ProcessedCount = 0;
  int64_t LowConfidenceCount = 0;
  int64_t TimestampCheckCounter = 0;
  int64_t TimingFrameCount = 0;

  PerVital<double> PrevConf;  // carried

  std::map<int64_t, bool> NotifiedMissingTemplates;  // carried
  bool NotifiedDetectionFailure = false;
  MonoTime DetectionFailStart{};
  TimePoint TickStart{};                              // carried
  Duration TickDuration = std::chrono::seconds(300);  // carried
  PerVital<TickValues> Tick;                          // carried
  bool TickHasData = false;                           // carried

  // True while no usable layout is locked.
  bool NeedsDetection() const;
  // Drops the lock; the back-off fields and counters stay.
  void ResetDetection();
};

ProcessingState NewProcessingState();
