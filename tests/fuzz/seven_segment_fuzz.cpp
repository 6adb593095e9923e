// The local reader on any small image a camera, a bad crop or plain noise may give:
// it must not crash, must answer within 50 ms, and must never be sure of noise.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <random>
#include <string>

#include "fuzz/fuzz_check.h"
#include "reading/seven_segment.h"

namespace {

// Input: a mode byte (even: the pixels follow; odd: noise drawn from a seed), the
// width, the height and the channels, then the pixels or the noise's parameters.
constexpr int kMaxWidth = 160;
constexpr int kMaxHeight = 100;

// Sanitizers slow the reader down several times; the bound is the one of a
// plain build, scaled.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif
#else
constexpr int kSlowdown = 1;
#endif

std::chrono::milliseconds TimeLimit() {
  const char* v = std::getenv("QUILLET_FUZZ_READ_LIMIT_MS");
  const long ms = v != nullptr ? std::strtol(v, nullptr, 10) : 50L * kSlowdown;
  return std::chrono::milliseconds(ms > 0 ? ms : 50L * kSlowdown);
}

cv::Mat PixelsFrom(FuzzInput& in, int w, int h, int channels) {
  cv::Mat img(h, w, channels == 3 ? CV_8UC3 : CV_8UC1);
  const std::string pixels = in.Rest();
  const size_t n = img.total() * img.elemSize();
  for (size_t i = 0; i < n; ++i) {
    img.data[i] = pixels.empty() ? 0 : static_cast<uint8_t>(pixels[i % pixels.size()]);
  }
  return img;
}

// Independent pixels: uniform over a range, or salt and pepper of some density.
// std::mt19937 gives the same numbers everywhere; its distributions would not.
cv::Mat NoiseFrom(FuzzInput& in, int w, int h, int channels) {
  const uint8_t kind = in.Byte();
  const uint8_t a = in.Byte(), b = in.Byte();
  uint32_t seed = 0;
  for (int i = 0; i < 4; ++i) seed = seed << 8 | in.Byte();
  std::mt19937 rng(seed);
  cv::Mat img(h, w, channels == 3 ? CV_8UC3 : CV_8UC1);
  const size_t n = img.total() * img.elemSize();
  const int lo = std::min(a, b), span = std::max(a, b) - lo + 1;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = rng();
    if (kind % 2 == 0) {
      img.data[i] = static_cast<uint8_t>(lo + static_cast<int>(r % static_cast<uint32_t>(span)));
    } else {
      // Density a/256 of lit pixels on a ground of b/2 (always dark).
      img.data[i] = (r & 0xff) < a ? 255 : static_cast<uint8_t>(b / 2);
    }
  }
  return img;
}

void CheckReading(const SevenSegmentReading& r, const std::string& what) {
  if (!r.confident) {
    FuzzExpect(r.value == -1, "an unsure reading has no value", what);
    FuzzExpect(!r.reason.empty(), "an unsure reading says why", what);
    return;
  }
  FuzzExpect(r.reason.empty(), "a sure reading has no doubt", r.reason);
  FuzzExpect(r.value >= 0 && r.value <= 999, "a sure reading is 0 to 999", what);
  FuzzExpect(!r.digits.empty() && r.digits.size() <= 3, "a sure reading has 1 to 3 digits", what);
  int64_t value = 0;
  for (const auto& d : r.digits) {
    FuzzExpect(d.value >= 0 && d.value <= 9, "every digit of a sure reading is known", what);
    value = value * 10 + d.value;
  }
  FuzzExpect(value == r.value, "the value is its digits", what);
  FuzzExpect(r.digits.size() == 1 || r.digits.front().value != 0, "no leading zero", what);
}

bool SameReading(const SevenSegmentReading& a, const SevenSegmentReading& b) {
  if (a.value != b.value || a.confident != b.confident || a.reason != b.reason ||
      a.digits.size() != b.digits.size()) {
    return false;
  }
  for (size_t i = 0; i < a.digits.size(); ++i) {
    if (a.digits[i].value != b.digits[i].value || a.digits[i].segments != b.digits[i].segments) {
      return false;
    }
  }
  return true;
}

// The reader object as the recognizer keeps it: one for every crop, whatever size.
SevenSegmentReader& SharedReader() {
  static SevenSegmentReader reader;
  return reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const int w = 1 + in.Byte() % kMaxWidth;
  const int h = 1 + in.Byte() % kMaxHeight;
  const int channels = in.Byte() % 2 == 0 ? 1 : 3;
  const bool noise = mode % 2 == 1;
  const cv::Mat crop = noise ? NoiseFrom(in, w, h, channels) : PixelsFrom(in, w, h, channels);
  const cv::Mat before = crop.clone();
  const std::string what = std::to_string(w) + "x" + std::to_string(h) + "x" +
                           std::to_string(channels) + (noise ? " noise" : " pixels");

  // A slow answer is timed again, so that a busy machine does not count as a hang.
  std::chrono::steady_clock::duration fastest = std::chrono::hours(1);
  SevenSegmentReading reading;
  for (int attempt = 0; attempt < 3 && fastest > TimeLimit(); ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    reading = ReadSevenSegment(crop);
    fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
  }
  FuzzExpect(fastest <= TimeLimit(), "a crop is read within the time bound", what);
  CheckReading(reading, what);
  if (noise) FuzzExpect(!reading.confident, "noise is never read as sure", what);

  const SevenSegmentReading again = SharedReader().Read(crop);
  FuzzExpect(SameReading(reading, again), "the reader object reads as the function", what);
  const bool lit = HasLitStrokes(crop);
  FuzzExpect(lit == SharedReader().HasLitStrokes(crop), "both see the same strokes", what);
  FuzzExpect(cv::norm(crop, before, cv::NORM_INF) == 0, "the crop is left as it was", what);
  return 0;
}
