// A camera-like recording of the simulated oximeter, for the streaming benchmarks:
// the picture as a real camera films it (a textured, coloured scene and fresh
// sensor noise in every frame) encoded once at a camera's bitrate and kept in a
// file, so that the loopback camera can serve it in a loop. A flat synthetic
// picture encodes to a fraction of a real camera's bitrate and decodes at a
// fraction of its cost, and a live software encoder cannot make a noisy 1080p25
// stream in real time; a recording made ahead of time has neither limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct _GstBuffer GstBuffer;
typedef struct _GstCaps GstCaps;

struct CameraRecordingOptions {
  int width = 1920;
  int height = 1080;
  int fps = 25;
  // SpO2/HR pairs shown in turn, each for changeEverySeconds; the recording holds
  // whole rounds of them, so served in a loop it shows them over and over.
  std::vector<std::pair<int, int>> values = {{97, 72}};
  int changeEverySeconds = 8;
  bool mjpeg = false;      // Motion JPEG instead of H.264
  int keyFrameEvery = 25;  // H.264: frames from one key frame to the next
  int bitrateKbps = 4000;  // H.264: a camera's usual constant bitrate for 1080p
  int jpegQuality = 80;    // Motion JPEG
  double noise = 3.0;      // sensor noise, sigma in levels of each colour, fresh every frame
  double texture = 12.0;   // amplitude in levels of the still scene's texture
};

// Frames in the recording: value i (of values, over and over) is shown on frames
// [i * F, (i + 1) * F), F = changeEverySeconds * fps. H.264 recordings hold as many
// rounds of values as make whole groups of pictures too (a few at most), so that
// served in a loop the key frames keep their interval.
int64_t RecordingFrames(const CameraRecordingOptions& o);
int64_t FramesPerValue(const CameraRecordingOptions& o);

// Renders the recording and encodes it into `path` (Matroska: H.264 with x264, or
// openh264 where x264 is missing, or JPEG), through a temporary file beside it
// that is renamed when complete, so a file at `path` is always whole. Returns an
// empty text on success, else why it failed. `encoder` (when given) receives the
// encoder used, in words for the benchmark's report.
std::string MakeCameraRecording(const CameraRecordingOptions& o, const std::string& path,
                                std::string* encoder = nullptr);

// The encoded frames of a recording file in order, with the caps of the stream.
class LoadedRecording {
 public:
  // Reads the whole file; null with `why` set when it cannot be read.
  static std::shared_ptr<LoadedRecording> Load(const std::string& path, std::string* why);
  ~LoadedRecording();
  LoadedRecording(const LoadedRecording&) = delete;
  LoadedRecording& operator=(const LoadedRecording&) = delete;

  GstCaps* Caps() const { return caps_; }  // borrowed
  size_t Size() const { return frames_.size(); }
  // A new buffer with frame `i`'s data and flags and no timestamps, for a live
  // source to stamp.
  GstBuffer* Frame(size_t i) const;
  bool H264() const { return h264_; }

 private:
  LoadedRecording() = default;
  GstCaps* caps_ = nullptr;
  std::vector<GstBuffer*> frames_;
  bool h264_ = false;
};
