#include "reading/cache_store.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <system_error>

#include "common/format.h"
#include "common/log.h"

namespace {

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Marks the file as this program's digit cache ("QDC1"), so that another program's
// database under the same name is recognised and left alone.
constexpr int32_t kApplicationId = 0x51444331;
constexpr int kSchemaVersion = 1;

constexpr const char* kCreateSchema =
    "CREATE TABLE entries ("
    " id INTEGER PRIMARY KEY,"
    " value INTEGER NOT NULL,"
    " image BLOB NOT NULL,"        // the crop as PNG
    " added_ms INTEGER NOT NULL,"  // Unix time in milliseconds
    " last_hit_ms INTEGER NOT NULL"
    ")";

// The strongest compression: a crop is written once, when it is remembered, but read
// at every start, and the smaller stream also decodes in half the time.
const std::vector<int> kPngParams = {cv::IMWRITE_PNG_COMPRESSION, 9};

// Reasons read from a file are cut, so a long integrity report cannot flood the log.
std::string cut(std::string text) {
  constexpr size_t kMax = 200;
  if (text.size() > kMax) text = text.substr(0, kMax) + "...";
  return text;
}

std::string errorOf(sqlite3* db, int rc) {
  return cut(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

int64_t toMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint fromMillis(int64_t ms) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

Result<Statement> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Statement s(raw);
  if (rc != SQLITE_OK) return Fail(errorOf(db, rc));
  return s;
}

// Runs a fixed statement of this file (never one built from data).
Result<void> run(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return Fail(cut(text));
}

// The first column of the first row of a fixed query, as text.
Result<std::string> firstText(sqlite3* db, const char* sql) {
  auto s = prepare(db, sql);
  if (!s) return tl::make_unexpected(s.error());
  const int rc = sqlite3_step(s->get());
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(s->get(), 0);
    return std::string(text ? reinterpret_cast<const char*>(text) : "");
  }
  if (rc == SQLITE_DONE) return std::string();
  return Fail(errorOf(db, rc));
}

Result<int64_t> firstInteger(sqlite3* db, const char* sql) {
  auto text = firstText(db, sql);
  if (!text) return tl::make_unexpected(text.error());
  try {
    return static_cast<int64_t>(std::stoll(text->empty() ? "0" : *text));
  } catch (const std::exception&) {
    return Fail("unexpected answer: " + cut(*text));
  }
}

// What an existing file turned out to be.
struct Opened {
  Database db;           // set when the file is usable
  std::string problem;   // why it is not: the file is to be set aside
  bool foreign = false;  // not damaged but another program's (or another version's)
  std::vector<DigitCacheEntry> entries;
  std::vector<uint64_t> unreadable;  // rows whose image could not be decoded
};

// Decodes the PNG of every row in `rows` into its entry's image, several rows at a
// time: a start with thousands of entries would otherwise wait for each decode in
// turn on the loop's path. A row that does not decode keeps an empty image.
void decodeImages(std::vector<DigitCacheEntry>& rows, const std::vector<std::vector<uchar>>& pngs) {
  auto decodeRange = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      try {
        if (!pngs[i].empty()) rows[i].image = cv::imdecode(pngs[i], cv::IMREAD_UNCHANGED);
      } catch (const cv::Exception&) {
        rows[i].image.release();
      }
    }
  };
  // A few threads, only for the start: the decodes are independent and short.
  const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  const size_t workers = std::min<size_t>({hardware, 4, std::max<size_t>(1, rows.size() / 256)});
  std::vector<std::thread> threads;
  const size_t share = (rows.size() + workers - 1) / std::max<size_t>(workers, 1);
  for (size_t w = 1; w < workers; ++w) {
    const size_t from = std::min(rows.size(), w * share);
    const size_t to = std::min(rows.size(), from + share);
    try {
      threads.emplace_back(decodeRange, from, to);
    } catch (const std::system_error&) {
      decodeRange(from, to);  // no thread to be had: this one does it
    }
  }
  decodeRange(0, std::min(rows.size(), share));
  for (std::thread& t : threads) t.join();
}

// Every row, oldest first; rows whose image is not a 140 x 85 grey PNG go to
// `unreadable`. Fails when the file cannot be read to its end.
Result<void> readRows(sqlite3* db, Opened& out) {
  auto query =
      prepare(db, "SELECT id, value, image, added_ms, last_hit_ms FROM entries ORDER BY id");
  if (!query) return tl::make_unexpected(query.error());
  sqlite3_stmt* s = query->get();
  std::vector<DigitCacheEntry> rows;
  std::vector<std::vector<uchar>> pngs;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    DigitCacheEntry e;
    e.id = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
    e.value = sqlite3_column_int64(s, 1);
    const auto* bytes = static_cast<const uchar*>(sqlite3_column_blob(s, 2));
    const int size = sqlite3_column_bytes(s, 2);
    e.added = fromMillis(sqlite3_column_int64(s, 3));
    e.lastHit = fromMillis(sqlite3_column_int64(s, 4));
    pngs.emplace_back(bytes && size > 0 ? std::vector<uchar>(bytes, bytes + size)
                                        : std::vector<uchar>());
    rows.push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) return Fail(errorOf(db, rc));
  decodeImages(rows, pngs);
  for (DigitCacheEntry& e : rows) {
    if (e.image.type() != CV_8UC1 || e.image.cols != kDigitCropWidth ||
        e.image.rows != kDigitCropHeight) {
      out.unreadable.push_back(e.id);
      continue;
    }
    out.entries.push_back(std::move(e));
  }
  return {};
}

