/*
 * Answers a crop from remembered ones in two stages: a correlation search through the index
 * proposes entries, then a whole-image comparison accepts or rejects them. Answer runs both and
 * marks the winning entry, while the free functions work on a const cache and leave the hit
 * records alone. Changes go through the index, which reports them to the attached store through a
 * plain pointer, so that pointer must be cleared before the store goes.
 */
#include "reading/ocr_cache.h"

#include <opencv2/imgproc.hpp>

#include "common/log.h"
#include "reading/cache_store.h"

OCRCache::OCRCache(DigitCacheLimits limits) : index_(limits) {}

// Members are destroyed in reverse order of declaration, so store_ goes before index_; detaching
// first keeps the index from holding a pointer to a dead listener.
OCRCache::~OCRCache() { index_.SetListener(nullptr); }

uint64_t OCRCache::Add(cv::Mat image, int64_t value, TimePoint when) {
  return index_.Add(std::move(image), value, when);
}

size_t OCRCache::Size() const { return index_.Size(); }

void OCRCache::Clear() { index_.Clear(); }

Result<size_t> OCRCache::KeepIn(const std::string& dir) {
  auto opened = CacheStore::Open(dir);
  if (!opened) return tl::make_unexpected(opened.error());
  // Nothing is touched until the open has succeeded, so a failure leaves the cache unchanged. The
  // old listener is detached first because the assignment below destroys the store it points to.
  index_.SetListener(nullptr);
  store_ = std::move(opened->store);
  // Loading reports the entries the bounds leave out, so the file drops them too.
  index_.SetListener(store_.get());
  index_.Load(std::move(opened->entries));
  return index_.Size();
}

std::string OCRCache::FilePath() const { return store_ ? store_->path() : std::string(); }

void OCRCache::MarkHit(uint64_t id, TimePoint when) { index_.MarkHit(id, when); }

DigitCorrection OCRCache::Correct(const cv::Mat& resized, int64_t value, TimePoint when) {
  // Passes the same threshold as the lookups, so both agree on which scores count as a hit.
  return index_.Correct(resized, value, when, kCacheHitThreshold);
}

std::vector<DigitCacheEntry> OCRCache::Entries() const { return index_.Entries(); }

namespace {

void printBestMatch(const DigitMatch& best) {
  if (DEBUG && best.found) {
    printRaw("    Best match: cache[%d] value=%d similarity=%.4f\n", best.index, best.value,
             best.similarity);
  }
}

bool confirmCandidate(const cv::Mat& query, const DigitMatch& m) {
  const Confirmation c = confirmCacheMatch(query, m);
  if (!c.same) {
    logMessage(LogTarget::Console, LogLevel::Debug,
               "    Cache candidate rejected: cache[%d] value=%d similarity=%.4f "
               "confirmation=%.3f",
               m.index, m.value, m.similarity, c.score);
  }
  return c.same;
}

// The confirmed answer among what one lookup found.
std::optional<DigitMatch> confirmedMatch(const cv::Mat& resized, const DigitLookup& found) {
  const DigitMatch& best = found.best;
  if (!best.found || !isCacheHit(best.similarity)) return std::nullopt;
  if (confirmCandidate(resized, best)) return best;
  // The best entry shows other digits; one scoring as high or just below may be this
  // very number.
  for (const DigitMatch& other : found.candidates) {
    // The best entry was rejected just above; skipping it by position avoids confirming it twice.
    if (other.index != best.index && confirmCandidate(resized, other)) return other;
  }
  return std::nullopt;
}

}  // namespace

// One pass down and back: the search, then the confirmation of its candidates, the
// best first. Should the best entry show other digits, one scoring as high or just
// below may be this very number.
CacheAnswer OCRCache::Answer(const cv::Mat& resized, const std::string& displayName,
                             TimePoint when) {
  const DigitLookup found =
      resized.empty() ? DigitLookup{} : index_.Lookup(resized, kCacheHitThreshold);
  printBestMatch(found.best);
  if (DEBUG) {
    logMessage(LogTarget::Console, LogLevel::Debug, "  %s cache: entries=%d, bestSimilarity=%.4f",
               displayName, Size(), found.best.similarity);
  }
  CacheAnswer answer{found.best, std::nullopt};
  // The best entry is reported even without a hit: a score of 0.85 returns it with hit empty, and
  // no confirmation runs.
  if (!found.best.found || !isCacheHit(found.best.similarity)) return answer;
  std::vector<const DigitMatch*> candidates{&found.best};
  for (const DigitMatch& other : found.candidates) {
    if (other.index != found.best.index) candidates.push_back(&other);
  }
  for (const DigitMatch* m : candidates) {
    // Subtracting the margins from where the centre template landed gives the offset of the
    // entry's whole image: a 140x85 entry has margins 28 and 17, so a match at (30, 18) shifts it
    // by (2, 1).
    const Confirmation c = ConfirmSameImage(resized, m->image, m->location.x - m->marginX,
                                            m->location.y - m->marginY);
    if (c.same) {
      answer.hit = *m;
      // Hit times steer eviction, so only a confirmed entry is marked. The id is used because
      // positions can shift when another thread corrects the cache after the search.
      index_.MarkHit(m->id, when);
      return answer;
    }
    logMessage(LogTarget::Console, LogLevel::Debug,
               "    Cache candidate rejected: cache[%d] value=%d similarity=%.4f "
               "confirmation=%.3f",
               m->index, m->value, m->similarity, c.score);
  }
  return answer;
}

cv::Mat resizeForOCR(const cv::Mat& img) {
  if (img.empty()) return {};
  try {
    cv::Mat out;
    cv::resize(img, out, cv::Size(kDigitCropWidth, kDigitCropHeight), 0, 0, cv::INTER_LINEAR);
    return out;
  } catch (const cv::Exception&) {
    // A resize that OpenCV refuses gives the same empty image as an empty input.
    return {};
  }
}

DigitLookup lookUpCache(const cv::Mat& img, const OCRCache& cache) {
  if (img.empty()) return {};
  return cache.Index().Lookup(img, kCacheHitThreshold);
}

DigitMatch findBestCacheMatch(const cv::Mat& img, const OCRCache& cache) {
  DigitMatch best = lookUpCache(img, cache).best;
  printBestMatch(best);
  return best;
}

std::vector<DigitMatch> findCacheCandidates(const cv::Mat& img, const OCRCache& cache) {
  return lookUpCache(img, cache).candidates;
}

Confirmation confirmCacheMatch(const cv::Mat& query, const DigitMatch& m) {
  return ConfirmSameImage(query, m.image, m.location.x - m.marginX, m.location.y - m.marginY);
}

std::optional<DigitMatch> findConfirmedCacheMatch(const cv::Mat& resized, const OCRCache& cache) {
  const DigitLookup found = lookUpCache(resized, cache);
  printBestMatch(found.best);
  return confirmedMatch(resized, found);
}
