// The JSON the proxy list and the connection list are written as, against nlohmann-json dumping
// the same document (already built as a tree), in the same run:
//  - the entries of 5,000 "ss" proxies, a tenth of them with a test history;
//  - a connection list (snapshot) of 2,000 connections.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/parser.h"
#include "common/utils/json.h"
#include "common/utils/value.h"
#include "tunnel/statistic/statistic.h"

namespace {

using namespace tessik;

std::vector<std::shared_ptr<adapter::Proxy>>& Proxies() {
  static auto* proxies = [] {
    auto* out = new std::vector<std::shared_ptr<adapter::Proxy>>();
    for (int i = 0; i < 5000; ++i) {
      auto mapping = utils::Value{{"name", fmt::format("node {:04d}", i)},
                                  {"type", "ss"},
                                  // A closed loopback port: a test fails at once.
                                  {"server", "127.0.0.1"},
                                  {"port", 1},
                                  {"cipher", "aes-128-gcm"},
                                  {"password", fmt::format("pw{}", i)}};
      auto proxy = adapter::ParseProxy(mapping);
      if (!proxy) std::abort();
      out->push_back(*proxy);
    }
    // A failed test to a closed port records history on every tenth proxy.
    for (size_t i = 0; i < out->size(); i += 10) {
      (void)BlockOn(Workers::Default().Next(),
                    (*out)[i]->URLTest(context::Background(), "http://127.0.0.1:1/", {}));
    }
    return out;
  }();
  return *proxies;
}

std::string ProxyList() {
  std::string out = "{";
  for (const auto& p : Proxies()) {
    if (out.size() > 1) out += ',';
    utils::AppendQuotedJSON(out, p->Name());
    out += ':';
    out += *p->MarshalJSON();
  }
  out += '}';
  return out;
}

void BM_ProxyListDirect(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ProxyList());
}
BENCHMARK(BM_ProxyListDirect)->Unit(benchmark::kMillisecond);

void BM_ProxyListTreeDump(benchmark::State& state) {
  const auto tree = nlohmann::json::parse(ProxyList());
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
}
BENCHMARK(BM_ProxyListTreeDump)->Unit(benchmark::kMillisecond);

statistic::Snapshot& Connections() {
  static auto* snapshot = [] {
    auto* s = new statistic::Snapshot();
    for (int i = 0; i < 2000; ++i) {
      auto info = std::make_shared<statistic::TrackerInfo>();
      info->UUID = utils::NewUUIDV4();
      auto md = std::make_shared<constant::Metadata>();
      md->Host = fmt::format("host{}.example.test", i);
      md->SrcIP = *net::IpAddr::Parse("127.0.0.1");
      md->DstIP = *net::IpAddr::Parse("192.0.2.7");
      md->SrcPort = static_cast<uint16_t>(20000 + i);
      md->DstPort = 443;
      md->InName = "mixed";
      md->RemoteDst = "192.0.2.7:443";
      info->Metadata = md;
      info->Start = std::chrono::system_clock::now();
      info->Chain = {"node 0001", "PROXY"};
      info->ProviderChain = {"", ""};
      info->Rule = "DomainSuffix";
      info->RulePayload = "example.test";
      info->UploadTotal.Add(i * 1000);
      info->DownloadTotal.Add(i * 5000);
      s->Connections.push_back(std::move(info));
    }
    return s;
  }();
  return *snapshot;
}

void BM_ConnectionsDirect(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(statistic::SnapshotJSON(Connections()));
}
BENCHMARK(BM_ConnectionsDirect)->Unit(benchmark::kMillisecond);

void BM_ConnectionsTreeDump(benchmark::State& state) {
  nlohmann::ordered_json tree;
  to_json(tree, Connections());
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
}
BENCHMARK(BM_ConnectionsTreeDump)->Unit(benchmark::kMillisecond);

}  // namespace
