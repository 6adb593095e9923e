// A reviewer's whole round, in one process: the frame loop reads simulated camera
// frames through the real recognizer (the vision stand-in misreads one number), the
// review page gets its rows, a reviewer first types a number the crop contradicts
// (refused, with the display's reading in the row), then corrects the number in
// headless Chromium through the real review server and streaming mode's own
// correction handler, and the next identical crop is read from the cache as the
// corrected value.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "digit_crops.h"
#include "framesim.h"
#include "reading/seven_segment.h"
#include "run/quillet.h"
#include "sim_reader.h"
#include "support/browser.h"
#include "support/capture.h"
#include "support/fake_clock.h"
#include "support/fakes.h"
#include "support/scripted_source.h"
#include "support/vision_standin.h"
#include "review/page_frame.h"
#include "review/picture_demand.h"
#include "review/review_server.h"
#include "support/raw_http.h"
#include "review/review_rows.h"
#include "review/review_page.h"
#include "review/charted_publisher.h"
#include "publish/publication.h"
#include "review/corrections.h"

using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
const char* const kKey = "review-test-key";

cv::Mat Camera(int spo2, int hr) {
  SimOptions o;
  o.width = kWidth;
  o.height = kHeight;
  o.spo2 = spo2;
  o.hr = hr;
  return RenderCameraFrame(o);
}

struct ServerRun {
  explicit ServerRun(const ReviewServerOptions& options) : server(ReviewServer::Start(options)) {}
  int Port() const { return server ? server->Port() : 0; }
  std::unique_ptr<ReviewServer> server;
};