// Gives the file a first look: a new, empty file gets the schema; a file of ours
// must pass SQLite's quick check and be read whole. A file that SQLite finds corrupt
// or not a database at all is damaged; any other failure (locked by another
// process, read-only, disk full) is an error, and the file is left alone.
Result<Opened> checkFile(Database db) {
  sqlite3* d = db.get();
  Opened out;
  const auto damaged = [&](const Error& e) -> Result<Opened> {
    const int code = sqlite3_errcode(d) & 0xff;
    if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB && code != SQLITE_OK &&
        code != SQLITE_ROW && code != SQLITE_DONE) {
      return Fail(e.message);
    }
    out.problem = e.message;
    return std::move(out);
  };
  auto app = firstInteger(d, "PRAGMA application_id");
  if (!app) return damaged(app.error());
  auto version = firstInteger(d, "PRAGMA user_version");
  if (!version) return damaged(version.error());
  auto tables = firstInteger(d, "SELECT count(*) FROM sqlite_master");
  if (!tables) return damaged(tables.error());

  if (*app == 0 && *version == 0 && *tables == 0) {
    // A new file (SQLite makes an empty one on open).
    const std::string schema = std::string("BEGIN; ") + kCreateSchema +
                               "; PRAGMA application_id = " + std::to_string(kApplicationId) +
                               "; PRAGMA user_version = " + std::to_string(kSchemaVersion) +
                               "; COMMIT;";
    if (auto made = run(d, schema.c_str()); !made) return damaged(made.error());
  } else if (*app != kApplicationId || *version != kSchemaVersion) {
    out.foreign = true;
    out.problem = *app != kApplicationId
                      ? "not a digit cache file"
                      : "digit cache of another version " + std::to_string(*version);
    return out;
  } else {
    auto check = firstText(d, "PRAGMA quick_check");
    if (!check) return damaged(check.error());
    if (*check != "ok") return damaged(Error{"integrity check: " + cut(*check)});
    // Damage the check does not see shows when the rows are read.
    if (auto rows = readRows(d, out); !rows) return damaged(rows.error());
  }
  // The journal makes every change atomic; with WAL, NORMAL synchronisation never
  // loses a committed change to a killed process and never corrupts the file.
  if (auto wal = firstText(d, "PRAGMA journal_mode = WAL"); !wal) return damaged(wal.error());
  if (auto sync = run(d, "PRAGMA synchronous = NORMAL"); !sync) return damaged(sync.error());
  out.db = std::move(db);
  return out;
}

// Fails when the cache file or one of its journal files is anything but a plain file
// of its own: a symbolic link (even a dangling one) or a second name of another file
// would let whoever can write into the directory have the cache written over a file
// elsewhere. Missing files are fine: SQLite makes them.
Result<void> refuseLinks(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = path + suffix;
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(name + ": " + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) return Fail(name + " is a symbolic link");
    if (!S_ISREG(st.st_mode)) return Fail(name + " is not a regular file");
    if (st.st_nlink > 1) return Fail(name + " has other names (a hard link)");
  }
  return {};
}

Result<Opened> openFile(const std::string& path) {
  if (auto plain = refuseLinks(path); !plain) return tl::make_unexpected(plain.error());
  sqlite3* raw = nullptr;
  // NOFOLLOW as well, for a link put in place between the check and the open.
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return Fail(errorOf(raw, rc));
    Opened bad;
    bad.problem = errorOf(raw, rc);
    return bad;
  }
  // Another process holding a write lock (a second instance) is waited for, briefly.
  sqlite3_busy_timeout(raw, 2000);
  return checkFile(std::move(db));
}

// Renames the file (and its journal files) out of the way, to
// "<path>.<label>-<local time>"; gives the new name.
Result<std::string> setAside(const std::string& path, const std::string& label) {
  const std::string stamp = FormatLocalTime(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
  const std::string base = path + "." + label + "-" + stamp;
  std::string target = base;
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(target, ec) && n < 100; ++n) {
    target = base + "-" + std::to_string(n);
  }
  std::filesystem::rename(path, target, ec);
  if (ec) return Fail("cannot set aside " + path + ": " + ec.message());
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code ignored;
    if (std::filesystem::exists(path + suffix, ignored)) {
      std::filesystem::rename(path + suffix, target + suffix, ignored);
    }
  }
  return target;
}

}  // namespace

