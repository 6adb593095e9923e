// printf-style formatting of log lines and messages, and the times they show.
#pragma once

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/time_values.h"

// One argument of a printf-style format. Integers, floating-point numbers, texts
// and errors are accepted; %v prints any of them in its default form.
using FmtArg = std::variant<long long, double, std::string>;

template <class T>
FmtArg ToFmtArg(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return std::string(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
    return static_cast<long long>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, ::Error>) {
    return v.message;
  } else {
    return std::string(v);
  }
}

// Applies a printf-style format (%s %d %f %.3f %-4d %5d %% %v ...) to `args`.
// The format is always applied, so "%%" becomes "%" even without arguments.
std::string FormatV(const char* fmt, const std::vector<FmtArg>& args);

template <class... A>
std::string Format(const char* fmt, const A&... args) {
  return FormatV(fmt, std::vector<FmtArg>{ToFmtArg(args)...});
}

// Local time formatted with strftime's `format` (whole seconds).
std::string FormatLocalTime(TimePoint t, const char* format);

// Local time of day as "14:03:27.045".
std::string TimeOfDayMillis(TimePoint t);
