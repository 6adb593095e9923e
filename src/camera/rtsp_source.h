// A frame source over an RTSP camera.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "camera/frame_images.h"
#include "common/clock.h"
#include "common/types.h"

#include "camera/frame_source.h"

struct GstPipelineHandle;  // the running GStreamer pipeline and its sink; private
struct DecoderFeed;        // what the decoder is given, watched on its sink pad; private
struct DecodedRead;        // one read from the sink, before conversion; private

// The waits of the camera source. The defaults are the production values; tests
// shorten them. `clock` (null = the real clock) gives the monotonic time used for
// pacing and the reconnection waits.
struct RTSPOptions {
  Duration openTimeout = std::chrono::seconds(20);  // an open that takes longer fails
  Duration readTimeout = std::chrono::seconds(20);  // no frame for this long = failed read
  // The waits before the first, second, ... reopen of a lost camera; the last one
  // repeats for as long as the camera stays away. An attempt is cheap and bounded, so
  // a camera that returns after any outage is found within 10 s of its return.
  std::vector<Duration> reconnectWaits = {std::chrono::seconds(5), std::chrono::seconds(10)};
  // The longest Next and NextImmediate wait for a reopen before they return to the
  // caller with no frame, so that the caller keeps its own timers running.
  Duration idleReturn = std::chrono::seconds(1);
  Duration minFrameInterval = std::chrono::milliseconds(500);  // pacing of Next
  Clock* clock = nullptr;
  // A PEM file with the camera's own certificate (camera.tls_certificate), or
  // empty. An rtsps:// camera whose certificate no authority in the system store
  // vouches for (a self-signed one) is accepted when it presents exactly this
  // certificate; any other is refused.
  std::string trustedCertificate;
  // camera.decode. With key frames only (auto on a camera that sends one at least
  // about once a second, see KeyFrameCadence), the other frames never reach the
  // decoder, and a key frame is decoded only when the pacing is about to hand it
  // out; an intra-only stream such as Motion JPEG, whose every frame is a key frame,
  // so has decoded only the frames it hands out.
  DecodeMode decode = DecodeMode::Auto;
};

// Frames from an RTSP camera: paced to one per minFrameInterval, frames under
// 640x480 dropped (and reported through FrameRead::tooSmall), closable from another
// thread. A camera that is lost (a failed or stalled read) is reopened for as long
// as the source is open, after the waits of reconnectWaits: each failed reopen is
// returned as "reconnect failed: <reason>" with shouldContinue true, and while a
// wait runs Next and NextImmediate come back empty-handed at least every
// idleReturn. Only Close ends the source. Every open and every read is bounded
// (RTSPOptions); a read or a wait also watches `closed`, so Close ends it within
// a quarter of a second. The sink keeps only the newest decoded frame; images are grey
// (GreyConverter), made only for frames handed out, never for frames dropped for
// size or pacing. Once the stream's mode of decoding is known it is logged once,
// "📷 Decoding key frames only (one every %.1f s)" with the interval at which key
// frames are decoded (DecodedKeyFrameInterval: 0.5 s for Motion JPEG), or "📷
// Decoding every frame (key frames every %.1f s)", and again whenever auto changes it.
// The source owns its pipeline and releases it on destruction; images handed out
// belong to the caller.
class RTSPSource : public FrameSource {
 public:
  RTSPSource(std::string url, std::unique_ptr<GstPipelineHandle> stream, RTSPOptions options);
  ~RTSPSource() override;
  RTSPSource(const RTSPSource&) = delete;
  RTSPSource& operator=(const RTSPSource&) = delete;

  // Sets `closed` once; never touches the pipeline. Safe from any thread.
  Result<void> Close() override;
  bool IsActive() override { return !closed.load(); }
  // "RTSP stream: <url with the password masked>".
  std::string Name() override;
  FrameRead Next() override;
  FrameRead NextImmediate() override;

  // Stops and frees the pipeline now (the loop has ended); idempotent. Only on
  // the reading thread.
  void Release();

  int64_t FrameCount() const { return frameNum; }
  // Buffers the current stream's decoder was given so far (0 without a stream).
  int64_t FramesDecoded() const;
  // Whether the current stream is decoded from its key frames alone.
  bool KeyFramesOnly() const;
  // Reopens that succeeded after the camera was lost. Only on the reading thread.
  int64_t Reconnects() const { return reconnects; }

 private:
  // In a key-frames-only stream: drops a frame left over in the sink and lets the
  // next key frame through to the decoder. Does nothing otherwise.
  void askForOneFrame();
  // Logs the decisions about the stream's decoding made since the last call.
  void announceDecoding();
  // The next decoded frame, unconverted (null when dropped for its size).
  DecodedRead readFrame();
  DecodedRead reconnect();
  // Sleeps `d`, or until Close; false when the source was closed meanwhile.
  bool pause(Duration d);
  Clock& clock();

  std::string url;
  std::unique_ptr<GstPipelineHandle> stream;
  GreyConverter converter;
  int64_t frameNum = 0;
  RTSPOptions options;
  Duration minFrameInterval;
  MonoTime lastProcessedTime{};
  MonoTime lastAcquiredTime{};
  std::atomic<bool> closed{false};
  StopToken closing;  // requested by Close, so that a pause ends at once
  size_t reconnectAttempts = 0;  // failed reopens since the camera was lost
  int64_t reconnects = 0;        // successful reopens in all
  MonoTime nextReconnectAt{};    // while there is no stream
  std::once_flag closeOnce;
};

// Opens the camera at `rtspURL`. Logs "📡 Connecting via GStreamer pipeline..."
// and, on success, "📊 Processing frames at 2 per second". Fails with the
// builder's error, or "failed to connect to RTSP stream: Error opening file:
// <description with the password masked>" when the pipeline does not deliver a
// frame within options.openTimeout (refused, unauthorised, no video). Then
// `failureReason`, when given, receives why in a few words for the operator
// ("Unauthorized", "no video stream it can decode", "no frame within 20 s", or
// GStreamer's own message), cut, with control characters escaped and the
// password masked.
Result<std::unique_ptr<RTSPSource>> NewRTSPSource(const std::string& rtspURL,
                                                  const RTSPOptions& options = RTSPOptions(),
                                                  std::string* failureReason = nullptr);
