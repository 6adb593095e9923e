#include "processor.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <opencv2/imgproc.hpp>

#include "support/capture.h"
#include "support/recog_test_util.h"

using recogtest::DigitCrop;

namespace {

// A frame holding two display areas side by side, and the state that locks them.
struct Scene {
  cv::Mat frame;
  ProcessingState state = NewProcessingState();
};

// The two crops are pasted at the places the layout names. Rect takes corners here, while cv::Rect
// takes a width and height: Rect(10, 10, 160, 100) and cv::Rect(10, 10, 150, 90) are the same
// 150x90 area. Change one and the other must follow, or the processor cuts something other than
// the drawn digits.
Scene MakeScene(const std::string& spo2, const std::string& hr) {
  Scene s;
  s.frame = cv::Mat(120, 400, CV_8UC1, cv::Scalar(0));
  DigitCrop(spo2).copyTo(s.frame(cv::Rect(10, 10, 150, 90)));
  DigitCrop(hr).copyTo(s.frame(cv::Rect(200, 10, 150, 90)));
  s.state.Layout = ScreenLayout{Rect(10, 10, 160, 100), Rect(200, 10, 350, 100)};
  s.state.LayoutValid = true;
  return s;
}

// The log lines of `out` without their time prefix.
// Empty lines are left out.
std::vector<std::string> Messages(const std::string& out) {
  std::vector<std::string> lines = LogMessages(out);
  lines.erase(std::remove(lines.begin(), lines.end(), std::string()), lines.end());
  return lines;
}

// A recognizer that answers from a script, one answer per call, and records calls.
struct ScriptedRecognizer {
  // Used up from the front in the order of the calls, so a test lists the SpO2 answer before the
  // HR answer.
  std::deque<Result<int64_t>> answers;
  std::vector<std::string> labels;
  std::vector<cv::Size> sizes;
  // The returned function holds a pointer to this object, so the recognizer must stay in place and
  // outlive whatever calls it.
  RecognizeFn fn() {
    return [this](const cv::Mat& crop, const std::string& label) -> Result<int64_t> {
      labels.push_back(label);
      sizes.push_back(crop.size());
      // The call is already recorded at this point, so an unexpected one shows in `labels` and
      // comes back as an error instead of reading the front of an empty queue.
      if (answers.empty()) return Fail("no scripted answer");
      // Copied out first, because pop_front destroys the element.
      Result<int64_t> a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

// Declaring `rec` ahead of `processor` makes it the later one to be destroyed, so the function
// that points into it stays valid for the processor's whole life.
class ProcessorTest : public ::testing::Test {
 protected:
  ProcessorTest() : processor(nullptr, nullptr) { processor.recognize = rec.fn(); }
  // Repeated calls with the same scene act as consecutive frames, since the scene's state is
  // updated in place.
  ProcessingResult Run(Scene& s, int64_t frameNum = 1) {
    return processor.processFrame(s.frame, frameNum, s.state, timing);
  }
  ScriptedRecognizer rec;
  Processor processor;
  TimingData timing;
};

TEST_F(ProcessorTest, NewPlausiblePairIsPostedAndPrinted) {
  Scene s = MakeScene("97", "72");
  rec.answers = {97, 72};
  StdoutCapture cap;
  const ProcessingResult r = Run(s, 5);
  const auto lines = Messages(cap.Finish());
  EXPECT_EQ(r.Status, StatusSuccess);
  EXPECT_TRUE(r.ShouldPost);
  EXPECT_EQ(r.Reading.SpO2, 97);
  EXPECT_EQ(r.Reading.HR, 72);
  EXPECT_EQ(r.Reading.FrameNum, 5);
  EXPECT_EQ(r.Reading.Timestamp.size(), 12u);  // "14:03:27.045"
  EXPECT_EQ(r.Reading.Timestamp[2], ':');
  EXPECT_EQ(r.Reading.Timestamp[8], '.');
  EXPECT_EQ(lines, std::vector<std::string>{"📊 SpO2: 97%  HR: 72 bpm"});
  EXPECT_EQ(rec.labels, (std::vector<std::string>{"SpO2", "HR"}));
  EXPECT_EQ(rec.sizes, (std::vector<cv::Size>{{150, 90}, {150, 90}}));
  EXPECT_EQ(s.state.LastPosted.SpO2, 97);
  EXPECT_EQ(s.state.LastPosted.HR, 72);
  EXPECT_EQ(s.state.PrevSpO2Result, 97);
  EXPECT_TRUE(s.state.HasPrevImages);
}

// Both ends count as plausible: 50 to 100 for SpO2 and 30 to 220 for HR. Each case breaks at most
// one limit by one, except 0/0, which breaks both. A new scene per case keeps remembered crops
// from turning the next run into an unchanged frame; the drawn 88 is irrelevant because the
// answers are scripted.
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
    StdoutCapture cap;
    const ProcessingResult r = Run(s);
    const auto lines = Messages(cap.Finish());
    EXPECT_EQ(r.Status, c.status) << c.spo2 << "/" << c.hr;
    EXPECT_EQ(r.ShouldPost, c.status == StatusSuccess);
    EXPECT_EQ(r.Reading.SpO2, c.spo2);
    EXPECT_EQ(r.Reading.HR, c.hr);
    if (c.status == StatusCorrupted) {
      EXPECT_EQ(lines, std::vector<std::string>{Format(
                           "  ⚠️  Invalid values: SpO2=%d, HR=%d - skipping", c.spo2, c.hr)});
      // Still the starting value: a refused pair does not become the last posted one.
      EXPECT_EQ(s.state.LastPosted.SpO2, -1);
      // Implausible values were still read without error: they are the values an
      // unchanged frame reports next.
      EXPECT_EQ(s.state.PrevSpO2Result, c.spo2);
    }
  }
}

TEST_F(ProcessorTest, UnchangedCropsSkipRecognitionSilently) {
  Scene s = MakeScene("97", "72");
  rec.answers = {97, 72};
  ASSERT_EQ(Run(s, 1).Status, StatusSuccess);
  StdoutCapture cap;
  const ProcessingResult r = Run(s, 2);
  // Compared as raw output, so even an empty line would fail.
  EXPECT_EQ(cap.Finish(), "");
  EXPECT_EQ(r.Status, StatusNoChange);
  EXPECT_FALSE(r.ShouldPost);
  EXPECT_EQ(r.Reading.SpO2, 97);
  EXPECT_EQ(r.Reading.HR, 72);
  EXPECT_EQ(r.Reading.FrameNum, 2);
  EXPECT_FALSE(r.Reading.Timestamp.empty());
  // The two calls are those of the first run.
  EXPECT_EQ(rec.labels.size(), 2u);
  EXPECT_EQ(timing.OCR_SpO2, 0);
}

TEST_F(ProcessorTest, SamePairWithNewCropsIsNoChange) {
  Scene s = MakeScene("97", "72");
  rec.answers = {97, 72, 97, 72};
  ASSERT_EQ(Run(s).Status, StatusSuccess);
  Scene moved = MakeScene("97", "72");
  // The earlier crops and the last posted pair move to the altered frame, making it the successor
  // of the first.
  moved.state = std::move(s.state);
  // The square spans 20 to 80 both ways, inside the SpO2 area only. Four recognitions in total
  // show that a change in one crop has both values read again.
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
  EXPECT_EQ(r.Reading.SpO2, -1);
  EXPECT_EQ(r.Reading.HR, 72);
  EXPECT_EQ(rec.labels.size(), 2u);
  // The trailing space follows the SpO2 part, where the HR part would come if it had failed too.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "  ⚠️  OCR error: SpO2: LLM returned FAIL (unclear image) "});
  // HR was read as 72, yet the pair is not kept for later frames unless both values were read.
  EXPECT_EQ(s.state.PrevSpO2Result, 0);
  EXPECT_EQ(s.state.LastPosted.SpO2, -1);
  // The crops were remembered before recognition: the same picture is not asked again,
  // and reports the values of the last fully read frame (none yet: 0 and 0).
  const ProcessingResult again = Run(s);
  EXPECT_EQ(again.Status, StatusNoChange);
  EXPECT_EQ(again.Reading.SpO2, 0);
  EXPECT_EQ(again.Reading.HR, 0);
}

TEST_F(ProcessorTest, BothErrorsAreReported) {
  Scene s = MakeScene("97", "72");
  rec.answers = {Fail("a"), Fail("b")};
  StdoutCapture cap;
  const ProcessingResult r = Run(s);
  EXPECT_EQ(Messages(cap.Finish()), std::vector<std::string>{"  ⚠️  OCR error: SpO2: a HR: b"});
  EXPECT_EQ(r.Reading.SpO2, -1);
  EXPECT_EQ(r.Reading.HR, -1);
}

TEST_F(ProcessorTest, CropsOfAnotherSizeAreReadAgain) {
  Scene s = MakeScene("97", "72");
  rec.answers = {97, 72, 97, 72};
  ASSERT_EQ(Run(s).Status, StatusSuccess);
  // Both areas become 148 wide instead of 150 over unchanged pixels, so the size alone must cause
  // the new reading.
  s.state.Layout = ScreenLayout{Rect(10, 10, 158, 100), Rect(200, 10, 348, 100)};
  (void)Run(s);
  EXPECT_EQ(rec.labels.size(), 4u);
}

TEST_F(ProcessorTest, LayoutOutsideTheFrameIsRefused) {
  Scene s = MakeScene("97", "72");
  // The right edge at 450 lies past the 400 pixel wide frame. The SpO2 area still fits, but it is
  // not read either.
  s.state.Layout->HRArea = Rect(300, 10, 450, 100);
  StdoutCapture cap;
  const ProcessingResult r = Run(s);
  (void)cap.Finish();
  EXPECT_EQ(r.Status, StatusLowConfidence);
  EXPECT_TRUE(rec.labels.empty());
}

// ---- postReading ---------------------------------------------------------------

struct Post {
  std::string entity;
  int64_t value;
  std::string unit, name;
};

// The replaced postState records each call before it looks for a planned failure, so failed posts
// appear in `posts` as well. An entity missing from `failures` succeeds.
class PostReadingTest : public ::testing::Test {
 protected:
  PostReadingTest() : processor(&config, nullptr) {
    processor.postState = [this](const Config&, const std::string& entity, int64_t value,
                                 const std::string& unit, const std::string& name) -> Result<void> {
      posts.push_back({entity, value, unit, name});
      auto it = failures.find(entity);
      if (it != failures.end()) return Fail(it->second);
      return {};
    };
  }
  Config config;
  Processor processor;
  std::vector<Post> posts;
  // Maps an entity to the error message its post returns.
  std::map<std::string, std::string> failures;
  ProcessingState state = NewProcessingState();
  Reading reading = [] {
    Reading r;
    r.SpO2 = 97;
    r.HR = 72;
    return r;
  }();
};

TEST_F(PostReadingTest, PostsBothSensors) {
  ASSERT_TRUE(processor.postReading(reading, state).has_value());
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].entity, "sensor.pulse_ox_spo2");
  EXPECT_EQ(posts[0].value, 97);
  EXPECT_EQ(posts[0].unit, "%");
  EXPECT_EQ(posts[0].name, "SpO2");
  EXPECT_EQ(posts[1].entity, "sensor.pulse_ox_hr");
  EXPECT_EQ(posts[1].value, 72);
  EXPECT_EQ(posts[1].unit, "bpm");
  EXPECT_EQ(posts[1].name, "Heart Rate");
  // Counted per reading, not per sensor: two posts make one success.
  EXPECT_EQ(state.SuccessCount, 1);
  EXPECT_EQ(state.FailureCount, 0);
}

