// One HTTP exchange over libcurl, and the owners of libcurl's handles.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"

// libcurl's handles, declared as curl.h declares them, so that this header does not
// pull libcurl into every file that uses the helpers.
struct Curl_URL;
struct curl_slist;
struct CurlEasyDeleter {
  void operator()(void* easy) const;  // curl_easy_cleanup
};
struct CurlUrlDeleter {
  void operator()(Curl_URL* url) const;  // curl_url_cleanup
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const;  // curl_slist_free_all
};
struct CurlStringDeleter {
  void operator()(char* text) const;  // curl_free
};
using CurlHandle = std::unique_ptr<void, CurlEasyDeleter>;
using CurlUrlHandle = std::unique_ptr<Curl_URL, CurlUrlDeleter>;
using CurlSlistHandle = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// One HTTP exchange over libcurl (TLS verified, redirects not followed).
struct HttpResponse {
  long status = 0;
  std::string body;  // at most kMaxHttpBody bytes
  // The peer sent more than kMaxHttpBody: `body` holds the first part, the rest
  // was never read.
  bool tooLarge = false;
  // The "Retry-After" header's value as sent (a rate-limited peer says when to come
  // back); absent when there is none.
  std::optional<std::string> retryAfter;
};

// The most of an answer body HttpPost reads. The services' real answers are a few
// hundred bytes; a peer must not be able to fill the memory.
inline constexpr size_t kMaxHttpBody = 64 * 1024;

// How HttpPost treats the response body once the status and headers are in.
struct HttpBodyPolicy {
  // Statuses whose body the caller does not read: the exchange ends with the headers.
  std::vector<long> skipBodyFor;
  // A body that breaks off (reset, time-out) gives the response with what arrived,
  // not a transport failure.
  bool keepPartialBody = false;
};

// POSTs `body` to `url` with the given header lines ("Name: value"). `timeout`
// bounds the whole exchange; a requested `stop` ends it within about a second, with
// kHttpStopped as the reason. Fails only on transport errors (the reason from
// libcurl, without the URL's query or any header); any HTTP status is a response.
// A body longer than kMaxHttpBody ends the exchange there: the response then has
// the first kMaxHttpBody bytes and `tooLarge` set.
Result<HttpResponse> HttpPost(const std::string& url, const std::vector<std::string>& headers,
                              const std::string& body, std::chrono::milliseconds timeout,
                              const HttpBodyPolicy& policy = {}, const StopToken* stop = nullptr);
inline constexpr const char* kHttpStopped = "cancelled: stopping";
