/*
 * Turns a crop of a pulse oximeter display into a number, trying earlier answers first, then the
 * vision service, with a local reader as a cross-check when the settings ask for it. Recognize
 * drives the flow: it resizes the crop, looks in the cache, and on a miss goes through ReadBoth or
 * ReadByService to AskService and callGeminiAPI. Failures and 429 replies set the times
 * heldOffUntil_ and errorPauseUntil_, which later readings consult before the service is asked.
 * Recognize does not store a new answer; its image travels in the result until the caller hands it
 * to Remember.
 */
#include "reading/gemini_ocr.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "reading/cache_store.h"
#include "reading/ocr.h"

// The factor is 0.10 divided by 1,000,000, so 250,000 tokens come to 0.025 dollars.
double EstimateCost(int64_t tokens) { return static_cast<double>(tokens) * 0.0000001; }

// ---- Cache -----------------------------------------------------------------------

OCRCache::OCRCache(DigitCacheLimits limits) : index_(limits) {}

// The index holds a plain pointer to the store as its listener. Detaching it first keeps the index
// from calling into the store while the members are being destroyed, whichever goes first.
OCRCache::~OCRCache() { index_.SetListener(nullptr); }

uint64_t OCRCache::Add(cv::Mat image, int64_t value, TimePoint when) {
  return index_.Add(std::move(image), value, when);
}

size_t OCRCache::Size() const { return index_.Size(); }

void OCRCache::Clear() { index_.Clear(); }

// Moves the cache onto the store in `dir` and returns how many entries are in use. Opening comes
// first, so a failure returns before the index, the listener or the current store is touched.
Result<size_t> OCRCache::KeepIn(const std::string& dir) {
  auto opened = CacheStore::Open(dir);
  if (!opened) return tl::make_unexpected(opened.error());
  // The next assignment destroys a store opened earlier, so the index must let go of its pointer
  // before that.
  index_.SetListener(nullptr);
  store_ = std::move(opened->store);
  // Loading reports the entries the bounds leave out, so the file drops them too.
  index_.SetListener(store_.get());
  index_.Load(std::move(opened->entries));
  // Taken after loading, so it counts what the bounds kept, which can be fewer than the entries
  // read.
  return index_.Size();
}

// Empty as long as no store has been opened.
std::string OCRCache::FilePath() const { return store_ ? store_->path() : std::string(); }

void OCRCache::MarkHit(uint64_t id, TimePoint when) { index_.MarkHit(id, when); }

// Hands the index the same threshold as lookUpCache does, so corrections and lookups work with one
// bound.
DigitCorrection OCRCache::Correct(const cv::Mat& resized, int64_t value, TimePoint when) {
  return index_.Correct(resized, value, when, kCacheHitThreshold);
}

std::vector<DigitCacheEntry> OCRCache::Entries() const { return index_.Entries(); }

namespace {

// The margins travel with the location because confirmCacheMatch needs both to work out the offset
// between the two images.
CacheMatch toCacheMatch(const DigitMatch& m) {
  CacheMatch c;
  c.found = m.found;
  c.index = m.index;
  c.id = m.id;
  c.Value = m.value;
  c.similarity = m.similarity;
  c.location = m.location;
  c.marginX = m.marginX;
  c.marginY = m.marginY;
  c.image = m.image;
  return c;
}

void printBestMatch(const CacheMatch& best) {
  if (DEBUG && best.found) {
    printRaw("    Best match: cache[%d] value=%d similarity=%.4f\n", best.index, best.Value,
             best.similarity);
  }
}

}  // namespace

// One index search yields both the best entry and the candidates, so callers need not search
// twice. The best entry may score below the hit threshold: callers test it with isCacheHit before
// using it. An empty image gives the default result without a search.
CacheLookup lookUpCache(const cv::Mat& img, const OCRCache& cache) {
  CacheLookup out;
  if (img.empty()) return out;
  const DigitLookup found = cache.Index().Lookup(img, kCacheHitThreshold);
  out.best = toCacheMatch(found.best);
  for (const DigitMatch& m : found.candidates) out.candidates.push_back(toCacheMatch(m));
  return out;
}

// What comes back is neither held to the hit threshold nor confirmed; findConfirmedCacheMatch does
// both.
CacheMatch findBestCacheMatch(const cv::Mat& img, const OCRCache& cache) {
  CacheMatch best = lookUpCache(img, cache).best;
  printBestMatch(best);
  return best;
}

std::vector<CacheMatch> findCacheCandidates(const cv::Mat& img, const OCRCache& cache) {
  return lookUpCache(img, cache).candidates;
}

namespace {

// `i` is the position in the list just read from Entries(), so the index holds for that list,
// while the id is the entry's own.
CacheMatch matchOf(size_t i, const DigitCacheEntry& entry, const EntryScore& s) {
  CacheMatch m;
  m.found = true;
  m.index = static_cast<int>(i);
  m.id = entry.id;
  m.Value = entry.value;
  m.similarity = s.similarity;
  m.location = s.location;
  m.marginX = s.marginX;
  m.marginY = s.marginY;
  m.image = entry.image;
  return m;
}

}  // namespace

