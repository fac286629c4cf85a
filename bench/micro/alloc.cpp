// The pooled allocator against malloc/free for the hot relay and packet sizes, with 1..N
// threads each doing Get/Put pairs. Compare the two families in the same run (a ratio).

#include "common/pool/alloc.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Touch the first and last byte so neither side can skip the memory.
void PoolPair(benchmark::State& state) {
  const auto size = static_cast<int64_t>(state.range(0));
  for (auto _ : state) {
    tessik::pool::Slice s = tessik::pool::Get(size);
    s.data[0] = 1;
    s.data[s.len - 1] = 2;
    benchmark::DoNotOptimize(s.data);
    (void)tessik::pool::Put(s);
  }
  state.SetItemsProcessed(state.iterations());
}

void MallocPair(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto* p = static_cast<uint8_t*>(std::malloc(size));
    p[0] = 1;
    p[size - 1] = 2;
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

// A burst: take 64 buffers, then give them all back (a relay under load holds many at once,
// which defeats malloc's single-slot fast path).
void PoolBurst(benchmark::State& state) {
  const auto size = static_cast<int64_t>(state.range(0));
  tessik::pool::Slice held[64];
  for (auto _ : state) {
    for (auto& h : held) {
      h = tessik::pool::Get(size);
      h.data[0] = 1;
    }
    for (auto& h : held) (void)tessik::pool::Put(h);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}

void MallocBurst(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  uint8_t* held[64];
  for (auto _ : state) {
    for (auto& h : held) {
      h = static_cast<uint8_t*>(std::malloc(size));
      h[0] = 1;
    }
    for (auto* h : held) std::free(h);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}

const int kMaxThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(16384)->Arg(32768);
  for (int t = 1; t <= kMaxThreads; t *= 2) b->Threads(t);
  b->UseRealTime();
}

}  // namespace

BENCHMARK(PoolPair)->Apply(Sizes);
BENCHMARK(MallocPair)->Apply(Sizes);
BENCHMARK(PoolBurst)->Apply(Sizes);
BENCHMARK(MallocBurst)->Apply(Sizes);
