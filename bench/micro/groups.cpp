// Proxy groups and providers:
//  - a dial to a 127.0.0.1 listener through a "direct" member straight, and through a
//    selector, a URL-test group (within its reuse time), a fallback group and a
//    consistent-hashing load-balance group of 1,000 members that all pick that member;
//  - the cached selection alone (no dial);
//  - a member-list rebuild with two filters over 10,000 names;
//  - parsing a provider document of 5,000 "ss" proxies against yaml-cpp loading the same text,
//    and an unchanged download (only its digest);
//  - a health check of 500 proxies whose tests take 100 ms each.

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "adapter/adapter.h"
#include "adapter/outbound/direct.h"
#include "adapter/outboundgroup/fallback.h"
#include "adapter/outboundgroup/loadbalance.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/outboundgroup/urltest.h"
#include "adapter/parser.h"
#include "adapter/provider/provider.h"
#include "common/utils/hash.h"
#include "loopback_listener.h"

namespace {

using namespace tessik;
using tcp = boost::asio::ip::tcp;
constexpr int kBatch = 200;
constexpr const char* kUrl = "http://bench.test/";

bench::LoopbackListener& TheListener() {
  static bench::LoopbackListener listener;
  return listener;
}

// 1,000 "direct" members; the one every group kind picks is returned as `chosen`.
struct Fixture {
  std::vector<constant::ProxyPtr> members;
  constant::ProxyPtr chosen;
  std::shared_ptr<provider::CompatibleProvider> provider;
  std::shared_ptr<outboundgroup::Selector> selector;
  std::shared_ptr<outboundgroup::URLTestGroup> urltest;
  std::shared_ptr<outboundgroup::Fallback> fallback;
  std::shared_ptr<outboundgroup::LoadBalance> balance;
  constant::MetadataPtr metadata = std::make_shared<constant::Metadata>();