// Finds the best entry by scoring them in turn with ScoreCacheEntry, without the index's own
// search.
CacheMatch findBestCacheMatchOneByOne(const cv::Mat& img, const OCRCache& cache) {
  CacheMatch best;
  if (img.empty()) return best;
  const std::vector<DigitCacheEntry> entries = cache.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto score = ScoreCacheEntry(img, entries[i].image);
    // The comparison is negated so that a NaN similarity is skipped too. Being strict, it keeps
    // the earliest of equal scores: with 0.95, 0.97 and 0.97 the entry at index 1 stays the best.
    if (!score || !(score->similarity > best.similarity)) continue;
    best = matchOf(i, entries[i], *score);
  }
  return best;
}

// Collects the entries that reach the hit threshold, scored in turn as above, best first. None of
// them is confirmed here.
std::vector<CacheMatch> findCacheCandidatesOneByOne(const cv::Mat& img, const OCRCache& cache) {
  std::vector<CacheMatch> out;
  if (img.empty()) return out;
  const std::vector<DigitCacheEntry> entries = cache.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto score = ScoreCacheEntry(img, entries[i].image);
    if (score && isCacheHit(score->similarity)) out.push_back(matchOf(i, entries[i], *score));
  }
  // A stable sort leaves equal scores in entry order: 0.92, 0.97, 0.92 comes out as indexes 1, 0,
  // 2.
  std::stable_sort(out.begin(), out.end(), [](const CacheMatch& a, const CacheMatch& b) {
    return a.similarity > b.similarity;
  });
  return out;
}

// ---- Confirmed lookup --------------------------------------------------------------

Confirmation confirmCacheMatch(const cv::Mat& query, const CacheMatch& m) {
  // Subtracting the margins turns the match location into the shift between the two images: a
  // location equal to the margin means no shift, and location 3 with margin 4 means -1.
  return ConfirmSameImage(query, m.image, m.location.x - m.marginX, m.location.y - m.marginY);
}

namespace {

bool confirmCandidate(const cv::Mat& query, const CacheMatch& m) {
  const Confirmation c = confirmCacheMatch(query, m);
  if (!c.same) {
    logMessage(LogTarget::Console, LogLevel::Debug,
               "    Cache candidate rejected: cache[%d] value=%d similarity=%.4f "
               "confirmation=%.3f",
               m.index, m.Value, m.similarity, c.score);
  }
  return c.same;
}

// The confirmed answer among what one lookup found.
std::optional<CacheMatch> confirmedMatch(const cv::Mat& resized, const CacheLookup& found) {
  const CacheMatch& best = found.best;
  // When even the best entry is below the threshold, the candidates are not tried.
  if (!best.found || !isCacheHit(best.similarity)) return std::nullopt;
  if (confirmCandidate(resized, best)) return best;
  // The best entry shows other digits; one scoring as high or just below may be this
  // very number.
  for (const CacheMatch& other : found.candidates) {
    // The best entry was refused just above, so it is skipped by its index. The first candidate to
    // pass the confirmation wins, in the order the lookup gave them.
    if (other.index != best.index && confirmCandidate(resized, other)) return other;
  }
  return std::nullopt;
}

}  // namespace

// The same search and confirmation as FromCache, but without marking a hit or raising a counter,
// so asking here leaves the cache as it was.
std::optional<CacheMatch> findConfirmedCacheMatch(const cv::Mat& resized, const OCRCache& cache) {
  const CacheLookup found = lookUpCache(resized, cache);
  printBestMatch(found.best);
  return confirmedMatch(resized, found);
}

// ---- Settings --------------------------------------------------------------------

