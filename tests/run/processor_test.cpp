#include "run/processor.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "common/format.h"
#include "digit_crops.h"
#include "framesim.h"
#include "reading/claim_check.h"
#include "reading/digit_layout.h"
#include "reading/seven_segment.h"
#include "support/capture.h"
#include "support/fake_clock.h"
#include "support/fakes.h"
#include "support/recog_test_util.h"
#include "support/vision_standin.h"

using recogtest::DigitCrop;

namespace {

// A frame holding two display areas side by side, the layout that locks them, and
// the last reading posted (none yet).
struct Scene {
  cv::Mat frame;
  std::optional<ScreenLayout> layout;
  Reading lastPosted = NothingPosted();
  static Reading NothingPosted() {
    Reading r;
    for (Vital v : kVitals) r.Value[v] = -1;
    return r;
  }
};

Scene MakeScene(const std::string& spo2, const std::string& hr) {
  Scene s;
  s.frame = cv::Mat(120, 400, CV_8UC1, cv::Scalar(0));
  DigitCrop(spo2).copyTo(s.frame(cv::Rect(10, 10, 150, 90)));
  DigitCrop(hr).copyTo(s.frame(cv::Rect(200, 10, 150, 90)));
  s.layout = ScreenLayout{Rect(10, 10, 160, 100), Rect(200, 10, 350, 100)};
  return s;
}

// The log lines of `out` without their time prefix.
// Empty lines are left out.
std::vector<std::string> Messages(const std::string& out) {
  std::vector<std::string> lines = LogMessages(out);
  lines.erase(std::remove(lines.begin(), lines.end(), std::string()), lines.end());
  return lines;
}

class ProcessorTest : public ::testing::Test {
 protected:
  ProcessingResult Run(Scene& s, int64_t frameNum = 1) { return RunOn(processor, s, frameNum); }
  static ProcessingResult RunOn(Processor& p, Scene& s, int64_t frameNum = 1) {
    return p.processFrame(s.frame, frameNum, s.layout, s.lastPosted);
  }
  ScriptedRecognizer rec;
  FakeClock clock;
  Processor processor{rec, clock};
};

TEST_F(ProcessorTest, NewPlausiblePairIsMarkedForPostingAndPrinted) {
  Scene s = MakeScene("97", "72");
  rec.answers = {97, 72};
  StdoutCapture cap;
  const ProcessingResult r = Run(s, 5);
  const auto lines = Messages(cap.Finish());
  EXPECT_EQ(r.Status, StatusSuccess);
  EXPECT_TRUE(r.ShouldPost);
  EXPECT_EQ(r.Reading.Value[Vital::SpO2], 97);
  EXPECT_EQ(r.Reading.Value[Vital::HR], 72);
  EXPECT_EQ(r.Reading.FrameNum, 5);
  EXPECT_EQ(r.Reading.Timestamp.size(), 12u);  // "14:03:27.045"
  EXPECT_EQ(r.Reading.Timestamp[2], ':');
  EXPECT_EQ(r.Reading.Timestamp[8], '.');
  EXPECT_EQ(lines, std::vector<std::string>{"📊 SpO2: 97%  HR: 72 bpm"});
  EXPECT_EQ(rec.labels, (std::vector<std::string>{"SpO2", "HR"}));
  EXPECT_EQ(rec.sizes, (std::vector<cv::Size>{{150, 90}, {150, 90}}));
  EXPECT_EQ(processor.Remembered().Values[Vital::SpO2], 97);
  EXPECT_TRUE(processor.Remembered().Held);
  // The result carries the crops it read and where each value came from.
  EXPECT_EQ(r.Crop[Vital::SpO2].size(), cv::Size(150, 90));
  EXPECT_EQ(r.Crop[Vital::HR].size(), cv::Size(150, 90));
  EXPECT_EQ(r.Source[Vital::SpO2], ValueSource::Service);
  EXPECT_EQ(r.Source[Vital::HR], ValueSource::Service);
}

TEST_F(ProcessorTest, TimingsComeFromTheInjectedClock) {
  Scene s = MakeScene("97", "72");
  rec.answers = {97, 72};
  clock.onNow = std::chrono::milliseconds(7);  // every reading of the clock is 7 ms later
  StdoutCapture cap;
  const ProcessingResult r = Run(s);
  (void)cap.Finish();
  EXPECT_EQ(r.RecognitionMillis[Vital::SpO2], 7);
  EXPECT_EQ(r.RecognitionMillis[Vital::HR], 7);
}

TEST_F(ProcessorTest, PlausibleRangesIncludeTheirEnds) {
  struct Case {
    int64_t spo2, hr;
    ProcessingStatus status;
  };
  const Case cases[] = {
      {50, 60, StatusSuccess},   {100, 60, StatusSuccess},   {90, 30, StatusSuccess},
      {90, 220, StatusSuccess},  {49, 60, StatusCorrupted},  {101, 60, StatusCorrupted},
      {90, 29, StatusCorrupted}, {90, 221, StatusCorrupted}, {0, 0, StatusCorrupted},
  };
  for (const auto& c : cases) {
    Scene s = MakeScene("88", "88");
    rec.answers = {c.spo2, c.hr};
    // A processor of its own, which has not seen these crops yet.
    Processor fresh(rec, clock);
    StdoutCapture cap;
    const ProcessingResult r = RunOn(fresh, s);
    const auto lines = Messages(cap.Finish());
    EXPECT_EQ(r.Status, c.status) << c.spo2 << "/" << c.hr;
    EXPECT_EQ(r.ShouldPost, c.status == StatusSuccess);
    EXPECT_EQ(r.Reading.Value[Vital::SpO2], c.spo2);
    EXPECT_EQ(r.Reading.Value[Vital::HR], c.hr);
    if (c.status == StatusCorrupted) {
      EXPECT_EQ(lines, std::vector<std::string>{Format(
                           "  ⚠️  Invalid values: SpO2=%d, HR=%d - skipping", c.spo2, c.hr)});
      // Implausible values were still read without error: they are the values an
      // unchanged frame reports next.
      EXPECT_EQ(fresh.Remembered().Values[Vital::SpO2], c.spo2);
    }
  }
}

TEST_F(ProcessorTest, UnchangedCropsSkipRecognitionSilently) {
  Scene s = MakeScene("97", "72");
  rec.answers = {97, 72};
  ASSERT_EQ(Run(s, 1).Status, StatusSuccess);
  StdoutCapture cap;
  const ProcessingResult r = Run(s, 2);
  EXPECT_EQ(cap.Finish(), "");
  EXPECT_EQ(r.Status, StatusNoChange);
  EXPECT_FALSE(r.ShouldPost);
  EXPECT_EQ(r.Reading.Value[Vital::SpO2], 97);
  EXPECT_EQ(r.Reading.Value[Vital::HR], 72);
  EXPECT_EQ(r.Reading.FrameNum, 2);
  EXPECT_FALSE(r.Reading.Timestamp.empty());
  EXPECT_EQ(rec.labels.size(), 2u);
  EXPECT_EQ(r.RecognitionMillis[Vital::SpO2], 0);
  EXPECT_EQ(r.Source[Vital::SpO2], ValueSource::Unchanged);
  EXPECT_FALSE(r.Crop[Vital::SpO2].empty());
  EXPECT_EQ(rec.idles, 1) << "a frame with nothing to read is the recognizer's idle time";
}

TEST_F(ProcessorTest, SamePairWithNewCropsIsNoChange) {
  Scene s = MakeScene("97", "72");
  rec.answers = {97, 72, 97, 72};
  const ProcessingResult first = Run(s);
  ASSERT_EQ(first.Status, StatusSuccess);
  Scene moved = MakeScene("97", "72");
  moved.lastPosted = first.Reading;  // what the publish step records next
  cv::rectangle(moved.frame, cv::Rect(20, 20, 60, 60), cv::Scalar(255), cv::FILLED);
  StdoutCapture cap;
  const ProcessingResult r = Run(moved);
  EXPECT_EQ(cap.Finish(), "");
  EXPECT_EQ(r.Status, StatusNoChange);
  EXPECT_EQ(rec.labels.size(), 4u);
}

TEST_F(ProcessorTest, ErrorOnOneValueStillReadsTheOther) {
  Scene s = MakeScene("97", "72");
  rec.answers = {Fail("LLM returned FAIL (unclear image)"), 72};
  StdoutCapture cap;
  const ProcessingResult r = Run(s);
  const auto lines = Messages(cap.Finish());
  EXPECT_EQ(r.Status, StatusLowConfidence);
  EXPECT_EQ(r.Reading.Value[Vital::SpO2], -1);
  EXPECT_EQ(r.Reading.Value[Vital::HR], 72);
  EXPECT_EQ(r.Source[Vital::SpO2], ValueSource::None);
  EXPECT_EQ(r.Source[Vital::HR], ValueSource::Service);
  EXPECT_EQ(rec.labels.size(), 2u);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "  ⚠️  OCR error: SpO2: LLM returned FAIL (unclear image) "});
  EXPECT_EQ(processor.Remembered().Values[Vital::SpO2], 0);
  // The crops were remembered before recognition: the same picture is not asked again,
  // and reports the values of the last fully read frame (none yet: 0 and 0).
  const ProcessingResult again = Run(s);
  EXPECT_EQ(again.Status, StatusNoChange);
  EXPECT_EQ(again.Reading.Value[Vital::SpO2], 0);
  EXPECT_EQ(again.Reading.Value[Vital::HR], 0);
}

