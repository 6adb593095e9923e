#include "common/helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <opencv2/imgcodecs.hpp>
#include <thread>

bool DEBUG_MODE = false;
bool DEBUG = false;
bool TIMING_MODE = false;
LogWriter* globalLogger = nullptr;

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// write(2) may write less than asked; a line is still a single call in the common
// case, and the rest follows immediately.
Result<void> WriteAll(int fd, std::string_view data, size_t* written) {
  const char* p = data.data();
  size_t left = data.size();
  if (written) *written = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::strerror(errno));
    }
    if (n == 0) return Fail("nothing written");
    p += n;
    left -= static_cast<size_t>(n);
    if (written) *written += static_cast<size_t>(n);
  }
  return {};
}

std::string MaskSecret(std::string text, const std::string& secret) {
  return MaskSecretPieces(text, {secret});
}

namespace {

const char* LevelLetter(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "D";
    case LogLevel::Info: return "I";
    case LogLevel::Warning: return "W";
    case LogLevel::Error: return "E";
  }
  return "";
}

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
      if (*p != 'l') flags += *p;
      ++p;
    }
    if (!*p) break;
    if (next < args.size()) {
      out += FormatOne(flags, *p, args[next++]);
    } else {
      out += "%!";
      out += *p;
      out += "(MISSING)";
    }
  }
  return out;
}

// A log line that cannot be written is dropped; logging never fails.
void WriteStdout(const std::string& text) { (void)WriteAll(STDOUT_FILENO, text); }

std::string FormatLocalTime(TimePoint t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string TimeOfDayMillis(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms));
  return buf;
}

std::string BuildLogLine(TimePoint when, LogLevel level, const std::string& message) {
  const std::string time = TimeOfDayMillis(when);
  std::string line;
  line.reserve(time.size() + message.size() + 8);
  line += '[';
  line += time;
  line += "] ";
  line += LevelLetter(level);
  line += ' ';
  line += EscapeControlChars(message);
  line += '\n';
  return line;
}

namespace {

// Set while the log file refuses lines; the console hears of it once per spell.
std::atomic<bool> logFileFailing{false};

void WriteToLogFile(const std::string& line) {
  auto written = globalLogger->WriteLine(line);
  if (written) {
    logFileFailing = false;
    return;
  }
  if (logFileFailing.exchange(true)) return;
  WriteStdout(BuildLogLine(std::chrono::system_clock::now(), LogLevel::Warning,
                           "Warning: log file write failed: " + written.error().message));
}

}  // namespace

void logMessageText(LogTarget target, LogLevel level, const std::string& message) {
  if (level == LogLevel::Debug && !DEBUG_MODE) return;
  const std::string line = BuildLogLine(std::chrono::system_clock::now(), level, message);
  switch (target) {
    case LogTarget::Console:
      WriteStdout(line);
      break;
    case LogTarget::LogFile:
      if (globalLogger) WriteToLogFile(line);
      break;
    case LogTarget::Both:
      WriteStdout(line);
      if (globalLogger) WriteToLogFile(line);
      break;
  }
}

Result<std::unique_ptr<LogWriter>> LogWriter::Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid()) return Fail("open " + path + ": " + std::strerror(errno));
  return std::unique_ptr<LogWriter>(new LogWriter(std::move(fd)));
}


Result<void> LogWriter::WriteLine(const std::string& line) {
  // Whatever part of the last line reached the disk stays there; end it first.
  const std::string text = cutLine_.load() ? "\n" + line : line;
  size_t written = 0;
  if (auto ok = WriteAll(fd_.get(), text, &written); !ok) {
    if (written > 0) cutLine_ = true;
    return ok;
  }
  cutLine_ = false;
  return {};
}

void StopToken::Request() {
  {
    std::lock_guard lock(mu_);
    requested_.store(true);
  }
  cv_.notify_all();
}

bool StopToken::WaitFor(Duration d) const {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return requested_.load(); });
}

namespace {
class SystemClock : public Clock {
 public:
  MonoTime Now() override { return std::chrono::steady_clock::now(); }
  TimePoint WallNow() override { return std::chrono::system_clock::now(); }
  bool Sleep(Duration d, const StopToken* stop) override {
    if (!stop) {
      std::this_thread::sleep_for(d);
      return true;
    }
    return stop->WaitFor(d);
  }
};
}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

void printTimingTable(const TimingData& t, bool showHeader) {
  if (!TIMING_MODE) return;
  std::string out;
  if (showHeader) {
    out += "\n";
    // The header over its rule, as they print.
    // clang-format off
    out += "Frame | Acquire | Prep | Clock | Scale | OCR_SpO2 | OCR_HR | Valid | FileIO | HASS | Total\n";
    out += "------|---------|------|-------|-------|----------|--------|-------|--------|------|-------\n";
    // clang-format on
  }
  out += Format(
      "#%-4d | %5dms | %3dms | %4dms | %4dms | %7dms | %5dms | %4dms | %5dms | %3dms | %4dms\n",
      t.FrameNum, t.Acquire, t.Preprocess, t.ClockRead, t.Scale, t.OCR_SpO2, t.OCR_HR, t.Validation,
      t.FileIO, t.HASS, t.Total);
  WriteStdout(out);
}

