// The program's two kinds of time and its durations.
#pragma once

#include <chrono>

// Wall-clock time, for what a person reads; the zero (epoch) value means "unset".
using TimePoint = std::chrono::system_clock::time_point;
// Monotonic time, for waits, deadlines and intervals; the zero value means "unset".
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

inline bool IsSet(TimePoint t) { return t != TimePoint{}; }
inline bool IsSet(MonoTime t) { return t != MonoTime{}; }
