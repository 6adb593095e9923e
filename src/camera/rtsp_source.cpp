#include "camera/rtsp_source.h"

#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <opencv2/imgcodecs.hpp>

#include "camera/camera_failure.h"
#include "camera/camera_url.h"
#include "camera/keyframe_cadence.h"
#include "common/format.h"
#include "common/log.h"
#include "common/outside_text.h"
#include "common/worker_threads.h"

// RTSP camera source, driven through GStreamer's own API so that every open and
// every read has a bound and watches `closed` (OpenCV 4.6's GStreamer backend
// blocks without limit on a camera that never sends video).

namespace {

constexpr int kMinFrameWidth = 640;
constexpr int kMinFrameHeight = 480;
// Slice of every wait for a frame, so that Close and errors on the bus are noticed
// soon. A wake-up costs tens of microseconds of CPU (about 70 us on a virtual
// machine); at 100 ms slices the waits between two key frames cost a monitor more
// than its frame loop's work on an unchanged display.
constexpr auto kWaitSlice = std::chrono::milliseconds(250);
// The longest frames that are no key frames are left undecoded at the start of a
// stream, waiting for its first key frame: well inside the open's 20 s.
constexpr auto kFirstKeyFrameWait = std::chrono::seconds(10);

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorHandle = std::unique_ptr<GError, GErrorDeleter>;
struct GstObjectDeleter {
  void operator()(void* o) const { gst_object_unref(o); }
};
using GstElementRef = std::unique_ptr<GstElement, GstObjectDeleter>;
using GstBusRef = std::unique_ptr<GstBus, GstObjectDeleter>;
struct GstMessageDeleter {
  void operator()(GstMessage* m) const { gst_message_unref(m); }
};
using GstMessageRef = std::unique_ptr<GstMessage, GstMessageDeleter>;
struct GstSampleDeleter {
  void operator()(GstSample* s) const { gst_sample_unref(s); }
};
using GstSampleRef = std::unique_ptr<GstSample, GstSampleDeleter>;
struct GstCapsDeleter {
  void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
using GstCapsRef = std::unique_ptr<GstCaps, GstCapsDeleter>;
// A running pipeline is stopped (state NULL) before its last reference goes.
struct GstPipelineDeleter {
  void operator()(GstElement* p) const {
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
  }
};
using GstPipelineRef = std::unique_ptr<GstElement, GstPipelineDeleter>;

void EnsureGstInit() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Why the camera failed, from an error GStreamer posted: what an operator can act
// on where the cause is clear, otherwise GStreamer's own message (outside text,
// cleaned where it is shown).
std::string CameraReason(const GError* err, const char* debug) {
  if (!err) return "unknown error";
  const std::string details = debug ? debug : "";
  const bool undecodable =
      (err->domain == GST_CORE_ERROR && err->code == GST_CORE_ERROR_MISSING_PLUGIN) ||
      (err->domain == GST_STREAM_ERROR &&
       (err->code == GST_STREAM_ERROR_CODEC_NOT_FOUND || err->code == GST_STREAM_ERROR_DECODE ||
        err->code == GST_STREAM_ERROR_WRONG_TYPE || err->code == GST_STREAM_ERROR_FORMAT ||
        (err->code == GST_STREAM_ERROR_FAILED &&
         (details.find("not-linked") != std::string::npos ||
          details.find("not-negotiated") != std::string::npos))));
  if (undecodable) return "no video stream it can decode";
  return CameraErrorInWords(err->message ? err->message : "", details);
}

// The reason of an error message on the bus, if one is waiting.
std::optional<std::string> PopBusError(GstElement* pipeline) {
  GstBusRef bus(gst_element_get_bus(pipeline));
  if (!bus) return std::nullopt;
  GstMessageRef msg(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
  if (!msg) return std::nullopt;
  GError* raw = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(msg.get(), &raw, &debug);
  GErrorHandle err(raw);
  std::string reason = CameraReason(err.get(), debug);
  g_free(debug);
  return reason;
}

// "20 s", or "300 ms" for a bound shorter than a second.
std::string WaitText(Duration d) {
  const int64_t ms = Millis(d);
  if (ms >= 1000 && ms % 1000 == 0) return Format("%d s", ms / 1000);
  return Format("%d ms", ms);
}

// What the TLS check of one pipeline saw. GLib calls the handler only for a
// certificate that failed the system store's checks.
struct TlsCheck {
  GTlsCertificate* pinned = nullptr;  // owned; may be null
  std::atomic<unsigned> refusedFlags{0};
  ~TlsCheck() {
    if (pinned) g_object_unref(pinned);
  }
};

// Accepts such a certificate only when it is the very certificate the operator
// pinned; notes why any other was refused.
gboolean AcceptPinnedCertificate(GstElement*, GTlsConnection*, GTlsCertificate* peer,
                                 GTlsCertificateFlags errors, gpointer data) {
  TlsCheck* check = static_cast<std::shared_ptr<TlsCheck>*>(data)->get();
  if (peer && check->pinned && g_tls_certificate_is_same(peer, check->pinned)) return TRUE;
  check->refusedFlags = static_cast<unsigned>(errors) | G_TLS_CERTIFICATE_GENERIC_ERROR;
  return FALSE;
}

std::string CertificateProblems(unsigned flags) {
  static const std::pair<unsigned, const char*> kNames[] = {
      {G_TLS_CERTIFICATE_UNKNOWN_CA, "unknown authority"},
      {G_TLS_CERTIFICATE_BAD_IDENTITY, "not issued for this address"},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED, "not yet valid"},
      {G_TLS_CERTIFICATE_EXPIRED, "expired"},
      {G_TLS_CERTIFICATE_REVOKED, "revoked"},
      {G_TLS_CERTIFICATE_INSECURE, "insecure"},
  };
  std::string out;
  for (const auto& [flag, name] : kNames) {
    if (flags & flag) out += std::string(out.empty() ? "" : ", ") + name;
  }
  return "camera certificate not trusted" + (out.empty() ? "" : " (" + out + ")");
}

// Watches the TLS check of the pipeline's RTSP source and, with `pemFile`, pins
// that certificate. The handler shares `check` and drops its share with the element.
Result<void> WatchCertificate(GstElement* pipeline, const std::string& pemFile,
                              const std::shared_ptr<TlsCheck>& check) {
  if (!pemFile.empty()) {
    GError* raw = nullptr;
    check->pinned = g_tls_certificate_new_from_file(pemFile.c_str(), &raw);
    GErrorHandle err(raw);
    if (!check->pinned) {
      return Fail("camera certificate " + pemFile + ": " + (err ? err->message : "unreadable"));
    }
  }
  GstElementRef src;
  GstIterator* it = gst_bin_iterate_sources(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* el = GST_ELEMENT(g_value_get_object(&item));
    if (!src && g_signal_lookup("accept-certificate", G_OBJECT_TYPE(el)) != 0) {
      src.reset(GST_ELEMENT(gst_object_ref(el)));
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  if (!src) return Fail("no RTSP source to check a certificate on");
  g_signal_connect_data(
      src.get(), "accept-certificate", G_CALLBACK(AcceptPinnedCertificate),
      new std::shared_ptr<TlsCheck>(check),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<TlsCheck>*>(p); },
      static_cast<GConnectFlags>(0));
  return {};
}

// The width and height a sample's caps give, or false when it is no raw video.
bool SampleSize(GstSample* sample, int& width, int& height) {
  GstCaps* caps = gst_sample_get_caps(sample);
  GstVideoInfo info;
  if (!caps || !gst_video_info_from_caps(&info, caps)) return false;
  width = GST_VIDEO_INFO_WIDTH(&info);
  height = GST_VIDEO_INFO_HEIGHT(&info);
  return true;
}

}  // namespace

// What the decoder is given: watched and filtered on the decoder's sink pad, on
// the streaming thread, and asked for frames from the reading thread.
struct DecoderFeed {
  explicit DecoderFeed(DecodeMode mode) : cadence(mode), keyFramesOnly(cadence.KeyFramesOnly()) {}
  std::mutex mu;
  KeyFrameClock clock;                       // under mu
  KeyFrameCadence cadence;                   // under mu
  std::vector<CadenceDecision> unannounced;  // under mu
  std::atomic<bool> keyFramesOnly;
  // In a key-frames-only stream: the next key frame is to be decoded.
  std::atomic<bool> wanted{true};
  std::atomic<int64_t> decoded{0};  // buffers let through
  // Until the first key frame (or kFirstKeyFrameWait after the first frame) no
  // other frame is decoded.
  std::atomic<bool> started{false};
  std::atomic<int64_t> firstFrameAt{0};  // monotonic microseconds; 0 = none yet
};

struct GstPipelineHandle {
  std::shared_ptr<DecoderFeed> feed;
  GstPipelineRef pipeline;
  GstElementRef sink;  // released first: declared last
};

namespace {

struct Pulled {
  GstSampleRef sample;  // null when none arrived
  bool closed = false;  // the source was closed while waiting
  std::optional<Error> error;
};

// Waits up to `timeout` for the next sample, in short slices that watch `closed`.
Pulled PullSample(GstPipelineHandle& h, Duration timeout, const std::atomic<bool>& closed) {
  auto* sink = GST_APP_SINK(h.sink.get());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (closed.load()) return Pulled{nullptr, true, std::nullopt};
    const auto left = deadline - std::chrono::steady_clock::now();
    const auto slice = std::min<Duration>(kWaitSlice, std::max<Duration>(left, Duration::zero()));
    GstSampleRef sample(gst_app_sink_try_pull_sample(
        sink, static_cast<GstClockTime>(std::chrono::nanoseconds(slice).count())));
    if (sample) return Pulled{std::move(sample), false, std::nullopt};
    if (auto err = PopBusError(h.pipeline.get())) return Pulled{nullptr, false, Error{*err}};
    if (gst_app_sink_is_eos(sink)) return Pulled{nullptr, false, Error{"end of stream"}};
    if (std::chrono::steady_clock::now() >= deadline) {
      return Pulled{nullptr, false, Error{"no frame within " + WaitText(timeout)}};
    }
  }
}

// The time of a buffer for the key-frame cadence: the stream's own, or its arrival
// when it has none.
std::optional<Duration> StreamTime(GstBuffer* buffer) {
  GstClockTime t = GST_BUFFER_PTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(t)) t = GST_BUFFER_DTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(t)) return std::nullopt;
  return std::chrono::nanoseconds(t);
}

