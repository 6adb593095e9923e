// The display values the monitor reads, one row each: what every subsystem needs to
// know of a value, kept in one table so that a value is added in one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

enum class Vital { SpO2, HR };

inline constexpr std::array<Vital, 2> kVitals = {Vital::SpO2, Vital::HR};

struct VitalTraits {
  const char* label;         // "SpO2": the recognizer's label and the log's
  const char* pageName;      // "spo2": the review page's and the corrections' name
  const char* unit;          // "%": as Home Assistant and the broker show it
  const char* entitySuffix;  // "_spo2": sensor.<device id><suffix>
  const char* mqttKey;       // "spo2": the member of the broker's state object
  int64_t min;               // the plausible range, both ends included; anything
  int64_t max;               // outside is a misreading, never posted
};

inline constexpr std::array<VitalTraits, 2> kVitalTable = {{
    {"SpO2", "spo2", "%", "_spo2", "spo2", 50, 100},
    {"HR", "hr", "bpm", "_hr", "hr", 30, 220},
}};

constexpr const VitalTraits& TraitsOf(Vital v) { return kVitalTable[static_cast<size_t>(v)]; }

constexpr bool InPlausibleRange(Vital v, int64_t value) {
  return value >= TraitsOf(v).min && value <= TraitsOf(v).max;
}

// One of something per display value: values, areas, crops, sources, cells.
template <class T>
struct PerVital {
  std::array<T, 2> of{};
  T& operator[](Vital v) { return of[static_cast<size_t>(v)]; }
  const T& operator[](Vital v) const { return of[static_cast<size_t>(v)]; }
};
