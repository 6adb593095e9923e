// The digit cache's file must give back what was stored, survive being killed at any
// moment, and set a damaged or foreign file aside instead of failing.
#include "reading/cache_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <set>
#include <thread>

#include "digit_crops.h"
#include "support/cache_reference.h"
#include "support/capture.h"
#include "support/child_process.h"

namespace {

TimePoint At(int64_t ms) { return TimePoint(std::chrono::milliseconds(1700000000000 + ms)); }

std::string FileIn(const TempDir& dir) { return dir.path + "/" + kCacheFileName; }

// Entries are compared position by position, so the order counts too. A maximum norm of 0 means
// that the images agree in each pixel.
bool SameEntries(const std::vector<DigitCacheEntry>& a, const std::vector<DigitCacheEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].value != b[i].value || a[i].added != b[i].added ||
        a[i].lastHit != b[i].lastHit || cv::norm(a[i].image, b[i].image, cv::NORM_INF) != 0) {
      return false;
    }
  }
  return true;
}

// A failed Open is recorded as a test failure and yields a result without a store. ADD_FAILURE is
// used because ASSERT macros cannot return from a function that has a result.
OpenedCacheStore OpenOrDie(const std::string& dir) {
  auto opened = CacheStore::Open(dir);
  if (!opened) ADD_FAILURE() << opened.error().message;
  return opened ? std::move(*opened) : OpenedCacheStore{};
}

TEST(CacheStore, GivesBackWhatTheCacheHeldAfterAdditionsHitsEvictionsAndCorrections) {
  TempDir dir;
  std::vector<DigitCacheEntry> before;
  {
    // Neither directory exists yet, so Open has to create both levels.
    OpenedCacheStore opened = OpenOrDie(dir.path + "/nested/cache");
    ASSERT_TRUE(opened.store);
    EXPECT_TRUE(opened.entries.empty());
    // Twelve crops go into a cache with limits of 3 and 8, so evictions have to reach the file as
    // well.
    DigitCache cache(DigitCacheLimits{3, 8});
    // From here on the store hears of changes as the cache's listener; the test never saves
    // anything itself.
    cache.SetListener(opened.store.get());
    for (int i = 0; i < 12; ++i) {
      const uint64_t id = cache.Add(RenderDigitCrop(90 + i % 4, VariedLook(i)), 90 + i % 4, At(i));
      // Entries 0, 3, 6 and 9 get a hit time later than any addition, so added and lastHit must be
      // kept apart in the file.
      if (i % 3 == 0) cache.MarkHit(id, At(100 + i));
    }
    // This is the very crop added for i = 5, where 90 + 5 % 4 gives 91; it is now relabelled 87.
    cache.Correct(RenderDigitCrop(91, VariedLook(5)), 87, At(200), 0.9f);
    before = cache.Entries();
    // The listener is taken off while the store still exists; the end of the block then closes the
    // file for the second Open.
    cache.SetListener(nullptr);
  }
  const OpenedCacheStore again = OpenOrDie(dir.path + "/nested/cache");
  EXPECT_TRUE(SameEntries(again.entries, before));
  DigitCache reloaded(DigitCacheLimits{3, 8});
  reloaded.Load(again.entries);
  EXPECT_TRUE(SameEntries(reloaded.Entries(), before));
}

// A child process keeps changing the cache through the store until it is killed; it
// reports each change on a pipe once the store call has returned.
[[noreturn]] void RunWriter(const std::string& dir, int report, unsigned seed) {
  auto opened = CacheStore::Open(dir);
  // _exit skips the exit handlers and stdio buffers inherited from the test process. Codes 2 and 3
  // show up in the parent as a writer that stopped by itself.
  if (!opened) _exit(2);
  DigitCache cache(DigitCacheLimits{4, 40});
  // Each writer carries on from the entries that the killed one before it left in the file.
  cache.Load(opened->entries);
  cache.SetListener(opened->store.get());
  std::mt19937 rng(seed);
  const auto say = [&](char what, uint64_t id) {
    // A report is a sign and an id, such as +17. It goes out in one small write, so a kill leaves
    // neither half a line nor a report stuck in a buffer.
    const std::string line = what + std::to_string(id) + "\n";
    if (::write(report, line.data(), line.size()) < 0) _exit(3);
  };
  for (int i = 0;; ++i) {
    const std::vector<DigitCacheEntry> known = cache.Entries();
    // About a quarter of the passes only mark a hit. That changes no ids, so there is nothing to
    // report.
    if (!known.empty() && rng() % 4 == 0) {
      cache.MarkHit(known[rng() % known.size()].id, At(i));
      continue;
    }
    const int value = 60 + static_cast<int>(rng() % 20);
    const uint64_t id = cache.Add(RenderDigitCrop(value, VariedLook(rng() % 8)), value, At(i));
    std::set<uint64_t> now;
    // Add does not say what it evicted, so the ids before and after it are compared.
    for (const DigitCacheEntry& e : cache.Entries()) now.insert(e.id);
    for (const DigitCacheEntry& e : known) {
      if (!now.count(e.id)) say('-', e.id);
    }
    say('+', id);
  }
}

