/*
 * Provides low-level services: descriptor writes, printf-like formatting, log lines, a stoppable
 * sleep and an HTTP POST over libcurl. A log message becomes one complete line in BuildLogLine,
 * then goes to standard output, to globalLogger or to both, and WriteAll does the final write
 * either way. A StopToken links the waiting parts: a request wakes a sleeping clock and makes a
 * running HttpPost abort. While globalLogger is null, file output is skipped.
 */
#include "helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

bool DEBUG_MODE = false;
bool DEBUG = false;
bool TIMING_MODE = false;
LogWriter* globalLogger = nullptr;

// Takes ownership of fd after closing the one held; a negative value means none. Passing the
// descriptor already held would close it and keep its dead number.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// write(2) may write less than asked; a line is still a single call in the common
// case, and the rest follows immediately.
Result<void> WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal arrived before any byte was written, so p and left still describe the same data
      // and the call is repeated.
      if (errno == EINTR) continue;
      return Fail(std::strerror(errno));
    }
    // Without this exit, a write that makes no progress would loop forever.
    if (n == 0) return Fail("nothing written");
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

std::string MaskSecret(std::string text, const std::string& secret) {
  // An empty string is found at every position, so the loop would keep inserting masks.
  if (secret.empty()) return text;
  static const std::string kMask = "***";
  // The search resumes behind the inserted mask, so a secret made of asterisks cannot match its
  // own replacement. With secret "ab", "abcab" becomes "***c***".
  for (size_t pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + kMask.size())) {
    text.replace(pos, secret.size(), kMask);
  }
  return text;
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

// The type held in arg, not the conversion letter alone, picks what snprintf receives, so a
// mismatch converts instead of misreading memory: 2.7 under %d prints 2, and 3 under %f prints
// 3.000000.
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
      // printf has no %v, so a double uses %g here; an integer under %v takes the lld branch
      // above.
      std::snprintf(buf, sizeof buf, (f + "g").c_str(), *d);
    } else {
      std::snprintf(buf, sizeof buf, (f + conv).c_str(), *d);
    }
    return buf;
  }
  const auto& s = std::get<std::string>(arg);
  if (flags.empty()) return s;
  // The extra 256 bytes leave room for padding from a width; snprintf cuts anything longer.
  std::vector<char> big(s.size() + 256);
  std::snprintf(big.data(), big.size(), (f + "s").c_str(), s.c_str());
  return big.data();
}

}  // namespace

// Copies plain text and hands each conversion to FormatOne with the next argument. For "%5.1f" the
// flags are "5.1" and the conversion is f. Surplus arguments are ignored.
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
    // strchr also matches the terminating zero, hence the separate test of *p. An l is dropped
    // because FormatOne adds its own length modifier, making %ld equal to %d.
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
  // strftime returns 0 when the result does not fit the buffer, which gives an empty string.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string TimeOfDayMillis(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // The remainder keeps the sign of a time before the epoch: -1 ms leaves -1, which becomes 999.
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
  // Brackets, spaces, level letter and line feed add six characters, so the line is built without
  // reallocating.
  line.reserve(time.size() + message.size() + 8);
  line += '[';
  line += time;
  line += "] ";
  line += LevelLetter(level);
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

void logMessageText(LogTarget target, LogLevel level, const std::string& message) {
  if (level == LogLevel::Debug && !DEBUG_MODE) return;
  // The line is built once, so both targets show the same timestamp.
  const std::string line = BuildLogLine(std::chrono::system_clock::now(), level, message);
  switch (target) {
    case LogTarget::Console:
      WriteStdout(line);
      break;
    case LogTarget::LogFile:
      if (globalLogger) globalLogger->WriteLine(line);
      break;
    case LogTarget::Both:
      WriteStdout(line);
      if (globalLogger) globalLogger->WriteLine(line);
      break;
  }
}

Result<std::unique_ptr<LogWriter>> LogWriter::Open(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs started through exec.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid()) return Fail("open " + path + ": " + std::strerror(errno));
  return std::unique_ptr<LogWriter>(new LogWriter(std::move(fd)));
}

void LogWriter::WriteLine(const std::string& line) const { (void)WriteAll(fd_.get(), line); }

void StopToken::Request() {
  {
    // The flag changes under the mutex WaitFor holds while testing it. Otherwise the notification
    // could fall between that test and the wait, and the sleeper would miss it.
    std::lock_guard lock(mu_);
    requested_.store(true);
  }
  cv_.notify_all();
}

// Returns true when the whole duration passed and false on a stop; a stop requested earlier
// returns false at once.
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
    out += "Frame | Acquire | Thresh | Prep | Scale | OCR_SpO2 | OCR_HR | Valid | FileIO | HASS | Total\n";
    out += "------|---------|--------|------|-------|----------|--------|-------|--------|------|-------\n";
  }
  out += Format("#%-4d | %5dms | %5dms | %3dms | %4dms | %7dms | %5dms | %4dms | %5dms | %3dms | %4dms\n",
                t.FrameNum, t.Acquire, t.Threshold, t.Preprocess, t.Scale, t.OCR_SpO2, t.OCR_HR,
                t.Validation, t.FileIO, t.HASS, t.Total);
  // Header and row leave in one string, so they are normally written together.
  WriteStdout(out);
}

#include <curl/curl.h>

void CurlEasyDeleter::operator()(void* easy) const { curl_easy_cleanup(easy); }
void CurlUrlDeleter::operator()(Curl_URL* url) const { curl_url_cleanup(url); }
void CurlSlistDeleter::operator()(curl_slist* list) const { curl_slist_free_all(list); }
void CurlStringDeleter::operator()(char* text) const { curl_free(text); }

namespace {

size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // Any count other than the one offered makes libcurl fail the transfer.
  return size * n;
}

// Watches the response headers: notes when the final (non-1xx) header block is
// complete and ends the exchange there for statuses whose body is not wanted.
struct HeaderWatch {
  CURL* curl = nullptr;
  const HttpBodyPolicy* policy = nullptr;
  bool headersDone = false;
  bool skippedBody = false;
};

// libcurl calls this for each header line, and a blank line closes a block. After a 100 and then a
// 200 reply, only the second blank line sets headersDone.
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
  // Initialization of a local static runs once, even when several threads arrive together.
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
    // Appending to a non-empty list returns the same head, so ownership is released first; reset
    // would otherwise free the list it is about to hold.
    list.reset(next);
  }
  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  // libcurl does not copy the body, which must outlive the transfer. The explicit size lets it
  // contain zero bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  HeaderWatch watch{c, &policy};
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WatchHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &watch);
  if (stop) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortOnStop);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, stop);
    // The progress callback stays off unless this option is cleared.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode rc = curl_easy_perform(c);
  // Tested before the partial-body rule, so a stop is reported as a stop even when headers have
  // arrived.
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(kHttpStopped);
  // WatchHeader returning 0 surfaces as a libcurl error, yet the status is known, so it counts as
  // an answer. With keepPartialBody, a timeout after the headers also returns the bytes received
  // so far.
  const bool answered = watch.skippedBody || (policy.keepPartialBody && watch.headersDone);
  if (rc != CURLE_OK && !answered) {
    // The error buffer usually says more than the generic text, but it can stay empty.
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    return Fail(reason);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}