// On the decoder's sink pad: every key frame feeds the cadence; in a
// key-frames-only stream the other frames are dropped, and a key frame passes only
// when one was asked for. Codec headers always pass.
// Whether a frame that is no key frame comes before the decoder has had one. A
// camera joined in the middle of a group of pictures sends those first, and decoded
// without their reference they are grey smears that the loop takes for a display it
// cannot find: seven failed detections, then a 10 s wait. They are left undecoded,
// for at most kFirstKeyFrameWait, so a camera whose key frames come further apart
// still gets a picture, as before.
bool BeforeFirstKeyFrame(DecoderFeed& feed, bool key) {
  if (feed.started.load()) return false;
  if (key) {
    feed.started.store(true);
    return false;
  }
  const int64_t now = g_get_monotonic_time();
  int64_t first = 0;
  if (feed.firstFrameAt.compare_exchange_strong(first, now)) first = now;
  if (now - first < std::chrono::microseconds(kFirstKeyFrameWait).count()) return true;
  feed.started.store(true);
  return false;
}

GstPadProbeReturn FeedDecoder(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& feed = **static_cast<std::shared_ptr<DecoderFeed>*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer) return GST_PAD_PROBE_OK;
  const bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  const bool header = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER);
  if (BeforeFirstKeyFrame(feed, key) && !header) return GST_PAD_PROBE_DROP;
  if (key) {
    std::lock_guard lock(feed.mu);
    const std::optional<Duration> at = feed.clock.Place(
        StreamTime(buffer), std::chrono::microseconds(g_get_monotonic_time()));
    if (at) {
      if (auto decision = feed.cadence.OnKeyFrame(*at)) feed.unannounced.push_back(*decision);
    }
    feed.keyFramesOnly.store(feed.cadence.KeyFramesOnly());
  }
  if (header || !feed.keyFramesOnly.load()) {
    feed.decoded.fetch_add(1);
    return GST_PAD_PROBE_OK;
  }
  if (!key || !feed.wanted.exchange(false)) return GST_PAD_PROBE_DROP;
  feed.decoded.fetch_add(1);
  return GST_PAD_PROBE_OK;
}