namespace {

// A variable that is set but empty counts as unset, so GEMINI_MODEL="" still gives the default
// model.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

// A model name goes into the request path: only the characters model identifiers use,
// so a setting cannot redirect the request to another path or query.
bool validModelName(const std::string& m) {
  // The lambda takes an unsigned char because std::isalnum is undefined for negative values, which
  // a plain char may hold. "gemini-2.0-flash-exp" passes; a name with "/", "?" or ":" does not.
  return !m.empty() && std::all_of(m.begin(), m.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

// A key goes into a header line: control characters would split it.
bool validHeaderValue(const std::string& v) {
  // The range below 0x20 covers tab, carriage return and line feed, so a key pasted with its line
  // end is refused. Bytes from 0x80 up pass, and so does an empty value, which is why
  // settingsProblem tests for emptiness first.
  return std::none_of(v.begin(), v.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Why a call cannot be made with these settings, before anything is sent.
std::optional<std::string> settingsProblem(const GeminiSettings& s) {
  // The messages name the variable and leave out its value, so the key does not reach a log
  // through them.
  if (s.apiKey.empty()) return "GEMINI_API_KEY is not set: cannot ask the vision service";
  if (!validHeaderValue(s.apiKey)) return "GEMINI_API_KEY contains control characters";
  if (!validModelName(s.model)) return "GEMINI_MODEL is not a valid model name";
  return std::nullopt;
}

}  // namespace

// Fills in the three values the operator can set; the remaining fields keep the defaults of
// GeminiSettings.
GeminiSettings GeminiSettingsFromEnvironment() {
  GeminiSettings s;
  s.apiKey = envOr("GEMINI_API_KEY", "");
  // Trailing slashes are dropped next because callGeminiAPI appends a path that starts with one;
  // otherwise the URL would hold a double slash.
  s.baseURL = envOr("GEMINI_API_BASE_URL", kDefaultGeminiBaseURL);
  while (!s.baseURL.empty() && s.baseURL.back() == '/') s.baseURL.pop_back();
  s.model = envOr("GEMINI_MODEL", GeminiModel);
  return s;
}

// ---- Image preparation -----------------------------------------------------------

cv::Mat resizeForOCR(const cv::Mat& img) {
  if (img.empty()) return {};
  try {
    cv::Mat out;
    // The size is fixed whatever the crop's proportions. Recognize and Correct both come through
    // here, so the images they look up and store have the same dimensions.
    cv::resize(img, out, cv::Size(140, 85), 0, 0, cv::INTER_LINEAR);
    return out;
  } catch (const cv::Exception&) {
    // An empty matrix stands for failure here; callers test for it with empty().
    return {};
  }
}

// Packs three bytes into 24 bits and writes them as four 6-bit indexes into the alphabet, then
// handles the one or two bytes left over with padding.
std::string Base64Encode(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact output length, rounding up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The cast to uint8_t must come before the widening: where char is signed, a byte such as 0xFF
    // would otherwise spread ones over the other two bytes.
    const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) |
                       (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. "M" becomes "TQ==", and "Ma" becomes "TWE=", where the
    // second byte supplies the third character.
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
  // Tested before encoding, so that a floating-point matrix, for example, gives an error naming
  // its type instead of whatever the encoder makes of it.
  if (img.empty() || (type != CV_8UC1 && type != CV_8UC3 && type != CV_8UC4)) {
    return Fail("failed to convert Mat to image: unsupported matrix type " +
                (img.empty() ? std::string("(empty)") : cv::typeToString(type)));
  }
  std::vector<uchar> png;
  // The encoder can refuse by returning false or by throwing; both end as an error result, so no
  // OpenCV exception from it leaves this function.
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

// Line feeds are deliberately not blanks: one left inside or after the number makes the reading
// pattern fail.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

Result<int64_t> extractNumberFromResponse(const std::string& text) {
  std::string body = text;
  // The two-character ending is tested first; removing the line feed alone would leave a carriage
  // return, which is not a blank and would spoil the match. One line end is removed, so "97"
  // followed by two line feeds is refused.
  if (body.ends_with("\r\n")) {
    body.resize(body.size() - 2);
  } else if (body.ends_with('\n')) {
    body.pop_back();
  }
  const auto first = std::find_if_not(body.begin(), body.end(), isBlank);
  // The backward search stops at `first`, so a text of blanks alone gives an empty string and not
  // a reversed range.
  const auto last = std::find_if_not(body.rbegin(), std::string::reverse_iterator(first), isBlank);
  body = std::string(first, last.base());

  // An upper-case copy serves the FAIL test, while `body` keeps its case for the error messages.
  // The test comes before the number is sought, so "FAIL 97" is a failure and not 97.
  std::string upper = body;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper.find("FAIL") != std::string::npos) return Fail("LLM returned FAIL (unclear image)");

  // One whole number and nothing else but its unit: an answer like "98 or 96" or
  // "SpO2 97%" is not a reading, whichever of its numbers one might pick.
  static const std::regex kReading(R"(([0-9]+) *(%|[bB][pP][mM])?)");
  std::smatch m;
  // regex_match must cover the whole text, which is what refuses "-5" and "97.5"; "97", "97%" and
  // "97 bpm" pass.
  if (!std::regex_match(body, m, kReading)) {
    // Digits decide between the two messages: "98 or 96" has no single number, "unclear" has no
    // number at all.
    const bool anyDigit =
        std::any_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; });
    return Fail((anyDigit ? "no single number in response: " : "no number found in response: ") +
                OutsideText(body));
  }
  // The first group leaves the unit out, so the conversion must use up the whole string. Leading
  // zeros are accepted: "097" gives 97.
  const std::string digits = m[1].str();
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // 9223372036854775808, one more than the largest int64_t, ends here. The digits are cut for the
  // message because the pattern sets no limit on their count.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Fail("value out of range: " + CutText(digits, kOutsideTextLogChars));
  }
  return value;
}

// ---- Rate-limit replies -----------------------------------------------------------

namespace {

constexpr std::chrono::milliseconds kDefault429Delay{30000};
constexpr std::chrono::milliseconds kLongest429Delay{3600000};

// Turns seconds into a delay between zero and kLongest429Delay, or nothing for a value that cannot
// be a delay. 17 gives 17000 ms; 7200 is cut to 3600000 ms.
std::optional<std::chrono::milliseconds> boundedDelay(double seconds) {
  // Phrased as a negation because every comparison with NaN is false. Infinity passes and is cut
  // down by the next line.
  if (!(seconds >= 0)) return std::nullopt;  // negative or not a number
  // The cap is applied while the value is still a double, as casting a huge one to int64_t would
  // be undefined.
  const double ms = std::min(seconds * 1000.0, static_cast<double>(kLongest429Delay.count()));
  // Rounds up, so the wait is not shorter than asked: 0.0005 s becomes 1 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(ms)));
}

// "Retry-After: 17" or "Retry-After: Wed, 21 Oct 2015 07:28:00 GMT".
std::optional<std::chrono::milliseconds> delayFromHeader(const std::string& raw, TimePoint now) {
  const auto first = std::find_if_not(raw.begin(), raw.end(), isBlank);
  const auto last =
      std::find_if_not(raw.rbegin(), std::string::const_reverse_iterator(first), isBlank);
  const std::string value(first, last.base());
  // Needed before the digit test, since all_of is true for an empty string.
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t seconds = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // A number of seconds too large for 64 bits is still a valid wish to wait, so it gets the
    // longest delay instead of being dropped.
    if (ec == std::errc::result_out_of_range) return kLongest429Delay;
    if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
    return boundedDelay(static_cast<double>(seconds));
  }
  // Anything that is not purely digits is tried as a date; curl_getdate returns -1 for text it
  // cannot read.
  const time_t when = curl_getdate(value.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  const auto wait = std::chrono::system_clock::from_time_t(when) - now;
  // A date already past means no wait. Without the clamp to zero, boundedDelay would refuse the
  // negative value and the caller would fall back to the body or the 30 s default.
  return boundedDelay(std::max(0.0, std::chrono::duration<double>(wait).count()));
}

// {"error":{"details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo",
// "retryDelay":"17s"}]}}: a protobuf duration, decimal seconds with an "s".
std::optional<std::chrono::milliseconds> delayFromBody(const std::string& body) {
  try {
    // Each level's type is checked before it is used, so a reply of another shape simply yields no
    // delay; find() on a value that is not an object returns end().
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
      if (!type->get<std::string>().ends_with("google.rpc.RetryInfo")) continue;
      const std::string text = delay->get<std::string>();
      if (!text.ends_with('s')) continue;
      double seconds = 0;
      // Leaves out the final "s", so "17s" is parsed as 17. A bare "s" leaves an empty range,
      // which from_chars reports as an error.
      const char* end = text.data() + text.size() - 1;
      const auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
      if (ec != std::errc() || ptr != end) continue;
      // A negative duration gives no delay, and the search goes on with the next detail.
      if (auto d2 = boundedDelay(seconds)) return d2;
    }
  } catch (const nlohmann::json::exception&) {
    // A body that is not the service's error object carries no delay.
  }
  return std::nullopt;
}

}  // namespace