  Fixture() {
    metadata->DstIP = *net::IpAddr::Parse("127.0.0.1");
    metadata->DstPort = TheListener().Port();
    for (int i = 0; i < 1000; ++i) {
      utils::Value map = {{"name", fmt::format("m{}", i)}, {"type", "direct"}};
      members.push_back(*adapter::ParseProxy(map));
    }
    provider = *provider::NewCompatibleProvider("bench", members,
                                                provider::NewHealthCheck({}, "", 0, 0, true, {}));
    outboundgroup::GroupCommonOption option;
    option.Name = "G";
    option.URL = kUrl;
    selector = *outboundgroup::NewSelector(option, {provider});
    urltest = *outboundgroup::NewURLTest(option, {provider}, {});
    fallback = *outboundgroup::NewFallback(option, {provider});
    balance = *outboundgroup::NewLoadBalance(option, {provider}, "consistent-hashing");
    // The fastest, the first alive and the hashed member coincide only by chance; the selector
    // and the fallback group are pointed at the hashed one so that every dial goes one way.
    chosen = balance->Unwrap(*metadata, false);
    (void)BlockOn(Workers::Default().Next(), selector->Set(chosen->Name()));
    fallback->ForceSet(chosen->Name());
    urltest->ForceSet(chosen->Name());
  }
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

Task<void> DialBatch(constant::ProxyAdapter* target, constant::MetadataPtr metadata) {
  for (int i = 0; i < kBatch; ++i) {
    auto conn = co_await target->DialContext(context::Background(), metadata);
    if (!conn) throw std::runtime_error(conn.error().Text());
    (void)(*conn)->Close();
  }
}

void Dial(benchmark::State& state, constant::ProxyAdapter* target) {
  auto& f = TheFixture();
  for (auto _ : state) {
    BlockOn(Workers::Default().Next(), DialBatch(target, f.metadata));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_DialMemberDirectly(benchmark::State& state) {
  Dial(state, TheFixture().chosen.get());
}
void BM_DialSelector(benchmark::State& state) {
  Dial(state, TheFixture().selector.get());
}
void BM_DialURLTest(benchmark::State& state) {
  Dial(state, TheFixture().urltest.get());
}
void BM_DialFallback(benchmark::State& state) {
  Dial(state, TheFixture().fallback.get());
}
void BM_DialLoadBalance(benchmark::State& state) {
  Dial(state, TheFixture().balance.get());
}
// Batches through the group and through its member directly take turns, so that a change of
// the machine's load falls on both alike; "ratio" is the median over the pairs of the group's
// batch time over the member's (goal: at most 1.02).
void DialPaired(benchmark::State& state, constant::ProxyAdapter* group) {
  auto& f = TheFixture();
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  for (auto _ : state) {
    const bool groupFirst = ratios.size() % 2 == 1;  // neither side always goes first
    Clock::duration took[2];
    for (int side = 0; side < 2; ++side) {
      const bool throughGroup = (side == 0) == groupFirst;
      const auto start = Clock::now();
      BlockOn(Workers::Default().Next(),
              DialBatch(throughGroup ? group : f.chosen.get(), f.metadata));
      took[throughGroup ? 1 : 0] = Clock::now() - start;
    }
    ratios.push_back(std::chrono::duration<double>(took[1]) /
                     std::chrono::duration<double>(took[0]));
  }
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) state.counters["ratio"] = ratios[ratios.size() / 2];
  state.SetItemsProcessed(state.iterations() * kBatch * 2);
}
void BM_PairedSelector(benchmark::State& state) {
  DialPaired(state, TheFixture().selector.get());
}
void BM_PairedURLTest(benchmark::State& state) {
  DialPaired(state, TheFixture().urltest.get());
}
void BM_PairedFallback(benchmark::State& state) {
  DialPaired(state, TheFixture().fallback.get());
}
void BM_PairedLoadBalance(benchmark::State& state) {
  DialPaired(state, TheFixture().balance.get());
}
BENCHMARK(BM_PairedSelector)->UseRealTime()->Iterations(60);
BENCHMARK(BM_PairedURLTest)->UseRealTime()->Iterations(60);
BENCHMARK(BM_PairedFallback)->UseRealTime()->Iterations(60);
BENCHMARK(BM_PairedLoadBalance)->UseRealTime()->Iterations(60);

BENCHMARK(BM_DialMemberDirectly)->UseRealTime();
BENCHMARK(BM_DialSelector)->UseRealTime();
BENCHMARK(BM_DialURLTest)->UseRealTime();
BENCHMARK(BM_DialFallback)->UseRealTime();
BENCHMARK(BM_DialLoadBalance)->UseRealTime();

void BM_SelectSelector(benchmark::State& state) {
  auto& f = TheFixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.selector->Unwrap(*f.metadata, true));
}
void BM_SelectURLTest(benchmark::State& state) {
  auto& f = TheFixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.urltest->Unwrap(*f.metadata, true));
}
void BM_SelectFallback(benchmark::State& state) {
  auto& f = TheFixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.fallback->Unwrap(*f.metadata, true));
}
void BM_SelectLoadBalance(benchmark::State& state) {
  auto& f = TheFixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.balance->Unwrap(*f.metadata, true));
}
// The site key of a named destination: its registrable domain by the public-suffix list.
void BM_SelectLoadBalanceByDomain(benchmark::State& state) {
  auto& f = TheFixture();
  constant::Metadata named = *f.metadata;
  named.Host = "www.sample.co.uk";
  for (auto _ : state) benchmark::DoNotOptimize(f.balance->Unwrap(named, true));
}
BENCHMARK(BM_SelectSelector);
BENCHMARK(BM_SelectURLTest);
BENCHMARK(BM_SelectFallback);
BENCHMARK(BM_SelectLoadBalance);
BENCHMARK(BM_SelectLoadBalanceByDomain);

