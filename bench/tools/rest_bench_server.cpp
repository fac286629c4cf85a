// The REST controller with a large engine state, for bench/rest.sh: `PROXIES` HTTP proxies in
// the proxy table and, the same ones, in one provider ("pool"), and `CONNECTIONS` tracked
// connections in the statistics, served on
// 127.0.0.1:PORT without a secret. Prints the in-process cost of dumping the same documents
// with nlohmann-json (the benchmark's baseline), then "ready", and serves until standard input
// ends.
//
//   rest_bench_server PORT PROXIES CONNECTIONS

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "adapter/parser.h"
#include "adapter/provider/healthcheck.h"
#include "adapter/provider/provider.h"
#include "common/utils/json.h"
#include "core/route/route.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/tunnel.h"

using namespace tessik;

namespace {

// Microseconds per dump of `doc` (parsed once), averaged over enough rounds to be stable.
double DumpMicros(const std::string& text) {
  auto doc = nlohmann::json::parse(text);
  constexpr int kRounds = 50;
  size_t sink = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) sink += doc.dump().size();
  auto spent = std::chrono::steady_clock::now() - start;
  if (sink == 0) std::puts("empty");
  return std::chrono::duration<double, std::micro>(spent).count() / kRounds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: rest_bench_server PORT PROXIES CONNECTIONS\n");
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const int proxies = std::stoi(argv[2]);
  const int connections = std::stoi(argv[3]);

  tunnel::ProxyMap table;
  provider::ProxyList pooled;
  for (int i = 0; i < proxies; ++i) {
    utils::Value option = {{"name", "proxy-" + std::to_string(i)},
                           {"type", "http"},
                           {"server", "127.0.0.1"},
                           {"port", 10000 + i % 50000}};
    auto proxy = adapter::ParseProxy(option);
    if (!proxy) {
      std::fprintf(stderr, "proxy: %s\n", proxy.error().Text().c_str());
      return 1;
    }
    table[(*proxy)->Name()] = *proxy;
    pooled.push_back(*proxy);
  }
  auto pool = provider::NewCompatibleProvider("pool", pooled,
                                              provider::NewHealthCheck(pooled, "", 0, 0, true, {}));
  if (!pool) {
    std::fprintf(stderr, "provider: %s\n", pool.error().Text().c_str());
    return 1;
  }
  tunnel::UpdateProxies(std::move(table), {{"pool", *pool}});

  auto& manager = statistic::DefaultManager();
  for (int i = 0; i < connections; ++i) {
    auto tracker = std::make_shared<statistic::Tracker>([] {});
    statistic::TrackerInfo* info = &tracker->Record();
    auto metadata = std::make_shared<constant::Metadata>();
    metadata->Host = "host-" + std::to_string(i) + ".example.com";
    metadata->DstPort = 443;
    metadata->SrcPort = static_cast<uint16_t>(20000 + i);
    info->Metadata = metadata;
    info->Start = std::chrono::system_clock::now();
    info->Chain = {"proxy-1"};
    info->Rule = "Match";
    info->UploadTotal.Add(1000 + i);
    info->DownloadTotal.Add(5000 + i);
    manager.Join(tracker);
  }

  // The baseline documents, built the way the endpoints build them.
  // Built twice: the second (warm) build is the proxies' own share of the endpoint's time.
  std::string proxiesDoc;
  auto buildStart = std::chrono::steady_clock::now();
  for (int round = 0; round < 2; ++round) {
    buildStart = std::chrono::steady_clock::now();
    proxiesDoc = "{\"proxies\":{";
    bool first = true;
    for (const auto& [name, proxy] : tunnel::ProxyTable()) {
      auto text = proxy->MarshalJSON();
      if (!text) continue;
      if (!first) proxiesDoc += ',';
      first = false;
      proxiesDoc += utils::QuoteJSON(name) + ":" + *text;
    }
    proxiesDoc += "}}";
  }
  const double buildMicros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - buildStart)
          .count();
  // Warm, like the build above: the snapshot's own share of a stream tick.
  std::string snapshotDoc;
  auto snapshotStart = std::chrono::steady_clock::now();
  for (int round = 0; round < 2; ++round) {
    snapshotStart = std::chrono::steady_clock::now();
    nlohmann::ordered_json snapshot;
    to_json(snapshot, manager.GetSnapshot());
    snapshotDoc = utils::DumpJSON(snapshot);
  }
  const double snapshotMicros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - snapshotStart)
          .count();
  const std::string providersDoc = "{\"providers\":{\"pool\":" + *(*pool)->MarshalJSON() + "}}";
  std::printf(
      "proxies_dump_us=%.1f snapshot_dump_us=%.1f proxies_bytes=%zu snapshot_bytes=%zu "
      "proxies_marshal_us=%.1f snapshot_build_us=%.1f providers_dump_us=%.1f\n",
      DumpMicros(proxiesDoc), DumpMicros(snapshotDoc), proxiesDoc.size(), snapshotDoc.size(),
      buildMicros, snapshotMicros, DumpMicros(providersDoc));

  core::route::Config cfg;
  cfg.Addr = "127.0.0.1:" + std::to_string(port);
  cfg.Cors.AllowOrigins = {"*"};
  core::route::ReCreateServer(cfg);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  core::route::CloseAll();
  return 0;
}