// An unusable header falls through to the body, and an unusable body to the default. A header of
// "0" is usable: it gives a zero delay, and the body is then not consulted.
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
  // The answer format asked for here is what extractNumberFromResponse accepts, the word FAIL
  // included; change the two together.
  const std::string prompt = "This image shows a " + displayName +
                             " reading from a pulse oximeter. What number is displayed? Reply "
                             "with ONLY the number (2-3 digits). If unclear, reply FAIL.";
  // The arrays are spelled out with json::array because nlohmann reads a braced list of
  // string-keyed pairs as an object. The small output limit suits an answer of a few digits.
  nlohmann::json body = {
      {"contents",
       nlohmann::json::array(
           {{{"parts",
              nlohmann::json::array(
                  {{{"text", prompt}},
                   {{"inline_data", {{"data", b64img}, {"mime_type", "image/png"}}}}})}}})},
      {"generationConfig", {{"maxOutputTokens", 10}, {"temperature", 0}}},
  };
  // dump() throws on text that is not valid UTF-8, so displayName must be UTF-8.
  return body.dump();
}

namespace {

// What a 200 reply carries that the recognizer uses.
struct GeminiReply {
  bool hasPart = false;  // a first candidate with a first part
  std::string text;      // that part's text ("" when absent)
  int64_t totalTokens = 0;
};

// A member that is absent or null counts as absent, as the service omits members freely.
const nlohmann::json* member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Points into the parsed document, so it is valid only while that document lives.
  return &*it;
}