TEST_F(ProcessorTest, BothErrorsAreReported) {
  Scene s = MakeScene("97", "72");
  rec.answers = {Fail("a"), Fail("b")};
  StdoutCapture cap;
  const ProcessingResult r = Run(s);
  EXPECT_EQ(Messages(cap.Finish()), std::vector<std::string>{"  ⚠️  OCR error: SpO2: a HR: b"});
  EXPECT_EQ(r.Reading.Value[Vital::SpO2], -1);
  EXPECT_EQ(r.Reading.Value[Vital::HR], -1);
}

TEST_F(ProcessorTest, CropsOfAnotherSizeAreReadAgain) {
  Scene s = MakeScene("97", "72");
  rec.answers = {97, 72, 97, 72};
  ASSERT_EQ(Run(s).Status, StatusSuccess);
  s.layout = ScreenLayout{Rect(10, 10, 158, 100), Rect(200, 10, 348, 100)};
  (void)Run(s);
  EXPECT_EQ(rec.labels.size(), 4u);
}

TEST_F(ProcessorTest, LayoutOutsideTheFrameIsRefused) {
  Scene s = MakeScene("97", "72");
  s.layout->Area[Vital::HR] = Rect(300, 10, 450, 100);
  StdoutCapture cap;
  const ProcessingResult r = Run(s);
  (void)cap.Finish();
  EXPECT_EQ(r.Status, StatusLowConfidence);
  EXPECT_TRUE(rec.labels.empty());
}