struct CacheStore::Impl {
  Database db;
  Statement insert, remove, hit;
};

CacheStore::CacheStore(std::unique_ptr<Impl> impl, std::string path)
    : impl_(std::move(impl)), path_(std::move(path)) {}

CacheStore::~CacheStore() = default;

Result<OpenedCacheStore> CacheStore::Open(const std::string& dir) {
  const auto failed = [&](const std::string& reason) {
    return Fail("failed to open digit cache in " + dir + ": " + reason);
  };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failed(ec.message());
  const std::string path = (std::filesystem::path(dir) / kCacheFileName).string();

  auto opened = openFile(path);
  if (!opened) return failed(opened.error().message);
  if (!opened->db) {
    auto aside = setAside(path, opened->foreign ? "foreign" : "damaged");
    if (!aside) return failed(aside.error().message);
    if (opened->foreign) {
      logMessage(
          LogTarget::Both, LogLevel::Warning,
          "⚠️  %s is not this program's digit cache (%s): set aside as %s, starting empty",
          path, opened->problem, *aside);
    } else {
      logMessage(LogTarget::Both, LogLevel::Warning,
                 "⚠️  Digit cache %s is damaged (%s): set aside as %s, starting empty", path,
                 opened->problem, *aside);
    }
    opened = openFile(path);
    if (!opened) return failed(opened.error().message);
    if (!opened->db) return failed(opened->problem);
  }

  auto impl = std::make_unique<Impl>();
  impl->db = std::move(opened->db);
  sqlite3* d = impl->db.get();
  const std::pair<Statement*, const char*> statements[] = {
      {&impl->insert,
       "INSERT OR REPLACE INTO entries (id, value, image, added_ms, last_hit_ms) "
       "VALUES (?1, ?2, ?3, ?4, ?5)"},
      {&impl->remove, "DELETE FROM entries WHERE id = ?1"},
      {&impl->hit, "UPDATE entries SET last_hit_ms = ?2 WHERE id = ?1"},
  };
  for (const auto& [slot, sql] : statements) {
    auto s = prepare(d, sql);
    if (!s) return failed(s.error().message);
    *slot = std::move(*s);
  }
  OpenedCacheStore out{std::unique_ptr<CacheStore>(new CacheStore(std::move(impl), path)),
                       std::move(opened->entries)};
  if (!opened->unreadable.empty()) {
    for (uint64_t id : opened->unreadable) out.store->EntryRemoved(id);
    logMessage(LogTarget::Both, LogLevel::Warning,
               "⚠️  Digit cache %s: dropped %d entries whose image could not be read", path,
               opened->unreadable.size());
  }
  return out;
}

namespace {

// Runs a prepared statement to its end and readies it for the next use.
Result<void> stepToEnd(sqlite3* db, sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) return Fail(errorOf(db, rc));
  return {};
}

}  // namespace

void CacheStore::noteWrite(const Result<void>& done, const char* what) {
  if (!done) {
    if (!failing_) {
      logMessage(LogTarget::Both, LogLevel::Warning,
                 "⚠️  Digit cache: could not %s in %s: %s (the cache goes on in memory)", what,
                 path_, done.error().message);
    }
    failing_ = true;
  } else if (failing_) {
    failing_ = false;
    logMessage(LogTarget::Both, LogLevel::Info, "💾 Digit cache: %s writable again", path_);
  }
}

void CacheStore::EntryAdded(const DigitCacheEntry& entry) {
  std::vector<uchar> png;
  try {
    if (entry.image.empty() || !cv::imencode(".png", entry.image, png, kPngParams)) png.clear();
  } catch (const cv::Exception&) {
    png.clear();
  }
  if (png.empty()) {
    noteWrite(Fail("the image could not be encoded"), "save an entry");
    return;
  }
  sqlite3_stmt* s = impl_->insert.get();
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(entry.id));
  sqlite3_bind_int64(s, 2, entry.value);
  sqlite3_bind_blob(s, 3, png.data(), static_cast<int>(png.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 4, toMillis(entry.added));
  sqlite3_bind_int64(s, 5, toMillis(entry.lastHit));
  noteWrite(stepToEnd(impl_->db.get(), s), "save an entry");
}

void CacheStore::EntryRemoved(uint64_t id) {
  sqlite3_stmt* s = impl_->remove.get();
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(id));
  noteWrite(stepToEnd(impl_->db.get(), s), "remove an entry");
}

void CacheStore::EntryHit(uint64_t id, TimePoint when) {
  sqlite3_stmt* s = impl_->hit.get();
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(id));
  sqlite3_bind_int64(s, 2, toMillis(when));
  noteWrite(stepToEnd(impl_->db.get(), s), "record a hit");
}
