/*
 * Runs two kinds of RTSP server for tests. The GStreamer one has two threads: a GLib loop that
 * handles clients and adds or drops an appsrc as media come and go, and a pusher that feeds the
 * current picture or recorded frame to each listed appsrc at a fixed rate. The silent one accepts
 * TCP connections, gives each a thread and answers requests from text built by hand. Both are
 * stopped by a flag and by joining their threads, which must happen before the state they share is
 * freed.
 */
#include "support/rtsp_server.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "support/camera_recording.h"

// Shared by the test's thread, the pusher and the loop thread. mu guards frame, sources, requests,
// position and positionAt; the atomics are used without it. The callbacks are static because GLib
// calls them as C functions, with this object as the last argument.
struct TestRtspServerImpl {
  TestRtspServerOptions options;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GstRTSPServer* server = nullptr;
  guint sourceId = 0;
  int port = 0;
  std::thread loopThread;
  std::thread pusher;
  std::atomic<bool> stopping{false};
  std::atomic<bool> frozen{false};
  std::atomic<int64_t> pushed{0};
  std::mutex mu;
  cv::Mat frame;
  std::vector<GstElement*> sources;   // appsrc refs of the prepared media
  std::vector<std::string> requests;  // guarded by mu
  bool stopped = false;
  std::shared_ptr<LoadedRecording> recording;
  int64_t position = -1;  // the recording's frame served last; guarded by mu
  std::chrono::steady_clock::time_point positionAt;

  void Record(GstRTSPContext* ctx) {
    if (!ctx || !ctx->request) return;
    GstRTSPMethod method;
    const gchar* uri = nullptr;
    GstRTSPVersion version;
    if (gst_rtsp_message_parse_request(ctx->request, &method, &uri, &version) != GST_RTSP_OK) {
      return;
    }
    std::string line = std::string(gst_rtsp_method_as_text(method)) + " " + (uri ? uri : "");
    gchar* transport = nullptr;
    if (gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_TRANSPORT, &transport, 0) ==
        GST_RTSP_OK) {
      line += std::string(" Transport: ") + transport;
    }
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(line);
  }

  static void OnRequest(GstRTSPClient*, GstRTSPContext* ctx, gpointer self) {
    static_cast<TestRtspServerImpl*>(self)->Record(ctx);
  }

  static void OnClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer self) {
    // Only these three kinds of request are recorded; a PLAY or TEARDOWN leaves no line in
    // requests.
    for (const char* signal : {"options-request", "describe-request", "setup-request"}) {
      g_signal_connect(client, signal, G_CALLBACK(OnRequest), self);
    }
  }

  // Takes a closed media's appsrc off the pusher's list. The lookup by name returns a new
  // reference, so two are released: the one kept in sources and the one just taken.
  static void OnUnprepared(GstRTSPMedia* media, gpointer self) {
    auto* impl = static_cast<TestRtspServerImpl*>(self);
    GstElement* bin = gst_rtsp_media_get_element(media);
    GstElement* src = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "src");
    std::lock_guard<std::mutex> lock(impl->mu);
    for (auto it = impl->sources.begin(); it != impl->sources.end(); ++it) {
      if (*it == src) {
        gst_object_unref(*it);
        impl->sources.erase(it);
        break;
      }
    }
    if (src) gst_object_unref(src);
    gst_object_unref(bin);
  }

  static void OnConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer self) {
    auto* impl = static_cast<TestRtspServerImpl*>(self);
    GstElement* bin = gst_rtsp_media_get_element(media);
    GstElement* src = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "src");
    gst_object_unref(bin);
    // The audio-only pipeline has no element called src, so there is nothing to feed and nothing
    // to clean up later.
    if (!src) return;
    g_signal_connect(media, "unprepared", G_CALLBACK(OnUnprepared), impl);
    // The launch line for a recording names no caps. They are set here, before the source joins
    // the list and can be given a buffer.
    if (impl->recording) gst_app_src_set_caps(GST_APP_SRC(src), impl->recording->Caps());
    std::lock_guard<std::mutex> lock(impl->mu);
    // The reference from the lookup stays with the list until OnUnprepared or Stop releases it.
    impl->sources.push_back(src);
  }

  static GstRTSPFilterResult RemoveClient(GstRTSPServer*, GstRTSPClient*, gpointer) {
    return GST_RTSP_FILTER_REMOVE;
  }

  void Push() {
    // Whole milliseconds: 10 fps gives 100, 30 fps gives 33. fps must be at least 1, since 0 would
    // divide by zero, and above 1000 the period becomes 0.
    const auto period = std::chrono::milliseconds(1000 / options.fps);
    auto next = std::chrono::steady_clock::now();
    while (!stopping.load()) {
      // Counting from the previous due time, not from the end of the last push, keeps the time
      // spent pushing from slowing the rate.
      next += period;
      std::this_thread::sleep_until(next);
      std::lock_guard<std::mutex> lock(mu);
      if (recording) {
        // The recording runs on with time, as a camera's picture does, watched or not.
        ++position;
        positionAt = std::chrono::steady_clock::now();
        // Tested after the position has moved on, so a thawed recording continues further along,
        // not where it froze.
        if (frozen.load()) continue;
        for (GstElement* src : sources) {
          gst_app_src_push_buffer(GST_APP_SRC(src),
                                  recording->Frame(static_cast<size_t>(position)));
          // Counts once per source: two clients with separate media raise it by two for each
          // frame.
          pushed++;
        }
        continue;
      }
      if (frozen.load()) continue;
      const size_t size = frame.total() * frame.elemSize();
      for (GstElement* src : sources) {
        // Each source gets its own copy because the push gives the buffer away. Copying under mu
        // keeps SetFrame from changing the pixels halfway.
        GstBuffer* buf = gst_buffer_new_allocate(nullptr, size, nullptr);
        gst_buffer_fill(buf, 0, frame.data, size);
        gst_app_src_push_buffer(GST_APP_SRC(src), buf);  // takes the buffer
        pushed++;
      }
    }
  }
};

