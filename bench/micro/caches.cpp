// Get rate of the LRU and ARC caches at the DNS answer cache's default size (4096), on hits
// spread over every entry.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/arc/arc.h"
#include "common/lru/lru_cache.h"

namespace {

constexpr int kEntries = 4096;

std::vector<std::string> Questions() {
  std::vector<std::string> keys;
  for (int i = 0; i < kEntries; ++i) keys.push_back("host" + std::to_string(i) + ".example.:1:1");
  return keys;
}

const auto kExpiry = std::chrono::system_clock::now() + std::chrono::hours(1);

void BM_LruGet(benchmark::State& state) {
  const auto keys = Questions();
  tessik::lru::LruCache<std::string, uint64_t> cache(tessik::lru::WithSize(kEntries),
                                                     tessik::lru::WithStale(true));
  for (int i = 0; i < kEntries; ++i) cache.SetWithExpire(keys[i], i, kExpiry);
  size_t i = 0;
  uint64_t hits = 0;
  for (auto _ : state) {
    hits += std::get<2>(cache.GetWithExpire(keys[i]));
    i = (i + 1531) % kEntries;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}

void BM_LruGetWithAge(benchmark::State& state) {
  const auto keys = Questions();
  tessik::lru::LruCache<std::string, uint64_t> cache(tessik::lru::WithSize(kEntries),
                                                     tessik::lru::WithAge(600));
  for (int i = 0; i < kEntries; ++i) cache.Set(keys[i], i);
  size_t i = 0;
  uint64_t hits = 0;
  for (auto _ : state) {
    hits += cache.Get(keys[i]).second;
    i = (i + 1531) % kEntries;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}

void BM_ArcGet(benchmark::State& state) {
  const auto keys = Questions();
  tessik::arc::ARC<std::string, uint64_t> cache(tessik::arc::WithSize(kEntries));
  for (int i = 0; i < kEntries; ++i) cache.SetWithExpire(keys[i], i, kExpiry);
  size_t i = 0;
  uint64_t hits = 0;
  for (auto _ : state) {
    hits += std::get<2>(cache.GetWithExpire(keys[i]));
    i = (i + 1531) % kEntries;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LruGet);
BENCHMARK(BM_LruGetWithAge);
BENCHMARK(BM_ArcGet);
