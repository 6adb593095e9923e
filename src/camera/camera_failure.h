// Why the camera could not be opened, in words an operator can act on: host
// unreachable, connection refused, timed out, unauthorized, no decodable video,
// rather than GStreamer's "Could not open resource for reading and writing.".
//
// GStreamer's RTSP source reports a failed TCP connection as "Failed to connect.
// (Generic error)" whatever the cause, so for that one failure the camera's host and
// port are tried once more with a plain, bounded TCP connection, whose error tells
// the causes apart.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/types.h"

// What a plain TCP connection to the camera's host and port ran into.
enum class ConnectOutcome { Connected, Refused, Unreachable, TimedOut, NameNotFound, Failed };

// The reason GStreamer's own text gives no cause for: the connection failed.
inline constexpr std::string_view kConnectFailed = "could not connect";

// Words for an error GStreamer posted while the camera was opened (its message and
// its debug text): "unauthorized: ...", "timed out: ...", "not found: ...", or
// kConnectFailed when the connection failed for a cause it does not tell; any other
// error keeps its message.
std::string CameraErrorInWords(std::string_view message, std::string_view debug);

// One TCP connection to `host`:`port`, closed at once; the name lookup and the
// connection are each bounded by `timeout` (the lookup by the system's resolver
// settings as well).
ConnectOutcome ProbeConnect(const std::string& host, int port, Duration timeout);

using ConnectProbe = std::function<ConnectOutcome(const std::string& host, int port)>;

// `reason` as the operator should read it: kConnectFailed becomes what `probe` (by
// default ProbeConnect with 5 s) found at the host and port of `rtspURL` (the port
// the scheme implies when it names none); any other reason is returned unchanged.
std::string ExplainCameraFailure(const std::string& reason, const std::string& rtspURL,
                                 const ConnectProbe& probe = {});