TEST(CacheStore, KilledWritersNeverLeaveAnUnreadableFile) {
  TempDir dir;
  std::set<uint64_t> present;
  std::mt19937 rng(7);
  // The rounds share one directory, so each writer but the first opens a file whose last user was
  // killed.
  for (int round = 0; round < 5; ++round) {
    int fds[2];
    // After the fork both processes hold both ends. The parent must close its write end, or the
    // read loop below would never see the end of the data.
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // RunWriter does not return, so the child cannot run on into the rest of the test.
      RunWriter(dir.path, fds[1], static_cast<unsigned>(round));
    }
    ::close(fds[1]);
    // The wait is 300 to 699 ms, so the kill strikes at varying points of the writer's work.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 400));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    std::string reports;
    char buf[4096];
    // The pipe keeps what the child wrote after its death, and read returns 0 once that is used
    // up.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      reports.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    std::istringstream lines(reports);
    size_t changes = 0;
    for (std::string line; std::getline(lines, line);) {
      const uint64_t id = std::stoull(line.substr(1));
      // Reports are applied in order to the ids known from the round before, which gives the ids
      // the file should hold.
      line[0] == '+' ? (void)present.insert(id) : (void)present.erase(id);
      ++changes;
    }
    EXPECT_GT(changes, 0u) << "round " << round;

    StdoutCapture out;
    auto opened = CacheStore::Open(dir.path);
    const std::string log = out.Finish();
    ASSERT_TRUE(opened) << opened.error().message;
    // Recovering from a kill must pass without a warning; one would mean that the file was treated
    // as damaged.
    EXPECT_EQ(log.find("⚠️"), std::string::npos) << log;
    std::set<uint64_t> loaded;
    for (const DigitCacheEntry& e : opened->entries) {
      loaded.insert(e.id);
      EXPECT_EQ(e.image.size(), cv::Size(kDigitCropWidth, kDigitCropHeight));
    }
    // Everything reported is there; at most the change in flight when the kill came
    // (an addition and the evictions it made) differs.
    std::vector<uint64_t> differ;
    // The algorithm needs sorted input, which std::set iteration provides.
    std::set_symmetric_difference(loaded.begin(), loaded.end(), present.begin(), present.end(),
                                  std::back_inserter(differ));
    // An addition that reached the file before its report was written also counts as in flight.
    EXPECT_LE(differ.size(), 3u) << "round " << round;
    // The next round starts from what the file really holds, so tolerated differences do not add
    // up.
    present = loaded;
  }
  EXPECT_FALSE(present.empty());
}

