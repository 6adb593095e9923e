// The camera's address as the camera source uses it: the GStreamer description it
// becomes, read back with GStreamer's own parser, and its masked forms.
#include "camera/camera_url.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

namespace {

struct PipelineProps {
  std::string location, user, password;
  guint latency = 99;
  guint protocols = 0;
  guint tlsFlags = 0;
  bool ok = false;
  std::string error;
};

// Parses a built description with GStreamer's own parser and reads rtspsrc back.
PipelineProps ParseBack(const std::string& description) {
  gst_init(nullptr, nullptr);
  PipelineProps out;
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(description.c_str(), &err);
  if (err) {
    out.error = err->message;
    g_error_free(err);
    if (pipe) gst_object_unref(pipe);
    return out;
  }
  GstElement* src = nullptr;
  GstIterator* it = gst_bin_iterate_sources(GST_BIN(pipe));
  GValue item = G_VALUE_INIT;
  if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    src = GST_ELEMENT(gst_object_ref(g_value_get_object(&item)));
    g_value_unset(&item);
  }
  gst_iterator_free(it);
  if (src) {
    gchar *loc = nullptr, *user = nullptr, *pw = nullptr;
    g_object_get(src, "location", &loc, "user-id", &user, "user-pw", &pw, "latency", &out.latency,
                 "protocols", &out.protocols, "tls-validation-flags", &out.tlsFlags, nullptr);
    out.location = loc ? loc : "(null)";
    out.user = user ? user : "(null)";
    out.password = pw ? pw : "(null)";
    g_free(loc);
    g_free(user);
    g_free(pw);
    out.ok = true;
    gst_object_unref(src);
  }
  gst_object_unref(pipe);
  return out;
}

constexpr guint kAnyTransport = 0x7;  // rtspsrc's default: udp, udp-mcast and tcp
constexpr guint kTcp = 0x4;
constexpr guint kValidateAll = 0x7f;

struct UrlCase {
  const char* url;
  // What rtspsrc is given, or the error when the URL is refused.
  const char* location;
  const char* user = "";
  const char* password = "";
  guint protocols = kAnyTransport;
  const char* error = nullptr;
};

UrlCase Refused(const char* url, const char* error) {
  UrlCase c{url, nullptr};
  c.error = error;
  return c;
}