#include <curl/curl.h>

void CurlEasyDeleter::operator()(void* easy) const { curl_easy_cleanup(easy); }
void CurlUrlDeleter::operator()(Curl_URL* url) const { curl_url_cleanup(url); }
void CurlSlistDeleter::operator()(curl_slist* list) const { curl_slist_free_all(list); }
void CurlStringDeleter::operator()(char* text) const { curl_free(text); }

namespace {

// Keeps at most kMaxHttpBody bytes; past that it ends the transfer.
size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  auto* resp = static_cast<HttpResponse*>(out);
  const size_t len = size * n;
  const size_t room = kMaxHttpBody - resp->body.size();
  if (len > room) {
    resp->body.append(data, room);
    resp->tooLarge = true;
    return 0;  // ends the transfer; HttpPost reports the response
  }
  resp->body.append(data, len);
  return len;
}

// Watches the response headers: notes when the final (non-1xx) header block is
// complete and ends the exchange there for statuses whose body is not wanted.
struct HeaderWatch {
  CURL* curl = nullptr;
  const HttpBodyPolicy* policy = nullptr;
  bool headersDone = false;
  bool skippedBody = false;
};

size_t WatchHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* w = static_cast<HeaderWatch*>(userdata);
  const size_t len = size * n;
  const bool blankLine =
      (len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n');
  if (!blankLine) return len;
  long status = 0;
  curl_easy_getinfo(w->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return len;  // an interim reply such as 100 Continue
  w->headersDone = true;
  const auto& skip = w->policy->skipBodyFor;
  if (std::find(skip.begin(), skip.end(), status) != skip.end()) {
    w->skippedBody = true;
    return 0;  // ends the transfer; not a failure of the exchange
  }
  return len;
}

// Ends the transfer once a stop is requested. libcurl calls it often while data
// moves and about once a second while it waits.
int AbortOnStop(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const StopToken*>(stop)->Requested() ? 1 : 0;
}

// curl_global_init is not thread-safe; do it once before the first handle.
void CurlGlobalInit() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

}  // namespace

Result<HttpResponse> HttpPost(const std::string& url, const std::vector<std::string>& headers,
                              const std::string& body, std::chrono::milliseconds timeout,
                              const HttpBodyPolicy& policy, const StopToken* stop) {
  if (stop && stop->Requested()) return Fail(kHttpStopped);
  CurlGlobalInit();
  CurlHandle curl(curl_easy_init());
  if (!curl) return Fail("cannot create HTTP handle");
  CurlSlistHandle list;
  for (const auto& h : headers) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (!next) return Fail("cannot build request headers");
    (void)list.release();
    list.reset(next);
  }
  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  HeaderWatch watch{c, &policy};
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WatchHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &watch);
  if (stop) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortOnStop);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, stop);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(kHttpStopped);
  const bool answered =
      watch.skippedBody || resp.tooLarge || (policy.keepPartialBody && watch.headersDone);
  if (rc != CURLE_OK && !answered) {
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    return Fail(reason);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  // Of the last response only (-1), not of an interim one or a redirect's.
  curl_header* retryAfter = nullptr;
  if (curl_easy_header(c, "Retry-After", 0, CURLH_HEADER, -1, &retryAfter) == CURLHE_OK &&
      retryAfter && retryAfter->value) {
    resp.retryAfter = CutText(retryAfter->value, kOutsideTextLogChars);
  }
  return resp;
}

// ---------------------------------------------------------------------------
// Outside text.

