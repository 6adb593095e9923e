// What the vision service sends back: the model's answer text, and after a 429 the
// Retry-After header and the error body's RetryInfo. A service, a proxy or anyone
// in between may send anything; the reader must take a number only when the answer
// is exactly one, and must never hold off for longer than an hour or for a
// negative time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "reading/gemini_ocr.h"

namespace {

// Input: a flag byte (bit 0: a Retry-After header is there), the header's value
// up to the first NUL, then the body, which is also taken as the answer text.
void CheckNumber(const std::string& answer) {
  const auto n = extractNumberFromResponse(answer);
  if (!n) {
    const std::string& why = n.error().message;
    // 200 characters of the answer at most, each shown in at most 8 bytes (\xNN\xNN).
    FuzzExpect(why.size() <= 40 + 8 * 200 + 3, "a refused answer is quoted in a cut piece",
               why.substr(0, 2000));
    for (unsigned char c : why) FuzzExpect(c >= 0x20 && c != 0x7f, "no control in an error", why);
    return;
  }
  FuzzExpect(*n >= 0, "a number read is not negative", answer);
  // The digits of the number must be in the answer as written, and nothing else
  // but blanks, a unit and one line end.
  const std::string digits = std::to_string(*n);
  std::string written;
  for (char c : answer) {
    if (c >= '0' && c <= '9') written += c;
  }
  written.erase(0, std::min(written.find_first_not_of('0'), written.size() - 1));
  FuzzExpect(written == digits, "the number is the answer's only one", answer);
  for (unsigned char c : answer) {
    FuzzExpect((c >= '0' && c <= '9') || c == ' ' || c == '\t' || c == '%' || c == '\r' ||
                   c == '\n' || c == 'b' || c == 'B' || c == 'p' || c == 'P' || c == 'm' ||
                   c == 'M',
               "an answer read as a number is only the number and its unit", answer);
  }
}

void CheckDelay(const std::optional<std::string>& retryAfter, const std::string& body) {
  // A fixed clock: the same input always gives the same delay.
  const TimePoint now = std::chrono::system_clock::from_time_t(1790000000);
  const auto delay = RetryDelayAfter429(retryAfter, body, now);
  FuzzExpect(delay >= std::chrono::milliseconds(0), "a hold-off is not negative");
  FuzzExpect(delay <= std::chrono::hours(1), "a hold-off is at most an hour");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // At most 64 KB of an answer is read.
  if (size > 64 * 1024 + 256) return 0;
  FuzzInput in(data, size);
  const bool hasHeader = in.Byte() & 1;
  const std::string header = in.Field();
  const std::string body = in.Rest();
  CheckNumber(body);
  CheckDelay(hasHeader ? std::optional<std::string>(header) : std::nullopt, body);
  return 0;
}
