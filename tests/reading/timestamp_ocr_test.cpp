/*
 * Checks that the clock burned into a camera frame is read from the picture and turned into a lag
 * in whole seconds. Frames are drawn by CameraFrame or RenderCameraFrame and handed, with a local
 * time, to CameraClockReader::LagAt, which gives either the lag or an error message. Expected
 * times come from Local, in the machine's own time zone. The closing tests call ParseCameraClock
 * and CleanTimestampText on plain strings, with no picture involved.
 */
#include "reading/timestamp_ocr.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <ctime>
#include <opencv2/imgproc.hpp>

#include "common/clock.h"
#include "framesim.h"

namespace {

using namespace std::chrono_literals;

// Builds the time point through mktime, which takes the fields as local time. Years count from
// 1900 and months from 0, so 2024 and 3 are stored as 124 and 2.
TimePoint Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime decide whether daylight saving holds at that time; 0 would claim
  // that it does not and could shift summer times by an hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A camera frame with its burned-in clock: light text on a dark strip at the
// top-left, a busy scene below it.
cv::Mat CameraFrame(const std::string& clockText, int width = 1280, int height = 720) {
  cv::Mat frame(height, width, CV_8UC3, cv::Scalar(30, 60, 30));
  cv::rectangle(frame, cv::Rect(0, 0, std::min(width, 1024), std::min(height, 68)),
                cv::Scalar(20, 20, 20), cv::FILLED);
  // The point is the left end of the text's baseline, not its top, so y 52 puts the digits inside
  // the 68 pixel high strip.
  cv::putText(frame, clockText, cv::Point(12, 52), cv::FONT_HERSHEY_SIMPLEX, 1.6,
              cv::Scalar(235, 235, 235), 3, cv::LINE_AA);
  cv::circle(frame, cv::Point(640, 400), 120, cv::Scalar(200, 200, 255), cv::FILLED);
  return frame;
}

class TimestampOCRTest : public ::testing::Test {
 protected:
  CameraClockReader reader;
};

TEST_F(TimestampOCRTest, ReadsTheLagOfTheCameraClock) {
  struct Case {
    const char* shown;
    TimePoint cameraTime;
    Duration localOffset;  // local clock minus camera clock
    int64_t want;
  };
  // The lag is cut toward zero, not rounded or floored: 5700 ms gives 5 and -2500 ms gives -2, not
  // -3. The last row has a one-digit hour and a lag of more than a minute.
  const Case cases[] = {
      {"2024-03-07 08:15:42", Local(2024, 3, 7, 8, 15, 42), 5700ms, 5},
      {"2024-03-07 08:15:42", Local(2024, 3, 7, 8, 15, 42), 5s, 5},
      {"2024-03-07 08:15:42", Local(2024, 3, 7, 8, 15, 42), -2500ms, -2},
      {"2025-12-31 23:59:59", Local(2025, 12, 31, 23, 59, 59), 0ms, 0},
      {"2024-03-07 8:05:09", Local(2024, 3, 7, 8, 5, 9), 61s, 61},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto lag = reader.LagAt(CameraFrame(c.shown), c.cameraTime + c.localOffset);
    ASSERT_TRUE(lag) << lag.error().message;
    EXPECT_EQ(*lag, c.want);
  }
}

TEST_F(TimestampOCRTest, ReadsSimulatedCameraFrames) {
  struct Case {
    int width, height;
    Duration localMinusCamera;
    int64_t want;
    double noise;
  };
  const Case cases[] = {
      {1920, 1080, 5s, 5, 0},      {1920, 1080, -2500ms, -2, 0}, {1280, 720, 5s, 5, 4},
      {1280, 720, -2500ms, -2, 4}, {1920, 1080, 0ms, 0, 8},
  };
  const TimePoint cameraTime = Local(2026, 11, 3, 7, 4, 59);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << "x" << c.height << " " << Millis(c.localMinusCamera));
    SimOptions sim;
    sim.width = c.width;
    sim.height = c.height;
    sim.noise = c.noise;
    sim.clockTime = cameraTime;
    auto lag = reader.LagAt(RenderCameraFrame(sim), cameraTime + c.localMinusCamera);
    ASSERT_TRUE(lag) << lag.error().message;
    EXPECT_EQ(*lag, c.want);
  }
}

TEST_F(TimestampOCRTest, EngineIsReusedAcrossReadings) {
  // GoogleTest builds a new fixture, and so a new reader, for each test; reuse can therefore only
  // be seen by reading several times within one test. 08:15:45 less the shown 08:15:42 gives 3.
  for (int i = 0; i < 3; ++i) {
    auto lag = reader.LagAt(CameraFrame("2024-03-07 08:15:42"), Local(2024, 3, 7, 8, 15, 45));
    ASSERT_TRUE(lag) << lag.error().message;
    EXPECT_EQ(*lag, 3);
  }
}

