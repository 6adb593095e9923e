/*
 * Checks the two notification markers, small files in the working directory, through their mark
 * and recent functions. Each test first moves into a fresh temporary directory, so no marker from
 * elsewhere is seen. A mark writes the clock's time as text and gives the file that same
 * modification time; the recent check then measures age from the modification time. A fake clock
 * drives most tests, and one test sets real file times back instead.
 */
#include "publish/notification_markers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "support/capture.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

using ScopedTempCwd = ScopedTempDir;

TimePoint At(int64_t unixSeconds) { return TimePoint(std::chrono::seconds(unixSeconds)); }

// A clock whose wall time stands where the test puts it.
FakeClock ClockAt(TimePoint wall) {
  FakeClock clock;
  clock.wall = wall;
  return clock;
}

// TZ set for the scope; the C library reads it again on the way in and out.
class ScopedTZ {
 public:
  // env_ is already set when the body runs, so this tzset picks up the new zone.
  explicit ScopedTZ(const char* tz) : env_("TZ", tz) { ::tzset(); }

 private:
  // Members are destroyed in reverse order, so env_ restores TZ first and this destructor rereads
  // it afterwards. A tzset in the destructor of ScopedTZ itself would run too early and leave the
  // test's zone in force.
  struct Reread {
    ~Reread() { ::tzset(); }
  } reread_;  // goes last, after env_ has put TZ back
  ScopedEnv env_;
};

constexpr int64_t kMarkTime = 1700000000;  // 2023-11-14T22:13:20Z

TEST(NotificationMarkerTest, MissingMarkerIsNotRecent) {
  ScopedTempCwd cwd;
  FakeClock clock = ClockAt(At(kMarkTime));
  EXPECT_FALSE(recentStartupNotification());
  EXPECT_FALSE(recentDetectionFailNotification());
  EXPECT_FALSE(recentStartupNotification(clock));
  EXPECT_FALSE(recentDetectionFailNotification(clock));
}

TEST(NotificationMarkerTest, MarkWritesRfc3339TimeAndModificationTime) {
  ScopedTempCwd cwd;
  ScopedTZ tz("UTC");
  // A fixed umask keeps the 0644 expected below independent of the umask the tests are run with;
  // 077, for one, would strip the read bits for group and others.
  const mode_t oldMask = ::umask(022);
  // The extra 750 ms show that the text is cut to whole seconds: it must end in :20, not be
  // rounded up to :21.
  FakeClock clock = ClockAt(At(kMarkTime) + std::chrono::milliseconds(750));
  markStartupNotification(clock);
  ::umask(oldMask);

  const fs::path marker = cwd.dir() / ".startup_notified";
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(ReadFile(marker), "2023-11-14T22:13:20Z");
  struct stat st;
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The modification time comes from the fake clock, not from the moment of writing, so both sides
  // of the age check share one time base.
  EXPECT_EQ(st.st_mtim.tv_sec, kMarkTime);
  EXPECT_FALSE(fs::exists(cwd.dir() / ".detection_fail_notified"));
}

TEST(NotificationMarkerTest, LocalOffsetIsWrittenWithColon) {
  // POSIX TZ strings count hours west of Greenwich, so -5:30 lies east: 22:13:20 plus 5:30 gives
  // 03:43:20 on the next day. A zero offset is written as Z.
  const struct {
    const char* tz;
    const char* want;
  } cases[] = {
      {"<+0530>-5:30", "2023-11-15T03:43:20+05:30"},
      {"<-03>3", "2023-11-14T19:13:20-03:00"},
      {"UTC", "2023-11-14T22:13:20Z"},
  };
  for (const auto& c : cases) {
    ScopedTempCwd cwd;
    ScopedTZ tz(c.tz);
    FakeClock clock = ClockAt(At(kMarkTime));
    markDetectionFailNotification(clock);
    EXPECT_EQ(ReadFile(cwd.dir() / ".detection_fail_notified"), c.want) << c.tz;
  }
}

