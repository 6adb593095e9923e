// Records and enumerations handed between the run modes, the frame loop and the
// frame processor. Plain data; the operations on them live beside them. The failure
// value, the kinds of time and the rectangles have headers of their own, included
// here for the records built of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/rectangle.h"
#include "common/result.h"
#include "common/time_values.h"
#include "common/vitals.h"

// Which frames of the camera's stream are decoded (camera.decode). Auto decodes
// only the key frames when they come at least about once a second, and every frame
// otherwise; the other two force one way.
enum class DecodeMode { Auto, All, KeyFrames };

enum ProcessingStatus : int64_t {
  StatusSuccess = 0,
  StatusCorrupted = 1,
  StatusLowConfidence = 2,
  StatusNoChange = 3,
  StatusUnstable = 4,
};

// Declared with the records; nothing uses it.
enum Action : int64_t {
  ActionContinue = 0,
  ActionRetry = 1,
  ActionPost = 2,
  ActionHold = 3,
  ActionDiscard = 4,
};

// The digits of one value as a reader might report them one by one; carried, since
// no reader does (always 0).
struct DigitDetail {
  int64_t LeftDigit = 0;
  double LeftConf = 0;
  int64_t RightDigit = 0;
  double RightConf = 0;
};

struct Reading {
  PerVital<int64_t> Value;       // as recognized: SpO2 in percent, HR in beats per minute
  PerVital<DigitDetail> Digits;  // carried
  std::string Timestamp;         // local time of day, "14:03:27.045"
  int64_t FrameNum = 0;
};

// Where a value of a reading came from.
enum class ValueSource {
  None,       // not read (a recognition error, or no crop)
  Unchanged,  // the crops equal the last recognized ones: the remembered value
  Cache,      // the digit-image cache answered
  Service,    // the vision service read it (and the local reader, when it could, agreed)
  Local,      // the local seven-segment reader alone: the service could not answer
};

// "cache", "vision", "local", "unchanged" or "none", as log lines and review rows
// name the source.
const char* ValueSourceName(ValueSource source);

// The outcome of one frame. Besides the classified reading it carries what a review
// row shows: the crop each value was read from (copies owned by the result; empty
// when the frame was not cut) and where each value came from.
struct ProcessingResult {
  ProcessingStatus Status = StatusSuccess;
  ::Reading Reading;
  bool ShouldPost = false;
  std::string UnstableReason;
  PerVital<cv::Mat> Crop;
  PerVital<ValueSource> Source;  // ValueSource::None until read
  // How sure each value's reader was, 0 to 1 (0 when it was not read).
  PerVital<double> Conf;
  // A service answer the crop could not be tested against (no digit boxes found).
  PerVital<bool> Unchecked;
  // Why a pair that was read was not taken ("OCR error: ...", "implausible: ..."),
  // for the review page; empty otherwise.
  std::string FailureReason;
  // How long each value's recognition took, in whole milliseconds (0 when it was not
  // read): the loop puts them in the timing row.
  PerVital<int64_t> RecognitionMillis{};
};

// Per-frame timings in whole milliseconds. The frame loop splits the iteration of a
// frame into these consecutive parts, so that they add up to Total.
struct TimingData {
  int64_t FrameNum = 0;
  int64_t Acquire = 0;     // the source's Next or NextImmediate
  int64_t Preprocess = 0;  // the base frame (grey, threshold, crop, quarter turn)
  int64_t ClockRead = 0;   // the camera-clock reading, on every tenth frame
  int64_t Scale = 0;       // layout detection when it runs, and the turn by the locked rotation
  PerVital<int64_t> OCR;   // recognition of each value's crop, as OCR_SpO2 and OCR_HR
  int64_t Validation = 0;  // the rest of the processor: crops, unchanged check, plausibility
  int64_t FileIO = 0;      // saving the first base frame
  int64_t HASS = 0;        // publishing a new reading
  int64_t Total = 0;       // the whole iteration
};

// Display areas in base-frame pixels (unrotated base frame), one per value.
struct ScreenLayout {
  PerVital<Rectangle> Area;
  // Every area in the values' order, for what works on a list of areas.
  std::vector<Rectangle> Areas() const { return {Area.of.begin(), Area.of.end()}; }
};

struct ReviewEntry {
  int64_t FrameNum = 0;
  std::string Timestamp;
  PerVital<int64_t> Value;
  PerVital<DigitDetail> Digits;  // carried
  bool Failed = false;
  std::string FailureReason;
  bool Unstable = false;
  std::string UnstableReason;

  // What the review page shows besides the values: where each value came from
  // ("cache", "vision", "vision unchecked" for a service answer the crop could not
  // be tested against, or "local"; empty when the crop was not read), how sure that
  // reader was (0 to 1), and whether a good pair was new or equal to the last posted.
  PerVital<std::string> Source;
  PerVital<double> Conf;
  bool NewReading = false;
};
