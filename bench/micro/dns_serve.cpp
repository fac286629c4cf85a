// The DNS server's serve path in process: parse a query, run the handler chain, pack the reply
// (compressed) into the output buffer, at hand or through the chain's tasks. Fake-IP answers
// and answer-cache hits, with the heap allocations of one query counted; the cache-hit
// variants with 1 and 8 records show that the count does not grow with the records of an
// answer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "dns/answer_cache.h"
#include "dns/enhancer.h"
#include "dns/middleware.h"
#include "dns/msg/msg.h"
#include "dns/server.h"

// Counting replacements of the global allocation functions; GCC cannot see that the pairs
// match once they are inlined into library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> gAllocations{0};

}  // namespace

void* operator new(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

using namespace tessik;
using namespace tessik::dnsmsg;

constexpr int kNames = 100;

std::vector<std::vector<uint8_t>> Queries(uint16_t type, int names = kNames) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < names; ++i) {
    Msg q;
    q.SetQuestion("host" + std::to_string(i) + ".bench.example.", type);
    q.extra.push_back(NewOPT(1232));
    out.push_back(*q.Pack());
  }
  return out;
}

// The resolver's cache-hit path: a copy of the stored answer with its TTLs counted down.
class CacheOnlyResolver : public dns::QueryResolver {
 public:
  explicit CacheOnlyResolver(int records) : cache_(dns::newCache("", 0)) {
    auto now = dns::WallClock::now();
    for (int i = 0; i < kNames; ++i) {
      Msg answer;
      answer.SetQuestion("host" + std::to_string(i) + ".bench.example.", TypeA);
      answer.response = true;
      for (int r = 0; r < records; ++r) {
        answer.answer.push_back(
            NewA(answer.question[0].name, 3600, net::IpAddr::V4(192, 0, 2, uint8_t(r + 1))));
      }
      dns::putMsgToCache(*cache_, answer.question[0], answer, now);
    }
  }
  Task<Result<Msg>> ExchangeContext(context::ContextPtr, const Msg& q) override {
    co_return Hit(q);
  }
  std::optional<Result<Msg>> ExchangeNow(const Msg& q) override { return Hit(q); }
  Result<Msg> Hit(const Msg& q) {
    auto hit = dns::getMsgFromCache(*cache_, q.question[0]);
    if (!hit) return Fail("miss");
    dns::prepareCachedMsg(*hit, dns::WallClock::now());
    return std::move(hit->msg);
  }
  bool IPv6() const override { return true; }

 private:
  std::shared_ptr<dns::dnsCache> cache_;
};

// The reply as the UDP listener makes it: at hand when the chain has it (`now`), else through
// the chain's tasks.
Task<Result<size_t>> Reply(dns::Service& service, const Msg& q, std::span<uint8_t> out, bool now) {
  if (now) {
    if (auto n = dns::ServeDNSNow(service, q, out, true)) co_return std::move(*n);
  }
  co_return co_await dns::ServeDNS(service, q, out, true);
}

void Serve(benchmark::State& state, dns::Service& service, uint16_t type, bool now,
           int names = kNames) {
  auto queries = Queries(type, names);
  std::vector<uint8_t> out(MaxMsgSize);
  boost::asio::io_context io;
  auto loop = [&]() -> Task<void> {
    size_t i = 0;
    uint64_t bytes = 0;
    // Warm every name once so the measured loop sees steady state (assigned fake IPs,
    // recycled coroutine frames).
    for (const auto& wire : queries) {
      Msg q;
      (void)q.Unpack(wire);
      (void)co_await Reply(service, q, out, now);
    }
    uint64_t before = gAllocations.load();
    for (auto _ : state) {
      Msg q;
      if (!q.Unpack(queries[i])) state.SkipWithError("unpack");
      auto n = co_await Reply(service, q, out, now);
      if (!n) state.SkipWithError("serve");
      bytes += n ? *n : 0;
      i = (i + 1) % queries.size();
    }
    state.counters["allocs/query"] =
        double(gAllocations.load() - before) / double(std::max<int64_t>(state.iterations(), 1));
    state.SetItemsProcessed(state.iterations());
    benchmark::DoNotOptimize(bytes);
  };
  boost::asio::co_spawn(io, loop, boost::asio::detached);
  io.run();
}

void BM_ServeFakeIP(benchmark::State& state) {
  dns::EnhancerOption o;
  o.EnhancedMode = constant::DNSMode::FakeIP;
  o.Pool = std::move(*fakeip::Pool::New(*fakeip::IpNet::Parse("198.18.0.0/16"), 1000, false));
  o.FakeIPTTL = 1;
  auto enhancer = dns::NewEnhancer(o);
  auto service = dns::NewService(dns::newHandler(std::make_shared<CacheOnlyResolver>(1), enhancer));
  Serve(state, *service, TypeA, state.range(0) != 0, int(state.range(1)));
}

void BM_ServeCacheHit(benchmark::State& state) {
  dns::EnhancerOption o;  // normal mode: the resolver answers every query
  auto service = dns::NewService(dns::newHandler(
      std::make_shared<CacheOnlyResolver>(int(state.range(0))), dns::NewEnhancer(o)));
  Serve(state, *service, TypeA, state.range(1) != 0);
}

void BM_ParseAndPack(benchmark::State& state) {
  Msg answer;
  answer.SetQuestion("host1.bench.example.", TypeA);
  for (int r = 0; r < state.range(0); ++r) {
    answer.answer.push_back(NewA("host1.bench.example.", 60, net::IpAddr::V4(192, 0, 2, 1)));
  }
  answer.compress = true;
  auto wire = *answer.Pack();
  std::vector<uint8_t> out(MaxMsgSize);
  Msg m;
  uint64_t before = gAllocations.load();
  for (auto _ : state) {
    (void)m.Unpack(wire);
    m.compress = true;
    benchmark::DoNotOptimize(m.PackTo(out));
  }
  state.counters["allocs/msg"] = double(gAllocations.load() - before) / double(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The second argument (the first of the fake-IP bench): 1 answers at hand, 0 through the
// chain's tasks. The fake-IP bench's second is the number of names asked in turn: 100 stay
// in the pool's 1,000-entry cache, 5,000 cycle through it, so every answer gives a new address.
BENCHMARK(BM_ServeFakeIP)->Args({0, 100})->Args({1, 100})->Args({1, 5000});
BENCHMARK(BM_ServeCacheHit)->Args({1, 0})->Args({1, 1})->Args({8, 0})->Args({8, 1});
BENCHMARK(BM_ParseAndPack)->Arg(1)->Arg(8);
