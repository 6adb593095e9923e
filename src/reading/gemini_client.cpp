/*
 * Asks an online vision service what number a picture of a pulse oximeter shows, and turns the
 * reply into an integer or an error text. A matrix becomes a PNG in base64, then a JSON request
 * body; the HTTP reply goes through a status check, JSON parsing and a strict number match.
 * Settings come from the environment and have their own check, which the caller runs before
 * asking. Failures travel as values in the answer, next to the token count, the wait advised after
 * a 429 and a flag for trouble on the service's side. No mutable state is kept between calls.
 */
#include "reading/gemini_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <vector>

#include "common/format.h"
#include "common/http.h"
#include "common/outside_text.h"

// One flat rate for every token: 1,000,000 tokens give 0.1.
double EstimateCost(int64_t tokens) { return static_cast<double>(tokens) * 0.0000001; }

// ---- Settings --------------------------------------------------------------------

namespace {

// A variable that is set but empty counts as unset, so the fallback applies to it too.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

// A model name goes into the request path: only the characters model identifiers use,
// so a setting cannot redirect the request to another path or query.
bool validModelName(const std::string& m) {
  // The emptiness test is needed because all_of is true for an empty string. The lambda takes
  // unsigned char because isalnum is undefined for negative values, which a plain char above 0x7F
  // may have.
  return !m.empty() && std::all_of(m.begin(), m.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

// A key goes into a header line: control characters would split it.
bool validHeaderValue(const std::string& v) {
  // Bytes from 0x80 up pass; a tab is refused along with CR and LF.
  return std::none_of(v.begin(), v.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

// Gives the first problem found, or nullopt when the key and the model name are usable; the base
// URL is not examined. AskGemini does not call this itself, so it has to run before the settings
// are used.
std::optional<std::string> GeminiSettingsProblem(const GeminiSettings& s) {
  if (s.apiKey.empty()) return "GEMINI_API_KEY is not set: cannot ask the vision service";
  if (!validHeaderValue(s.apiKey)) return "GEMINI_API_KEY contains control characters";
  if (!validModelName(s.model)) return "GEMINI_MODEL is not a valid model name";
  return std::nullopt;
}

GeminiSettings GeminiSettingsFromEnvironment() {
  GeminiSettings s;
  s.apiKey = envOr("GEMINI_API_KEY", "");
  // Trailing slashes are stripped because exchange() appends a path that starts with one; a base
  // ending in two slashes loses both.
  s.baseURL = envOr("GEMINI_API_BASE_URL", kDefaultGeminiBaseURL);
  while (!s.baseURL.empty() && s.baseURL.back() == '/') s.baseURL.pop_back();
  s.model = envOr("GEMINI_MODEL", GeminiModel);
  return s;
}

// ---- Image encoding --------------------------------------------------------------

std::string Base64Encode(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size, since size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Each byte goes through uint8_t first: a signed char such as 0xFF would otherwise extend its
    // sign into the bits of its neighbours.
    const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) |
                       (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left over gives two characters and "==", two give three and "=". The missing bytes
    // count as zero bits: "M" is 0x4D0000, whose top two groups are 19 and 16, so the result is
    // "TQ==".
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> matToBase64PNGForGemini(const cv::Mat& img) {
  const int type = img.type();
  if (img.empty() || (type != CV_8UC1 && type != CV_8UC3 && type != CV_8UC4)) {
    return Fail("failed to convert Mat to image: unsupported matrix type " +
                (img.empty() ? std::string("(empty)") : cv::typeToString(type)));
  }
  std::vector<uchar> png;
  // The encoder can fail by returning false or by throwing; both become a Fail, so callers have
  // one kind of error to handle.
  try {
    if (!cv::imencode(".png", img, png))
      return Fail("failed to encode PNG: encoder refused the image");
  } catch (const cv::Exception& e) {
    return Fail(std::string("failed to encode PNG: ") + e.what());
  }
  return Base64Encode(std::string(png.begin(), png.end()));
}

// ---- Answer parsing --------------------------------------------------------------

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Accepts a bare number with an optional unit, so "97 %" and "97bpm" give 97, while "97.5" and
// "-5" are refused. The value is not checked for plausibility: "0" and "5000" come back as they
// are.
Result<int64_t> extractNumberFromResponse(const std::string& text) {
  std::string body = text;
  // Just one line break is dropped, and CRLF is tested first so that no CR stays behind. A second
  // line break makes the match below fail, as isBlank knows only spaces and tabs.
  if (body.ends_with("\r\n")) {
    body.resize(body.size() - 2);
  } else if (body.ends_with('\n')) {
    body.pop_back();
  }
  const auto first = std::find_if_not(body.begin(), body.end(), isBlank);
  // The backward search stops at `first`, so a text of nothing but blanks gives an empty string
  // instead of a reversed range.
  const auto last = std::find_if_not(body.rbegin(), std::string::reverse_iterator(first), isBlank);
  body = std::string(first, last.base());

  std::string upper = body;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Found anywhere and in any case, so "97 fail" is refused too; testing it before the number
  // match gives it its own message.
  if (upper.find("FAIL") != std::string::npos) return Fail("LLM returned FAIL (unclear image)");

  // One whole number and nothing else but its unit: an answer like "98 or 96" or
  // "SpO2 97%" is not a reading, whichever of its numbers one might pick.
  static const std::regex kReading(R"(([0-9]+) *(%|[bB][pP][mM])?)");
  std::smatch m;
  if (!std::regex_match(body, m, kReading)) {
    const bool anyDigit =
        std::any_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; });
    return Fail((anyDigit ? "no single number in response: " : "no number found in response: ") +
                OutsideText(body));
  }
  const std::string digits = m[1].str();
  int64_t value = 0;
  // from_chars reports overflow instead of throwing: a number above 9223372036854775807 ends as an
  // error, not as a wrapped value.
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Fail("value out of range: " + CutText(digits, kOutsideTextLogChars));
  }
  return value;
}

// ---- Rate-limit replies -----------------------------------------------------------

namespace {

// The wait when neither the header nor the body gives a usable one.
constexpr std::chrono::milliseconds kDefault429Delay{30000};
// The cap on any wait the service asks for: one hour.
constexpr std::chrono::milliseconds kLongest429Delay{3600000};

std::optional<std::chrono::milliseconds> boundedDelay(double seconds) {
  if (!(seconds >= 0)) return std::nullopt;  // negative or not a number
  // The cap is applied while the value is still a double, because converting an infinite or huge
  // one to int64_t is undefined. Rounding up keeps the wait from being shorter than asked: 0.0001
  // s becomes 1 ms.
  const double ms = std::min(seconds * 1000.0, static_cast<double>(kLongest429Delay.count()));
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(ms)));
}

// "Retry-After: 17" or "Retry-After: Wed, 21 Oct 2015 07:28:00 GMT".
std::optional<std::chrono::milliseconds> delayFromHeader(const std::string& raw, TimePoint now) {
  const auto first = std::find_if_not(raw.begin(), raw.end(), isBlank);
  const auto last =
      std::find_if_not(raw.rbegin(), std::string::const_reverse_iterator(first), isBlank);
  const std::string value(first, last.base());
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t seconds = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // More seconds than an int64_t holds is still a readable request for a long wait, so it gets
    // the cap rather than being ignored.
    if (ec == std::errc::result_out_of_range) return kLongest429Delay;
    if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
    return boundedDelay(static_cast<double>(seconds));
  }
  // Anything that is not all digits is tried as a date, "-5" included; curl_getdate gives -1 for
  // what it cannot read.
  const time_t when = curl_getdate(value.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  // In seconds as the header has them: a date centuries away would overflow the
  // clock's nanoseconds.
  const double wait =
      static_cast<double>(when) - std::chrono::duration<double>(now.time_since_epoch()).count();
  // A date already past means no wait at all, not an unusable header. `now` must be wall-clock
  // time for the difference to mean anything.
  return boundedDelay(std::max(0.0, wait));
}

// {"error":{"details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo",
// "retryDelay":"17s"}]}}: a protobuf duration, decimal seconds with an "s".
std::optional<std::chrono::milliseconds> delayFromBody(const std::string& body) {
  try {
    // Text that is not JSON throws here and is caught below. JSON that is not an object passes,
    // but find() then gives end(), so it ends as "no delay" as well.
    const nlohmann::json j = nlohmann::json::parse(body);
    const auto error = j.find("error");
    if (error == j.end() || !error->is_object()) return std::nullopt;
    const auto details = error->find("details");
    if (details == error->end() || !details->is_array()) return std::nullopt;
    for (const auto& d : *details) {
      if (!d.is_object()) continue;
      const auto type = d.find("@type"), delay = d.find("retryDelay");
      if (type == d.end() || !type->is_string() || delay == d.end() || !delay->is_string())
        continue;
      // Only the end of the type name is compared, so the prefix before it may vary.
      if (!type->get<std::string>().ends_with("google.rpc.RetryInfo")) continue;
      const std::string text = delay->get<std::string>();
      if (!text.ends_with('s')) continue;
      double seconds = 0;
      // `end` leaves out the final "s", and the whole rest must be a number: "17s" gives 17000 ms,
      // while "1m7s" stops at the "m" and is skipped. An unusable entry does not end the search;
      // later ones are still tried.
      const char* end = text.data() + text.size() - 1;
      const auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
      if (ec != std::errc() || ptr != end) continue;
      if (auto d2 = boundedDelay(seconds)) return d2;
    }
  } catch (const nlohmann::json::exception&) {
    // A body that is not the service's error object carries no delay.
  }
  return std::nullopt;
}

}  // namespace

// The header wins over the body, and a header that cannot be read falls through to the body. The
// result lies between zero and the one-hour cap.
std::chrono::milliseconds RetryDelayAfter429(const std::optional<std::string>& retryAfter,
                                             const std::string& body, TimePoint now) {
  if (retryAfter) {
    if (auto d = delayFromHeader(*retryAfter, now)) return *d;
  }
  if (auto d = delayFromBody(body)) return *d;
  return kDefault429Delay;
}

// ---- Service call ----------------------------------------------------------------

std::string BuildGeminiRequestBody(const std::string& b64img, const std::string& displayName) {
  // The wording and the parser belong together: extractNumberFromResponse looks for the word FAIL
  // and for a lone number, so a change to what is asked for here needs a matching change there.
  const std::string prompt = "This image shows a " + displayName +
                             " reading from a pulse oximeter. What number is displayed? Reply "
                             "with ONLY the number (2-3 digits). If unclear, reply FAIL.";
  nlohmann::json body = {
      {"contents",
       nlohmann::json::array(
           {{{"parts",
              nlohmann::json::array(
                  {{{"text", prompt}},
                   {{"inline_data", {{"data", b64img}, {"mime_type", "image/png"}}}}})}}})},
      {"generationConfig", {{"maxOutputTokens", 10}, {"temperature", 0}}},
  };
  // dump() throws on text that is not valid UTF-8, so `displayName` must be valid.
  return body.dump();
}

namespace {

// What a 200 reply carries that the recognizer uses.
struct GeminiReply {
  // Kept apart from an empty text: without a part the answer is "no response from Gemini", while a
  // part without text goes on to the number parser and fails there.
  bool hasPart = false;  // a first candidate with a first part
  std::string text;      // that part's text ("" when absent)
  int64_t totalTokens = 0;
};

// A member that is absent or null counts as absent, as the service omits members freely.
const nlohmann::json* member(const nlohmann::json& obj, const char* name) {
  // The pointer refers into `obj` and is valid only as long as the parsed document lives.
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Missing pieces are no error: the reply comes back with hasPart false. A piece of the wrong type
// is one, and names the member at fault.
Result<GeminiReply> parseGeminiReply(const std::string& body) {
  try {
    const nlohmann::json j = nlohmann::json::parse(body);
    if (!j.is_object()) return Fail("reply is not a JSON object");
    GeminiReply r;
    if (const auto* usage = member(j, "usageMetadata")) {
      if (!usage->is_object()) return Fail("\"usageMetadata\" is not an object");
      if (const auto* total = member(*usage, "totalTokenCount")) {
        if (!total->is_number_integer()) return Fail("\"totalTokenCount\" is not an integer");
        r.totalTokens = total->get<int64_t>();
      }
    }
    const auto* candidates = member(j, "candidates");
    if (!candidates) return r;
    if (!candidates->is_array()) return Fail("\"candidates\" is not an array");
    if (candidates->empty()) return r;
    // Further candidates and further parts are ignored.
    const auto& first = (*candidates)[0];
    if (!first.is_object()) return Fail("candidate is not an object");
    const auto* content = member(first, "content");
    if (!content) return r;
    if (!content->is_object()) return Fail("\"content\" is not an object");
    const auto* parts = member(*content, "parts");
    if (!parts) return r;
    if (!parts->is_array()) return Fail("\"parts\" is not an array");
    if (parts->empty()) return r;
    const auto& part = (*parts)[0];
    if (!part.is_object()) return Fail("part is not an object");
    r.hasPart = true;
    if (const auto* text = member(part, "text")) {
      if (!text->is_string()) return Fail("\"text\" is not a string");
      r.text = text->get<std::string>();
    }
    return r;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

// ---- Service call ----------------------------------------------------------------

namespace {

// The exchange itself; the caller masks the key in its errors.
GeminiAnswer exchange(const GeminiSettings& settings, const std::string& b64img,
                      const std::string& displayName, std::chrono::milliseconds timeout,
                      Clock& clock, const StopToken* stop) {
  // A placeholder that each path below replaces. The values are positional, so they depend on the
  // order of GeminiAnswer's members.
  GeminiAnswer answer{Fail("no request sent"), 0, std::nullopt, false};
  const std::string url =
      settings.baseURL + "/v1beta/models/" + settings.model + ":generateContent";
  const std::vector<std::string> headers = {"Content-Type: application/json",
                                            "x-goog-api-key: " + settings.apiKey};
  auto resp =
      HttpPost(url, headers, BuildGeminiRequestBody(b64img, displayName), timeout, {}, stop);
  if (!resp) {
    // A stop asked for by the caller is not held against the service. It is recognised by its
    // message text alone, so that text must reach here unchanged.
    answer.serviceFailed = resp.error().message != kHttpStopped;
    answer.value = tl::make_unexpected(resp.error());
    return answer;
  }
  // Wall time, because a Retry-After header may hold a calendar date.
  return ReadGeminiAnswer(*resp, clock.WallNow());
}

}  // namespace

// Works from the response and `now` alone, without any network access.
GeminiAnswer ReadGeminiAnswer(const HttpResponse& resp, TimePoint now) {
  GeminiAnswer answer{Fail("no request sent"), 0, std::nullopt, false};
  if (resp.status == 429) answer.retryDelay = RetryDelayAfter429(resp.retryAfter, resp.body, now);
  // A 4xx status, 429 included, does not count as a failure of the service.
  answer.serviceFailed = resp.status >= 500;
  // The service's text is outside text: bounded and one line.
  if (resp.status != 200) {
    answer.value = Fail(Format("Gemini API error %d: %s", resp.status, OutsideText(resp.body)));
    return answer;
  }
  // Tested after the status, so an oversized error reply still reports its status code.
  if (resp.tooLarge) {
    answer.value = Fail("failed to parse response: answer larger than 64 KB");
    return answer;
  }
  auto reply = parseGeminiReply(resp.body);
  if (!reply) {
    answer.value = Fail("failed to parse response: " + OutsideText(reply.error().message));
    return answer;
  }
  if (!reply->hasPart) {
    answer.value = Fail("no response from Gemini");
    return answer;
  }
  // Set before the text is read, so an answer of FAIL or of stray words still carries the tokens
  // it used.
  answer.totalTokens = reply->totalTokens;
  answer.value = extractNumberFromResponse(reply->text);
  return answer;
}

// Makes a single attempt; waiting for retryDelay and asking again is left to the caller.
GeminiAnswer AskGemini(const GeminiSettings& settings, const std::string& b64img,
                       const std::string& displayName, std::chrono::milliseconds timeout,
                       Clock& clock, const StopToken* stop) {
  // Every error of the exchange passes through here, so its text is masked in one place while the
  // other fields stay as they were.
  GeminiAnswer answer = exchange(settings, b64img, displayName, timeout, clock, stop);
  // Also any piece of the key, should the service echo part of it back.
  if (!answer.value) answer.value = Fail(MaskSecret(answer.value.error().message, settings.apiKey));
  return answer;
}
