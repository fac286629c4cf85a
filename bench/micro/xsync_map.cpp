// Concurrent map reads against the usual alternative, a std::shared_mutex around a
// std::unordered_map, in the same run. Compare the two lines of each thread count.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/xsync/map.h"

namespace {

constexpr int64_t kKeys = 100'000;

uint64_t KeyAt(uint64_t i) {
  return i * 0x9E3779B97F4A7C15ULL;
}

tessik::xsync::Map<uint64_t, uint64_t>& IntMap() {
  static auto* map = [] {
    auto* m = new tessik::xsync::Map<uint64_t, uint64_t>;
    for (int64_t i = 0; i < kKeys; ++i) m->Store(KeyAt(i), i);
    return m;
  }();
  return *map;
}

struct LockedMap {
  std::shared_mutex mu;
  std::unordered_map<uint64_t, uint64_t> map;
  std::pair<uint64_t, bool> Load(uint64_t key) {
    std::shared_lock lock(mu);
    auto it = map.find(key);
    if (it == map.end()) return {0, false};
    return {it->second, true};
  }
};

LockedMap& Baseline() {
  static auto* locked = [] {
    auto* l = new LockedMap;
    for (int64_t i = 0; i < kKeys; ++i) l->map.emplace(KeyAt(i), i);
    return l;
  }();
  return *locked;
}

std::vector<std::string>& StringKeys() {
  static auto* keys = [] {
    auto* k = new std::vector<std::string>;
    for (int64_t i = 0; i < kKeys; ++i) k->push_back("10.0.0." + std::to_string(i) + ":443");
    return k;
  }();
  return *keys;
}

tessik::xsync::Map<std::string, uint64_t>& StringMap() {
  static auto* map = [] {
    auto* m = new tessik::xsync::Map<std::string, uint64_t>;
    for (int64_t i = 0; i < kKeys; ++i) m->Store(StringKeys()[i], i);
    return m;
  }();
  return *map;
}

template <typename LoadFn>
void RunLoads(benchmark::State& state, LoadFn&& load) {
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  uint64_t found = 0;
  for (auto _ : state) {
    found += load(i % kKeys);
    i += 104'729;  // a prime stride walks all keys in a cache-unfriendly order
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

void BM_XsyncMapLoad(benchmark::State& state) {
  auto& map = IntMap();
  RunLoads(state, [&](uint64_t i) { return map.Load(KeyAt(i)).second; });
}

void BM_SharedMutexMapLoad(benchmark::State& state) {
  auto& locked = Baseline();
  RunLoads(state, [&](uint64_t i) { return locked.Load(KeyAt(i)).second; });
}

void BM_XsyncMapLoadStringKey(benchmark::State& state) {
  auto& map = StringMap();
  auto& keys = StringKeys();
  RunLoads(state, [&](uint64_t i) { return map.Load(keys[i]).second; });
}

void BM_XsyncMapStoreExisting(benchmark::State& state) {
  auto& map = IntMap();
  RunLoads(state, [&](uint64_t i) {
    map.Store(KeyAt(i), i);
    return true;
  });
}

const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

// Warm the tables before timing starts, so the first measured thread count does not pay
// for building them.
const bool kWarm = [] {
  IntMap();
  Baseline();
  StringMap();
  return true;
}();

}  // namespace

BENCHMARK(BM_XsyncMapLoad)->ThreadRange(1, kCores)->UseRealTime();
BENCHMARK(BM_SharedMutexMapLoad)->ThreadRange(1, kCores)->UseRealTime();
BENCHMARK(BM_XsyncMapLoadStringKey)->Threads(1)->Threads(kCores)->UseRealTime();
BENCHMARK(BM_XsyncMapStoreExisting)->Threads(1)->UseRealTime();
