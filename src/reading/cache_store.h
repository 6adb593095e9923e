// The digit cache on disk, so that what the vision service has read survives a
// restart: one SQLite file, "digit_cache.db", in the configured directory, one row per
// entry (the 140 x 85 crop as PNG, its number, when it was added and last hit).
//
// Crash safety comes from SQLite: the file is in WAL mode and every change is its own
// transaction, so a process killed at any moment leaves the file as it was after the
// last completed change. A file that cannot be read as this cache's (damaged, or
// another program's) is set aside under a new name with a warning, and the cache
// starts empty; nothing about a bad file ends the program.
//
// Every statement is prepared once with parameters; no SQL is built from data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reading/digit_cache.h"
#include "common/types.h"

inline const char* const kCacheFileName = "digit_cache.db";

class CacheStore;

// A store just opened, and the entries it held.
struct OpenedCacheStore {
  std::unique_ptr<CacheStore> store;
  std::vector<DigitCacheEntry> entries;  // oldest first
};

class CacheStore : public DigitCacheListener {
 public:
  // Opens `dir`/digit_cache.db, creating the directory (as mkdir -p) and the file
  // when missing, and reads every entry in it. Rows whose image is not a 140 x 85 grey
  // PNG are deleted, with one warning for all of them. A damaged file is renamed to
  // "digit_cache.db.damaged-<YYYYmmdd-HHMMSS>", a database that is not this program's digit cache
  // to "...foreign-<...>" (their -wal and -shm files with them), with a warning (Both/Warning), and
  // a new file is made in its place. Fails with "failed to open digit cache in <dir>: <reason>"
  // when no usable file can be had (the directory cannot be made, the file cannot be set aside),
  // and with "...: <path> is a symbolic link" (or "is not a regular file", "has other names
  // (a hard link)") when the file or its -wal or -shm file is not a plain file of its own:
  // that file is never opened, so nothing is written through it.
  static Result<OpenedCacheStore> Open(const std::string& dir);
  ~CacheStore() override;
  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  // The file's path.
  const std::string& path() const { return path_; }

  // DigitCacheListener: each change is written at once. Not synchronised: the cache
  // calls these under its lock. A write that fails is logged
  // (the first of a run of failures only) and otherwise ignored: the cache in memory
  // goes on.
  void EntryAdded(const DigitCacheEntry& entry) override;
  void EntryRemoved(uint64_t id) override;
  void EntryHit(uint64_t id, TimePoint when) override;

  struct Impl;

 private:
  explicit CacheStore(std::unique_ptr<Impl> impl, std::string path);
  void noteWrite(const Result<void>& done, const char* what);

  std::unique_ptr<Impl> impl_;
  std::string path_;
  bool failing_ = false;  // the last write failed (its warning is out)
};
