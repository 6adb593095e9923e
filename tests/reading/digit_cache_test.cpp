// The digit cache's index must give every lookup exactly what comparing the query
// with each entry in turn gives (the one-by-one lookup, kept as the reference), stay within its
// bounds by evicting the least recently hit entries, and let a correction replace the entry it
// corrects.
#include "reading/digit_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "digit_crops.h"
#include "support/cache_reference.h"

namespace {

cv::Mat Blank(uint8_t level) {
  return cv::Mat(kDigitCropHeight, kDigitCropWidth, CV_8UC1, cv::Scalar(level));
}

cv::Mat Noise(unsigned seed) {
  cv::Mat m(kDigitCropHeight, kDigitCropWidth, CV_8UC1);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// A few lit pixels on black: windows with hardly any spread.
cv::Mat Sparse(unsigned seed, int pixels) {
  cv::Mat m = Blank(0);
  std::mt19937 rng(seed);
  for (int i = 0; i < pixels; ++i) {
    m.at<uint8_t>(static_cast<int>(rng() % kDigitCropHeight),
                  static_cast<int>(rng() % kDigitCropWidth)) =
        static_cast<uint8_t>(1 + rng() % 255);
  }
  return m;
}

cv::Mat Gradient(bool rising) {
  cv::Mat m(kDigitCropHeight, kDigitCropWidth, CV_8UC1);
  for (int x = 0; x < m.cols; ++x) {
    m.col(x).setTo(rising ? x * 255 / (m.cols - 1) : 255 - x * 255 / (m.cols - 1));
  }
  return m;
}

// Digits in the margins only: the centre, all the cache compares, is of one level.
cv::Mat FlatCentre() {
  cv::Mat m = RenderDigitCrop(188, CropLook{});
  m(cv::Rect(20, 10, 100, 65)).setTo(0);
  return m;
}

cv::Mat Shifted(const cv::Mat& m, int dx, int dy) {
  cv::Mat out;
  const cv::Mat t = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
  cv::warpAffine(m, out, t, m.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
  return out;
}

int RandomValue(std::mt19937& rng) { return 30 + static_cast<int>(rng() % 191); }

// What a long-running cache holds: rendered crops of every number in many looks, with
// the odd entries of a real cache mixed in (duplicates under another number, images of
// other sizes or types, blank, noisy and nearly empty images).
struct Corpus {
  std::vector<cv::Mat> images;
  std::vector<int64_t> values;
  void add(cv::Mat image, int64_t value) {
    images.push_back(std::move(image));
    values.push_back(value);
  }
};

Corpus MakeCorpus(size_t rendered, unsigned seed) {
  std::mt19937 rng(seed);
  Corpus c;
  for (size_t i = 0; i < rendered; ++i) {
    const int value = RandomValue(rng);
    c.add(RenderDigitCrop(value, VariedLook(rng() % 40)), value);
    switch (i) {
      case 10:
        c.add(c.images[5].clone(), c.values[5] + 1);
        break;  // same image, other number
      case 20:
        c.add(c.images[7].clone(), c.values[7]);
        break;
      case 30:
        c.add(Blank(0), 0);
        break;
      case 40:
        c.add(Blank(255), 1);
        break;
      case 50:
        c.add(FlatCentre(), 2);
        break;
      case 60:
        c.add(Noise(seed), 3);
        break;
      case 70:
        c.add(Sparse(seed, 3), 4);
        break;
      case 80:
        c.add(Gradient(false), 5);
        break;
      case 90: {
        cv::Mat colour;
        cv::cvtColor(c.images[3], colour, cv::COLOR_GRAY2BGR);
        c.add(colour, 6);
        break;
      }
      case 100:
        c.add(cv::Mat(), 7);
        break;
      case 110: {
        cv::Mat larger;
        cv::resize(c.images[9], larger, cv::Size(150, 90));
        c.add(larger, 8);
        break;
      }
      case 120:
        c.add(Shifted(c.images[11], 2, -1), c.values[11]);
        break;
      default:
        break;
    }
  }
  return c;
}

std::vector<cv::Mat> MakeQueries(const Corpus& c, size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<cv::Mat> queries;
  while (queries.size() < count) {
    const cv::Mat& some = c.images[rng() % c.images.size()];
    const unsigned kind = rng() % 20;
    if (kind < 10) {
      queries.push_back(RenderDigitCrop(RandomValue(rng), VariedLook(1000 + rng() % 1000)));
    } else if (kind < 12) {
      queries.push_back(RenderDigitCrop(221 + static_cast<int>(rng() % 40), VariedLook(rng())));
    } else if (some.type() == CV_8UC1 &&
               some.size() == cv::Size(kDigitCropWidth, kDigitCropHeight)) {
      if (kind < 15) {
        queries.push_back(some.clone());
      } else if (kind < 18) {
        queries.push_back(
            Shifted(some, static_cast<int>(rng() % 5) - 2, static_cast<int>(rng() % 5) - 2));
      } else {
        cv::Mat dimmer;
        some.convertTo(dimmer, CV_8U, 0.7);
        queries.push_back(dimmer);
      }
    } else {
      const cv::Mat odd[] = {Blank(0), Noise(rng()), Sparse(rng(), 1 + static_cast<int>(rng() % 6)),
                             Gradient(true)};
      queries.push_back(odd[rng() % 4]);
    }
  }
  return queries;
}

// The index's answer (lookUpCache) against the one-by-one comparison's, field by field.
void ExpectSameAnswer(const cv::Mat& query, const OCRCache& cache, const std::string& what) {
  const DigitLookup fast = lookUpCache(query, cache);
  const DigitMatch best = cachereference::findBestCacheMatchOneByOne(query, cache);
  EXPECT_EQ(fast.best.found, best.found) << what;
  EXPECT_EQ(fast.best.index, best.index) << what;
  EXPECT_EQ(fast.best.value, best.value) << what;
  EXPECT_NEAR(fast.best.similarity, best.similarity, 1e-4) << what;
  EXPECT_EQ(fast.best.location, best.location) << what;
  EXPECT_EQ(isCacheHit(fast.best.similarity), isCacheHit(best.similarity)) << what;

  const std::vector<DigitMatch> candidates =
      cachereference::findCacheCandidatesOneByOne(query, cache);
  ASSERT_EQ(fast.candidates.size(), candidates.size()) << what;
  for (size_t k = 0; k < candidates.size(); ++k) {
    EXPECT_EQ(fast.candidates[k].index, candidates[k].index)
        << what << " candidate " << k << ": " << fast.candidates[k].similarity << " against "
        << candidates[k].similarity;
    EXPECT_NEAR(fast.candidates[k].similarity, candidates[k].similarity, 1e-4) << what;
    EXPECT_EQ(fast.candidates[k].location, candidates[k].location) << what << " candidate " << k;
  }
}

// A cache holding the corpus, oldest first, with bounds that keep all of it.
std::unique_ptr<OCRCache> Holding(const Corpus& c) {
  auto cache =
      std::make_unique<OCRCache>(DigitCacheLimits{c.images.size() + 1, c.images.size() + 1});
  for (size_t i = 0; i < c.images.size(); ++i) cache->Add(c.images[i], c.values[i], {});
  return cache;
}

// Queries per shard; QUILLET_CACHE_EQUALITY_QUERIES raises it for a long check.
size_t QueriesPerShard() {
  const char* v = std::getenv("QUILLET_CACHE_EQUALITY_QUERIES");
  return v && *v ? static_cast<size_t>(std::strtoul(v, nullptr, 10)) : 24;
}

class DigitCacheEquality : public ::testing::TestWithParam<int> {};

// Each shard runs in its own process, so the shards share the machine's cores.
TEST_P(DigitCacheEquality, GivesWhatComparingEachEntryGives) {
  const Corpus corpus = MakeCorpus(1500, 42);
  const auto cache = Holding(corpus);
  const auto queries =
      MakeQueries(corpus, QueriesPerShard(), 1000 + static_cast<unsigned>(GetParam()));
  size_t compared = 0;
  for (size_t q = 0; q < queries.size(); ++q) {
    const DigitLookup cost = cache->Index().Lookup(queries[q], kCacheHitThreshold);
    compared += cost.cost.compared + cost.cost.openCV;
    ExpectSameAnswer(queries[q], *cache, "query " + std::to_string(q));
  }
  // The point of the index: most entries are never compared.
  EXPECT_LT(compared, queries.size() * corpus.images.size() / 10);
}

INSTANTIATE_TEST_SUITE_P(Shards, DigitCacheEquality, ::testing::Range(0, 4));

TEST(DigitCache, EdgeCasesGiveWhatComparingEachEntryGives) {
  struct Case {
    const char* name;
    std::vector<cv::Mat> entries;
    cv::Mat query;
  };
  const cv::Mat crop97 = RenderDigitCrop(97, CropLook{});
  const cv::Mat crop98 = RenderDigitCrop(98, VariedLook(3));
  cv::Mat small;
  cv::resize(crop97, small, cv::Size(84, 51));
  const Case cases[] = {
      {"empty cache", {}, crop97},
      {"a stored image is found with score 1", {crop98, crop97}, crop97.clone()},
      {"equal images keep the older entry", {crop98, crop97, crop97.clone()}, crop97},
      {"scores of 0 or below never win", {Gradient(false)}, Gradient(true)},
      {"a blank query matches nothing", {crop97, crop98}, Blank(0)},
      {"a flat centre scores 1 anywhere", {crop98, FlatCentre()}, crop97},
      {"a query no larger than the centre", {crop97}, small},
      {"a colour query",
       {crop97},
       [&] {
         cv::Mat c;
         cv::cvtColor(crop97, c, cv::COLOR_GRAY2BGR);
         return c;
       }()},
      {"empty entries are passed over", {cv::Mat(), crop97}, crop97},
  };
  for (const Case& c : cases) {
    OCRCache cache;
    for (size_t i = 0; i < c.entries.size(); ++i)
      cache.Add(c.entries[i], static_cast<int64_t>(i), {});
    ExpectSameAnswer(c.query, cache, c.name);
  }
}

// ---- Bounds and eviction ---------------------------------------------------------

// Records what the cache reports, as a store would see it.
struct Recorder : DigitCacheListener {
  std::vector<std::string> events;
  void EntryAdded(const DigitCacheEntry& e) override {
    events.push_back("add " + std::to_string(e.id) + "=" + std::to_string(e.value));
  }
  void EntryRemoved(uint64_t id) override { events.push_back("remove " + std::to_string(id)); }
  void EntryHit(uint64_t id, TimePoint) override { events.push_back("hit " + std::to_string(id)); }
};

TimePoint At(int seconds) { return TimePoint(std::chrono::seconds(1700000000 + seconds)); }

std::vector<int64_t> ValuesOf(const DigitCache& cache) {
  std::vector<int64_t> out;
  for (const DigitCacheEntry& e : cache.Entries()) out.push_back(e.value);
  return out;
}

TEST(DigitCache, EvictsTheLeastRecentlyHitOfTheNumberThenOverall) {
  DigitCache cache(DigitCacheLimits{2, 4});
  Recorder seen;
  cache.SetListener(&seen);
  const uint64_t a = cache.Add(RenderDigitCrop(95, VariedLook(1)), 95, At(0));
  cache.Add(RenderDigitCrop(95, VariedLook(2)), 95, At(1));
  cache.Add(RenderDigitCrop(72, VariedLook(3)), 72, At(2));
  cache.MarkHit(a, At(3));
  // A third 95: the 95 hit least recently goes, though it is not the oldest.
  cache.Add(RenderDigitCrop(95, VariedLook(4)), 95, At(4));
  EXPECT_EQ(ValuesOf(cache), (std::vector<int64_t>{95, 72, 95}));
  cache.Add(RenderDigitCrop(80, VariedLook(5)), 80, At(5));
  // Full: the least recently hit of all (the 72) makes room.
  cache.Add(RenderDigitCrop(81, VariedLook(6)), 81, At(6));
  EXPECT_EQ(ValuesOf(cache), (std::vector<int64_t>{95, 95, 80, 81}));
  EXPECT_EQ(seen.events,
            (std::vector<std::string>{"add 1=95", "add 2=95", "add 3=72", "hit 1", "remove 2",
                                      "add 4=95", "add 5=80", "remove 3", "add 6=81"}));
  const auto entries = cache.Entries();
  EXPECT_EQ(entries[0].lastHit, At(3));
  EXPECT_EQ(entries[0].added, At(0));
  // Indices follow the list as it is now, oldest first.
  const DigitLookup l = cache.Lookup(RenderDigitCrop(80, VariedLook(5)), kCacheHitThreshold);
  EXPECT_EQ(l.best.index, 2);
  EXPECT_EQ(l.best.value, 80);
}

TEST(DigitCache, LoadingKeepsTheMostRecentlyHitWithinTheBounds) {
  std::vector<DigitCacheEntry> stored;
  for (int i = 0; i < 6; ++i) {
    // Entry 1 was hit last, entry 5 never.
    const TimePoint hit = i == 1 ? At(100) : At(i);
    stored.push_back(DigitCacheEntry{static_cast<uint64_t>(10 + i),
                                     RenderDigitCrop(60 + i % 2, VariedLook(i)), 60 + i % 2, At(i),
                                     hit});
  }
  DigitCache cache(DigitCacheLimits{2, 3});
  Recorder seen;
  cache.SetListener(&seen);
  cache.Load(stored);
  std::vector<uint64_t> ids;
  for (const DigitCacheEntry& e : cache.Entries()) ids.push_back(e.id);
  // 60s: 10, 12, 14; 61s: 11, 13, 15. Two of each at most, three in all.
  EXPECT_EQ(ids, (std::vector<uint64_t>{11, 14, 15}));
  EXPECT_EQ(seen.events, (std::vector<std::string>{"remove 10", "remove 12", "remove 13"}));
  // Recency survives the restart: the next addition evicts the least recently hit
  // (14, hit at 4 s), and new entries never reuse an id.
  seen.events.clear();
  EXPECT_EQ(cache.Add(RenderDigitCrop(70, CropLook{}), 70, At(200)), 16u);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"remove 14", "add 16=70"}));
  EXPECT_EQ(ValuesOf(cache), (std::vector<int64_t>{61, 61, 70}));
}

