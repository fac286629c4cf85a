// One walk of a 1,000-rule list (DOMAIN / DOMAIN-SUFFIX / IP-CIDR mix) that nothing matches,
// as the tunnel walks its top-level list: every rule wrapped for statistics, the lazy look-up
// helpers present. The figure per iteration is one whole walk.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "rules/common/base.h"
#include "rules/parser.h"
#include "rules/wrapper/wrapper.h"

namespace {

using namespace tessik;

std::vector<constant::RulePtr> BuildRules(bool wrapped) {
  std::vector<constant::RulePtr> rules;
  for (int i = 0; i < 1000; ++i) {
    std::string line;
    switch (i % 3) {
      case 0:
        line = fmt::format("DOMAIN,host{}.example.com,Proxy", i);
        break;
      case 1:
        line = fmt::format("DOMAIN-SUFFIX,site{}.example.org,Proxy", i);
        break;
      default:
        line = fmt::format("IP-CIDR,10.{}.{}.0/24,DIRECT", (i >> 8) & 0xFF, i & 0xFF);
        break;
    }
    const auto cut = rules::common::ParseRulePayload(line, true);
    auto rule = rules::ParseRule(cut.type, cut.payload, cut.target, cut.params, nullptr);
    if (!rule) std::abort();
    rules.push_back(wrapped ? rules::wrapper::NewRuleWrapper(*rule) : *rule);
  }
  return rules;
}

void Walk(benchmark::State& state, bool wrapped) {
  const auto rules = BuildRules(wrapped);
  constant::Metadata metadata;
  metadata.Host = "www.nothing-matches.test";
  metadata.DstIP = net::IpAddr::V4(192, 0, 2, 1);
  metadata.DstPort = 443;
  // The tunnel's helpers return at once once the work was done for the connection.
  constant::RuleMatchHelper helper{[]() -> Task<void> { co_return; },
                                   []() -> Task<void> { co_return; }};
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (auto _ : state) {
          bool matched = false;
          for (const auto& rule : rules) {
            const auto now = rule->TryMatch(metadata, helper);
            // Not one conditional expression around the co_await: GCC 12 destroys its result
            // twice.
            bool hit = now.Matched();
            if (now.Waits()) hit = (co_await rule->Match(metadata, helper)).matched;
            if (hit) {
              matched = true;
              break;
            }
          }
          benchmark::DoNotOptimize(matched);
        }
      },
      boost::asio::detached);
  io.run();
}

void BM_RuleWalkNoMatch(benchmark::State& state) {
  Walk(state, false);
}
void BM_RuleWalkNoMatchWrapped(benchmark::State& state) {
  Walk(state, true);
}

BENCHMARK(BM_RuleWalkNoMatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuleWalkNoMatchWrapped)->Unit(benchmark::kMicrosecond);

}  // namespace
