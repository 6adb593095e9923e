// Cost of one digit-cache lookup as the cache grows: the one-by-one comparison of the
// query with every entry (BM_FindBestCacheMatch, the reference) against the bounded
// search of the cache's index (BM_CacheLookup), on the same entries and queries.
//
// Entries are rendered display crops: the numbers 30 to 220 in turn, each new round
// in another look of the camera (tilt, shift, light, blur, noise), so a cache of
// 10,000 holds about 52 looks of every number. Each iteration looks up four queries:
// two numbers the cache holds, in a look it has not seen, and two it does not hold.
//
// A start with a kept cache (BM_CacheStart, 4,000 entries, its median is the figure
// quoted) loads the file as the program does, with OpenCV's pool as the program sets
// it; BM_CacheStartRead and BM_CacheStartIndex time its two parts apart.
// Run: build/quillet_bench --benchmark_filter=Cache
//      build/quillet_bench --benchmark_filter=CacheStart --benchmark_repetitions=9
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "common/worker_threads.h"
#include "digit_crops.h"
#include "reading/cache_store.h"
#include "reading/digit_cache.h"
#include "reading/ocr_cache.h"
#include "support/cache_reference.h"

namespace {

constexpr int kFirstValue = 30;
constexpr int kValues = 191;  // 30..220

struct Corpus {
  std::vector<cv::Mat> entries;
  std::vector<cv::Mat> queries;
};

const Corpus& CorpusOf(size_t n) {
  static std::map<size_t, Corpus> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  Corpus c;
  for (size_t i = 0; i < n; ++i) {
    const int value = kFirstValue + static_cast<int>(i % kValues);
    c.entries.push_back(RenderDigitCrop(value, VariedLook(static_cast<unsigned>(i / kValues))));
  }
  const unsigned unseen = 100000;
  c.queries = {RenderDigitCrop(97, VariedLook(unseen)), RenderDigitCrop(72, VariedLook(unseen + 1)),
               RenderDigitCrop(236, VariedLook(unseen + 2)),
               RenderDigitCrop(249, VariedLook(unseen + 3))};
  return made.emplace(n, std::move(c)).first->second;
}

// Both lookups search the same cache, with bounds that keep every entry.
std::unique_ptr<OCRCache> Holding(const Corpus& c) {
  auto cache = std::make_unique<OCRCache>(DigitCacheLimits{c.entries.size(), c.entries.size()});
  for (size_t i = 0; i < c.entries.size(); ++i)
    cache->Add(c.entries[i], static_cast<int64_t>(i), {});
  return cache;
}

// The reference: every entry compared in turn, one scan per query (the second scan
// for the candidates, needed when the best entry is rejected, is left out in its
// favour).
void BM_FindBestCacheMatch(benchmark::State& state) {
  const Corpus& c = CorpusOf(static_cast<size_t>(state.range(0)));
  const auto cache = Holding(c);
  for (auto _ : state) {
    for (const cv::Mat& q : c.queries)
      benchmark::DoNotOptimize(cachereference::findBestCacheMatchOneByOne(q, *cache));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.queries.size()));
}

// The index: the best entry and every hit candidate from one search.
void BM_CacheLookup(benchmark::State& state) {
  const Corpus& c = CorpusOf(static_cast<size_t>(state.range(0)));
  const auto cache = Holding(c);
  for (auto _ : state) {
    for (const cv::Mat& q : c.queries) benchmark::DoNotOptimize(lookUpCache(q, *cache));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.queries.size()));
}

// Memory of a cache filled to its default bounds: the resident size it adds, per
// entry and in all (the counters; the time is of no interest).
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void BM_CacheMemory(benchmark::State& state) {
  const DigitCacheLimits limits;
  const Corpus& c = CorpusOf(limits.total);
  for (auto _ : state) {
    const long before = ResidentBytes();
    auto cache = std::make_unique<DigitCache>(limits);
    // Each entry owns its pixels, as the recognizer's resized crops do.
    for (size_t i = 0; i < c.entries.size(); ++i)
      cache->Add(c.entries[i].clone(), static_cast<int64_t>(i), {});
    const long after = ResidentBytes();
    state.counters["MB"] = static_cast<double>(after - before) / 1e6;
    state.counters["bytes_per_entry"] =
        static_cast<double>(after - before) / static_cast<double>(cache->Size());
  }
}

}  // namespace

