// Where the review server listens and whom it lets in: the decisions alone, without
// sockets, so each can be checked case by case.
#pragma once

#include <string>
#include <string_view>

#include "common/types.h"

// An IPv4 listening address. `Host` empty means every interface.
struct ListenAddress {
  std::string Host;
  int Port = 0;
};

// Reads "port", ":port", "host:port" with host an IPv4 address or "localhost" (taken
// as 127.0.0.1), port 0 to 65535 (0: any free port). Fails with "invalid address
// \"<text>\"" for anything else, IPv6 included (the server is built without it).
Result<ListenAddress> ParseListenAddress(std::string_view text);

// The host a browser on this machine opens: the bound address, or localhost when the
// server listens on every interface.
std::string BrowsableHost(const ListenAddress& address);

// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.x addresses, as civetweb writes them.
bool IsLoopbackAddress(std::string_view address);

// True when `header` (an Authorization header, or null) carries HTTP Basic credentials
// whose password is `password`, whatever the user name. The password is compared in
// constant time; neither it nor the header ever goes into a log or an error.
bool BasicAuthMatches(const char* header, const std::string& password);

// True when `a` equals `b`, in time that depends on neither's content.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// True when a request with these headers may come from the page itself: no Origin
// (not a browser's cross-site request), or an Origin "http://<Host>" (the host
// compared without regard to case). "null" and any other origin are foreign.
bool OriginIsOwn(const char* origin, const char* host);

// True when a Host header names this machine: localhost, a 127.x address or [::1],
// with or without a port. A page from another site that a DNS trick pointed at this
// machine carries its own name here instead.
bool HostIsLoopbackName(const char* host);