namespace {

void AppendHexEscape(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// Length in bytes of the UTF-8 character at text[i]. A lead byte takes its
// continuation bytes with it; a byte that fits no sequence counts alone.
size_t Utf8CharBytes(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  size_t len = 1;
  if ((c >> 5) == 0x6) len = 2;
  if ((c >> 4) == 0xe) len = 3;
  if ((c >> 3) == 0x1e) len = 4;
  size_t k = 1;
  while (k < len && i + k < text.size() &&
         (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80) {
    ++k;
  }
  return k;
}

// Length in bytes of the first `maxChars` UTF-8 characters of `text`.
size_t Utf8PrefixBytes(std::string_view text, size_t maxChars) {
  size_t i = 0;
  for (size_t chars = 0; chars < maxChars && i < text.size(); ++chars) {
    i += Utf8CharBytes(text, i);
  }
  return i;
}

// A secret's run may begin or end inside a character (a secret is bytes, and so
// is a peer's text); the mask then takes the whole character, so that what stays
// visible is still UTF-8 and no half of a sequence joins its neighbour.
void HideWholeCharacters(std::string_view text, std::vector<bool>& hidden) {
  for (size_t i = 0; i < text.size();) {
    const size_t len = Utf8CharBytes(text, i);
    const auto begin = hidden.begin() + static_cast<std::ptrdiff_t>(i);
    const auto end = begin + static_cast<std::ptrdiff_t>(len);
    if (std::find(begin, end, true) != end) std::fill(begin, end, true);
    i += len;
  }
}

std::string PercentEncode(const std::string& s, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

bool IsPercentEscape(std::string_view text, size_t at) {
  return text[at] == '%' && at + 2 < text.size() &&
         std::isxdigit(static_cast<unsigned char>(text[at + 1])) &&
         std::isxdigit(static_cast<unsigned char>(text[at + 2]));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// The longest run starting at text[at] that occurs somewhere in `secret`.
size_t LongestRunAt(std::string_view text, size_t at, const std::string& secret) {
  size_t best = 0;
  for (size_t j = 0; j < secret.size(); ++j) {
    size_t n = 0;
    while (at + n < text.size() && j + n < secret.size() && text[at + n] == secret[j + n]) ++n;
    best = std::max(best, n);
  }
  return best;
}

}  // namespace

std::string EscapeControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      AppendHexEscape(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      AppendHexEscape(out, c);
      AppendHexEscape(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string CutText(std::string_view text, size_t maxChars) {
  const size_t keep = Utf8PrefixBytes(text, maxChars);
  if (keep == text.size()) return std::string(text);
  return std::string(text.substr(0, keep)) + "…";
}

std::string MaskSecretPieces(std::string_view text, const std::vector<std::string>& secrets) {
  struct Form {
    std::string text;
    size_t minRun;
  };
  std::vector<Form> forms;
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    const size_t minRun = std::min(kSecretPieceLength, s.size());
    for (std::string f : {s, PercentEncode(s, true), PercentEncode(s, false)}) {
      forms.push_back(Form{std::move(f), minRun});
    }
  }
  if (forms.empty()) return std::string(text);
  std::vector<bool> hidden(text.size(), false);
  // Runs as written: the secret, or a piece of its usual percent-encoded form.
  for (size_t i = 0; i < text.size(); ++i) {
    for (const auto& f : forms) {
      const size_t n = LongestRunAt(text, i, f.text);
      if (n >= f.minRun) std::fill(hidden.begin() + i, hidden.begin() + i + n, true);
    }
  }
  // Runs once every %XX is decoded, however the peer chose to encode: each decoded
  // byte remembers the bytes of `text` it came from.
  std::string decoded;
  std::vector<size_t> from, to;
  for (size_t i = 0; i < text.size();) {
    const bool escape = IsPercentEscape(text, i);
    decoded += escape ? static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]))
                      : text[i];
    from.push_back(i);
    i += escape ? 3 : 1;
    to.push_back(i);
  }
  if (decoded.size() < text.size()) {
    for (size_t i = 0; i < decoded.size(); ++i) {
      for (const auto& s : secrets) {
        if (s.empty()) continue;
        const size_t n = LongestRunAt(decoded, i, s);
        if (n >= std::min(kSecretPieceLength, s.size())) {
          std::fill(hidden.begin() + from[i], hidden.begin() + to[i + n - 1], true);
        }
      }
    }
  }
  HideWholeCharacters(text, hidden);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (!hidden[i]) {
      out += text[i];
    } else if (i == 0 || !hidden[i - 1]) {
      out += kSecretMask;  // one mask for each hidden stretch
    }
  }
  return out;
}

std::string OutsideText(std::string_view text, const std::vector<std::string>& secrets,
                        size_t maxChars) {
  // Cut first: a piece of a secret that the cut leaves visible is still a run of
  // its characters and is masked like any other, and masking stays cheap on a
  // large body.
  const size_t keep = Utf8PrefixBytes(text, maxChars);
  std::string out = EscapeControlChars(MaskSecretPieces(text.substr(0, keep), secrets));
  if (keep < text.size()) out += "…";
  return out;
}

// ---------------------------------------------------------------------------
// Images on disk.

Result<void> SaveImage(const std::string& path, const cv::Mat& img) {
  const size_t dot = path.rfind('.');
  const std::string ext = dot == std::string::npos ? ".png" : path.substr(dot);
  std::vector<uchar> bytes;
  try {
    if (!cv::imencode(ext, img, bytes)) return Fail("write " + path + ": cannot encode image");
  } catch (const cv::Exception& e) {
    return Fail("write " + path + ": " + e.what());
  }
  // OpenCV's own writer ignores short writes, so a full disk would leave a cut
  // file behind a reported success.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("write " + path + ": " + std::strerror(errno));
  const char* p = reinterpret_cast<const char*>(bytes.data());
  size_t left = bytes.size();
  int err = 0;
  while (left > 0 && err == 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return Fail("write " + path + ": " + std::strerror(err));
  return {};
}