std::unique_ptr<TestRtspServer> TestRtspServer::Start(const TestRtspServerOptions& options) {
  gst_init(nullptr, nullptr);
  std::unique_ptr<TestRtspServer> self(new TestRtspServer());
  self->impl_ = std::make_unique<TestRtspServerImpl>();
  TestRtspServerImpl& s = *self->impl_;
  s.options = options;
  if (!options.recording.empty()) {
    std::string why;
    s.recording = LoadedRecording::Load(options.recording, &why);
    if (!s.recording) return nullptr;
  }
  // A plain dark grey picture is streamed until the test calls SetFrame, so an early client
  // already gets video.
  s.frame = cv::Mat(options.height, options.width, CV_8UC3, cv::Scalar(40, 40, 40));
  // A context of its own lets the server run on its private thread, whatever the default GLib
  // context is doing.
  s.context = g_main_context_new();
  s.loop = g_main_loop_new(s.context, FALSE);
  s.server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(s.server, "127.0.0.1");
  gst_rtsp_server_set_service(s.server, std::to_string(options.port).c_str());

  // config-interval=-1 sends the H.264 parameter sets with every key frame, so a client that joins
  // a shared stream late can still start decoding.
  const std::string encoder =
      options.h264 ? "openh264enc gop-size=" + std::to_string(options.keyFrameEvery) +
                         " ! rtph264pay name=pay0 pt=96 config-interval=-1"
                   : std::string("jpegenc quality=80 ! rtpjpegpay name=pay0 pt=26");
  const std::string recordingPayloader =
      s.recording && s.recording->H264()
          ? std::string("rtph264pay name=pay0 pt=96 config-interval=-1")
          : std::string("rtpjpegpay name=pay0 pt=26");
  // The names matter: the RTSP factory finds the first stream by pay0, and OnConfigure finds the
  // appsrc by src. A recording takes precedence over audioOnly, and its frames go straight to the
  // payloader, as they are already encoded.
  const std::string launch =
      s.recording ? "( appsrc name=src is-live=true format=time do-timestamp=true ! " +
                        recordingPayloader + " )"
      : options.audioOnly
          ? "( audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! alawenc ! "
            "rtppcmapay name=pay0 )"
          : "( appsrc name=src is-live=true format=time do-timestamp=true "
            "caps=video/x-raw,format=BGR,width=" +
                std::to_string(options.width) + ",height=" + std::to_string(options.height) +
                ",framerate=" + std::to_string(options.fps) +
                "/1 ! videoconvert ! video/x-raw,format=I420 ! " + encoder + " )";
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, launch.c_str());
  gst_rtsp_media_factory_set_shared(factory, options.shared ? TRUE : FALSE);
  g_signal_connect(factory, "media-configure", G_CALLBACK(TestRtspServerImpl::OnConfigure), &s);
  g_signal_connect(s.server, "client-connected", G_CALLBACK(TestRtspServerImpl::OnClientConnected),
                   &s);

  const bool tls = !options.tlsCertFile.empty();
  if (!options.user.empty() || tls) {
    GstRTSPAuth* auth = gst_rtsp_auth_new();
    // The token ties a client to the role "user", which the factory is given further down. With a
    // login set, only the matching basic credentials yield this token; with TLS alone it is the
    // default for everyone.
    GstRTSPToken* token =
        gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "user", nullptr);
    if (!options.user.empty()) {
      gchar* basic = gst_rtsp_auth_make_basic(options.user.c_str(), options.password.c_str());
      gst_rtsp_auth_add_basic(auth, basic, token);
      g_free(basic);
    } else {
      gst_rtsp_auth_set_default_token(auth, token);  // anyone may watch
    }
    gst_rtsp_token_unref(token);
    if (tls) {
      GError* err = nullptr;
      GTlsCertificate* cert = g_tls_certificate_new_from_files(options.tlsCertFile.c_str(),
                                                               options.tlsKeyFile.c_str(), &err);
      if (!cert) {
        if (err) g_error_free(err);
        g_object_unref(auth);
        g_object_unref(factory);
        return nullptr;
      }
      gst_rtsp_auth_set_tls_certificate(auth, cert);
      g_object_unref(cert);
    }
    gst_rtsp_server_set_auth(s.server, auth);
    g_object_unref(auth);
    // Once the server has an auth object, the factory's permissions are checked. Without both
    // grants a client could not see the stream or have its pipeline built, even with the right
    // login.
    gst_rtsp_media_factory_add_role(factory, "user", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                    G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                    G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(s.server);
  gst_rtsp_mount_points_add_factory(mounts, "/cam", factory);  // takes the factory
  g_object_unref(mounts);

  s.sourceId = gst_rtsp_server_attach(s.server, s.context);
  if (s.sourceId == 0) return nullptr;
  // Read back after attaching, because with port 0 the system chooses the number only when the
  // socket is bound.
  s.port = gst_rtsp_server_get_bound_port(s.server);
  // s refers to the heap object owned by impl_, so it stays valid when self is moved to the
  // caller. Stop joins both threads before that object is destroyed.
  s.loopThread = std::thread([&s] { g_main_loop_run(s.loop); });
  s.pusher = std::thread([&s] { s.Push(); });
  return self;
}

