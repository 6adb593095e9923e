// The digit-image cache: every crop the vision service has read, with its number,
// bounded in size and quick to search.
//
// A lookup gives exactly what comparing the query with every entry in turn gives
// (ScoreCacheEntry on each, oldest first, the first highest score winning): the same
// best entry, score, placement and candidates. It gets there without comparing most
// entries. Each entry's centre template is summed over a grid of small regions once,
// when it is added; a query is summed over the same regions at every placement, once
// per lookup. Since no pixel exceeds 255, the correlation over a region can never
// exceed 255 times the smaller of the two sums, which bounds an entry's score from
// above at every placement for a few operations per region. Entries are then taken in
// the order of their bounds: a finer grid bounds each placement, the placements it
// leaves are compared exactly (in integers), and wherever two figures are too close
// to call, OpenCV's own comparison decides. The search stops when no bound left can
// reach the best score found (or the candidate threshold, when lower).
//
// Bounds: at most `perValue` entries per number and `total` in all; adding beyond
// either evicts the least recently hit entry (of that number, or overall). With the
// defaults the entries hold about 50 MB of pixels at most.
//
// Thread safety: lookups share a lock; adding, marking hits, correcting and emptying
// take it exclusively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "common/types.h"

// The size every crop is resized to before it is looked up or remembered.
constexpr int kDigitCropWidth = 140;
constexpr int kDigitCropHeight = 85;

// One remembered crop.
struct DigitCacheEntry {
  uint64_t id = 0;    // unique within a cache (and its store); grows with each addition
  cv::Mat image;      // the crop; shared with the cache, never written after adding
  int64_t value = 0;  // the number read from it
  TimePoint added;    // wall clock, when it was first remembered
  TimePoint lastHit;  // wall clock, when it last answered a lookup (`added` until then)
};

// One entry as a lookup scored it.
struct DigitMatch {
  bool found = false;
  int index = -1;  // position of the entry in the cache, oldest first
  uint64_t id = 0;
  int64_t value = 0;
  float similarity = 0;  // TM_CCOEFF_NORMED maximum, 0 without an entry
  cv::Point location;    // top-left of the entry's centre template in the query
  int marginX = 0;       // where that template starts inside the entry's image
  int marginY = 0;
  cv::Mat image;  // the entry's image (shares the cache's pixels)
};

// The outcome of one lookup.
struct DigitLookup {
  // The highest-scoring entry; ties keep the older one, and a score of 0 or below
  // never wins (then `found` is false and the similarity 0).
  DigitMatch best;
  // Every entry scoring at least the threshold given to Lookup, best first, ties
  // older first.
  std::vector<DigitMatch> candidates;
  // What the search cost: entries whose fine bounds were computed, entries compared
  // exactly at the placements those left, and entries OpenCV compared.
  struct Cost {
    size_t fineBounds = 0;
    size_t compared = 0;
    size_t placements = 0;
    size_t openCV = 0;
  } cost;
};

// The score of one entry against `query`, as the cache has always compared them: the
// entry's centre (margins of a fifth of each side, at least 10 px) is found in the
// query with matchTemplate (TM_CCOEFF_NORMED), and the maximum of the result map is
// the score, `location` its first place. Nothing when the entry cannot be compared:
// an empty image, an image of another type than the query, or a centre not strictly
// narrower and lower than the query.
struct EntryScore {
  float similarity = 0;
  cv::Point location;
  int marginX = 0;
  int marginY = 0;
};
std::optional<EntryScore> ScoreCacheEntry(const cv::Mat& query, const cv::Mat& image);

struct DigitCacheLimits {
  size_t perValue = 16;
  size_t total = 4000;
};

// Where the cache reports every change, to keep a copy elsewhere (a file). Called
// with the cache's lock held, in the order the changes happen; must not call back
// into the cache.
class DigitCacheListener {
 public:
  virtual ~DigitCacheListener() = default;
  virtual void EntryAdded(const DigitCacheEntry& entry) = 0;
  virtual void EntryRemoved(uint64_t id) = 0;
  virtual void EntryHit(uint64_t id, TimePoint when) = 0;
};

// What Correct changed.
struct DigitCorrection {
  std::vector<uint64_t> removed;  // entries that answered the crop with another number
  std::optional<uint64_t> added;  // the corrected crop, unless it was already there
};

class DigitCache {
 public:
  explicit DigitCache(DigitCacheLimits limits = {});
  ~DigitCache();
  DigitCache(const DigitCache&) = delete;
  DigitCache& operator=(const DigitCache&) = delete;

  // Remembers `image` (shared, not copied: the caller must not write to it) read as
  // `value` at wall-clock time `now`, evicting first what the bounds require. Returns
  // the new entry's id.
  uint64_t Add(cv::Mat image, int64_t value, TimePoint now);

  // Takes entries as a store kept them (ids and times as given, oldest first by id),
  // applying the bounds; replaces whatever the cache held. Entries evicted here are
  // reported to the listener as removed.
  void Load(std::vector<DigitCacheEntry> entries);

  // The best entry for `query` and every entry scoring at least `threshold`, exactly
  // as scoring each entry with ScoreCacheEntry would give them.
  DigitLookup Lookup(const cv::Mat& query, float threshold) const;

  // Records that entry `id` answered a lookup (it becomes the most recently hit).
  // Unknown ids are ignored.
  void MarkHit(uint64_t id, TimePoint now);

  // The review page's correction: `image` shows `value`. Every entry scoring at least
  // `threshold` that would answer the image (ConfirmSameImage agrees at its place)
  // with another number is removed, and the image is remembered with the right one
  // unless an entry with exactly these pixels and that number is already there.
  DigitCorrection Correct(const cv::Mat& image, int64_t value, TimePoint now, float threshold);

  size_t Size() const;
  // A copy of the entries, oldest first (images shared).
  std::vector<DigitCacheEntry> Entries() const;
  // Removes every entry (each reported to the listener) and releases its image.
  void Clear();

  // Reports later changes to `listener` (not owned; null stops reporting).
  void SetListener(DigitCacheListener* listener);

 private:
  struct Slot;
  struct Contender;

  uint64_t addLocked(cv::Mat image, int64_t value, TimePoint now);
  void insertLocked(DigitCacheEntry entry);
  void makeRoomLocked(int64_t value);
  void removeAtLocked(size_t pos);
  size_t findLocked(uint64_t id) const;
  DigitLookup lookupLocked(const cv::Mat& query, float threshold) const;
  DigitLookup lookupOneByOne(const cv::Mat& query, float threshold) const;
  DigitLookup resolve(const cv::Mat& query, std::vector<Contender> contenders, float threshold,
                      DigitLookup::Cost cost) const;
  DigitMatch matchAt(size_t pos, float similarity, cv::Point location) const;

  DigitCacheLimits limits_;
  mutable std::shared_mutex mu_;
  std::vector<Slot> slots_;          // oldest first
  std::vector<int16_t> coarseSums_;  // quantized region sums, coarse grid, in slot order
  std::vector<uint8_t> fineSums_;    // the same on the fine grid
  uint64_t nextId_ = 1;
  uint64_t tick_ = 0;  // recency clock: higher is more recent
  DigitCacheListener* listener_ = nullptr;
};
