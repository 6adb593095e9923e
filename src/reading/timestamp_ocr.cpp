#include "reading/timestamp_ocr.h"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <cctype>
#include <ctime>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "common/outside_text.h"
#include "reading/clock_glyphs.h"

namespace {

struct TessDeleter {
  void operator()(tesseract::TessBaseAPI* api) const {
    api->End();
    delete api;
  }
};
using TessHandle = std::unique_ptr<tesseract::TessBaseAPI, TessDeleter>;

struct PixDeleter {
  void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixHandle = std::unique_ptr<Pix, PixDeleter>;

struct TessTextDeleter {
  void operator()(char* t) const { delete[] t; }
};
using TessText = std::unique_ptr<char, TessTextDeleter>;

constexpr int kStripWidth = 1024;
constexpr int kStripHeight = 68;

Result<void> EnsureReady(tesseract::TessBaseAPI& api, bool& ready) {
  if (ready) return {};
  if (api.Init(nullptr, "eng") != 0) {
    return Fail("could not load the Tesseract language data \"eng\"");
  }
  api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  api.SetVariable("tessedit_char_whitelist", "0123456789-: ");
  // Tesseract's own diagnostics (for example on a blank strip) would otherwise go
  // to standard error, among the console log lines.
  api.SetVariable("debug_file", "/dev/null");
  ready = true;
  return {};
}

// The Otsu-thresholded half-size clock strip.
Result<cv::Mat> BinariseStrip(const cv::Mat& frame) {
  if (frame.empty()) return Fail("failed to encode: empty frame");
  try {
    const cv::Rect strip(0, 0, std::min(kStripWidth, frame.cols),
                         std::min(kStripHeight, frame.rows));
    const cv::Mat timestampRegion = frame(strip);
    cv::Mat downscaled;
    cv::resize(timestampRegion, downscaled,
               cv::Size(std::max(1, strip.width / 2), std::max(1, strip.height / 2)), 0, 0,
               cv::INTER_AREA);
    cv::Mat gray;
    if (downscaled.channels() == 3) {
      cv::cvtColor(downscaled, gray, cv::COLOR_BGR2GRAY);
    } else {
      gray = downscaled;
    }
    cv::Mat binary;
    cv::threshold(gray, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    return binary;
  } catch (const cv::Exception& e) {
    return Fail(std::string("failed to encode: ") + e.what());
  }
}

// The strip inverted, as PNG bytes for the engine.
Result<std::vector<uchar>> EncodeStrip(const cv::Mat& binary) {
  try {
    cv::Mat inverted;
    cv::bitwise_not(binary, inverted);
    std::vector<uchar> png;
    if (!cv::imencode(".png", inverted, png)) return Fail("failed to encode: PNG encoder refused");
    return png;
  } catch (const cv::Exception& e) {
    return Fail(std::string("failed to encode: ") + e.what());
  }
}

// Below this confidence (0..100) in any of its characters a reading is not learnt
// from: a misread that still parses would teach a digit the shape of another.
// Clean and noisy clock strips alike read at 96 and more.
constexpr float kLearnConfidence = 90;

// The engine's boxes of the characters of `text` (its text, trimmed), in order,
// or nothing when they are not one box for each character other than a space, or
// when the engine was unsure of any of them.
std::vector<SymbolSpan> SymbolSpans(tesseract::TessBaseAPI& api, const std::string& text) {
  std::vector<SymbolSpan> spans;
  std::string symbols;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return {};
  do {
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!it->BoundingBox(tesseract::RIL_SYMBOL, &left, &top, &right, &bottom)) continue;
    TessText symbol(it->GetUTF8Text(tesseract::RIL_SYMBOL));
    if (!symbol || it->Confidence(tesseract::RIL_SYMBOL) < kLearnConfidence) return {};
    symbols += symbol.get();
    spans.push_back(SymbolSpan{left, right});
  } while (it->Next(tesseract::RIL_SYMBOL));
  std::string shown;
  for (char c : text) {
    if (c != ' ') shown += c;
  }
  if (symbols != shown || spans.size() != shown.size()) return {};
  return spans;
}

bool Digits(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// On a 512x34 strip Tesseract's worker threads cost four times the CPU of one
// thread for the same time to the answer, and between readings they spin. The
// OMP_THREAD_LIMIT=1 that Tesseract advises is read when the OpenMP runtime loads,
// before main; no active parallel levels is the same rule, set at run time. It
// belongs to the calling thread, so it is set where the engine runs.
void RunTesseractOnThisThreadOnly() { omp_set_max_active_levels(0); }

struct CameraClockReader::Engine {
  TessHandle api{new tesseract::TessBaseAPI()};
  bool ready = false;  // language data loaded and settings applied
  ClockGlyphs glyphs;  // what the engine read before, to read the same clock without it
};

CameraClockReader::CameraClockReader() : engine_(std::make_unique<Engine>()) {}

CameraClockReader::~CameraClockReader() = default;

std::string CleanTimestampText(const std::string& text) {
  std::string joined;
  for (char c : text) {
    if (c != '\n') joined += c;
  }
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t b = 0;
  size_t e = joined.size();
  while (b < e && isSpace(joined[b])) ++b;
  while (e > b && isSpace(joined[e - 1])) --e;
  return joined.substr(b, e - b);
}

Result<TimePoint> ParseCameraClock(const std::string& text) {
  // The text is what the camera's picture showed: cut and made one line.
  auto bad = [&] { return Fail("could not parse timestamp from: '" + OutsideText(text) + "'"); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day)) {
    return bad();
  }
  size_t pos = 10;
  if (pos >= text.size() || text[pos] != ' ') return bad();
  while (pos < text.size() && text[pos] == ' ') ++pos;
  const size_t hourDigits =
      pos + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[pos + 1])) ? 2 : 1;
  if (!Digits(text, pos, hourDigits, hour)) return bad();
  pos += hourDigits;
  if (pos >= text.size() || text[pos] != ':' || !Digits(text, pos + 1, 2, minute)) return bad();
  pos += 3;
  if (pos >= text.size() || text[pos] != ':' || !Digits(text, pos + 1, 2, second)) return bad();
  pos += 3;
  if (pos != text.size()) return bad();
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return bad();
  return std::chrono::system_clock::from_time_t(t);
}