// A provider whose version moves on every call, so each GetProxies rebuilds.
class Moving final : public constant::provider::ProxyProvider {
 public:
  explicit Moving(std::vector<constant::ProxyPtr> proxies) : proxies_(std::move(proxies)) {}
  Task<Status> Initial() override { co_return Status{}; }
  std::string Name() const override { return "moving"; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::Proxy;
  }
  Task<Status> Update() override { co_return Status{}; }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::HTTP;
  }
  int64_t Count() const override { return static_cast<int64_t>(proxies_.size()); }
  Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return {}; }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void Touch() override {}
  uint32_t Version() const override { return ++version_; }
  void RegisterHealthCheckTask(std::string, utils::IntRanges<uint16_t>, std::string,
                               uint32_t) override {}

 private:
  std::vector<constant::ProxyPtr> proxies_;
  mutable std::atomic<uint32_t> version_{0};
};

void BM_RebuildTwoFiltersOver10000(benchmark::State& state) {
  std::vector<constant::ProxyPtr> proxies;
  const char* regions[] = {"hk", "us", "jp", "sg", "de"};
  for (int i = 0; i < 10000; ++i) {
    utils::Value map = {{"name", fmt::format("{}-{}", regions[i % 5], i)}, {"type", "direct"}};
    proxies.push_back(*adapter::ParseProxy(map));
  }
  outboundgroup::GroupCommonOption option;
  option.Name = "F";
  option.Filter = "^hk`^us";
  auto group = *outboundgroup::NewSelector(option, {std::make_shared<Moving>(proxies)});
  for (auto _ : state) benchmark::DoNotOptimize(group->GetProxies(false));
}
BENCHMARK(BM_RebuildTwoFiltersOver10000)->Unit(benchmark::kMillisecond);

std::string SsDocument() {
  std::string doc = "proxies:\n";
  for (int i = 0; i < 5000; ++i) {
    doc += "  - {name: ss-" + std::to_string(i) +
           ", type: ss, server: 192.0.2.1, port: " + std::to_string(10000 + i) +
           ", cipher: aes-128-gcm, password: secret-" + std::to_string(i) + ", udp: true}\n";
  }
  return doc;
}

void BM_ProviderParse5000Ss(benchmark::State& state) {
  const std::string doc = SsDocument();
  auto parser = *provider::NewProxiesParser("bench", "", "", "", "", nullptr);
  for (auto _ : state) {
    auto list = parser(std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
    if (!list) state.SkipWithError(list.error().Text().c_str());
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ProviderParse5000Ss)->Unit(benchmark::kMillisecond);

void BM_YamlCppLoad5000Ss(benchmark::State& state) {
  const std::string doc = SsDocument();
  for (auto _ : state) benchmark::DoNotOptimize(YAML::Load(doc));
}
BENCHMARK(BM_YamlCppLoad5000Ss)->Unit(benchmark::kMillisecond);

void BM_UnchangedDownloadDigest(benchmark::State& state) {
  const std::string doc = SsDocument();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        utils::MakeHash(std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size())));
  }
}
BENCHMARK(BM_UnchangedDownloadDigest)->Unit(benchmark::kMillisecond);

// A proxy whose URL test takes 100 ms.
class Slow final : public constant::Proxy {
 public:
  explicit Slow(int i) : name_("slow-" + std::to_string(i)) {}
  std::string Addr() const override { return {}; }
  Status Close() override { return {}; }
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr,
                                                            constant::MetadataPtr) override {
    co_return Fail("no");
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr, constant::MetadataPtr) override {
    co_return Fail("no");
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Http; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view) const override { return 100; }
  Task<Result<uint16_t>> URLTest(context::ContextPtr, std::string,
                                 utils::IntRanges<uint16_t>) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return uint16_t{100};
  }

 private:
  std::string name_;
};

void BM_HealthCheck500x100ms(benchmark::State& state) {
  std::vector<constant::ProxyPtr> proxies;
  for (int i = 0; i < 500; ++i) proxies.push_back(std::make_shared<Slow>(i));
  for (auto _ : state) {
    // A fresh check each round: runs within a second of each other would be coalesced.
    auto hc = provider::NewHealthCheck(proxies, kUrl, 0, 0, true, {});
    BlockOn(Workers::Default().Next(), hc->check());
  }
  state.counters["ideal_ms"] = 50 * 100;
}
BENCHMARK(BM_HealthCheck500x100ms)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