// ---- Corrections -----------------------------------------------------------------

TEST(DigitCache, ACorrectionReplacesTheEntriesThatAnsweredWrongly) {
  DigitCache cache;
  const cv::Mat shown = RenderDigitCrop(98, VariedLook(7));
  const uint64_t misread = cache.Add(shown.clone(), 96, At(0));
  // Another frame of the same display: only the camera noise differs.
  CropLook nextFrame = VariedLook(7);
  nextFrame.seed += 1;
  const uint64_t lookalike = cache.Add(RenderDigitCrop(98, nextFrame), 93, At(1));
  const uint64_t other = cache.Add(RenderDigitCrop(72, VariedLook(7)), 72, At(2));

  const DigitCorrection c = cache.Correct(shown, 98, At(3), kCacheHitThreshold);
  EXPECT_EQ(c.removed, (std::vector<uint64_t>{misread, lookalike}));
  ASSERT_TRUE(c.added.has_value());
  const DigitLookup l = cache.Lookup(shown, kCacheHitThreshold);
  EXPECT_EQ(l.best.value, 98);
  EXPECT_EQ(l.best.id, *c.added);
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.Entries().front().id, other);

  // The same correction again changes nothing.
  const DigitCorrection again = cache.Correct(shown, 98, At(4), kCacheHitThreshold);
  EXPECT_TRUE(again.removed.empty());
  EXPECT_FALSE(again.added.has_value());
  EXPECT_EQ(cache.Size(), 2u);
}

}  // namespace