bool Contains(const char* text, const char* part) { return text && std::strstr(text, part); }

// Every element decodebin plugs in: a video or image decoder gets its threads and
// the watch on its sink pad.
void OnElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return;
  const char* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
  if (!Contains(klass, "Decoder") || Contains(klass, "Audio")) return;
  if (!Contains(klass, "Video") && !Contains(klass, "Image")) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads")) {
    g_object_set(element, "max-threads", kDecoderThreads, nullptr);
  }
  GstPad* pad = gst_element_get_static_pad(element, "sink");
  if (!pad) return;
  const auto& feed = *static_cast<std::shared_ptr<DecoderFeed>*>(data);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, FeedDecoder,
                    new std::shared_ptr<DecoderFeed>(feed),
                    [](gpointer p) { delete static_cast<std::shared_ptr<DecoderFeed>*>(p); });
  gst_object_unref(pad);
}

// Drops whatever decoded frame waits in the sink.
void DrainSink(GstPipelineHandle& h) {
  auto* sink = GST_APP_SINK(h.sink.get());
  while (GstSample* stale = gst_app_sink_try_pull_sample(sink, 0)) gst_sample_unref(stale);
}

// Parses and starts `description`; succeeds once the first frame has arrived
// within options.openTimeout. On failure `reason` (when given) receives why, in
// the camera's or GStreamer's words, for the operator; the error itself stays the
// fixed "Error opening file: ..." text.
Result<std::unique_ptr<GstPipelineHandle>> OpenPipeline(const std::string& description,
                                                        const RTSPOptions& options,
                                                        const std::atomic<bool>& closed,
                                                        std::string* reason) {
  EnsureGstInit();
  const Error opening{"Error opening file: " + MaskPipelinePassword(description)};
  auto fail = [&](const std::string& why) -> tl::unexpected<Error> {
    if (reason) *reason = why;
    return tl::make_unexpected(opening);
  };
  GError* rawErr = nullptr;
  GstElement* rawPipe = gst_parse_launch(description.c_str(), &rawErr);
  GErrorHandle err(rawErr);
  auto h = std::make_unique<GstPipelineHandle>();
  // The parser hands out a floating reference; take it over.
  if (rawPipe) h->pipeline.reset(GST_ELEMENT(gst_object_ref_sink(rawPipe)));
  if (err || !h->pipeline) return fail(err ? err->message : "no pipeline");
  if (!GST_IS_BIN(h->pipeline.get())) return fail("not a pipeline");
  h->feed = std::make_shared<DecoderFeed>(options.decode);
  g_signal_connect_data(
      h->pipeline.get(), "deep-element-added", G_CALLBACK(OnElementAdded),
      new std::shared_ptr<DecoderFeed>(h->feed),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<DecoderFeed>*>(p); },
      static_cast<GConnectFlags>(0));
  auto tls = std::make_shared<TlsCheck>();
  if (description.find("location=\"rtsps://") != std::string::npos) {
    if (auto watched = WatchCertificate(h->pipeline.get(), options.trustedCertificate, tls);
        !watched) {
      return fail(watched.error().message);
    }
  }
  // A refused certificate is the reason, whatever GStreamer makes of it after.
  auto failOpen = [&](const std::string& why) {
    const unsigned refused = tls->refusedFlags.load();
    return fail(refused ? CertificateProblems(refused) : why);
  };

  GstIterator* it = gst_bin_iterate_sinks(GST_BIN(h->pipeline.get()));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* el = GST_ELEMENT(g_value_get_object(&item));
    if (GST_IS_APP_SINK(el) && !h->sink) h->sink.reset(GST_ELEMENT(gst_object_ref(el)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  if (!h->sink) return fail("no application sink");

  // Raw video in any format: videoconvert then hands the decoder's frames on
  // unchanged, and only the frames given to the loop are converted (BGRConverter).
  GstCapsRef caps(gst_caps_from_string("video/x-raw"));
  gst_app_sink_set_caps(GST_APP_SINK(h->sink.get()), caps.get());
  if (gst_element_set_state(h->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    auto why = PopBusError(h->pipeline.get());
    return failOpen(why ? *why : "could not start");
  }
  Pulled first = PullSample(*h, options.openTimeout, closed);
  if (first.closed) return fail("closed while opening");
  if (first.error) return failOpen(first.error->message);
  return h;
}

}  // namespace

RTSPSource::RTSPSource(std::string u, std::unique_ptr<GstPipelineHandle> s, RTSPOptions o)
    : url(std::move(u)), stream(std::move(s)), options(o), minFrameInterval(o.minFrameInterval) {}

RTSPSource::~RTSPSource() = default;

Result<void> RTSPSource::Close() {
  std::call_once(closeOnce, [this] {
    closed.store(true);
    closing.Request();
  });
  return {};
}

std::string RTSPSource::Name() { return "RTSP stream: " + MaskRTSPURL(url); }

void RTSPSource::Release() { stream.reset(); }

Clock& RTSPSource::clock() { return options.clock ? *options.clock : RealClock(); }

bool RTSPSource::pause(Duration d) {
  const MonoTime until = clock().Now() + d;
  while (!closed.load()) {
    const Duration left = until - clock().Now();
    if (left <= Duration::zero()) return true;
    clock().Sleep(left, &closing);
  }
  return false;
}

// One read from the sink, before conversion.
struct DecodedRead {
  GstSampleRef sample;  // null: nothing to hand out from this read
  bool shouldContinue = false;
  std::optional<Error> error;
  std::optional<cv::Size> tooSmall = std::nullopt;  // a frame dropped for its size
};

namespace {

// What a read without a frame tells the caller.
FrameRead WithoutFrame(const DecodedRead& r) {
  return FrameRead{cv::Mat(), r.shouldContinue, r.error, r.tooSmall};
}

}  // namespace

// Without a stream: waits for the next reopen (returning to the caller every
// idleReturn), then makes it. A failed reopen is reported and the next one planned.
DecodedRead RTSPSource::reconnect() {
  const Duration left = nextReconnectAt - clock().Now();
  if (left > Duration::zero()) {
    if (!pause(std::min(left, options.idleReturn))) return {};
    return DecodedRead{nullptr, true, std::nullopt};
  }
  auto scheduleNext = [this](const Error& why) {
    ++reconnectAttempts;
    const auto& waits = options.reconnectWaits;
    const Duration wait =
        waits.empty() ? Duration::zero() : waits[std::min(reconnectAttempts, waits.size() - 1)];
    nextReconnectAt = clock().Now() + wait;
    return DecodedRead{nullptr, true, Error{"reconnect failed: " + why.message}};
  };
  auto description = buildGStreamerPipeline(url);
  if (!description) return scheduleNext(description.error());
  auto opened = OpenPipeline(*description, options, closed, nullptr);
  if (closed.load()) return {};
  if (!opened) return scheduleNext(opened.error());
  stream = std::move(*opened);
  reconnectAttempts = 0;
  ++reconnects;
  logMessage(LogTarget::Both, LogLevel::Info, "📡 Camera reconnected");
  return DecodedRead{nullptr, true, std::nullopt};
}

DecodedRead RTSPSource::readFrame() {
  if (closed.load()) return {};
  if (!stream) return reconnect();
  Pulled got = PullSample(*stream, options.readTimeout, closed);
  if (got.sample) {
    frameNum++;
    int width = 0;
    int height = 0;
    // A sample that is no readable video counts as an empty frame.
    if (!SampleSize(got.sample.get(), width, height)) {
      return DecodedRead{nullptr, true, std::nullopt};
    }
    if (width < kMinFrameWidth || height < kMinFrameHeight) {
      return DecodedRead{nullptr, true, std::nullopt, cv::Size(width, height)};
    }
    return DecodedRead{std::move(got.sample), true, std::nullopt};
  }
  if (closed.load()) return {};
  logMessage(LogTarget::Console, LogLevel::Debug, "GStreamer read failed: %s",
             OutsideText(got.error ? got.error->message : std::string("unknown")));
  // The camera is lost: the first reopen follows after the first wait.
  stream.reset();
  reconnectAttempts = 0;
  nextReconnectAt = clock().Now() +
                    (options.reconnectWaits.empty() ? Duration::zero() : options.reconnectWaits[0]);
  return DecodedRead{nullptr, true, std::nullopt};
}

int64_t RTSPSource::FramesDecoded() const { return stream ? stream->feed->decoded.load() : 0; }

bool RTSPSource::KeyFramesOnly() const { return stream && stream->feed->keyFramesOnly.load(); }

void RTSPSource::askForOneFrame() {
  if (!KeyFramesOnly()) return;
  // Whatever was decoded before is older than the frame asked for.
  DrainSink(*stream);
  stream->feed->wanted.store(true);
}

void RTSPSource::announceDecoding() {
  if (!stream) return;
  std::vector<CadenceDecision> decisions;
  {
    std::lock_guard lock(stream->feed->mu);
    decisions.swap(stream->feed->unannounced);
  }
  for (const CadenceDecision& d : decisions) {
    const double seconds = std::chrono::duration<double>(d.interval).count();
    if (d.keyFramesOnly) {
      // What is decoded, not what is sent: of a Motion JPEG camera's 25 key frames a
      // second, one every half second.
      const Duration decoded = DecodedKeyFrameInterval(d.interval, minFrameInterval);
      logMessage(LogTarget::Both, LogLevel::Info, "📷 Decoding key frames only (one every %.1f s)",
                 std::chrono::duration<double>(decoded).count());
    } else {
      logMessage(LogTarget::Both, LogLevel::Info,
                 "📷 Decoding every frame (key frames every %.1f s)", seconds);
    }
  }
}

FrameRead RTSPSource::Next() {
  for (;;) {
    // A key frame is decoded only for the frame that the pacing lets out: until
    // then none is asked for.
    if (KeyFramesOnly() && IsSet(lastProcessedTime)) {
      const Duration left = lastProcessedTime + minFrameInterval - clock().Now();
      if (left > Duration::zero()) {
        if (!pause(left)) return {};
        continue;
      }
    }
    askForOneFrame();
    DecodedRead r = readFrame();
    announceDecoding();
    if (r.error || !r.shouldContinue || r.tooSmall || !stream) return WithoutFrame(r);
    if (!r.sample) continue;
    const MonoTime now = clock().Now();
    if (IsSet(lastProcessedTime) && now - lastProcessedTime < minFrameInterval) {
      continue;  // released as decoded, never converted
    }
    cv::Mat image = converter.Convert(r.sample.get());
    if (image.empty()) continue;  // a malformed sample counts as an empty frame
    lastProcessedTime = now;
    if (IsSet(lastAcquiredTime)) {
      logMessage(LogTarget::LogFile, LogLevel::Debug,
                 "  [TIMING] Frame acquired: +%dms since last (target: 500ms)",
                 Millis(now - lastAcquiredTime));
    }
    lastAcquiredTime = now;
    return FrameRead{std::move(image), true, std::nullopt};
  }
}

FrameRead RTSPSource::NextImmediate() {
  for (;;) {
    askForOneFrame();
    DecodedRead r = readFrame();
    announceDecoding();
    if (r.error || !r.shouldContinue || r.tooSmall || !stream) return WithoutFrame(r);
    if (!r.sample) continue;
    cv::Mat image = converter.Convert(r.sample.get());
    if (!image.empty()) return FrameRead{std::move(image), true, std::nullopt};
  }
}

Result<std::unique_ptr<RTSPSource>> NewRTSPSource(const std::string& rtspURL,
                                                  const RTSPOptions& options,
                                                  std::string* failureReason) {
  auto description = buildGStreamerPipeline(rtspURL);
  if (!description) return tl::make_unexpected(description.error());
  logMessage(LogTarget::Console, LogLevel::Info, "📡 Connecting via GStreamer pipeline...");
  const std::atomic<bool> neverClosed{false};
  std::string why;
  auto opened = OpenPipeline(*description, options, neverClosed, &why);
  if (!opened) {
    if (failureReason) {
      // The camera's text may quote the request, credentials and all.
      auto parsed = ParseRTSPURL(rtspURL);
      *failureReason = OutsideText(
          ExplainCameraFailure(why, rtspURL),
          parsed ? std::vector<std::string>{parsed->password} : std::vector<std::string>{});
    }
    return Fail("failed to connect to RTSP stream: " + opened.error().message);
  }
  logMessage(LogTarget::Console, LogLevel::Info, "📊 Processing frames at 2 per second");
  return std::make_unique<RTSPSource>(rtspURL, std::move(*opened), options);
}
