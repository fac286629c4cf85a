// Fake-IP writes to cache.db from concurrent writers, every commit synced. The same work with
// group commit switched off (one commit per write) is the comparison in the same run.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "component/profile/cachefile/cache_file.h"
#include "component/profile/cachefile/fakeip_store.h"

namespace {

using tessik::cachefile::CacheFile;

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<CacheFile> cache;

  explicit Fixture(size_t maxBatch) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessik-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    tessik::cachefile::Options options;
    options.store.maxBatch = maxBatch;
    cache = CacheFile::Open((dir / "cache.db").string(), options);
  }
  ~Fixture() {
    cache.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture* gFixture = nullptr;

void SetUp(const benchmark::State& state) {
  gFixture = new Fixture(static_cast<size_t>(state.range(0)));
}

void TearDown(const benchmark::State&) {
  delete gFixture;
  gFixture = nullptr;
}

// Arg: most writes per commit (1 = no group commit).
void BM_FakeIpWrites(benchmark::State& state) {
  auto store = gFixture->cache->FakeIpStore();
  uint32_t next = 0xc6120000u + (static_cast<uint32_t>(state.thread_index()) << 12);
  for (auto _ : state) {
    const uint32_t v = next++;
    store.PutByIP(
        tessik::net::IpAddr::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)),
        "host.example.com");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FakeIpWrites)
    ->Setup(SetUp)
    ->Teardown(TearDown)
    ->Arg(256)
    ->Arg(1)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
