#include "common/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/outside_text.h"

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