TEST_F(PostReadingTest, BothPostsAreMadeAndTheFirstErrorReturned) {
  struct Case {
    bool spo2Fails, hrFails;
    std::string error;
  };
  for (const Case& c : {Case{true, false, "spo2 down"}, Case{false, true, "hr down"},
                        Case{true, true, "spo2 down"}}) {
    failures.clear();
    posts.clear();
    if (c.spo2Fails) failures["sensor.pulse_ox_spo2"] = "spo2 down";
    if (c.hrFails) failures["sensor.pulse_ox_hr"] = "hr down";
    // The state is shared by the three cases, so the failure count runs 1, 2, 3 and is compared
    // with its value before the call. A reading with one good and one failed post counts as a
    // failure only.
    const int64_t before = state.FailureCount;
    auto r = processor.postReading(reading, state);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(posts.size(), 2u);
    EXPECT_EQ(state.FailureCount, before + 1);
    EXPECT_EQ(state.SuccessCount, 0);
  }
}

TEST_F(PostReadingTest, TestModePostsNothing) {
  ScopedTempDir cwd;
  auto log = LogWriter::Open("run.log");
  ASSERT_TRUE(log.has_value());
  // A null config is what selects test mode here.
  Processor testMode(nullptr, nullptr);
  // Uses the fixture's recording callback, so a post made by mistake would show in `posts`.
  testMode.postState = processor.postState;
  StdoutCapture cap;
  globalLogger = log->get();
  const auto r = testMode.postReading(reading, state);
  // Cleared before the writer is destroyed and before an assertion can leave the test, so the
  // global never points at a dead logger.
  globalLogger = nullptr;
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(cap.Finish(), "");  // the note goes to the log file only
  // Destroys the writer before the file is read back, so that the line is not still waiting in a
  // buffer.
  log->reset();
  std::ifstream in("run.log");
  std::string line;
  std::getline(in, line);
  // The first 17 characters are the prefix in front of the message; the check ensures there is
  // text after them for substr to return.
  ASSERT_GT(line.size(), 17u);
  EXPECT_EQ(line.substr(17), "  ⓘ  Skipping HASS post (test mode)");
  EXPECT_TRUE(posts.empty());
  EXPECT_EQ(state.SuccessCount, 0);
  EXPECT_EQ(state.FailureCount, 0);
}

}  // namespace
