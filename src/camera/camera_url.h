// The camera's address: read as the generic URL syntax reads it, turned into the
// GStreamer description that opens the camera, and shown with its password masked.
#pragma once

#include <string>

#include "common/result.h"

// A camera URL taken apart: the location rtspsrc is given (without credentials or
// fragment, the query as written), the percent-decoded user and password, and the
// extra rtspsrc properties the scheme asks for.
struct ParsedRTSP {
  std::string location;
  std::string user;
  std::string password;
  // Extra rtspsrc properties the scheme asks for.
  std::string transport;
};

// `rtspURL` taken apart, or why it cannot be used (the reason alone, without
// "invalid RTSP URL: " and never with the password): "no camera address configured
// (camera.rtsp_url)", "scheme <scheme>", "empty host", libcurl's reason, or a part
// the description cannot hold.
Result<ParsedRTSP> ParseRTSPURL(const std::string& rtspURL);

// Builds the GStreamer description for `rtspURL`:
//   rtspsrc location="rtsp://host[:port]/path[?query]" user-id="u" user-pw="p" latency=0
//   [transport] ! decodebin ! videoconvert ! appsink drop=true max-buffers=1 sync=false
// The scheme keeps its meaning: rtsp:// as it is; rtspt:// (RTSP with the media
// over TCP) as rtsp:// with " protocols=tcp"; rtsps:// (RTSP over TLS) stays
// rtsps:// with " protocols=tcp tls-validation-flags=validate-all", so the
// camera's certificate is checked against the system store and the media stays
// inside the TLS connection. The query is kept exactly as written; the fragment
// and the credentials are dropped from the location, user and password are
// percent-decoded. Every value is double-quoted with `\` and `"` escaped, so no
// character of a user name or password can end the value or add a property.
// Fails with "invalid RTSP URL: scheme <scheme>" for any other scheme, and with
// "invalid RTSP URL: <reason>" when the URL is empty, does not parse, has no host,
// or carries a user name or password the description cannot hold (control
// characters, the text NULL). No error text carries the password.
// The sink takes the decoder's own format, so videoconvert passes frames through
// and GreyConverter makes the grey image of the frames handed out, and of no other.
Result<std::string> buildGStreamerPipeline(const std::string& rtspURL);

// `url` with the password of its user-information part replaced by "****".
std::string MaskRTSPURL(const std::string& url);
// `pipeline` (as built above) with the value of user-pw replaced by "****".
std::string MaskPipelinePassword(const std::string& pipeline);