// A crop that could not be read is not asked about on every frame, but again after
// ten seconds while it stays unchanged: a single 429 must not leave a steady
// display unread for good. Crops that were read are not read again.
TEST_F(ProcessorTest, CropsThatCouldNotBeReadAreReadAgainAfterTenSeconds) {
  Scene s = MakeScene("97", "72");
  rec.answers = {Fail("Gemini API error 429: quota"), 72, 97, 72};
  StdoutCapture cap;
  EXPECT_EQ(Run(s).Status, StatusLowConfidence);
  clock.Advance(std::chrono::milliseconds(9900));
  const ProcessingResult early = Run(s);
  EXPECT_EQ(early.Status, StatusNoChange);
  EXPECT_EQ(early.Source[Vital::SpO2], ValueSource::None);
  EXPECT_EQ(rec.labels.size(), 2u);
  clock.Advance(std::chrono::milliseconds(100));
  const ProcessingResult again = Run(s);
  EXPECT_EQ(again.Status, StatusSuccess);
  EXPECT_EQ(again.Reading.Value[Vital::SpO2], 97);
  EXPECT_EQ(rec.labels.size(), 4u);
  EXPECT_EQ(rec.idles, 1) << "a frame read again is no idle time";
  clock.Advance(std::chrono::minutes(5));
  EXPECT_EQ(Run(s).Status, StatusNoChange);
  EXPECT_EQ(rec.labels.size(), 4u);
  (void)cap.Finish();
}

// Only the answers of a plausible pair are handed back to be remembered.
TEST_F(ProcessorTest, OnlyAPlausiblePairIsRemembered) {
  Scene bad = MakeScene("99", "72");
  rec.answers = {999, 72};
  StdoutCapture cap;
  EXPECT_EQ(Run(bad).Status, StatusCorrupted);
  EXPECT_TRUE(rec.remembered.empty());
  Scene good = MakeScene("97", "72");
  rec.answers = {97, 72};
  EXPECT_EQ(Run(good).Status, StatusSuccess);
  EXPECT_EQ(rec.remembered, (std::vector<std::string>{"SpO2=97", "HR=72"}));
  (void)cap.Finish();
}

