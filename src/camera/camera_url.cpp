#include "camera/camera_url.h"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <cctype>

#include "common/http.h"

namespace {

constexpr const char* kPasswordMask = "****";

// Reads one part of a parsed URL; `missing` is the code for an absent part.
Result<std::string> UrlPart(CURLU* u, CURLUPart part, unsigned flags, CURLUcode missing) {
  char* raw = nullptr;
  const CURLUcode rc = curl_url_get(u, part, &raw, flags);
  CurlString owned(raw);
  if (rc == missing) return std::string();
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  return std::string(owned ? owned.get() : "");
}

// Why `value` cannot be written as a property value, or empty when it can. The
// parser turns the text NULL into no string, unwraps a value that begins and
// ends with a double quote once more, and refuses text that is not UTF-8.
std::string UnsafeValueReason(const std::string& value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return "holds a control character";
  }
  if (value == "NULL") return "is the reserved text NULL";
  if (!value.empty() && value.front() == '"' && value.back() == '"') {
    return "begins and ends with a double quote";
  }
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    return "is not UTF-8";
  }
  return "";
}

std::string Quote(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}


// What each accepted scheme means for rtspsrc. RTSP over TLS (rtsps) checks the
// camera's certificate and keeps the media inside the TLS connection too; it is
// never rewritten to plain rtsp, which would send the credentials in clear text.
// rtspt asks for RTSP with the media over TCP.
struct SchemeRule {
  const char* scheme;
  const char* locationScheme;
  const char* transport;
};
constexpr SchemeRule kSchemes[] = {
    {"rtsp", "rtsp", ""},
    {"rtspt", "rtsp", " protocols=tcp"},
    {"rtsps", "rtsps", " protocols=tcp tls-validation-flags=validate-all"},
};

// The query of `url` exactly as written (with its "?"), or empty: libcurl would
// re-encode it, and cameras match their query parameters literally.
std::string RawQuery(const std::string& url) {
  const size_t sep = url.find("://");
  const size_t start = sep == std::string::npos ? 0 : sep + 3;
  const size_t q = url.find('?', start);
  if (q == std::string::npos) return "";
  const size_t hash = url.find('#', start);
  if (hash != std::string::npos && hash < q) return "";
  return url.substr(q, hash == std::string::npos ? std::string::npos : hash - q);
}

// True when the authority between "//" and the path holds no host. libcurl reads
// "rtsp:///x" as host "x"; by the generic syntax its host is empty.
bool EmptyAuthorityHost(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  const size_t start = sep + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  const size_t hostStart = at == std::string::npos || at < start ? start : at + 1;
  return hostStart >= end || url[hostStart] == ':';
}

// True when nothing but a query or a fragment follows the authority, as in
// "rtsp://cam:554": the path is then empty, although libcurl reports it as "/".
bool EmptyPath(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  const size_t end = url.find_first_of("/?#", sep + 3);
  return end == std::string::npos || url[end] != '/';
}

}  // namespace