BENCHMARK(BM_CacheMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// A kept cache of the corpus of `n` entries in a new directory: written as the store
// writes entries now, or (`older`) rows as the store wrote them before its images
// were compressed for reading speed (PNG at OpenCV's default level). Gives the
// directory, empty when it cannot be made.
std::string KeptCache(size_t n, bool older) {
  const Corpus& c = CorpusOf(n);
  char dirTemplate[] = "/tmp/quillet-cache-start.XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  if (!older) {
    OCRCache writer(DigitCacheLimits{n, n});
    if (!writer.KeepIn(dir)) return {};
    for (size_t i = 0; i < n; ++i)
      writer.Add(c.entries[i], kFirstValue + static_cast<int64_t>(i % kValues), {});
    return dir;
  }
  if (!CacheStore::Open(dir)) return {};
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/" + kCacheFileName).c_str(), &db) != SQLITE_OK) return {};
  sqlite3_stmt* insert = nullptr;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO entries VALUES (?1, ?2, ?3, 0, 0)", -1, &insert, nullptr);
  for (size_t i = 0; i < n; ++i) {
    std::vector<uchar> png;
    cv::imencode(".png", c.entries[i], png);
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
    sqlite3_bind_int64(insert, 2, kFirstValue + static_cast<int64_t>(i % kValues));
    sqlite3_bind_blob(insert, 3, png.data(), static_cast<int>(png.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return dir;
}

// A start with a kept cache of N entries (range 0), written now or before (range 1):
// the file opened and read, every entry decoded and indexed, until the first lookup
// can be answered.
void BM_CacheStart(benchmark::State& state) {
  SetOpenCvWorkerThreads();
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string dir = KeptCache(n, state.range(1) != 0);
  if (dir.empty()) {
    state.SkipWithError("cannot make the cache file");
    return;
  }
  for (auto _ : state) {
    OCRCache cache(DigitCacheLimits{n, n});
    auto loaded = cache.KeepIn(dir);
    if (!loaded || *loaded != n) state.SkipWithError("the entries did not load");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CacheStart)
    ->Args({4000, 0})
    ->Args({4000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The two parts of a start apart: the file read (rows and images), and the index
// built from what it gave.
void BM_CacheStartRead(benchmark::State& state) {
  SetOpenCvWorkerThreads();
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string dir = KeptCache(n, state.range(1) != 0);
  if (dir.empty()) {
    state.SkipWithError("cannot make the cache file");
    return;
  }
  for (auto _ : state) {
    auto opened = CacheStore::Open(dir);
    if (!opened || opened->entries.size() != n) state.SkipWithError("the entries did not load");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CacheStartRead)
    ->Args({4000, 0})
    ->Args({4000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CacheStartIndex(benchmark::State& state) {
  SetOpenCvWorkerThreads();
  const Corpus& c = CorpusOf(static_cast<size_t>(state.range(0)));
  std::vector<DigitCacheEntry> rows;
  for (size_t i = 0; i < c.entries.size(); ++i) {
    rows.push_back(DigitCacheEntry{
        i + 1, c.entries[i].clone(), kFirstValue + static_cast<int64_t>(i % kValues), {}, {}});
  }
  for (auto _ : state) {
    DigitCache cache(DigitCacheLimits{c.entries.size(), c.entries.size()});
    cache.Load(rows);
    if (cache.Size() != c.entries.size()) state.SkipWithError("the entries did not load");
  }
}
BENCHMARK(BM_CacheStartIndex)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindBestCacheMatch)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheLookup)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
