// RTSP servers on 127.0.0.1 for the camera-source tests: a real GStreamer RTSP
// server streaming frames the test pushes, and a stand-in that completes the
// RTSP handshake and then never sends a packet.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

// A self-signed certificate and its key, made with openssl in `dir` for the
// common name `name`; empty paths when openssl is missing.
struct TestCertificate {
  std::string certFile;
  std::string keyFile;
};
TestCertificate MakeSelfSignedCertificate(const std::string& dir, const std::string& name);

struct TestRtspServerOptions {
  int width = 640;
  int height = 480;
  int fps = 10;
  bool h264 = true;        // false: Motion JPEG (cheaper to encode)
  int keyFrameEvery = 10;  // H.264: frames from one key frame to the next
  std::string user;        // non-empty: RTSP basic authentication required
  std::string password;
  int port = 0;         // 0: any free port
  bool shared = false;  // true: all clients share one encoding, as from a real camera
  // Non-empty: RTSP over TLS only (rtsps://), with this PEM certificate and key.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  bool audioOnly = false;  // an A-law audio track and no video
  // Non-empty: serves the encoded frames of this recording (MakeCameraRecording) in
  // a loop at `fps` instead of encoding the frames given to SetFrame, which then
  // does nothing; width, height, h264 and keyFrameEvery are the recording's own.
  std::string recording;
};

struct TestRtspServerImpl;

// Streams the current frame at `fps` as /cam. Frames are BGR at the configured
// size. Everything runs on its own GLib main loop thread; the destructor stops it.
class TestRtspServer {
 public:
  static std::unique_ptr<TestRtspServer> Start(const TestRtspServerOptions& options);
  ~TestRtspServer();

  int Port() const;
  // "rtsp://[user:password@]127.0.0.1:<port>/cam"; the credentials as given, unescaped.
  std::string Url() const;
  std::string UrlWithCredentials(const std::string& userinfo) const;
  // The frame sent from now on (copied). Must be width x height, CV_8UC3.
  void SetFrame(const cv::Mat& frame);
  // While frozen no buffer is pushed: the connection stays, video stops.
  void Freeze(bool frozen);
  // Frames pushed so far (to any client).
  int64_t FramesPushed() const;
  // With a recording: the frame of it served last, counted from 0 at the server's
  // start whether or not a client watches (-1 before the first), and when it was.
  int64_t RecordingPosition(std::chrono::steady_clock::time_point* servedAt) const;
  // Closes every client and the listener, as a camera that is switched off.
  void Stop();
  // The requests received so far, as "METHOD uri", a SETUP followed by
  // " Transport: <header>".
  std::vector<std::string> Requests() const;

 private:
  TestRtspServer() = default;
  std::unique_ptr<TestRtspServerImpl> impl_;
};

// Answers OPTIONS, DESCRIBE, SETUP and PLAY with canned replies (an H.264 track)
// and then sends nothing, on 127.0.0.1 at a free port.
class SilentRtspServer {
 public:
  static std::unique_ptr<SilentRtspServer> Start();
  ~SilentRtspServer();
  std::string Url() const;
  int PlaysAnswered() const { return plays_.load(); }

 private:
  SilentRtspServer() = default;
  void Serve();
  void Handle(int fd);
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> plays_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> clients_;
};