Result<int64_t> CameraClockReader::LagAt(const cv::Mat& frame, TimePoint now) {
  Engine& engine = *engine_;
  auto lagOf = [&](TimePoint cameraTime) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - cameraTime).count();
  };
  auto binary = BinariseStrip(frame);
  if (!binary) return tl::make_unexpected(binary.error());
  // The glyphs answer only when sure, and only with a time; anything else is the
  // engine's to read, and to fail with as it does.
  if (auto known = engine.glyphs.Read(*binary)) {
    if (auto cameraTime = ParseCameraClock(*known)) return lagOf(*cameraTime);
  }
  auto png = EncodeStrip(*binary);
  if (!png) return tl::make_unexpected(png.error());
  if (auto ready = EnsureReady(*engine.api, engine.ready); !ready) {
    return Fail("OCR failed: " + ready.error().message);
  }
  PixHandle pix(pixReadMem(png->data(), png->size()));
  if (!pix) return Fail("failed to set image: Leptonica could not decode the PNG data");
  engine.api->SetImage(pix.get());
  RunTesseractOnThisThreadOnly();
  if (engine.api->Recognize(nullptr) != 0) return Fail("OCR failed: recognition failed");
  TessText raw(engine.api->GetUTF8Text());
  if (!raw) return Fail("OCR failed: no text from the engine");
  const std::string cleaned = CleanTimestampText(raw.get());
  auto cameraTime = ParseCameraClock(cleaned);
  if (!cameraTime) return tl::make_unexpected(cameraTime.error());
  engine.glyphs.Learn(*binary, cleaned, SymbolSpans(*engine.api, cleaned));
  return lagOf(*cameraTime);
}

Result<int64_t> CameraClockReader::Lag(const cv::Mat& frame) {
  return LagAt(frame, std::chrono::system_clock::now());
}