Result<ParsedRTSP> ParseRTSPURL(const std::string& rtspURL) {
  if (rtspURL.empty()) return Fail("no camera address configured (camera.rtsp_url)");
  CurlUrlHandle u(curl_url());
  if (!u) return Fail("out of memory");
  // The path goes to the camera as written: libcurl would otherwise drop "." and
  // ".." segments, which the camera may resolve differently or not at all.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, rtspURL.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK)
    return Fail(EmptyAuthorityHost(rtspURL) ? "empty host" : curl_url_strerror(rc));
  auto scheme = UrlPart(u.get(), CURLUPART_SCHEME, 0, CURLUE_NO_SCHEME);
  if (!scheme) return Fail(scheme.error().message);
  const SchemeRule* rule = nullptr;
  for (const auto& r : kSchemes) {
    if (*scheme == r.scheme) rule = &r;
  }
  // libcurl admits only letters, digits, "+", "-" and "." in a scheme, so it is
  // safe to show.
  if (!rule) return Fail("scheme " + *scheme);
  if (EmptyAuthorityHost(rtspURL)) return Fail("empty host");
  auto host = UrlPart(u.get(), CURLUPART_HOST, 0, CURLUE_NO_HOST);
  if (!host) return Fail(host.error().message);
  if (host->empty()) return Fail("empty host");
  auto port = UrlPart(u.get(), CURLUPART_PORT, 0, CURLUE_NO_PORT);
  auto path = UrlPart(u.get(), CURLUPART_PATH, CURLU_URLDECODE, CURLUE_LAST);
  auto user = UrlPart(u.get(), CURLUPART_USER, CURLU_URLDECODE, CURLUE_NO_USER);
  auto password = UrlPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE, CURLUE_NO_PASSWORD);
  for (const auto* part : {&port, &path, &user, &password}) {
    if (!*part) return Fail(part->error().message);
  }
  ParsedRTSP out;
  out.location = std::string(rule->locationScheme) + "://" + *host +
                 (port->empty() ? "" : ":" + *port) + (EmptyPath(rtspURL) ? "" : *path) +
                 RawQuery(rtspURL);
  out.user = *user;
  out.password = *password;
  out.transport = rule->transport;
  const std::pair<const char*, const std::string*> checks[] = {
      {"path", &out.location}, {"user name", &out.user}, {"password", &out.password}};
  for (const auto& [what, value] : checks) {
    const std::string why = UnsafeValueReason(*value);
    if (!why.empty()) return Fail(std::string("the ") + what + " " + why);
  }
  // The description's lexer reads a quoted value as far as it can: a value ending
  // in a backslash ends in \\" and can be read on to the next quote, swallowing the
  // properties in between. The password is the last quoted value, so only the
  // location and the user name are at risk.
  for (const auto& [what, value] : {checks[0], checks[1]}) {
    if (!value->empty() && value->back() == '\\') {
      return Fail(std::string("the ") + what + " ends with a backslash");
    }
  }
  return out;
}

Result<std::string> buildGStreamerPipeline(const std::string& rtspURL) {
  auto parsed = ParseRTSPURL(rtspURL);
  if (!parsed) return Fail("invalid RTSP URL: " + parsed.error().message);
  return "rtspsrc location=" + Quote(parsed->location) + " user-id=" + Quote(parsed->user) +
         " user-pw=" + Quote(parsed->password) + " latency=0" + parsed->transport +
         " ! decodebin ! videoconvert ! appsink drop=true max-buffers=1 sync=false";
}

namespace {

// Where the authority of `url` begins: after "scheme:" and however many slashes
// follow it (libcurl reads "rtsp:/user:pw@cam" as well as "rtsp://..."), or at the
// start when nothing looks like a scheme.
size_t AuthorityStart(const std::string& url) {
  size_t colon = 0;
  while (colon < url.size() && (std::isalnum(static_cast<unsigned char>(url[colon])) ||
                                url[colon] == '+' || url[colon] == '-' || url[colon] == '.')) {
    ++colon;
  }
  if (colon == 0 || colon >= url.size() || url[colon] != ':') return 0;
  size_t start = colon + 1;
  while (start < url.size() && url[start] == '/') ++start;
  return start;
}

}  // namespace

std::string MaskRTSPURL(const std::string& url) {
  const size_t start = AuthorityStart(url);
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  // "scheme:user@host" without slashes may be read as user "scheme", password
  // "user": hide what stands between the scheme's colon and the "@".
  if ((colon == std::string::npos || colon > at) && start > 0 && url[start - 1] == ':') {
    colon = start - 1;
  }
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + kPasswordMask + url.substr(at);
}

std::string MaskPipelinePassword(const std::string& pipeline) {
  const std::string key = "user-pw=\"";
  const size_t begin = pipeline.find(key);
  if (begin == std::string::npos) return pipeline;
  size_t i = begin + key.size();
  while (i < pipeline.size() && pipeline[i] != '"') i += pipeline[i] == '\\' ? 2 : 1;
  if (i >= pipeline.size()) return pipeline.substr(0, begin + key.size()) + kPasswordMask;
  return pipeline.substr(0, begin + key.size()) + kPasswordMask + pipeline.substr(i);
}