TEST(ReviewRound, ACorrectionOnThePageIsTheNextReadingOfTheSameCrop) {
  if (const std::string missing = BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ScopedTempDir cwd;
  std::filesystem::create_directory("review");
  ASSERT_TRUE(initReviewHTML());

  VisionStandin vision(kKey, GeminiModel);
  // Reads what the crop shows, except that it takes a 96 for a 98.
  vision.SetReader([](const std::string& label, const cv::Mat& image) {
    const std::string answer = ReadSimAnswer(image, label, kWidth, kHeight);
    return label == "SpO2" && answer == "96" ? std::string("98") : answer;
  });
  ASSERT_TRUE(vision.Start());
  RecognizerSettings settings;
  settings.service.apiKey = kKey;
  settings.service.baseURL = vision.BaseURL();
  settings.localReader = false;  // the service alone, so that its misreading goes out
  // The real clock: corrections read it on the server's threads.
  Clock& clock = RealClock();
  StopToken stop;
  DisplayRecognizer recognizer(settings, clock, &stop);
  Processor processor(recognizer, clock);
  RecordingPublisher publisher;
  ReviewPage page(clock);
  ChartedPublisher charted(publisher, page);
  Publication publication(&charted, clock, &stop);
  ProcessingState state = NewProcessingState();
  LoopOutside outside;
  outside.clock = &clock;
  outside.publication = &publication;
  outside.stop = &stop;
  outside.review = &page;
  outside.firstFramePath = "";

  ReviewServerOptions options;
  options.Listen = "127.0.0.1:0";
  options.Approve = CorrectionsInto(recognizer);
  const ServerRun server(options);
  const int port = server.Port();
  ASSERT_GT(port, 0);

  ScriptedSource night({Camera(96, 72), Camera(61, 80)});
  {
    StdoutCapture quiet;
    processFrames(night, processor, state, outside);
  }
  page.Flush();
  ASSERT_EQ(publisher.published.size(), 2u);
  EXPECT_EQ(publisher.published[0].Value[Vital::SpO2], 98) << "the misreading went out";
  ASSERT_EQ(page.Rows().size(), 2u);
  EXPECT_EQ(page.Rows()[0].FrameNum, 1);
  const size_t asked = vision.RequestCount();
  EXPECT_EQ(asked, 4u);

  StdoutCapture capture;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/review.html";
  const std::string shot = (cwd.dir() / "round.png").string();
  const BrowserRun run = RunBrowserScript("review_rows.py", {url, "1", "96", "97", shot});
  const std::string out = capture.Finish();
  ASSERT_EQ(run.status, 0) << run.output;
  const auto& seen = run.seen;
  ASSERT_FALSE(seen.is_discarded()) << run.output;
  if (const char* keep = std::getenv("REVIEW_SCREENSHOT")) {
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
  }
  EXPECT_EQ(seen["rows"], 3) << "the header row and one row per recognised frame";
  EXPECT_EQ(seen["chart"]["aboveTable"], true) << seen.dump();
  EXPECT_GT(seen["chart"]["spo2Length"].get<double>(), 0) << "the posted readings are drawn";
  ASSERT_EQ(seen["images"].size(), 4u);
  for (const auto& image : seen["images"]) EXPECT_EQ(image["loaded"], true) << image.dump();
  EXPECT_EQ(seen["enlarged"]["display"], "block");
  EXPECT_EQ(seen["enlarged"]["loaded"], true);
  EXPECT_EQ(seen["refused"]["className"], "approve-input error");
  EXPECT_EQ(seen["refused"]["status"], "the display reads 96 here")
      << "a number the crop contradicts is refused, and the row says why";
  EXPECT_EQ(seen["accepted"]["className"], "approve-input success");
  EXPECT_EQ(seen["accepted"]["disabled"], true);
  EXPECT_EQ(seen["imageOpacity"], "0.3");
  EXPECT_NE(out.find(" I ✏️  Review: frame 1 SpO2 corrected to 96\n"), std::string::npos)
      << out;

  // The display shows the same 96 again: the cache answers, with the corrected value.
  const int64_t hits = recognizer.Counters().OCRCacheHits;
  ScriptedSource morning(std::vector<cv::Mat>{Camera(96, 72)});
  {
    StdoutCapture quiet;
    processFrames(morning, processor, state, outside);
  }
  EXPECT_EQ(vision.RequestCount(), asked) << "no paid call for a crop seen before";
  EXPECT_EQ(recognizer.Counters().OCRCacheHits, hits + 2);
  ASSERT_EQ(publisher.published.size(), 3u);
  EXPECT_EQ(publisher.published[2].Value[Vital::SpO2], 96);
  EXPECT_EQ(publisher.published[2].Value[Vital::HR], 72);
  ASSERT_EQ(page.Rows().size(), 3u);
  EXPECT_EQ(page.Rows()[2].Source[Vital::SpO2], "cache");
  EXPECT_EQ(page.Rows()[2].Value[Vital::SpO2], 96);
}

// The same round with the local reader on (the default) and a vision model that
// misreads every crop by one: no misread number reaches the publisher or the page's
// rows as a reading; each is refused as a disagreement. Once the model reads right,
// the readings go out.
TEST(ReviewRound, AMisreadingModelGetsNothingPostedWithTheLocalReaderOn) {
  ScopedTempDir cwd;
  std::filesystem::create_directory("review");
  std::filesystem::create_directory("test_output");
  std::atomic<int> misread{1};
  VisionStandin vision(kKey, GeminiModel);
  vision.SetReader([&](const std::string& label, const cv::Mat& image) {
    const std::string truth = ReadSimAnswer(image, label, kWidth, kHeight);
    return truth == "FAIL" ? truth : std::to_string(std::stoi(truth) + misread.load());
  });
  ASSERT_TRUE(vision.Start());
  RecognizerSettings settings;
  settings.service.apiKey = kKey;
  settings.service.baseURL = vision.BaseURL();
  FakeClock clock;
  StopToken stop;
  DisplayRecognizer recognizer(settings, clock, &stop);
  Processor processor(recognizer, clock);
  RecordingPublisher publisher;
  Publication publication(&publisher, clock, &stop);
  ProcessingState state = NewProcessingState();
  ReviewPage page(clock);
  LoopOutside outside;
  outside.clock = &clock;
  outside.publication = &publication;
  outside.stop = &stop;
  outside.review = &page;
  outside.firstFramePath = "";

  ScriptedSource misread3({Camera(96, 72), Camera(61, 80), Camera(88, 123)});
  {
    StdoutCapture quiet;
    processFrames(misread3, processor, state, outside);
  }
  EXPECT_TRUE(publisher.published.empty()) << publisher.published[0].Value[Vital::SpO2];
  EXPECT_EQ(recognizer.Counters().Disagreements, 6);
  EXPECT_EQ(recognizer.Cache().Size(), 0u);
  ASSERT_EQ(page.Rows().size(), 3u);
  for (const ReviewEntry& row : page.Rows()) {
    EXPECT_TRUE(row.Failed) << row.FrameNum;
    EXPECT_NE(row.FailureReason.find("readers disagree"), std::string::npos) << row.FailureReason;
  }

  misread = 0;
  clock.Advance(std::chrono::seconds(61));
  ScriptedSource truthful(std::vector<cv::Mat>{Camera(95, 70)});
  {
    StdoutCapture quiet;
    processFrames(truthful, processor, state, outside);
  }
  ASSERT_EQ(publisher.published.size(), 1u);
  EXPECT_EQ(publisher.published[0].Value[Vital::SpO2], 95);
  EXPECT_EQ(publisher.published[0].Value[Vital::HR], 70);
}

// A correction is a number typed by a person, and it teaches the cache for good: one
// the crop itself contradicts is refused with the display's own words and teaches
// nothing, whether the local reader is sure of the crop or only finds its digits.
TEST(ReviewCorrections, ANumberTheDisplayContradictsIsRefusedAndTeachesNothing) {
  ScopedTempDir cwd;
  std::filesystem::create_directory("review");
  const cv::Mat sure97 = RenderDigitCrop(97, CropLook{});
  ASSERT_TRUE(ReadSevenSegment(sure97).confident);
  // A 97 whose 9 shows a stub of a lower left stroke: the reader finds both digits but
  // cannot be sure of the first.
  cv::Mat unsure97(120, 170, CV_8UC1, cv::Scalar(0));
  DrawSevenSegment(unsure97, Rect(16, 10, 76, 110), SevenSegmentMask(9), 10, 255);
  DrawSevenSegment(unsure97, Rect(94, 10, 154, 110), SevenSegmentMask(7), 10, 255);
  cv::rectangle(unsure97, cv::Rect(16, 62, 10, 18), cv::Scalar(255), cv::FILLED);
  const SevenSegmentReading unsure = ReadSevenSegment(unsure97);
  ASSERT_FALSE(unsure.confident);
  ASSERT_EQ(unsure.digits.size(), 2u) << unsure.reason;

  std::vector<ReviewEntry> rows;
  const cv::Mat hr = RenderDigitCrop(72, CropLook{});
  for (const auto& [frame, crop] : {std::pair{1, sure97}, std::pair{2, unsure97}}) {
    ReviewEntry e;
    e.FrameNum = frame;
    ASSERT_TRUE(AddReviewRow(rows, e, {{crop, hr}}));
  }
  DisplayRecognizer recognizer(RecognizerSettings{}, RealClock());
  const ApproveHandler approve = CorrectionsInto(recognizer);

  const struct {
    int64_t frame, number;
    const char* refusal;  // nullptr: accepted; else the start of the message
  } kCases[] = {
      {1, 96, "the display reads 97 here"},
      {1, 98, "the display reads 97 here"},
      {2, 96, "the display does not show 96 here: digit 2: segment b is lit, a 6 has none"},
      {2, 91, "the display does not show 91 here: digit 2"},
      {2, 97, nullptr},
      {1, 97, nullptr},
  };
  size_t taught = 0;
  for (const auto& c : kCases) {
    const auto done = approve(Approval{c.frame, Vital::SpO2, c.number});
    if (c.refusal == nullptr) {
      EXPECT_TRUE(done) << c.frame << " as " << c.number << ": " << done.error().message;
      ++taught;
    } else {
      ASSERT_FALSE(done) << c.frame << " as " << c.number;
      EXPECT_EQ(done.error().Kind, ApprovalFailure::Contradicted);
      EXPECT_EQ(done.error().message.rfind(c.refusal, 0), 0u) << done.error().message;
    }
    EXPECT_EQ(recognizer.Cache().Size(), taught) << c.frame << " as " << c.number;
  }
}

// What a person sees at the top of the page, live and after the run: the latest frame
// with its two boxes, and a heading that calls the page live only while it is.
// Over real HTTP: nobody looked at the page while the loop went on, so its picture was
// never drawn; the first request for the page waits for the loop to draw the frame it
// has, and the page it gets names that picture, which the server then serves.
TEST(ReviewRound, AFirstLookAfterAQuietSpellGetsThePictureOfTheLatestFrame) {
  ScopedTempDir cwd;
  std::filesystem::create_directory("review");
  ASSERT_TRUE(initReviewHTML());
  FakeClock clock;
  PictureDemand demand;
  ReviewPage page(clock, &demand);
  ReviewServerOptions options;
  options.Listen = "127.0.0.1:0";
  options.Picture = &demand;
  const ServerRun server(options);
  const int port = server.Port();
  ASSERT_GT(port, 0);
  ScreenLayout layout;
  layout.Area[Vital::SpO2] = {{40, 100}, {200, 300}};
  layout.Area[Vital::HR] = {{220, 100}, {380, 300}};
  const cv::Mat camera = Camera(97, 64);
  const auto frame = [&](int64_t frameNum) {
    clock.Advance(1s);
    page.ShowCameraFrame(camera, layout, frameNum);
    page.AddFrame(ProcessingResult{});
  };
  for (int64_t f = 1; f <= 3; ++f) frame(f);
  EXPECT_FALSE(std::filesystem::exists("review/latest_frame.png"));

  std::string answer;
  std::thread look([&] { answer = rawhttp::Get(port, "/review.html"); });
  for (int i = 0; i < 10000 && demand.Requests() < 1; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(demand.Requests(), 1u);
  frame(4);
  look.join();
  ASSERT_EQ(rawhttp::StatusOf(answer), 200) << answer.substr(0, 300);
  EXPECT_NE(answer.find("latest_frame.png?frame=4\""), std::string::npos) << answer;
  const std::string png = rawhttp::Get(port, "/latest_frame.png?frame=4");
  ASSERT_EQ(rawhttp::StatusOf(png), 200);
  const std::string body = rawhttp::BodyOf(png);
  const cv::Mat picture =
      cv::imdecode(std::vector<uchar>(body.begin(), body.end()), cv::IMREAD_COLOR);
  EXPECT_EQ(picture.cols, kHeight - 80) << "the camera's base frame, upright";
  EXPECT_EQ(picture.rows, kWidth);
  EXPECT_EQ(demand.Requests(), 2u) << "the picture's request counts as a look too";
}

TEST(ReviewRound, ThePageShowsTheLatestFrameWithItsBoxesAndIsLiveOnlyDuringTheRun) {
  if (const std::string missing = BrowserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ScopedTempDir cwd;
  std::filesystem::create_directory("review");
  ASSERT_TRUE(initReviewHTML());
  VisionStandin vision(kKey, GeminiModel);
  vision.SetReader([](const std::string& label, const cv::Mat& image) {
    return ReadSimAnswer(image, label, kWidth, kHeight);
  });
  ASSERT_TRUE(vision.Start());
  RecognizerSettings settings;
  settings.service.apiKey = kKey;
  settings.service.baseURL = vision.BaseURL();
  Clock& clock = RealClock();
  StopToken stop;
  DisplayRecognizer recognizer(settings, clock, &stop);
  Processor processor(recognizer, clock);
  RecordingPublisher publisher;
  ReviewPage page(clock);
  ChartedPublisher charted(publisher, page);
  Publication publication(&charted, clock, &stop);
  ProcessingState state = NewProcessingState();
  LoopOutside outside;
  outside.clock = &clock;
  outside.publication = &publication;
  outside.stop = &stop;
  outside.review = &page;
  outside.firstFramePath = "";
  ReviewServerOptions options;
  options.Listen = "127.0.0.1:0";
  const ServerRun server(options);
  const int port = server.Port();
  ASSERT_GT(port, 0);

  ScriptedSource night({Camera(97, 64), Camera(95, 70)});
  {
    StdoutCapture quiet;
    processFrames(night, processor, state, outside);
  }
  page.Flush();
  ASSERT_EQ(publisher.published.size(), 2u);

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/review.html";
  auto look = [&](const char* name) {
    StdoutCapture quiet;
    const std::string shot = (cwd.dir() / name).string();
    BrowserRun run = RunBrowserScript("review_frame.py", {url, shot});
    if (const char* keep = std::getenv("REVIEW_FRAME_SCREENSHOT_DIR")) {
      std::filesystem::copy_file(shot, std::filesystem::path(keep) / name,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    return run;
  };
  const auto expectPicture = [](const nlohmann::json& picture) {
    ASSERT_TRUE(picture.is_object()) << picture.dump();
    EXPECT_EQ(picture["loaded"], true) << picture.dump();
    EXPECT_EQ(picture["src"], "latest_frame.png?frame=2") << "the latest frame's";
    // The base frame: the camera's, its top 80 rows cut off, turned upright.
    EXPECT_EQ(picture["naturalWidth"], kHeight - 80);
    EXPECT_EQ(picture["naturalHeight"], kWidth);
    EXPECT_EQ(picture["aboveChart"], true);
    EXPECT_EQ(picture["aboveTable"], true);
    EXPECT_GT(picture["spo2Pixels"].get<int>(), 200) << "the SpO2 box is drawn";
    EXPECT_GT(picture["hrPixels"].get<int>(), 200) << "the HR box is drawn";
  };

  const BrowserRun live = look("live.png");
  ASSERT_EQ(live.status, 0) << live.output;
  ASSERT_FALSE(live.seen.is_discarded()) << live.output;
  EXPECT_EQ(live.seen["heading"], "Pulse-Ox Recognition Review (Live)");
  EXPECT_NE(live.seen["guidance"].dump().find("Refresh page to see latest frames"),
            std::string::npos);
  expectPicture(live.seen["picture"]);

  ASSERT_TRUE(closeReviewHTML());
  const BrowserRun ended = look("ended.png");
  ASSERT_EQ(ended.status, 0) << ended.output;
  ASSERT_FALSE(ended.seen.is_discarded()) << ended.output;
  EXPECT_EQ(ended.seen["heading"], "Pulse-Ox Recognition Review");
  const std::string guidance = ended.seen["guidance"].dump();
  EXPECT_EQ(guidance.find("(Live)"), std::string::npos) << guidance;
  EXPECT_EQ(guidance.find("Refresh page"), std::string::npos) << guidance;
  EXPECT_NE(guidance.find("This run has ended"), std::string::npos) << guidance;
  EXPECT_NE(guidance.find("how sure the reader was of it (not a clinical threshold)"),
            std::string::npos)
      << guidance;
  expectPicture(ended.seen["picture"]);
}

}  // namespace
