/*
 * Decides from text alone where the server listens and which requests it accepts. Address parsing
 * splits off the port and admits an empty host, localhost or a numeric IPv4 address. The password
 * check unpacks the header and compares digests, while the Origin and Host checks compare
 * lowercased text. Nothing here keeps state between calls, so the functions can be used in any
 * order.
 */
#include "review/review_access.h"

#include <arpa/inet.h>
#include <glib.h>
#include <strings.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>

namespace {

// Five digits at most keep the value well inside an int, leaving only the upper bound to test:
// "70000" parses and is then refused, "008085" is refused by length. *port may already be
// overwritten when this returns false.
bool parsePort(std::string_view digits, int* port) {
  if (digits.empty() || digits.size() > 5) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *port);
  return ec == std::errc() && end == digits.data() + digits.size() && *port <= 65535;
}

bool isIPv4(const std::string& text) {
  in_addr parsed{};
  return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "host[:port]" without the port; "[::1]:8085" keeps its brackets.
std::string_view hostPart(std::string_view host) {
  // A bracketed IPv6 host has colons of its own; cutting at the first one would turn "[::1]:8085"
  // into "[".
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

using Digest = std::array<guint8, 32>;

// Comparing digests of equal length leaks neither the password's length nor where
// the first wrong byte stands.
Digest sha256(std::string_view text) {
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> sum(g_checksum_new(G_CHECKSUM_SHA256),
                                                             &g_checksum_free);
  g_checksum_update(sum.get(), reinterpret_cast<const guchar*>(text.data()),
                    static_cast<gssize>(text.size()));
  Digest digest{};
  gsize length = digest.size();
  g_checksum_get_digest(sum.get(), digest.data(), &length);
  return digest;
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const auto invalid = [&] { return Fail("invalid address \"" + std::string(text) + "\""); };
  ListenAddress address;
  const size_t colon = text.rfind(':');
  std::string_view portText = text;
  // Splitting at the last colon makes "::1" the host ":" with port 1, which the IPv4 check below
  // refuses. Text without a colon is all port and leaves Host empty.
  if (colon != std::string_view::npos) {
    address.Host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
  }
  if (!parsePort(portText, &address.Port)) return invalid();
  // Must come before the IPv4 check, since inet_pton takes numeric addresses only.
  if (address.Host == "localhost") address.Host = "127.0.0.1";
  if (!address.Host.empty() && !isIPv4(address.Host)) return invalid();
  return address;
}

std::string BrowsableHost(const ListenAddress& address) {
  return address.Host.empty() || address.Host == "0.0.0.0" ? "localhost" : address.Host;
}

bool IsLoopbackAddress(std::string_view address) {
  return address.rfind("127.", 0) == 0 || address == "::1" ||
         lowercase(address).rfind("::ffff:127.", 0) == 0;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const Digest left = sha256(a);
  const Digest right = sha256(b);
  unsigned difference = 0;
  // Differences are gathered over all 32 bytes without an early exit, so the position of a
  // mismatch does not change the work done.
  for (size_t i = 0; i < left.size(); ++i) difference |= left[i] ^ right[i];
  return difference == 0;
}

bool BasicAuthMatches(const char* header, const std::string& password) {
  if (header == nullptr) return false;
  std::string_view value(header);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // The six characters include the space, so "Basicabc" is refused while "BASIC abc" goes on.
  if (value.size() < 6 || strncasecmp(value.data(), "basic ", 6) != 0) return false;
  value.remove_prefix(6);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // g_base64_decode wants a terminated string and skips what is not Base64.
  const std::string encoded(value);
  gsize length = 0;
  std::unique_ptr<guchar, decltype(&g_free)> decoded(g_base64_decode(encoded.c_str(), &length),
                                                     &g_free);
  const std::string_view credentials(reinterpret_cast<const char*>(decoded.get()), length);
  // The first colon ends the user name, so "ward:a:b" carries the password "a:b".
  const size_t colon = credentials.find(':');
  const std::string_view given =
      colon == std::string_view::npos ? std::string_view() : credentials.substr(colon + 1);
  // Compared even without a colon, so a malformed header takes as long as a wrong one.
  return ConstantTimeEquals(given, password) && colon != std::string_view::npos;
}

bool OriginIsOwn(const char* origin, const char* host) {
  if (origin == nullptr) return true;
  if (host == nullptr) return false;
  return lowercase(origin) == "http://" + lowercase(host);
}

bool HostIsLoopbackName(const char* host) {
  if (host == nullptr) return false;
  const std::string name = lowercase(hostPart(host));
  // The IPv4 test refuses names such as "127.example.com" that merely begin like a loopback
  // address.
  return name == "localhost" || name == "[::1]" || (name.rfind("127.", 0) == 0 && isIPv4(name));
}
