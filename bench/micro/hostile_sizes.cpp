// Documents of hostile size, against the same work done by a peer in the same run:
//  - 200,000 top-level keys: ValueFromYamlText and ValueFromJson against nlohmann's own parse
//    into its byte-ordered tree (a std::map: no order kept, no quadratic insert either), and the
//    whole configuration parse of a profile with those keys (goal: under 2 s in Release);
//  - 50,000 hosts through the configuration parse;
//  - a logic rule nested 100 levels deep and one 10,000 deep (refused), through ParseRule.
// The figure per iteration is one whole document.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/utils/value.h"
#include "config/config.h"
#include "log/log.h"
#include "rules/common/base.h"
#include "rules/parser.h"

namespace {

using namespace tessik;

constexpr int kKeys = 200000;

const std::string& WideYaml() {
  static const std::string text = [] {
    std::string out = "mixed-port: 0\nlog-level: silent\n";
    for (int i = 0; i < kKeys; ++i)
      out += "x-k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    return out + "rules:\n  - MATCH,DIRECT\n";
  }();
  return text;
}

const std::string& WideJson() {
  static const std::string text = [] {
    std::string out = "{";
    for (int i = 0; i < kKeys; ++i) {
      out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    }
    return out + "}";
  }();
  return text;
}

void BM_WideYamlValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(utils::ValueFromYamlText(WideYaml()));
}
BENCHMARK(BM_WideYamlValue)->Unit(benchmark::kMillisecond);

void BM_WideJsonValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(utils::ValueFromJson(WideJson()));
}
BENCHMARK(BM_WideJsonValue)->Unit(benchmark::kMillisecond);

void BM_WideJsonPeerSortedTree(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(WideJson()));
}
BENCHMARK(BM_WideJsonPeerSortedTree)->Unit(benchmark::kMillisecond);

void BM_WideProfileParse(benchmark::State& state) {
  log::SetLevel(log::LogLevel::SILENT);
  for (auto _ : state) {
    auto config = config::Parse(WideYaml());
    if (!config) state.SkipWithError(config.error().Text().c_str());
  }
}
BENCHMARK(BM_WideProfileParse)->Unit(benchmark::kMillisecond);

void BM_HostsProfileParse(benchmark::State& state) {
  log::SetLevel(log::LogLevel::SILENT);
  static const std::string text = [] {
    std::string out = "mixed-port: 0\nhosts:\n";
    for (int i = 0; i < 50000; ++i) {
      out += "  h" + std::to_string(i) + ".test: 127.0.0." + std::to_string(i % 250 + 1) + "\n";
    }
    return out + "rules:\n  - MATCH,DIRECT\n";
  }();
  for (auto _ : state) {
    auto config = config::Parse(text);
    if (!config) state.SkipWithError(config.error().Text().c_str());
  }
}
BENCHMARK(BM_HostsProfileParse)->Unit(benchmark::kMillisecond);

void NestedRule(benchmark::State& state) {
  const int levels = static_cast<int>(state.range(0));
  std::string line;
  for (int i = 0; i < levels; ++i) line += "NOT,((";
  line += "DOMAIN,a.test";
  for (int i = 0; i < levels; ++i) line += "))";
  const auto cut = rules::common::ParseRulePayload(line + ",DIRECT", true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        rules::ParseRule(cut.type, cut.payload, cut.target, cut.params, nullptr));
  }
}
BENCHMARK(NestedRule)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
