// What the vision service sends back: the model's answer text, and after a 429 the
// Retry-After header and the error body's RetryInfo. A service, a proxy or anyone
// in between may send anything; the reader must take a number only when the answer
// is exactly one, and must never hold off for longer than an hour or for a
// negative time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include "common/http.h"
#include "common/outside_text.h"
#include "fuzz/fuzz_check.h"
#include "reading/gemini_client.h"

namespace {

// Input: a flag byte (bit 0: a Retry-After header is there; bit 1: the body was cut
// at 64 KB; the upper bits pick the status), the header's value up to the first
// NUL, then the body, which is also taken as the answer text.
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

constexpr long kStatuses[] = {200, 200, 200, 429, 500, 503, 400, 401, 403, 404, 204, 302};
// A key of the service's shape; the answer may echo it back, whole or in pieces.
constexpr const char* kKey = "AIzaSyFuzz-0123456789abcdefGHIJKLmnop";

void CheckAnswer(const HttpResponse& response, TimePoint now) {
  const GeminiAnswer a = ReadGeminiAnswer(response, now);
  FuzzExpect(a.serviceFailed == (response.status >= 500), "only a 5xx is a failing service");
  FuzzExpect(a.retryDelay.has_value() == (response.status == 429), "only a 429 holds off");
  if (a.value) {
    FuzzExpect(response.status == 200 && !response.tooLarge, "only a whole 200 gives a number");
    FuzzExpect(*a.value >= 0, "a number read is not negative");
    return;
  }
  const std::string shown = MaskSecret(a.value.error().message, kKey);
  FuzzExpect(shown.size() <= 4096, "an error is short", shown.substr(0, 300));
  for (unsigned char c : shown) FuzzExpect(c >= 0x20 && c != 0x7f, "an error is one line", shown);
  const std::string key = kKey;
  for (size_t i = 0; i + kSecretPieceLength <= key.size(); ++i) {
    FuzzExpect(shown.find(key.substr(i, kSecretPieceLength)) == std::string::npos,
               "no piece of the key is shown", shown);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // At most 64 KB of an answer is read.
  if (size > 64 * 1024 + 256) return 0;
  FuzzInput in(data, size);
  const uint8_t flags = in.Byte();
  const bool hasHeader = flags & 1;
  const std::string header = in.Field();
  const std::string body = in.Rest();
  const std::optional<std::string> retryAfter =
      hasHeader ? std::optional<std::string>(header) : std::nullopt;
  CheckNumber(body);
  CheckDelay(retryAfter, body);
  HttpResponse response;
  response.status = kStatuses[(flags >> 2) % std::size(kStatuses)];
  response.body = body;
  response.tooLarge = flags & 2;
  response.retryAfter = retryAfter;
  CheckAnswer(response, std::chrono::system_clock::from_time_t(1790000000));
  return 0;
}