// The order matters: the pusher ends first so that no buffer reaches a media being torn down, then
// the clients and listener go, then the loop. The server and context are released only after both
// threads are joined. A second call returns at once, so the destructor may follow an explicit
// Stop.
void TestRtspServer::Stop() {
  TestRtspServerImpl& s = *impl_;
  if (s.stopped) return;
  s.stopped = true;
  s.stopping = true;
  if (s.pusher.joinable()) s.pusher.join();
  // Runs the teardown on the server's own loop: clients, then the listener.
  struct Job {
    TestRtspServerImpl* s;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } job{&s, {}, {}, false};
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        gst_rtsp_server_client_filter(j->s->server, TestRtspServerImpl::RemoveClient, nullptr);
        GSource* listener = g_main_context_find_source_by_id(j->s->context, j->s->sourceId);
        if (listener) g_source_destroy(listener);
        std::lock_guard<std::mutex> lock(j->mu);
        j->done = true;
        j->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &job, nullptr);
  g_source_attach(idle, s.context);
  g_source_unref(idle);
  {
    std::unique_lock<std::mutex> lock(job.mu);
    // The predicate covers a job that finished before this wait began, whose notification would
    // otherwise be missed.
    job.cv.wait_for(lock, std::chrono::seconds(5), [&] { return job.done; });
  }
  // Let the loop finish the media teardown it scheduled.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_main_loop_quit(s.loop);
  if (s.loopThread.joinable()) s.loopThread.join();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Sources whose media never reported being unprepared are still listed here. The loop thread
    // has ended, so no callback competes for them.
    for (GstElement* src : s.sources) gst_object_unref(src);
    s.sources.clear();
  }
  g_object_unref(s.server);
  g_main_loop_unref(s.loop);
  g_main_context_unref(s.context);
}

TestRtspServer::~TestRtspServer() {
  if (impl_) Stop();
}

int TestRtspServer::Port() const { return impl_->port; }

std::string TestRtspServer::Url() const {
  if (impl_->options.user.empty()) return UrlWithCredentials("");
  return UrlWithCredentials(impl_->options.user + ":" + impl_->options.password);
}

