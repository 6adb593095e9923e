/*
 * Expands printf-style formats over type-tagged arguments and renders local times. FormatV copies
 * plain text and hands each conversion, with the next unused argument, to FormatOne, which builds
 * a one-value snprintf format from the type the argument holds, so %d on a double converts the
 * value first. The time functions stand apart and use localtime_r with their own buffers.
 */
#include "common/format.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

std::string FormatOne(const std::string& flags, char conv, const FmtArg& arg) {
  // `flags` holds the flags, width and precision between '%' and the conversion.
  char buf[512];
  std::string f = "%" + flags;
  if (const auto* i = std::get_if<long long>(&arg)) {
    if (conv == 'f' || conv == 'g' || conv == 'e') {
      std::snprintf(buf, sizeof buf, (f + conv).c_str(), static_cast<double>(*i));
    } else if (conv == 'x' || conv == 'X') {
      std::snprintf(buf, sizeof buf, (f + "ll" + conv).c_str(), *i);
    } else {
      std::snprintf(buf, sizeof buf, (f + "lld").c_str(), *i);
    }
    return buf;
  }
  if (const auto* d = std::get_if<double>(&arg)) {
    if (conv == 'd') {
      std::snprintf(buf, sizeof buf, (f + "lld").c_str(), static_cast<long long>(*d));
    } else if (conv == 'v') {
      std::snprintf(buf, sizeof buf, (f + "g").c_str(), *d);
    } else {
      std::snprintf(buf, sizeof buf, (f + conv).c_str(), *d);
    }
    return buf;
  }
  const auto& s = std::get<std::string>(arg);
  if (flags.empty()) return s;
  std::vector<char> big(s.size() + 256);
  std::snprintf(big.data(), big.size(), (f + "s").c_str(), s.c_str());
  return big.data();
}

}  // namespace

std::string FormatV(const char* fmt, const std::vector<FmtArg>& args) {
  std::string out;
  size_t next = 0;
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    if (*p == '%') {
      out += '%';
      continue;
    }
    std::string flags;
    while (*p && std::strchr("-+ #0123456789.l", *p)) {
      // The l is dropped because FormatOne adds its own ll: %ld and %d both become %lld.
      if (*p != 'l') flags += *p;
      ++p;
    }
    // A format that ends inside a conversion loses that unfinished tail.
    if (!*p) break;
    if (next < args.size()) {
      out += FormatOne(flags, *p, args[next++]);
    } else {
      // "%d %d" with the single argument 5 gives "5 %!d(MISSING)"; surplus arguments are ignored.
      out += "%!";
      out += *p;
      out += "(MISSING)";
    }
  }
  return out;
}

// A log line that cannot be written is dropped; logging never fails.

std::string FormatLocalTime(TimePoint t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit in buf, and the result is then empty.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string TimeOfDayMillis(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // Before 1970 the remainder is negative; -1 becomes 999.
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms));
  return buf;
}
