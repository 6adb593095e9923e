// The digit-image cache as the recognizer uses it: the bounded index of DigitCache,
// kept in a file when asked to, and its confirmed lookup.
//
// Every crop the vision service has read is remembered with its number; a crop that
// matches a remembered one closely enough (and shows no segment-sized difference) is
// answered from memory instead of a paid call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "reading/crop_compare.h"
#include "reading/digit_cache.h"

class CacheStore;

// A score is a cache hit at 0.9 or more, compared in 32-bit floating point.
constexpr float kCacheHitThreshold = 0.9f;
inline bool isCacheHit(float similarity) { return similarity >= kCacheHitThreshold; }

// What the cache answers for one crop: the best entry the search found (for the
// debug lines) and, when the confirmation accepts one, the entry that answers it.
struct CacheAnswer {
  DigitMatch best;
  std::optional<DigitMatch> hit;
};

// The remembered crops, oldest first, searched through the index of DigitCache (the
// same answers as comparing each entry in turn, for a fraction of the work) and
// bounded by its limits: at most 16 entries per number and 4,000 in all, the least
// recently hit going first. With KeepIn it is kept in a file across restarts. Its
// lock is the index's: lookups share it, changes take it exclusively.
class OCRCache {
 public:
  explicit OCRCache(DigitCacheLimits limits = {});
  ~OCRCache();
  OCRCache(const OCRCache&) = delete;
  OCRCache& operator=(const OCRCache&) = delete;

  // Appends an entry, evicting first what the bounds require; the cache takes over
  // `image`. Returns the entry's id.
  uint64_t Add(cv::Mat image, int64_t value, TimePoint when);
  // Number of entries.
  size_t Size() const;
  // Releases every image and empties the list (no log line; see ResetOCRCache), in
  // the file too when there is one.
  void Clear();
  // Keeps the cache in the directory `dir` from now on: what the file there holds
  // replaces what is in memory (within the bounds), and every later change is
  // written to it. Gives the number of entries loaded. Fails with the store's error
  // ("failed to open digit cache in <dir>: ..."), leaving the cache as it was.
  Result<size_t> KeepIn(const std::string& dir);
  // The file, when the cache is kept in one; empty otherwise.
  std::string FilePath() const;

  // The cache's answer for `resized` (a 140x85 crop of the display `displayName`):
  // the best entry when it is a hit that the confirmation accepts, else the best
  // confirmed one among the other hit candidates, else none. The answering entry is
  // marked hit at wall-clock time `when`. One search. With DEBUG set prints
  // "    Best match: ..." and logs "  %s cache: entries=%d, bestSimilarity=%.4f";
  // logs each rejected candidate at Debug level.
  CacheAnswer Answer(const cv::Mat& resized, const std::string& displayName, TimePoint when);

  // Records that entry `id` answered a lookup, at wall-clock time `when`.
  void MarkHit(uint64_t id, TimePoint when);
  // `resized` (a 140x85 crop) shows `value`: the entries that would answer it with
  // another number go, and it is remembered with this one (DigitCache::Correct).
  DigitCorrection Correct(const cv::Mat& resized, int64_t value, TimePoint when);

  // A copy of the entries, oldest first (images shared).
  std::vector<DigitCacheEntry> Entries() const;
  const DigitCache& Index() const { return index_; }

 private:
  DigitCache index_;
  std::unique_ptr<CacheStore> store_;
};

// A new 140x85 image (INTER_LINEAR, aspect not kept), the size every crop is looked
// up, remembered and sent in; empty for an empty input.
cv::Mat resizeForOCR(const cv::Mat& img);

// The best entry and the hit candidates of one query, from one search.
DigitLookup lookUpCache(const cv::Mat& img, const OCRCache& cache);

// Compares `img` with the centre of every entry (margins of a fifth of each side, at
// least 10 px) and gives the best-scoring entry; ties keep the older one, and a score
// of 0 or below never wins. Entries whose centre is not strictly smaller than the
// query in both directions, empty images and images of another type are passed over.
// With DEBUG set prints "    Best match: ..." straight to standard output.
DigitMatch findBestCacheMatch(const cv::Mat& img, const OCRCache& cache);

// Every entry scoring at least the hit threshold, best first (ties: older first), as
// findBestCacheMatch scores them. Used when the best one fails the whole-image
// confirmation: a 98 must still find its own entry when an older 96 scores the same.
std::vector<DigitMatch> findCacheCandidates(const cv::Mat& img, const OCRCache& cache);

// The whole-image confirmation of a match: `m.image` laid over `query` where the
// match found its centre template. A correlation candidate is taken only when this
// agrees: digits that differ by one segment can score 1.0 on the centre alone.
Confirmation confirmCacheMatch(const cv::Mat& query, const DigitMatch& m);

// The cache's answer for `resized` as OCRCache::Answer gives it (with the "Best
// match" line), without marking the hit.
std::optional<DigitMatch> findConfirmedCacheMatch(const cv::Mat& resized, const OCRCache& cache);
