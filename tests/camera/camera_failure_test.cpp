// Why the camera could not be opened, in words: GStreamer's texts mapped, and the one
// failure it does not explain (the connection) found out with a plain TCP connection.

#include "camera/camera_failure.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "camera/frame_source.h"
#include "camera/rtsp_source.h"
#include "support/loopback_listener.h"
#include "support/rtsp_server.h"

using namespace std::chrono_literals;

namespace {

// GStreamer's texts as its RTSP source posts them (message, then the debug text's
// last line).
TEST(CameraErrorInWords, GStreamersTextsBecomeWordsAnOperatorCanActOn) {
  const struct {
    const char* message;
    const char* debug;
    std::string words;
  } cases[] = {
      {"Unauthorized", "gstrtspsrc.c(6531): gst_rtspsrc_send (): Unauthorized (401)",
       "unauthorized: the camera refused the login in the URL"},
      {"Not Found", "gstrtspsrc.c(6531): gst_rtspsrc_send (): Not Found (404)",
       "not found: the camera has no stream at this path"},
      {"Could not read from resource.",
       "gstrtspsrc.c(6682): gst_rtsp_src_receive_response (): /GstPipeline:pipeline0/"
       "GstRTSPSrc:rtspsrc0:\nCould not receive message. (Timeout while waiting for server "
       "response)",
       "timed out: the camera took the connection but sent no RTSP answer"},
      {"Could not open resource for reading and writing.",
       "gstrtspsrc.c(8336): gst_rtspsrc_retrieve_sdp (): /GstPipeline:pipeline0/"
       "GstRTSPSrc:rtspsrc0:\nFailed to connect. (Generic error)",
       std::string(kConnectFailed)},
      {"Internal data stream error.", "", "Internal data stream error."},
      {"", "", "unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(CameraErrorInWords(c.message, c.debug), c.words);
  }
}

TEST(ExplainCameraFailure, AHiddenConnectionFailureIsNamedByWhatTheHostAndPortDo) {
  struct Case {
    std::string url;
    ConnectOutcome outcome;
    std::string host;
    int port;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"rtsp://u:p@192.0.2.7:8554/s", ConnectOutcome::Refused, "192.0.2.7", 8554,
       "connection refused by 192.0.2.7:8554: nothing listens on that port (is it the camera's "
       "RTSP port?)"},
      {"rtsp://cam.example/s", ConnectOutcome::Unreachable, "cam.example", 554,
       "host unreachable: cam.example (is the camera on, and on this network?)"},
      {"rtspt://cam.example:1554/s", ConnectOutcome::TimedOut, "cam.example", 1554,
       "timed out: cam.example:1554 does not answer (a wrong address, the camera off, or a "
       "firewall)"},
      {"rtsps://cam.example/s", ConnectOutcome::NameNotFound, "cam.example", 322,
       "host not found: cam.example (check the name, or use the camera's address)"},
      {"rtsp://[::1]:9/s", ConnectOutcome::Connected, "::1", 9,
       "::1:9 takes connections, but the RTSP request failed"},
      {"rtsp://cam.example/s", ConnectOutcome::Failed, "cam.example", 554,
       "could not connect to cam.example:554"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string askedHost;
    int askedPort = 0;
    const std::string words =
        ExplainCameraFailure(std::string(kConnectFailed), c.url, [&](const std::string& h, int p) {
          askedHost = h;
          askedPort = p;
          return c.outcome;
        });
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(askedHost, c.host);
    EXPECT_EQ(askedPort, c.port);
    EXPECT_EQ(words.find("u:p"), std::string::npos);
  }
  int asked = 0;
  const ConnectProbe counting = [&](const std::string&, int) {
    ++asked;
    return ConnectOutcome::Refused;
  };
  EXPECT_EQ(ExplainCameraFailure("no frame within 20 s", "rtsp://cam/s", counting),
            "no frame within 20 s");
  EXPECT_EQ(ExplainCameraFailure(std::string(kConnectFailed), "not a url", counting),
            kConnectFailed);
  EXPECT_EQ(asked, 0) << "only the hidden failure of a camera address is probed";
}

TEST(ProbeConnect, TellsAPortThatTakesConnectionsFromOneThatRefusesOrNeverAnswers) {
  const LoopbackListener open = LoopbackListener::Open({.backlog = 4});
  ASSERT_TRUE(open.Valid()) << open.Why();
  EXPECT_EQ(ProbeConnect("127.0.0.1", open.Port(), 2s), ConnectOutcome::Connected);
  EXPECT_EQ(ProbeConnect("localhost", open.Port(), 2s), ConnectOutcome::Connected)
      << "names are looked up";
  EXPECT_EQ(ProbeConnect("127.0.0.1", FreeLoopbackPort(), 2s), ConnectOutcome::Refused);

  // A listener that never accepts, its queue filled: the kernel then drops further
  // connection requests unanswered, as a firewall or a missing host does.
  const LoopbackListener full = LoopbackListener::Open({.backlog = 0});
  ASSERT_TRUE(full.Valid()) << full.Why();
  std::vector<int> fillers;
  bool dropping = false;
  for (int i = 0; i < 8 && !dropping; ++i) {
    dropping = ProbeConnect("127.0.0.1", full.Port(), 200ms) == ConnectOutcome::TimedOut;
    if (!dropping) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(full.Port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      fillers.push_back(c);
    }
  }
  for (int c : fillers) ::close(c);
  EXPECT_TRUE(dropping) << "the probe's wait is bounded and says it timed out";
}

// The whole road: a camera address where nothing listens gives the words, not
// GStreamer's "Could not open resource for reading and writing.".
TEST(ExplainCameraFailure, ACameraPortWithNothingOnItIsAConnectionRefused) {
  const int port = FreeLoopbackPort();
  RTSPOptions o;
  o.openTimeout = 10s;
  std::string why;
  auto source = NewRTSPSource("rtsp://viewer:pw@127.0.0.1:" + std::to_string(port) + "/cam", o,
                              &why);
  ASSERT_FALSE(source);
  EXPECT_EQ(why, "connection refused by 127.0.0.1:" + std::to_string(port) +
                     ": nothing listens on that port (is it the camera's RTSP port?)");
}

}  // namespace