// Keeps two cases apart: a member that is absent leaves hasPart false, which callGeminiAPI reports
// as "no response from Gemini", while one of the wrong type is an error, reported as "failed to
// parse response".
Result<GeminiReply> parseGeminiReply(const std::string& body) {
  try {
    const nlohmann::json j = nlohmann::json::parse(body);
    if (!j.is_object()) return Fail("reply is not a JSON object");
    GeminiReply r;
    // Read before the candidates, so a reply that returns early below still carries its token
    // count.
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
    // Set before the text is looked at: a part without text counts as an answer, whose empty text
    // extractNumberFromResponse then refuses.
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

// ---- Rate limit ------------------------------------------------------------------

namespace {
constexpr auto kRateWindow = std::chrono::seconds(60);
constexpr size_t kMaxCallsPerWindow = 8;
}  // namespace

// How long until another call fits in the window, zero meaning now. The caller must hold
// apiCallTimesMu, since old times are dropped here. Calls are recorded in time order, so looking
// at the front is enough.
Duration RateLimiter::WaitBeforeNextCall(MonoTime now) {
  auto& times = apiCallTimes;
  while (!times.empty() && !(times.front() > now - kRateWindow)) times.pop_front();
  if (times.size() < kMaxCallsPerWindow) return Duration::zero();
  // Waits until the oldest call leaves the window, plus one second to spare. With eight calls, the
  // oldest at 0 s, a request at 50 s waits 0 + 60 + 1 - 50 = 11 s.
  return std::max(Duration::zero(), times.front() + kRateWindow + std::chrono::seconds(1) - now);
}

// Blocks until a slot is free and records the call; false means a stop came first and nothing was
// recorded. The loop is needed because another thread may take the freed slot during the sleep.
bool RateLimiter::waitForRateLimit(Clock& clock, const StopToken* stop) {
  std::unique_lock lock(apiCallTimesMu);
  for (;;) {
    if (stop && stop->Requested()) return false;
    const Duration wait = WaitBeforeNextCall(clock.Now());
    if (wait <= Duration::zero()) break;
    logMessage(LogTarget::Console, LogLevel::Info, "⏳ Rate limit: waiting %.0fs...",
               std::chrono::duration<double>(wait).count());
    // Released for the sleep, so that other threads can use the limiter meanwhile, and taken again
    // before the times are read.
    lock.unlock();
    const bool waited = clock.Sleep(wait, stop);
    lock.lock();
    if (!waited) return false;
  }
  // Recorded under the same lock as the check that let it through, so two threads cannot both take
  // the last slot.
  apiCallTimes.push_back(clock.Now());
  return true;
}

// The variant that does not wait: it takes a slot if one is free now, checking and recording under
// one lock.
bool RateLimiter::TryRecordCall(Clock& clock) {
  std::lock_guard lock(apiCallTimesMu);
  const MonoTime now = clock.Now();
  if (WaitBeforeNextCall(now) > Duration::zero()) return false;
  apiCallTimes.push_back(now);
  return true;
}

// Takes no slot, so the answer can be out of date by the time of a call; AskService settles it
// with TryRecordCall.
bool RateLimiter::WouldWait(Clock& clock) {
  std::lock_guard lock(apiCallTimesMu);
  return WaitBeforeNextCall(clock.Now()) > Duration::zero();
}

// A copy made under the lock. It may include calls older than the window, as those are dropped
// when a wait is computed.
std::deque<MonoTime> RateLimiter::CallTimes() const {
  std::lock_guard lock(apiCallTimesMu);
  return apiCallTimes;
}

// ---- Recognizer ------------------------------------------------------------------

namespace {

void saveDebugCrop(const cv::Mat& resized, const std::string& displayName, TimePoint now) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The last four digits of the milliseconds name the file, so names repeat every ten seconds and
  // stay within 10,000 per display.
  const std::string path = Format("test_output/ocr_%s_%d.png", displayName, ms % 10000);
  // A diagnostic image that cannot be written is not worth failing a reading for,
  // nor announced as saved.
  if (auto saved = SaveImage(path, resized); !saved) {
    logMessage(LogTarget::Console, LogLevel::Debug, "  Could not save %s: %v", path, saved.error());
    return;
  }
  logMessage(LogTarget::Console, LogLevel::Debug, "  Saved %s (%dx%d)", path, resized.cols,
             resized.rows);
}

}  // namespace

// The stop token is kept as a pointer and must outlive the recognizer.
GeminiRecognizer::GeminiRecognizer(GeminiSettings settings, Clock& clock, const StopToken* stop)
    : settings_(std::move(settings)), clock_(clock), stop_(stop) {}

void GeminiRecognizer::HoldOff(std::chrono::milliseconds delay) {
  // Taking the later time keeps a short delay from cutting a longer one: held off until 100 s, a
  // 17 s delay arriving at 70 s would end at 87 s, so 100 s stands.
  heldOffUntil_ = std::max(heldOffUntil_, clock_.Now() + delay);
  logMessage(LogTarget::Both, LogLevel::Warning,
             "  ⏳ Vision service rate-limited: no call for %.0fs",
             std::chrono::duration<double>(delay).count());
}

// Heeded by ServiceUnavailable and ServiceHealth but not by AskService, so the pause diverts
// ReadBoth to the local reader while ReadByService still asks.
void GeminiRecognizer::PauseAfterError() { errorPauseUntil_ = clock_.Now() + settings_.errorPause; }

void GeminiRecognizer::ResetOCRCache() {
  cache_.Clear();
  logMessage(LogTarget::Console, LogLevel::Info, "🗑️  OCR cache cleared");
}

// Failing to open the store does not stop recognition: the cache is emptied, and false tells the
// caller that nothing was loaded.
bool GeminiRecognizer::LoadOCRCache(const std::string& dir) {
  auto loaded = cache_.KeepIn(dir);
  if (!loaded) {
    logMessage(LogTarget::Both, LogLevel::Warning,
               "⚠️  %v: the OCR cache is kept in memory only", loaded.error());
    ResetOCRCache();
    return false;
  }
  logMessage(LogTarget::Console, LogLevel::Info, "💾 OCR cache loaded: %d entries from %s", *loaded,
             cache_.FilePath());
  return true;
}

Result<void> GeminiRecognizer::Correct(const cv::Mat& crop, int64_t value) {
  // Resized just as Recognize does it, so the corrected image can be compared with later crops.
  cv::Mat resized = resizeForOCR(crop);
  if (resized.empty()) return Fail("failed to resize crop: empty image");
  const DigitCorrection done = cache_.Correct(resized, value, clock_.WallNow());
  logMessage(LogTarget::Console, LogLevel::Debug, "  cache: corrected to %d, replacing %d entries",
             value, done.removed.size());
  return {};
}

// True means a key is set. Its characters are not examined here; settingsProblem does that before
// a call.
bool GeminiRecognizer::WarnIfNoKey() const {
  if (!settings_.apiKey.empty()) return true;
  logMessage(LogTarget::Both, LogLevel::Warning,
             "⚠️  GEMINI_API_KEY is not set: numbers not in the digit cache cannot be read");
  return false;
}

// Two images are in play: the crop as given goes to the local reader, the resized copy to the
// cache and the service. The cheap checks run first, so an empty or unlit crop costs neither a
// lookup nor a call.
Result<Recognized> GeminiRecognizer::Recognize(const cv::Mat& crop,
                                               const std::string& displayName) {
  cv::Mat resized = resizeForOCR(crop);
  if (resized.empty()) return Fail("failed to resize crop: empty image");
  // A blank, black or grey crop (as a camera sends while its decoder waits for a
  // key frame) shows nothing; asking the service about it would only spend a call.
  if (!localReader_.HasLitStrokes(crop)) return Fail("nothing to read: no lit digits in the crop");
  if (DEBUG) saveDebugCrop(resized, displayName, clock_.WallNow());

  Result<Recognized> read;
  if (auto remembered = FromCache(resized, displayName)) {
    // Carries no image to remember, so passing a cached reading to Remember adds no duplicate. The
    // similarity serves as its confidence.
    read = Recognized{remembered->Value, ValueSource::Cache, remembered->similarity};
  } else if (settings_.localReader) {
    read = ReadBoth(crop, std::move(resized), displayName);
  } else {
    read = ReadByService(std::move(resized), displayName);
  }
  if (read) {
    logMessage(LogTarget::Console, LogLevel::Debug, "  %s: %d from %s", displayName, read->value,
               ValueSourceName(read->source));
  }
  return read;
}

// Stores a service answer once the caller accepts it. Readings from the cache or the local reader
// carry no image and are passed over.
void GeminiRecognizer::Remember(Recognized& read, const std::string& displayName) {
  if (read.toRemember.empty()) return;
  cache_.Add(std::move(read.toRemember), read.value, clock_.WallNow());
  // Marks the reading as stored, so a second Remember of it does nothing.
  read.toRemember = cv::Mat();
  // Counts the answers remembered, unlike RequestsSent, which also counts requests that failed.
  ++counters_.OCRCallCount;
  logMessage(LogTarget::Console, LogLevel::Debug, "  %s: API CALL → %d (cache now has %d entries)",
             displayName, read.value, cache_.Size());
}

Result<Recognized> GeminiRecognizer::ReadByService(cv::Mat resized,
                                                   const std::string& displayName) {
  // There is no second reader to fall back on, so this call waits for a rate-limit slot and has
  // the full request time.
  auto value = AskService(resized, displayName, settings_.requestTimeout, true);
  if (!value) return tl::make_unexpected(value.error());
  return Recognized{*value, ValueSource::Service, 1, std::move(resized)};
}

Result<Recognized> GeminiRecognizer::ReadBoth(const cv::Mat& crop, cv::Mat resized,
                                              const std::string& displayName) {
  // The local reading comes first because it decides both how long the service may take and what
  // happens when it gives no answer.
  const SevenSegmentReading local = localReader_.Read(crop);
  if (local.confident) {
    logMessage(LogTarget::Console, LogLevel::Debug, "  %s: LOCAL → %d", displayName, local.value);
  } else {
    logMessage(LogTarget::Console, LogLevel::Debug, "  %s: LOCAL not sure: %s", displayName,
               local.reason);
  }
  // With the service out of action, a sure local reading is returned at once and an unsure one
  // becomes an error giving both reasons.
  if (auto why = ServiceUnavailable()) {
    if (local.confident) return LocalAlone(local, displayName, *why);
    return Fail("vision service not asked (" + *why +
                ") and the local reader is not sure: " + local.reason);
  }
  // A sure local reading needs the service only to confirm it, and soon.
  const auto timeout = local.confident ? settings_.agreementTimeout : settings_.requestTimeout;
  // The last argument means no waiting for a slot. One may have been taken since
  // ServiceUnavailable looked; that arrives here as an ordinary error.
  auto value = AskService(resized, displayName, timeout, false);
  if (!value) {
    if (local.confident) return LocalAlone(local, displayName, value.error().message);
    return tl::make_unexpected(value.error());
  }
  // Neither number is preferred: local 97 against a service answer of 91 gives an error, and
  // nothing to remember. An unsure local value is not compared.
  if (local.confident && local.value != *value) {
    return tl::make_unexpected(Disagreement(crop, displayName, *value, local.value));
  }
  return Recognized{*value, ValueSource::Service, 1, std::move(resized)};
}

// A sure local reading that the service could not confirm. It is not cached: the
// cache is taught by the service's answers only.
Recognized GeminiRecognizer::LocalAlone(const SevenSegmentReading& local,
                                        const std::string& displayName, const std::string& why) {
  ++counters_.LocalReadings;
  logMessage(LogTarget::Console, LogLevel::Debug, "  %s: local reading %d stands alone (%s)",
             displayName, local.value, why);
  // The weakest digit sets the confidence: digits at 0.99 and 0.80 give 0.80.
  double confidence = 1;
  for (const SevenSegmentDigit& d : local.digits) confidence = std::min(confidence, d.confidence);
  return Recognized{local.value, ValueSource::Local, confidence};
}

Error GeminiRecognizer::Disagreement(const cv::Mat& crop, const std::string& displayName,
                                     int64_t vision, int64_t local) {
  // Raised before the file name is built, which therefore subtracts one: the first disagreement
  // gets 00, the hundred-and-first 00 again. The counter is shared by the labels, so one label's
  // numbers may have gaps.
  ++counters_.Disagreements;
  logMessage(LogTarget::Both, LogLevel::Warning,
             "  ⚠️  Readers disagree on %s: vision %d, local %d - not posted", displayName,
             vision, local);
  // Numbered in a ring of 100 per label, so that a service that keeps disagreeing
  // cannot fill the disk.
  const std::string path = Format("test_output/disagreement_%s_%02d.png", displayName,
                                  (counters_.Disagreements - 1) % 100);
  // Saves the crop as given, not the resized copy. A failed save is logged and the disagreement is
  // still returned.
  if (auto saved = SaveImage(path, crop); !saved) {
    logMessage(LogTarget::Console, LogLevel::Debug, "  Could not save %s: %v", path, saved.error());
  }
  return Error{Format("readers disagree: vision %d, local %d", vision, local)};
}

// "off" stands for settings that rule out a call, and takes precedence over "failing". A full rate
// window does not count as a failure, so it still reports "ok".
std::string GeminiRecognizer::ServiceHealth() {
  if (settingsProblem(settings_)) return "off";
  if (HeldOff() || clock_.Now() < errorPauseUntil_) return "failing";
  return "ok";
}

// Gives the first reason not to ask now, sending nothing and taking no rate-limit slot.
std::optional<std::string> GeminiRecognizer::ServiceUnavailable() {
  if (auto problem = settingsProblem(settings_)) return *problem;
  if (auto held = HeldOff()) return *held;
  if (clock_.Now() < errorPauseUntil_) return std::string("it failed a moment ago");
  if (limiter_.WouldWait(clock_)) return std::string("8 calls in the last minute");
  return std::nullopt;
}

std::optional<std::string> GeminiRecognizer::HeldOff() {
  const MonoTime now = clock_.Now();
  if (now >= heldOffUntil_) return std::nullopt;
  // Rounded up, so a wait with 0.2 s left is reported as 1 s and not as 0 s.
  const auto left = std::chrono::ceil<std::chrono::seconds>(heldOffUntil_ - now);
  return Format("the vision service asked to wait, %ds left", left.count());
}

std::optional<CacheMatch> GeminiRecognizer::FromCache(const cv::Mat& resized,
                                                      const std::string& displayName) {
  // One search gives the best entry and, should it fail the confirmation, the others.
  const CacheLookup found = lookUpCache(resized, cache_);
  const CacheMatch& best = found.best;
  printBestMatch(best);
  if (DEBUG) {
    logMessage(LogTarget::Console, LogLevel::Debug, "  %s cache: entries=%d, bestSimilarity=%.4f",
               displayName, cache_.Size(), best.similarity);
  }
  if (auto hit = confirmedMatch(resized, found)) {
    // Marked by id and not by position, because the index field describes a place in the lookup's
    // list.
    cache_.MarkHit(hit->id, clock_.WallNow());
    ++counters_.OCRCacheHits;
    logMessage(LogTarget::Console, LogLevel::Debug, "  %s: CACHE HIT (%.1f%%) → %d", displayName,
               100.0 * hit->similarity, hit->Value);
    return hit;
  }
  // A best entry that reached the threshold but failed the confirmation matches neither branch;
  // confirmCandidate has already logged the refusal.
  if (best.found && !isCacheHit(best.similarity)) {
    logMessage(LogTarget::Console, LogLevel::Debug,
               "  %s: CACHE MISS (%.1f%% < 90%%, bestMatch=%d) - calling API", displayName,
               100.0 * best.similarity, best.Value);
  } else if (!best.found) {
    logMessage(LogTarget::Console, LogLevel::Debug, "  %s: CACHE EMPTY - calling API", displayName);
  }
  return std::nullopt;
}

Result<int64_t> GeminiRecognizer::AskService(const cv::Mat& resized, const std::string& displayName,
                                             std::chrono::milliseconds timeout, bool waitForLimit) {
  // Settings that make every call fail are reported before a rate-limit slot is taken.
  if (auto problem = settingsProblem(settings_)) return Fail(*problem);
  // Holds for both kinds of caller, so a 429's delay is respected even where the error pause is
  // not.
  if (auto held = HeldOff()) return Fail(*held);
  // Encoded before the limiter is consulted, so an image that cannot be encoded does not use up a
  // slot.
  auto b64img = matToBase64PNGForGemini(resized);
  if (!b64img) return tl::make_unexpected(b64img.error());
  if (waitForLimit) {
    if (!limiter_.waitForRateLimit(clock_, stop_)) {
      return Fail("stopping: the vision service was not asked");
    }
  } else if (!limiter_.TryRecordCall(clock_)) {
    return Fail("8 calls in the last minute");
  }
  // Counted before the outcome is known, so requests that fail are included.
  ++counters_.RequestsSent;
  auto value = callGeminiAPI(*b64img, displayName, timeout);
  // Also any piece of the key, should the service echo part of it back.
  if (!value) return Fail(MaskSecret(value.error().message, settings_.apiKey));
  return value;
}

// Makes the exchange and turns its outcome into the number or an error, updating the hold-off and
// pause times on the way. AskService must have checked the settings first, since the model and the
// key go into the URL and header as they are.
Result<int64_t> GeminiRecognizer::callGeminiAPI(const std::string& b64img,
                                                const std::string& displayName,
                                                std::chrono::milliseconds timeout) {
  const std::string url =
      settings_.baseURL + "/v1beta/models/" + settings_.model + ":generateContent";
  const std::vector<std::string> headers = {"Content-Type: application/json",
                                            "x-goog-api-key: " + settings_.apiKey};
  auto resp =
      HttpPost(url, headers, BuildGeminiRequestBody(b64img, displayName), timeout, {}, stop_);
  // A requested stop says nothing about the service's health, so it is the one transport error
  // that starts no pause.
  if (!resp) {
    // Unreachable or too slow: the local reader does not wait for it for a while.
    if (resp.error().message != kHttpStopped) PauseAfterError();
    return tl::make_unexpected(resp.error());
  }
  // Does not return here: the 429 goes on to the status check below and is reported as an error as
  // well.
  if (resp->status == 429)
    HoldOff(RetryDelayAfter429(resp->retryAfter, resp->body, clock_.WallNow()));
  if (resp->status >= 500) PauseAfterError();
  // The service's text is outside text: bounded and one line (the key is masked
  // by the caller).
  if (resp->status != 200) {
    return Fail(Format("Gemini API error %d: %s", resp->status, OutsideText(resp->body)));
  }
  // Comes after the status check, so an oversized error reply is still reported by its status.
  if (resp->tooLarge) return Fail("failed to parse response: answer larger than 64 KB");
  auto reply = parseGeminiReply(resp->body);
  if (!reply) return Fail("failed to parse response: " + OutsideText(reply.error().message));
  if (!reply->hasPart) return Fail("no response from Gemini");
  // Added before the text is examined, so an answer of FAIL or one without a usable number still
  // counts towards the tokens.
  counters_.OCRTotalTokens += reply->totalTokens;
  return extractNumberFromResponse(reply->text);
}