std::string TestRtspServer::UrlWithCredentials(const std::string& userinfo) const {
  return std::string(impl_->options.tlsCertFile.empty() ? "rtsp://" : "rtsps://") +
         (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(impl_->port) +
         "/cam";
}

void TestRtspServer::SetFrame(const cv::Mat& frame) {
  // The pusher copies the frame under the same lock, so it sees the old picture or the new one,
  // never a mixture.
  std::lock_guard<std::mutex> lock(impl_->mu);
  frame.copyTo(impl_->frame);
}

void TestRtspServer::Freeze(bool frozen) { impl_->frozen = frozen; }

int64_t TestRtspServer::FramesPushed() const { return impl_->pushed.load(); }

int64_t TestRtspServer::RecordingPosition(std::chrono::steady_clock::time_point* servedAt) const {
  // One lock covers both values, so the time returned belongs to the position returned.
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (servedAt) *servedAt = impl_->positionAt;
  return impl_->position;
}

std::vector<std::string> TestRtspServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

TestCertificate MakeSelfSignedCertificate(const std::string& dir, const std::string& name) {
  // name serves as the file stem as well as the common name. In the command, -nodes leaves the key
  // without a passphrase, which nobody could type in a test.
  TestCertificate c{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=" +
      name + " -keyout '" + c.keyFile + "' -out '" + c.certFile + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return c;
}

// ---------------------------------------------------------------------------

std::unique_ptr<SilentRtspServer> SilentRtspServer::Start() {
  std::unique_ptr<SilentRtspServer> self(new SilentRtspServer());
  self->listener_ = LoopbackListener::Open();
  if (!self->listener_.Valid()) return nullptr;
  self->thread_ = std::thread([s = self.get()] { s->Serve(); });
  return self;
}

// The accept thread is joined first, so clients_ can no longer grow when its threads are joined.
// Handle does not take mu_, so holding it here blocks none of them.
SilentRtspServer::~SilentRtspServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& t : clients_) t.join();
}

std::string SilentRtspServer::Url() const {
  return "rtsp://127.0.0.1:" + std::to_string(listener_.Port()) + "/cam";
}

void SilentRtspServer::Serve() {
  while (!stop_.load()) {
    // The short timeout bounds how long the destructor waits for this loop to notice stop_.
    const int fd = listener_.Accept(std::chrono::milliseconds(100));
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    clients_.emplace_back([this, fd] { Handle(fd); });
  }
}

namespace {

// Finds a header by exact case. The leading CRLF ties the match to the start of a line, and the
// offset then skips those 2 characters, the name and the colon: "CSeq: 3" yields "3".
std::string HeaderValue(const std::string& request, const std::string& name) {
  const size_t at = request.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  size_t begin = at + 2 + name.size() + 1;
  while (begin < request.size() && request[begin] == ' ') ++begin;
  return request.substr(begin, request.find("\r\n", begin) - begin);
}

}  // namespace

// Serves one connection until the client closes it or stop_ is set. One read may bring part of a
// request or several, so bytes gather in pending and the inner loop answers each complete header
// block. Requests are taken to have no body: whatever follows the blank line is read as the next
// request.
void SilentRtspServer::Handle(int fd) {
  std::string pending;
  char buf[4096];
  while (!stop_.load()) {
    pollfd p{fd, POLLIN, 0};
    // A client that keeps its connection open and quiet would otherwise block the read, and the
    // destructor's join with it.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
      // Adding 2 keeps the CRLF of the last header line, so its value ends the same way as the
      // others.
      const std::string request = pending.substr(0, end + 2);
      pending.erase(0, end + 4);
      const std::string method = request.substr(0, request.find(' '));
      // The client pairs replies with requests by CSeq, so its own number is echoed.
      std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + HeaderValue(request, "CSeq") + "\r\n";
      std::string body;
      if (method == "OPTIONS") {
        reply += "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n";
      } else if (method == "DESCRIBE") {
        body =
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n";
        reply += "Content-Base: " + Url() + "/\r\nContent-Type: application/sdp\r\n";
      } else if (method == "SETUP") {
        std::string transport = HeaderValue(request, "Transport");
        // For UDP the client's ports are echoed and a server pair is added, though no socket is
        // opened on it here. An interleaved TCP transport goes back unchanged.
        if (transport.find("client_port=") != std::string::npos)
          transport += ";server_port=40000-40001";
        reply += "Transport: " + transport + "\r\nSession: 4242;timeout=60\r\n";
      } else if (method == "PLAY") {
        reply += "Session: 4242\r\nRTP-Info: url=" + Url() + "/stream=0;seq=1;rtptime=0\r\n";
        // Counted before the reply is written, so a test may see the new count slightly before the
        // client has its answer.
        plays_++;
      } else {
        // Any other method, TEARDOWN included, gets a plain 200 and the connection stays open.
        reply += "Session: 4242\r\n";
      }
      reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::write(fd, reply.data(), reply.size()) < 0) break;
    }
  }
  ::close(fd);
}
