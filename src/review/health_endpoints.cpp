/*
 * Turns one health report and one moment into either a JSON answer for a health check or
 * Prometheus text for a scraper. Both judge the reading through ReadingIsCurrent and
 * LastReadingAgeSeconds, so for the same report and time they agree. The metrics are built up in
 * an Exposition, which appends lines in the order of the calls, so a family's header has to be
 * written before its samples.
 */
#include "review/health_endpoints.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace {

// The text format's own spelling of the special values.
std::string SampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest text that reads back as the same number: counters as integers.
  char text[32];
  // 1234.0 becomes "1234", but 100000.0 becomes "1e+05", which is shorter and equally valid in
  // this format. The longest such text is 24 characters, so 32 are enough and the error code needs
  // no check.
  const auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

class Exposition {
 public:
  // Nothing is escaped here, so the help text must hold no line feed or backslash.
  void Family(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n";
    text_ += std::string("# TYPE ") + name + " " + type + "\n";
  }
  // The name may carry labels in braces, as the reconnect samples do.
  void Sample(const std::string& name, double value) {
    text_ += name + " " + SampleValue(value) + "\n";
  }
  // A family of one sample.
  void One(const char* name, const char* type, const char* help, double value) {
    Family(name, type, help);
    Sample(name, value);
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

HealthAnswer HealthzAnswer(const HealthReport& report, MonoTime now) {
  const bool current = ReadingIsCurrent(report, now);
  // In the order a person reads it, not sorted.
  nlohmann::ordered_json body;
  body["status"] = current ? "ok" : "stale";
  if (auto age = LastReadingAgeSeconds(report, now)) {
    // One decimal: 12.34 becomes 123.4, rounds to 123 and is written as 12.3.
    body["last_reading_age_s"] = std::round(*age * 10) / 10;
  } else {
    // JSON has no infinity, so null stands for "no reading yet" where the metrics say +Inf.
    body["last_reading_age_s"] = nullptr;
  }
  body["camera"] = report.Camera;
  body["home_assistant"] = report.HomeAssistant;
  body["mqtt"] = report.Mqtt;
  body["vision"] = report.Vision;
  return {current ? 200 : 503, "application/json", body.dump() + "\n"};
}

HealthAnswer MetricsAnswer(const HealthReport& report, MonoTime now) {
  Exposition out;
  const auto counter = [&out](const char* name, const char* help, int64_t value) {
    out.One(name, "counter", help, static_cast<double>(value));
  };
  counter("quillet_readings_posted_total", "Readings Home Assistant or the broker accepted.",
          report.ReadingsPosted);
  counter("quillet_frames_processed_total", "Camera frames made into a base frame.",
          report.FramesProcessed);
  counter("quillet_cache_hits_total", "Display crops answered from the digit cache.",
          report.CacheHits);
  counter("quillet_vision_requests_total", "Requests sent to the vision service.",
          report.RequestsSent);
  counter("quillet_local_readings_total", "Readings the local seven-segment reader gave alone.",
          report.LocalReadings);
  counter("quillet_disagreements_total",
          "Vision service answers the crop contradicted, refuted ones included (not posted).",
          report.Disagreements);
  counter("quillet_refuted_answers_total",
          "Vision service answers the display itself refuted (not posted).", report.RefutedAnswers);
  // Two samples share this family, and the format allows a single TYPE line per name, so One
  // cannot be used for them.
  out.Family("quillet_reconnects_total", "counter",
             "Connections made again after a loss, by peer.");
  out.Sample("quillet_reconnects_total{peer=\"camera\"}",
             static_cast<double>(report.CameraReconnects));
  out.Sample("quillet_reconnects_total{peer=\"mqtt\"}", static_cast<double>(report.MqttReconnects));

  const bool current = ReadingIsCurrent(report, now);
  for (Vital v : kVitals) {
    const VitalTraits& value = TraitsOf(v);
    const std::string help =
        std::string(value.name) + " last posted; NaN while no reading is current (none for 60 s).";
    // The posted reading is dereferenced only while one is current, which relies on
    // ReadingIsCurrent being false before the first. NaN keeps the series present without
    // repeating an old value as if it were new.
    out.One(value.metric, "gauge", help.c_str(),
            current ? static_cast<double>(report.posted->Value[v]) : kNaN);
  }
  const auto age = LastReadingAgeSeconds(report, now);
  out.One("quillet_last_reading_age_seconds", "gauge",
          "Seconds since the display last showed a posted reading; +Inf before the first.",
          // Milliseconds are all the clock of a pass can tell.
          age ? std::round(*age * 1000) / 1000 : std::numeric_limits<double>::infinity());
  return {200, "text/plain; version=0.0.4; charset=utf-8", out.Text()};
}