// With the real recognizer: a misread 999 is not cached, so the picture is asked
// about again (and read right) instead of being refused for the rest of the run.
TEST_F(ProcessorTest, AMisreadIsNotCachedAndIsAskedAgain) {
  VisionStandin vision("proc-key", GeminiModel);
  ASSERT_TRUE(vision.Start());
  vision.SetAnswer("SpO2", "999");
  RecognizerSettings settings;
  settings.service.apiKey = "proc-key";
  settings.service.baseURL = vision.BaseURL();
  settings.localReader = false;
  DisplayRecognizer recognizer(settings, clock);
  Processor real(recognizer, clock);
  Scene s = MakeScene("97", "72");
  StdoutCapture cap;
  EXPECT_EQ(RunOn(real, s).Status, StatusCorrupted);
  EXPECT_EQ(recognizer.Cache().Size(), 0u);
  vision.SetAnswer("SpO2", "97");
  // The same picture in a later run, whose processor has not seen it yet.
  Processor later(recognizer, clock);
  Scene next = MakeScene("97", "72");
  const ProcessingResult r = RunOn(later, next, 2);
  (void)cap.Finish();
  EXPECT_EQ(r.Status, StatusSuccess);
  EXPECT_EQ(r.Reading.Value[Vital::SpO2], 97);
  EXPECT_EQ(recognizer.Cache().Size(), 2u);
  EXPECT_EQ(vision.RequestCount(), 4u);
}

// ---- A misreading model through the processor -------------------------------------

// A frame holding `spo2` and `hr` side by side, and the layout that locks them.
Scene SceneOf(const cv::Mat& spo2, const cv::Mat& hr) {
  Scene s;
  const int height = std::max(spo2.rows, hr.rows) + 20;
  s.frame = cv::Mat(height, spo2.cols + hr.cols + 30, CV_8UC1, cv::Scalar(0));
  spo2.copyTo(s.frame(cv::Rect(10, 10, spo2.cols, spo2.rows)));
  hr.copyTo(s.frame(cv::Rect(20 + spo2.cols, 10, hr.cols, hr.rows)));
  s.layout = ScreenLayout{Rect(10, 10, 10 + spo2.cols, 10 + spo2.rows),
                          Rect(20 + spo2.cols, 10, 20 + spo2.cols + hr.cols, 10 + hr.rows)};
  return s;
}

// `value` in block digits whose second digit stands lower than the first: the local
// reader gives up before it places a digit ("digits do not stand on one line").
cv::Mat OffLineCrop(int value) {
  const std::string text = std::to_string(value);
  cv::Mat img(130, 60 + 80 * static_cast<int>(text.size()), CV_8UC1, cv::Scalar(0));
  for (size_t i = 0; i < text.size(); ++i) {
    const int x = 20 + 80 * static_cast<int>(i), y = i == 1 ? 22 : 12;
    DrawSevenSegment(img, Rect(x, y, x + 60, y + 100), SevenSegmentMask(text[i] - '0'), 10, 255);
  }
  return img;
}

// The same crop with its top third cut away: nothing of it can be tested.
cv::Mat CutCrop(int value) {
  const cv::Mat full = OffLineCrop(value);
  return full(cv::Rect(0, 40, full.cols, full.rows - 40)).clone();
}

// Answers a model might give instead of `truth`.
std::vector<int> Misreadings(int truth) {
  std::vector<int> out{truth + 1, truth - 1};
  std::string swapped = std::to_string(truth);
  std::swap(swapped[0], swapped[1]);
  if (swapped[0] != '0' && std::stoi(swapped) != truth) out.push_back(std::stoi(swapped));
  std::string changed = std::to_string(truth);
  changed.back() = changed.back() == '8' ? '6' : '8';
  out.push_back(std::stoi(changed));
  return out;
}