// Files that are not a readable digit cache, made in `path`.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// sqlite3_open creates a missing file and opens an existing one, so this also serves to slip rows
// into a finished store.
void MakeDatabase(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// A store with a few entries, closed again.
void MakeStore(const std::string& dir, int entries) {
  auto opened = CacheStore::Open(dir);
  ASSERT_TRUE(opened);
  DigitCache cache;
  cache.SetListener(opened->store.get());
  // With 0 entries the loop does nothing and leaves a valid store without rows, which
  // ReadsTheRowsOfEarlierFilesAsTheyWere fills by hand.
  for (int i = 0; i < entries; ++i)
    cache.Add(RenderDigitCrop(100 + i, VariedLook(i)), 100 + i, At(i));
  cache.SetListener(nullptr);
}

void Overwrite(const std::string& path, std::streamoff at, size_t count) {
  // Opening for both reading and writing keeps the existing content; an output stream alone would
  // empty the file first.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(at);
  const std::string garbage(count, '\x5a');
  f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST(CacheStore, SetsADamagedOrForeignFileAsideAndStartsEmpty) {
  struct Case {
    const char* name;
    void (*make)(const std::string& dir);
    const char* label;    // the name the file is set aside under
    const char* warning;  // in the warning line
  };
  const Case cases[] = {
      {"text",
       [](const std::string& d) { WriteText(d + "/" + kCacheFileName, "not a database\n"); },
       "damaged", "is damaged (file is not a database)"},
      {"pages overwritten",
       [](const std::string& d) {
         // The first 4096 bytes stay whole, SQLite's header among them, so the file still looks
         // like a database and the damage only shows further in.
         MakeStore(d, 30);
         Overwrite(d + "/" + kCacheFileName, 4096, 20000);
       },
       "damaged", "is damaged"},
      {"header overwritten",
       [](const std::string& d) {
         MakeStore(d, 5);
         // The first 100 bytes are SQLite's file header; the rest of the file is left as it was.
         Overwrite(d + "/" + kCacheFileName, 0, 100);
       },
       "damaged", "is damaged"},
      {"another program's database",
       [](const std::string& d) {
         // A sound database, but one that sets no application id.
         MakeDatabase(d + "/" + kCacheFileName,
                      "CREATE TABLE notes(text); INSERT INTO notes VALUES('x');");
       },
       "foreign", "is not this program's digit cache (not a digit cache file)"},
      {"a later version",
       [](const std::string& d) {
         // Here the application id is accepted and the version, 2, is what gets the file set
         // aside, as the expected warning shows.
         MakeDatabase(
             d + "/" + kCacheFileName,
             "PRAGMA application_id = 1363428145; PRAGMA user_version = 2; CREATE TABLE t(x);");
       },
       "foreign", "(digit cache of another version 2)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.make(dir.path);
    // Read before Open, so that the file set aside can be compared byte for byte.
    const std::string original = ReadFile(FileIn(dir));
    StdoutCapture out;
    auto opened = CacheStore::Open(dir.path);
    const std::string log = out.Finish();
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().message;
    EXPECT_TRUE(opened->entries.empty()) << c.name;
    EXPECT_NE(log.find(c.warning), std::string::npos) << c.name << ": " << log;
    // Only the start of the new name is fixed, so the file is looked up by that prefix.
    const auto aside = ListFiles(dir.path, std::string(kCacheFileName) + "." + c.label + "-");
    ASSERT_EQ(aside.size(), 1u) << c.name << ": " << log;
    EXPECT_EQ(ReadFile(aside[0]), original) << c.name;
    EXPECT_NE(log.find("set aside as " + aside[0]), std::string::npos) << c.name << ": " << log;

    // The new file works.
    DigitCache cache;
    cache.SetListener(opened->store.get());
    cache.Add(RenderDigitCrop(97, CropLook{}), 97, At(0));
    cache.SetListener(nullptr);
    // The store is closed first, so the entry found next must come from the new file and not from
    // memory.
    opened->store.reset();
    EXPECT_EQ(OpenOrDie(dir.path).entries.size(), 1u) << c.name;
  }
}

TEST(CacheStore, DropsRowsWhoseImageCannotBeRead) {
  TempDir dir;
  MakeStore(dir.path, 3);
  // The rows go in behind the store's back. Four bytes and no bytes at all are both too short to
  // be an image, while the other columns are filled normally.
  MakeDatabase(FileIn(dir),
               "INSERT INTO entries VALUES (50, 1, x'89504e47', 0, 0);"
               "INSERT INTO entries VALUES (51, 2, x'', 0, 0);");
  StdoutCapture out;
  OpenedCacheStore opened = OpenOrDie(dir.path);
  const std::string log = out.Finish();
  EXPECT_EQ(opened.entries.size(), 3u);
  EXPECT_NE(log.find("dropped 2 entries whose image could not be read"), std::string::npos) << log;
  // A second Open must again find the three good rows, so dropping the bad ones did not harm them.
  opened.store.reset();
  EXPECT_EQ(OpenOrDie(dir.path).entries.size(), 3u);
}

// Files written before the crops were compressed harder hold PNGs at OpenCV's
// default level: they load with the very same pixels, newer rows beside them, and a
// cache made from them answers as comparing each entry in turn does.
TEST(CacheStore, ReadsTheRowsOfEarlierFilesAsTheyWere) {
  TempDir dir;
  // The store itself creates the file, so the table and header are genuine and only the rows are
  // written by hand.
  MakeStore(dir.path, 0);
  std::vector<cv::Mat> crops;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(FileIn(dir).c_str(), &db), SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  // ?4 appears twice, so one bound value fills both time columns.
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO entries VALUES (?1, ?2, ?3, ?4, ?4)", -1, &insert,
                               nullptr),
            SQLITE_OK);
  for (int i = 0; i < 40; ++i) {
    crops.push_back(RenderDigitCrop(60 + i % 20, VariedLook(i)));
    std::vector<uchar> png;
    ASSERT_TRUE(cv::imencode(".png", crops.back(), png));
    sqlite3_bind_int64(insert, 1, i + 1);
    sqlite3_bind_int64(insert, 2, 60 + i % 20);
    // SQLITE_TRANSIENT makes SQLite copy the bytes. png ends with each pass, whereas sqlite3_reset
    // keeps the bindings.
    sqlite3_bind_blob(insert, 3, png.data(), static_cast<int>(png.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 4, 1700000000000 + i);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_reset(insert);
  }
  // The statement has to go first: sqlite3_close refuses to close a connection that still has one
  // open.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  {
    OpenedCacheStore opened = OpenOrDie(dir.path);
    ASSERT_EQ(opened.entries.size(), crops.size());
    DigitCache cache;
    // Loading comes before SetListener, so it cannot write to the store; the Add below is the only
    // change made through it.
    cache.Load(opened.entries);
    cache.SetListener(opened.store.get());
    crops.push_back(RenderDigitCrop(97, VariedLook(99)));
    cache.Add(crops.back(), 97, At(100));
    cache.SetListener(nullptr);
  }
  OpenedCacheStore again = OpenOrDie(dir.path);
  ASSERT_EQ(again.entries.size(), crops.size());
  // Both limits equal the 41 crops, forty old rows and one new, so that nothing is evicted and
  // indexes match those in crops.
  OCRCache cache(DigitCacheLimits{crops.size(), crops.size()});
  for (size_t i = 0; i < crops.size(); ++i) {
    EXPECT_EQ(cv::norm(again.entries[i].image, crops[i], cv::NORM_INF), 0) << i;
    cache.Add(again.entries[i].image, again.entries[i].value, again.entries[i].added);
  }
  for (int q = 0; q < 6; ++q) {
    // The queries show 60, 67, 74, 81, 88 and 95. The last three have no entry of their own value,
    // so poor matches are compared as well.
    const cv::Mat query = RenderDigitCrop(60 + q * 7, VariedLook(1000 + q));
    const DigitLookup found = lookUpCache(query, cache);
    const DigitMatch want = cachereference::findBestCacheMatchOneByOne(query, cache);
    EXPECT_EQ(found.best.found, want.found) << q;
    EXPECT_EQ(found.best.index, want.index) << q;
    EXPECT_NEAR(found.best.similarity, want.similarity, 1e-4) << q;
    // Checked on its own, because two similarities within the tolerance could still fall on
    // different sides of the hit limit.
    EXPECT_EQ(isCacheHit(found.best.similarity), isCacheHit(want.similarity)) << q;
    EXPECT_EQ(found.best.location, want.location) << q;
  }
}

// A cache file that is a link leads somewhere else: nothing is opened or written
// through it, and the target stays exactly as it was (or missing).
TEST(CacheStore, RefusesACacheFileThatIsALink) {
  struct Case {
    const char* name;
    // Appended to the cache file's path; -wal is the name SQLite gives its write-ahead log.
    const char* linked;  // which file of the cache is the link
    bool hard;
    bool targetExists;
    const char* reason;
  };
  const Case cases[] = {
      {"symbolic link to an empty file", "", false, true, " is a symbolic link"},
      {"dangling symbolic link", "", false, false, " is a symbolic link"},
      {"symbolic link as the journal", "-wal", false, true, " is a symbolic link"},
      {"hard link to a file elsewhere", "", true, true, " has other names (a hard link)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The target lives in a directory of its own, so it does not appear in the file count of the
    // cache directory below.
    TempDir outside;
    TempDir dir;
    const std::string target = outside.path + "/victim";
    if (c.targetExists) WriteText(target, "");
    const std::string link = FileIn(dir) + c.linked;
    if (c.hard) {
      ASSERT_EQ(::link(target.c_str(), link.c_str()), 0);
    } else {
      ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    }
    auto opened = CacheStore::Open(dir.path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message,
              "failed to open digit cache in " + dir.path + ": " + link + c.reason);
    // For the dangling link this must stay false: creating a file through such a link would bring
    // the target into being.
    EXPECT_EQ(std::filesystem::exists(target), c.targetExists);
    if (c.targetExists) {
      EXPECT_EQ(ReadFile(target), "");
    }
    // The link itself is left where it is, not set aside or replaced.
    EXPECT_TRUE(std::filesystem::is_symlink(link) || c.hard);
    // One file means the link alone: no new cache, no journal and no copy set aside.
    EXPECT_EQ(ListFiles(dir.path, "").size(), 1u);
  }
}

TEST(CacheStore, ADirectoryThatCannotBeMadeIsAnError) {
  TempDir dir;
  // A plain file stands where a parent directory is needed, so creating the directory fails even
  // for root.
  WriteText(dir.path + "/file", "x");
  auto opened = CacheStore::Open(dir.path + "/file/cache");
  ASSERT_FALSE(opened);
  // rfind with position 0 can only match at the start, so this tests the prefix and leaves the
  // system's own reason open.
  EXPECT_EQ(opened.error().message.rfind(
                "failed to open digit cache in " + dir.path + "/file/cache: ", 0),
            0u)
      << opened.error().message;
}

}  // namespace
