// Masking throughput of MaskWebSocket against a plain byte loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/net/websocket.h"

namespace {

void BM_MaskWebSocket(benchmark::State& state) {
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    tessik::net::MaskWebSocket(0x9a3c5e71u, payload);
    benchmark::DoNotOptimize(payload.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MaskWebSocket)->Arg(125)->Arg(1400)->Arg(16384);

void BM_MaskBytewise(benchmark::State& state) {
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5a);
  const uint32_t key = 0x9a3c5e71u;
  for (auto _ : state) {
    for (size_t i = 0; i < payload.size(); ++i) {
      payload[i] ^= static_cast<uint8_t>(key >> (8 * (i % 4)));
    }
    benchmark::DoNotOptimize(payload.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MaskBytewise)->Arg(125)->Arg(1400)->Arg(16384);

}  // namespace