// The real recognizer, local reader on, the vision stand-in misreading the SpO2 crop
// in several ways: on crops the reader is sure of, on crops it gives up on before it
// places a digit, and on crops with nothing testable, no frame marks a wrong number
// for posting. A truthful model's answers are then posted where the crop confirms
// them, and only shown where nothing could test them.
TEST_F(ProcessorTest, AMisreadingModelGetsNoNumberPostedWhetherOrNotTheReaderIsSure) {
  VisionStandin vision("proc-key", GeminiModel);
  ASSERT_TRUE(vision.Start());
  RecognizerSettings settings;
  settings.service.apiKey = "proc-key";
  settings.service.baseURL = vision.BaseURL();
  DisplayRecognizer recognizer(settings, clock);
  const cv::Mat hr = RenderDigitCrop(72, CropLook{});
  ASSERT_TRUE(ReadSevenSegment(hr).confident);
  vision.SetAnswer("HR", "72");

  struct Shown {
    const char* kind;
    int value;
    cv::Mat crop;
  };
  std::vector<Shown> shown;
  for (int v : {97, 88, 61}) shown.push_back({"sure", v, RenderDigitCrop(v, CropLook{})});
  // Numbers whose digits stand off their line so that the reader gives up before it
  // places one (which numbers those are follows the reader's rules).
  for (int v = 50; v <= 100 && shown.size() < 7; ++v) {
    const cv::Mat crop = OffLineCrop(v);
    const SevenSegmentReading r = ReadSevenSegment(crop);
    if (!r.confident && ClaimBoxesOf(r).empty()) {
      shown.push_back({"placed by no one but the ink", v, crop});
    }
  }
  ASSERT_GE(shown.size(), 5u) << "crops the reader places no digit in";
  shown.push_back({"nothing testable", 96, CutCrop(96)});
  for (const Shown& s : shown) {
    const SevenSegmentReading r = ReadSevenSegment(s.crop);
    ASSERT_EQ(r.confident, std::string(s.kind) == "sure") << s.kind << " " << s.value;
    if (!r.confident) {
      ASSERT_TRUE(ClaimBoxesOf(r).empty()) << s.value << ": " << r.reason;
    }
  }

  // Every frame through a processor that has not seen its crops, so that each answer
  // is asked for.
  int64_t frame = 0;
  auto readAfresh = [&](Scene& scene) {
    Processor afresh(recognizer, clock);
    return RunOn(afresh, scene, ++frame);
  };
  StdoutCapture cap;
  for (const Shown& s : shown) {
    for (int answer : Misreadings(s.value)) {
      vision.SetAnswer("SpO2", std::to_string(answer));
      clock.Advance(std::chrono::seconds(61));  // a free rate limit for every frame
      Scene scene = SceneOf(s.crop, hr);
      const ProcessingResult r = readAfresh(scene);
      EXPECT_FALSE(r.ShouldPost) << s.kind << " " << s.value << " misread as " << answer
                                 << " was posted as " << r.Reading.Value[Vital::SpO2];
      EXPECT_NE(r.Status, StatusSuccess) << s.kind << " " << s.value << " as " << answer;
    }
  }
  EXPECT_EQ(recognizer.Cache().Size(), 0u) << "no misreading is remembered";

  for (const Shown& s : shown) {
    vision.SetAnswer("SpO2", std::to_string(s.value));
    clock.Advance(std::chrono::seconds(61));
    Scene scene = SceneOf(s.crop, hr);
    const ProcessingResult r = readAfresh(scene);
    if (std::string(s.kind) == "nothing testable") {
      EXPECT_FALSE(r.ShouldPost) << s.value;
      EXPECT_TRUE(r.Unchecked[Vital::SpO2]);
      EXPECT_EQ(r.Reading.Value[Vital::SpO2], s.value)
          << "shown in the row, for a person to approve";
      EXPECT_EQ(r.FailureReason, Format("unchecked vision answer: SpO2 %d", s.value));
    } else {
      EXPECT_TRUE(r.ShouldPost) << s.kind << " " << s.value << ": " << r.FailureReason;
      EXPECT_EQ(r.Reading.Value[Vital::SpO2], s.value) << s.kind;
      EXPECT_FALSE(r.Unchecked[Vital::SpO2]) << s.kind << " " << s.value;
    }
  }
  const std::string out = cap.Finish();
  EXPECT_NE(out.find(Format("] W   ⚠️  Vision answer refuted by the display: SpO2 %d\n",
                            shown[3].value + 1)),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find("] W   ⚠️  Vision answer the display cannot check: SpO2 96 - not posted\n"),
      std::string::npos)
      << out;
  EXPECT_GE(recognizer.Counters().RefutedAnswers, static_cast<int64_t>(shown.size() - 4) * 3)
      << "every misreading the ink refutes";
  EXPECT_EQ(recognizer.Counters().UncheckedAnswers,
            static_cast<int64_t>(Misreadings(96).size()) + 1);
}

}  // namespace
