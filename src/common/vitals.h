// The display values the monitor reads, one row each: everything that differs from
// one value to the next, kept in one table so that the rest of the program handles
// "each value" and a value is added in one place (its row here, where layout
// detection finds it, and how the simulator draws it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class Vital { SpO2, HR };

// Every value, in the order the system handles, posts and shows them.
inline constexpr std::array kVitals = {Vital::SpO2, Vital::HR};
inline constexpr size_t kVitalCount = kVitals.size();

constexpr size_t IndexOf(Vital v) { return static_cast<size_t>(v); }

// How the review page's trend chart draws a value.
struct VitalChart {
  const char* colour;  // "#4fc3f7": its series and caption, and its outline in the frame picture
  int top;             // its panel's first and last row in the chart, which is 300 high
  int bottom;
  int64_t shownLow;   // the range the panel always shows; values outside widen it in
  int64_t shownHigh;  // steps of 5, up to the plausible range
  std::array<int64_t, 2> references;  // dashed lines across the panel; 0 for none
};

struct VitalTraits {
  Vital vital;
  const char* label;         // "SpO2": the recognizer's label, log lines, the page's captions,
                             // the timing table's column "OCR_<label>"
  const char* pageName;      // "spo2": the review page's crop files, ids and /approve
  const char* name;          // "Heart rate": as a person names it (broker discovery, /metrics)
  const char* unit;          // "%": as Home Assistant, the broker and the chart show it
  const char* entitySuffix;  // "_spo2": the REST sensor sensor.<device id><suffix>
  const char* friendlyName;  // "Heart Rate": the REST sensor's friendly name
  const char* mqttKey;       // "spo2": its member of the broker's state object, its discovery
                             // topic and its unique id
  const char* mqttIcon;      // "mdi:lungs": the broker sensor's icon
  const char* metric;        // "quillet_spo2_percent": its gauge in /metrics
  const char* areaLogName;   // "SpO2: ": detection's log line of its area, padded so the
                             // areas line up
  int64_t min;               // the plausible range, both ends included; anything outside is a
  int64_t max;               // misreading, never posted
  VitalChart chart;
};

inline constexpr std::array<VitalTraits, kVitalCount> kVitalTable = {{
    {.vital = Vital::SpO2,
     .label = "SpO2",
     .pageName = "spo2",
     .name = "SpO2",
     .unit = "%",
     .entitySuffix = "_spo2",
     .friendlyName = "SpO2",
     .mqttKey = "spo2",
     .mqttIcon = "mdi:lungs",
     .metric = "quillet_spo2_percent",
     .areaLogName = "SpO2: ",
     .min = 50,
     .max = 100,
     .chart = {.colour = "#4fc3f7",
               .top = 16,
               .bottom = 136,
               .shownLow = 85,
               .shownHigh = 100,
               .references = {95, 90}}},
    {.vital = Vital::HR,
     .label = "HR",
     .pageName = "hr",
     .name = "Heart rate",
     .unit = "bpm",
     .entitySuffix = "_hr",
     .friendlyName = "Heart Rate",
     .mqttKey = "hr",
     .mqttIcon = "mdi:heart-pulse",
     .metric = "quillet_heart_rate_bpm",
     .areaLogName = "HR:   ",
     .min = 30,
     .max = 220,
     .chart = {.colour = "#ffb74d",
               .top = 160,
               .bottom = 272,
               .shownLow = 50,
               .shownHigh = 120,
               .references = {0, 0}}},
}};

// Every value has its row, in the order of kVitals.
constexpr bool VitalTableIsComplete() {
  for (size_t i = 0; i < kVitalCount; ++i) {
    if (IndexOf(kVitals[i]) != i || kVitalTable[i].vital != kVitals[i]) return false;
    if (kVitalTable[i].label == nullptr || kVitalTable[i].areaLogName == nullptr) return false;
    if (kVitalTable[i].chart.colour == nullptr) return false;
  }
  return true;
}
static_assert(VitalTableIsComplete(), "every display value needs its row in kVitalTable");

constexpr const VitalTraits& TraitsOf(Vital v) { return kVitalTable[IndexOf(v)]; }

constexpr bool InPlausibleRange(Vital v, int64_t value) {
  return value >= TraitsOf(v).min && value <= TraitsOf(v).max;
}

// The value a recognizer label ("SpO2") or a page name ("spo2") stands for; nothing
// for any other text (case matters).
constexpr std::optional<Vital> VitalOfLabel(std::string_view label) {
  for (const VitalTraits& t : kVitalTable) {
    if (label == t.label) return t.vital;
  }
  return std::nullopt;
}
constexpr std::optional<Vital> VitalOfPageName(std::string_view name) {
  for (const VitalTraits& t : kVitalTable) {
    if (name == t.pageName) return t.vital;
  }
  return std::nullopt;
}

// Each value's `text` as a sentence lists them: "a and b", "a, b and c".
template <class F>
std::string ListedVitals(F text, std::string_view conjunction) {
  std::string out;
  for (size_t i = 0; i < kVitalCount; ++i) {
    if (i > 0) {
      out += i + 1 == kVitalCount ? " " + std::string(conjunction) + " " : std::string(", ");
    }
    out += text(kVitalTable[i]);
  }
  return out;
}

// One of something per display value: values, areas, crops, sources, cells.
template <class T>
struct PerVital {
  std::array<T, kVitalCount> of{};
  T& operator[](Vital v) { return of[IndexOf(v)]; }
  const T& operator[](Vital v) const { return of[IndexOf(v)]; }
  bool operator==(const PerVital&) const = default;
};