TEST(NotificationMarkerTest, MarkerIsRecentForLessThanAnHour) {
  // The limit is exclusive: 3599 s is still recent, 3600 s is not. A negative age counts as
  // recent.
  const struct {
    std::chrono::seconds sinceMark;
    bool recent;
  } cases[] = {
      {std::chrono::seconds(0), true},    {std::chrono::minutes(59), true},
      {std::chrono::seconds(3599), true}, {std::chrono::seconds(3600), false},
      {std::chrono::minutes(61), false},  {std::chrono::hours(-2), true},  // a mark in the future
  };
  ScopedTempCwd cwd;
  FakeClock clock = ClockAt(At(kMarkTime));
  markStartupNotification(clock);
  markDetectionFailNotification(clock);
  for (const auto& c : cases) {
    // Just the clock moves; the files keep the mark's time, so the age is exactly sinceMark.
    clock.wall = At(kMarkTime) + c.sinceMark;
    EXPECT_EQ(recentStartupNotification(clock), c.recent) << c.sinceMark.count();
    EXPECT_EQ(recentDetectionFailNotification(clock), c.recent) << c.sinceMark.count();
  }
}

TEST(NotificationMarkerTest, MarkersAreIndependent) {
  ScopedTempCwd cwd;
  FakeClock clock = ClockAt(At(kMarkTime));
  markDetectionFailNotification(clock);
  EXPECT_TRUE(recentDetectionFailNotification(clock));
  EXPECT_FALSE(recentStartupNotification(clock));
}

TEST(NotificationMarkerTest, MarkTruncatesAnOlderMarker) {
  ScopedTempCwd cwd;
  ScopedTZ tz("UTC");
  {
    // These 37 bytes are longer than the 20 of a timestamp, so without truncation 17 old bytes
    // would trail behind it. The scope closes the stream before the mark is made.
    std::ofstream old(".startup_notified");
    old << "an older and much longer marker text\n";
  }
  FakeClock clock = ClockAt(At(kMarkTime));
  markStartupNotification(clock);
  EXPECT_EQ(ReadFile(cwd.dir() / ".startup_notified"), "2023-11-14T22:13:20Z");
}

// The real clock against real modification times, set back with utimensat.
TEST(NotificationMarkerTest, RealClockAgesTheMarkerByModificationTime) {
  ScopedTempCwd cwd;
  markStartupNotification();
  EXPECT_TRUE(recentStartupNotification());
  auto setAge = [](std::chrono::minutes age) {
    const auto when = std::chrono::system_clock::now() - age;
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    // Access and modification time both get the whole second, which adds less than a second to the
    // age.
    const timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, ".startup_notified", times, 0), 0);
  };
  // 59 and 61 minutes keep a minute's distance from the limit, so a slow run does not tip the
  // result.
  setAge(std::chrono::minutes(59));
  EXPECT_TRUE(recentStartupNotification());
  setAge(std::chrono::minutes(61));
  EXPECT_FALSE(recentStartupNotification());
  EXPECT_FALSE(recentDetectionFailNotification());
}

// A directory the marker cannot be written into: the mark is dropped silently and
// the next occasion sends again. The working directory is removed from under the
// process, which even root cannot write into; without root a read-only directory is
// tried as well.
TEST(NotificationMarkerTest, UnwritableDirectoryLeavesNoMarker) {
  {
    ScopedTempCwd cwd;
    fs::remove(cwd.dir());
    FakeClock clock = ClockAt(At(kMarkTime));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    markStartupNotification(clock);
    markDetectionFailNotification();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(recentStartupNotification(clock));
    EXPECT_FALSE(recentDetectionFailNotification());
  }
  if (::geteuid() == 0) return;  // root writes into read-only directories
  ScopedTempCwd cwd;
  // Search permission stays, so the checks below can still look names up; without write permission
  // no file can be created.
  fs::permissions(cwd.dir(), fs::perms::owner_read | fs::perms::owner_exec);
  markStartupNotification();
  EXPECT_FALSE(recentStartupNotification());
  EXPECT_FALSE(fs::exists(cwd.dir() / ".startup_notified"));
}

}  // namespace
