// The digit cache's lookup as it was before its index: the query compared with every
// entry in turn (ScoreCacheEntry on each, oldest first). Kept as the reference the
// index is tested and measured against; no debug line.
#pragma once

#include <algorithm>
#include <vector>

#include "reading/ocr_cache.h"

namespace cachereference {

inline DigitMatch matchOf(size_t i, const DigitCacheEntry& entry, const EntryScore& s) {
  DigitMatch m;
  m.found = true;
  m.index = static_cast<int>(i);
  m.id = entry.id;
  m.value = entry.value;
  m.similarity = s.similarity;
  m.location = s.location;
  m.marginX = s.marginX;
  m.marginY = s.marginY;
  m.image = entry.image;
  return m;
}

// The best-scoring entry; ties keep the older one, and a score of 0 or below never wins.
inline DigitMatch findBestCacheMatchOneByOne(const cv::Mat& img, const OCRCache& cache) {
  DigitMatch best;
  if (img.empty()) return best;
  const std::vector<DigitCacheEntry> entries = cache.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto score = ScoreCacheEntry(img, entries[i].image);
    if (!score || !(score->similarity > best.similarity)) continue;
    best = matchOf(i, entries[i], *score);
  }
  return best;
}

// Every entry scoring at least the hit threshold, best first (ties: older first).
inline std::vector<DigitMatch> findCacheCandidatesOneByOne(const cv::Mat& img,
                                                           const OCRCache& cache) {
  std::vector<DigitMatch> out;
  if (img.empty()) return out;
  const std::vector<DigitCacheEntry> entries = cache.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto score = ScoreCacheEntry(img, entries[i].image);
    if (score && isCacheHit(score->similarity)) out.push_back(matchOf(i, entries[i], *score));
  }
  std::stable_sort(out.begin(), out.end(), [](const DigitMatch& a, const DigitMatch& b) {
    return a.similarity > b.similarity;
  });
  return out;
}

}  // namespace cachereference