TEST(BuildGStreamerPipeline, CameraUrls) {
  const UrlCase cases[] = {
      {"rtsp://admin:secret@cam.local:554/stream1", "rtsp://cam.local:554/stream1", "admin",
       "secret"},
      {"rtsp://cam.local/live", "rtsp://cam.local/live"},
      // The query reaches the camera exactly as written; the fragment never does.
      {"rtsp://cam/cam/realmonitor?channel=1&subtype=0",
       "rtsp://cam/cam/realmonitor?channel=1&subtype=0"},
      {"rtsp://cam.local:8554/live?channel=1&subtype=0#frag",
       "rtsp://cam.local:8554/live?channel=1&subtype=0"},
      {"rtsp://cam/s?name=a%20b&path=%2Fx&flag", "rtsp://cam/s?name=a%20b&path=%2Fx&flag"},
      {"rtsp://cam?channel=1", "rtsp://cam?channel=1"},
      {"rtsp://cam/s#x?y", "rtsp://cam/s"},
      // RTSP with the media over TCP.
      {"rtspt://u:p@cam:554/s?x=1", "rtsp://cam:554/s?x=1", "u", "p", kTcp},
      // RTSP over TLS stays TLS, media included.
      {"rtsps://u:p@cam:322/s", "rtsps://cam:322/s", "u", "p", kTcp},
      {"RTSPS://cam/s", "rtsps://cam/s", "", "", kTcp},
      {"rtsp://u@cam.local/x", "rtsp://cam.local/x", "u", ""},
      {"rtsp://u:p%20w@cam/x", "rtsp://cam/x", "u", "p w"},
      {"rtsp://u:a%20!%20fakesink@cam/x", "rtsp://cam/x", "u", "a ! fakesink"},
      {"rtsp://u:x%20latency=5000@cam/x", "rtsp://cam/x", "u", "x latency=5000"},
      {"rtsp://u:q%22q@cam/x", "rtsp://cam/x", "u", "q\"q"},
      {"rtsp://u:back%5Cslash@cam/x", "rtsp://cam/x", "u", "back\\slash"},
      {"rtsp://u:trail%5C@cam/x", "rtsp://cam/x", "u", "trail\\"},
      {"rtsp://us%20er:p%40ss%3Aw@cam/x", "rtsp://cam/x", "us er", "p@ss:w"},
      {"rtsp://u:%C3%BC@[::1]:8554/a%20b", "rtsp://[::1]:8554/a b", "u", "\xC3\xBC"},
      // The path as written: none stays none, dot segments and doubled slashes stay.
      {"rtsp://u:p@cam:554", "rtsp://cam:554", "u", "p"},
      {"rtsp://cam/", "rtsp://cam/"},
      {"rtsp://cam/a/../b/./c", "rtsp://cam/a/../b/./c"},
      {"rtsp://cam//live/", "rtsp://cam//live/"},
      // Another scheme is never quietly read as RTSP.
      Refused("http://u:s3cr@cam:1/x", "invalid RTSP URL: scheme http"),
      Refused("https://cam/x", "invalid RTSP URL: scheme https"),
      Refused("rtspu://cam/x", "invalid RTSP URL: scheme rtspu"),
      Refused("file:///etc/passwd", "invalid RTSP URL: scheme file"),
      Refused("", "invalid RTSP URL: no camera address configured (camera.rtsp_url)"),
      Refused("rtsp:///path", "invalid RTSP URL: empty host"),
      // What the description cannot carry is refused without showing it.
      Refused("not a url", ""),
      Refused("rtsp://", ""),
      Refused("rtsp://u:s3cr%0At@cam/x", ""),
      Refused("rtsp://u:NULL@cam/x", ""),
      Refused("rtsp://u:%22s3cr%22@cam/x", ""),
      Refused("rtsp://u:%FFs3cr@cam/x", ""),
      Refused("rtsp://u:s3cr%00@cam/x", ""),
      // A value that ends in a backslash would run on to the next quote.
      Refused("rtsps://u%5C:s3cr@cam/s", "invalid RTSP URL: the user name ends with a backslash"),
      Refused("rtsp://u:s3cr@cam/s%5C", "invalid RTSP URL: the path ends with a backslash"),
      Refused("rtsp://cam:99999/x", ""),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto built = buildGStreamerPipeline(c.url);
    if (c.error) {
      ASSERT_FALSE(built) << *built;
      if (*c.error) {
        EXPECT_EQ(built.error().message, c.error);
      }
      EXPECT_EQ(built.error().message.rfind("invalid RTSP URL: ", 0), 0u) << built.error().message;
      EXPECT_EQ(built.error().message.find("s3cr"), std::string::npos) << built.error().message;
      continue;
    }
    ASSERT_TRUE(built) << built.error().message;
    EXPECT_NE(
        built->find(" ! decodebin ! videoconvert ! appsink drop=true max-buffers=1 sync=false"),
        std::string::npos);
    const PipelineProps p = ParseBack(*built);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.location, c.location);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.password, c.password);
    EXPECT_EQ(p.latency, 0u);
    EXPECT_EQ(p.protocols, c.protocols);
    EXPECT_EQ(p.tlsFlags, kValidateAll);
  }
}

TEST(BuildGStreamerPipeline, EmptyCredentialsAreWrittenAsEmptyQuotes) {
  auto built = buildGStreamerPipeline("rtsp://10.0.0.5/s");
  ASSERT_TRUE(built);
  EXPECT_EQ(
      *built,
      "rtspsrc location=\"rtsp://10.0.0.5/s\" user-id=\"\" user-pw=\"\" latency=0 ! decodebin "
      "! videoconvert ! appsink drop=true max-buffers=1 sync=false");
}

TEST(Masking, PasswordIsReplacedEverywhere) {
  EXPECT_EQ(MaskRTSPURL("rtsp://admin:secret@cam:554/s?x=1"), "rtsp://admin:****@cam:554/s?x=1");
  EXPECT_EQ(MaskRTSPURL("rtsp://admin@cam/s"), "rtsp://admin@cam/s");
  EXPECT_EQ(MaskRTSPURL("rtsp://cam/s"), "rtsp://cam/s");
  EXPECT_EQ(MaskRTSPURL("rtsp://a:p@ss@cam/s"), "rtsp://a:****@cam/s");
  // libcurl takes one slash, or three, after the scheme just as well.
  EXPECT_EQ(MaskRTSPURL("rtsp:/admin:secret@cam/s"), "rtsp:/admin:****@cam/s");
  EXPECT_EQ(MaskRTSPURL("rtsp:///admin:secret@cam/s"), "rtsp:///admin:****@cam/s");
  EXPECT_EQ(MaskRTSPURL("rtsp:admin:secret@cam/s"), "rtsp:admin:****@cam/s");
  auto built = buildGStreamerPipeline("rtsp://u:se%22cr%5Cet@cam/x");
  ASSERT_TRUE(built);
  EXPECT_EQ(
      MaskPipelinePassword(*built),
      "rtspsrc location=\"rtsp://cam/x\" user-id=\"u\" user-pw=\"****\" latency=0 ! decodebin "
      "! videoconvert ! appsink drop=true max-buffers=1 sync=false");
}

}  // namespace