// Most of these readings come from the glyphs of the readings before; each must
// be what the engine reads.
TEST_F(TimestampOCRTest, ARunningClockIsReadRightAtEveryReading) {
  SimOptions sim;
  sim.width = 1280;
  sim.height = 720;
  sim.noise = 4;
  sim.degradeClock = true;
  // With steps of 7 s the 24 readings run from 09:58:51 to 10:01:32. On the way the minute
  // changes, and between 09:59:54 and 10:00:01 both hour digits do, so glyphs kept from earlier
  // readings meet changed digits in each field of the time.
  const TimePoint start = Local(2026, 11, 3, 9, 58, 51);
  for (int i = 0; i < 24; ++i) {
    sim.clockTime = start + std::chrono::seconds(7 * i);
    sim.seed = static_cast<unsigned>(i + 1);
    SCOPED_TRACE(SimClockText(sim));
    auto lag = reader.LagAt(RenderCameraFrame(sim), *sim.clockTime + 2s);
    ASSERT_TRUE(lag) << lag.error().message;
    EXPECT_EQ(*lag, 2);
  }
}

// Linux lists one entry per thread of the process in this directory. Names that start with a dot,
// "." and "..", are not threads and add 0. The result is 0 if the directory cannot be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Tesseract's OpenMP workers would outlive the reading and spin between readings;
// the engine runs on the caller's thread alone.
TEST_F(TimestampOCRTest, ReadingStartsNoThreads) {
  // Counted before the first LagAt, so threads started by the first use of the engine would show
  // up in the later count.
  const int before = ThreadCount();
  for (int i = 0; i < 2; ++i) {
    auto lag = reader.LagAt(CameraFrame("2024-03-07 08:15:42"), Local(2024, 3, 7, 8, 15, 45));
    ASSERT_TRUE(lag) << lag.error().message;
  }
  EXPECT_LE(ThreadCount(), before);
}

TEST_F(TimestampOCRTest, BlankOrGarbageStripFailsToParse) {
  const cv::Mat blank(720, 1280, CV_8UC3, cv::Scalar(20, 20, 20));
  auto none = reader.LagAt(blank, Local(2024, 3, 7, 8, 15, 42));
  ASSERT_FALSE(none);
  // rfind with position 0 matches at the very start or not at all, so this is a prefix check. The
  // quoted rest is left open, as it depends on what the engine makes of a blank strip.
  EXPECT_EQ(none.error().message.rfind("could not parse timestamp from: '", 0), 0u)
      << none.error().message;
  auto garbage = reader.LagAt(CameraFrame("12:34"), Local(2024, 3, 7, 8, 15, 42));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message.rfind("could not parse timestamp from: '", 0), 0u);
}

TEST_F(TimestampOCRTest, SmallAndEmptyFrames) {
  auto small =
      reader.LagAt(CameraFrame("2024-03-07 08:15:42", 800, 600), Local(2024, 3, 7, 8, 15, 43));
  ASSERT_TRUE(small) << small.error().message;  // clipped to what the frame has
  EXPECT_EQ(*small, 1);
  // An empty image fails before any text is read, so the error has another prefix than a strip
  // that cannot be parsed.
  auto empty = reader.LagAt(cv::Mat(), Local(2024, 3, 7, 8, 15, 43));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message.rfind("failed to encode: ", 0), 0u);
}

TEST(ParseCameraClock, AcceptsTheCameraForm) {
  EXPECT_EQ(*ParseCameraClock("2024-03-07 08:15:42"), Local(2024, 3, 7, 8, 15, 42));
  EXPECT_EQ(*ParseCameraClock("2024-03-07 8:15:42"), Local(2024, 3, 7, 8, 15, 42));
  EXPECT_EQ(*ParseCameraClock("2024-03-07    08:15:42"), Local(2024, 3, 7, 8, 15, 42));
  EXPECT_EQ(*ParseCameraClock("2024-02-29 00:00:00"), Local(2024, 2, 29, 0, 0, 0));
}

TEST(ParseCameraClock, RejectsMalformedText) {
  // The entries break the form in different ways: missing parts, wrong digit counts, wrong
  // separators, trailing characters and values out of range. Days are checked against the month
  // and leap year; mktime alone would accept 2024-02-30 and turn it into 1 March.
  const char* texts[] = {
      "",
      "2024-03-07 08:15",
      "2024-03-0708:15:42",  // two lines joined without a space
      "2024-02-30 08:15:42",
      "2023-02-29 08:15:42",
      "2024-13-07 08:15:42",
      "2024-00-07 08:15:42",
      "2024-03-00 08:15:42",
      "2024-03-07 24:00:00",
      "2024-03-07 08:60:00",
      "2024-03-07 08:15:60",
      "2024-03-07 08:15:42-",
      "2024-03-07 08:15:42 ",
      "2024-03-07 108:15:42",
      "2024-3-07 08:15:42",
      "24-03-07 08:15:42",
      "2024-03-07 08:1:42",
      "2024/03/07 08:15:42",
  };
  for (const char* t : texts) {
    auto r = ParseCameraClock(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().message, std::string("could not parse timestamp from: '") + t + "'");
  }
}

TEST(CleanTimestampText, JoinsLinesAndTrims) {
  // The newline is dropped with nothing put in its place, so date and time run together, a form
  // ParseCameraClock refuses. Spaces inside a line stay, as the last case shows with two of them.
  EXPECT_EQ(CleanTimestampText("  2024-03-07\n08:15:42\n\n"), "2024-03-0708:15:42");
  EXPECT_EQ(CleanTimestampText("\n \t"), "");
  EXPECT_EQ(CleanTimestampText("2024-03-07  8:15:42 \n"), "2024-03-07  8:15:42");
}

}  // namespace
