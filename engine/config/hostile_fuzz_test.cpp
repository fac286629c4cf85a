// Profiles, rule sets and provider documents as a hostile server could send them: small valid
// seeds damaged at random (bytes, cuts, wrong kinds, huge numbers and texts, invalid UTF-8, deep
// nesting, anchors and aliases), from a fixed seed. Each must end in a result or an error, with
// no sanitizer report, within a bound.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "adapter/provider/provider.h"
#include "config/config.h"
#include "constant/path.h"
#include "log/log.h"
#include "rules/parser.h"
#include "rules/provider/parse.h"
#include "rules/provider/strategy.h"
#include "testing/mutate.h"
#include "testing/tls_peer.h"

namespace tessik {
namespace {

using constant::provider::RuleBehavior;
using constant::provider::RuleFormat;

// What a hostile document puts into a valid one, besides byte damage.
std::string Hostile(std::mt19937_64& random) {
  const size_t depth = 50 + random() % 3000;
  switch (random() % 9) {
    case 0:
      return std::string(depth, '[') + std::string(depth, ']');
    case 1: {
      std::string deep;
      for (size_t i = 0; i < depth; ++i) deep += random() % 2 ? "NOT,((" : "AND,((";
      deep += "DOMAIN,a.test";
      for (size_t i = 0; i < depth; ++i) deep += "))";
      return deep;
    }
    case 2:
      return random() % 2 ? "99999999999999999999999999999999" : "-1e999999";
    case 3:
      return std::string(1 + random() % (256 << 10), static_cast<char>('a' + random() % 26));
    case 4:
      return "\xff\xfe\xc3\x28\xed\xa0\x80";
    case 5:
      return " &a" + std::to_string(random() % 3) + " ";
    case 6: {
      std::string aliases = "[";
      for (int i = 0; i < 200; ++i) aliases += i ? ", *a0" : "*a0";
      return aliases + "]";
    }
    case 7:
      return random() % 2 ? "{}" : "[x, {y: [z]}]";
    default:
      return random() % 2 ? "\n<<: *a0\n" : "\n  - ";
  }
}

std::string Damaged(std::string text, std::mt19937_64& random) {
  testing::MutateText(text, random, 1 + static_cast<int>(random() % 3), "[]{}(),:-&*!|>'\"#\n ");
  for (int i = static_cast<int>(random() % 3); i > 0; --i) {
    text.insert(random() % (text.size() + 1), Hostile(random));
  }
  return text;
}

const char* const kProfile = R"yaml(mixed-port: 0
allow-lan: false
mode: rule
log-level: silent
hosts:
  a.test: 127.0.0.1
  b.test: [127.0.0.2, '::1']
base: &base {type: socks5, server: 127.0.0.1, port: 1080, udp: true}
proxies:
  - {<<: *base, name: s}
  - {name: h, type: http, server: 127.0.0.1, port: 3128, headers: {X: y}}
  - {name: t, type: trojan, server: 127.0.0.1, port: 443, password: p, network: ws,
     ws-opts: {path: /w, headers: {Host: a.test}}, sni: a.test}
  - {name: ss, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: k}
proxy-groups:
  - {name: G, type: select, proxies: [s, h, t, ss, DIRECT]}
  - {name: U, type: url-test, proxies: [s, h], url: "http://127.0.0.1:1/", interval: 0}
proxy-providers:
  inl: {type: inline, payload: [{name: i1, type: socks5, server: 127.0.0.1, port: 1}]}
rule-providers:
  rs: {type: inline, behavior: classical, payload: ["DOMAIN,x.test", "AND,((NETWORK,TCP),(DST-PORT,80))"]
}
sub-rules:
  S1: ["DOMAIN,a.test,G", "SUB-RULE,(NETWORK,udp),S2"]
  S2: ["MATCH,DIRECT"]
rules:
  - AND,((DOMAIN-SUFFIX,a.test),(NOT,((NETWORK,UDP)))),G
  - OR,((DOMAIN,b.test),(DOMAIN-REGEX,^c[0-9]+\.test$)),DIRECT
  - SUB-RULE,(NETWORK,tcp),S1
  - RULE-SET,rs,G
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - MATCH,G
)yaml";

struct RuleSetSeed {
  RuleBehavior behavior;
  RuleFormat format;
  const char* text;
};

const RuleSetSeed kRuleSets[] = {
    {RuleBehavior::Classical, RuleFormat::TextRule,
     "DOMAIN,a.test\nAND,((NETWORK,TCP),(NOT,((DOMAIN,b.test))))\nIP-CIDR,10.0.0.0/8,no-resolve\n"
     "OR,((DST-PORT,80),(DOMAIN-KEYWORD,x))\n"},
    {RuleBehavior::Classical, RuleFormat::YamlRule,
     "payload:\n  - DOMAIN,a.test\n  - 'AND,((NETWORK,TCP),(DOMAIN,b.test))'\n"
     "  - \"NOT,((DOMAIN-SUFFIX,c.test))\"\n"},
    {RuleBehavior::Domain, RuleFormat::YamlRule, "payload:\n  - a.test\n  - '+.b.test'\n"},
    {RuleBehavior::IPCIDR, RuleFormat::YamlRule, "payload:\n  - 10.0.0.0/8\n  - '::1/128'\n"},
};

const char* const kProviderDocument = R"yaml(base: &b {type: socks5, server: 127.0.0.1, udp: true}
proxies:
  - {<<: *b, name: p1, port: 1080}
  - {name: p2, type: http, server: 127.0.0.1, port: 3128, tls: false}
  - {name: p3, type: vmess, server: 127.0.0.1, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0, cipher: auto}
)yaml";

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class HostileInputFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = constant::path().HomeDir();
    constant::path().SetHomeDir(dir_.path());
    level_ = log::Level();
    log::SetLevel(log::LogLevel::SILENT);
  }
  void TearDown() override {
    log::SetLevel(level_);
    constant::path().SetHomeDir(home_);
  }
  // Runs `one` on `cases` damaged copies of `seed`; each must end within the bound.
  template <typename F>
  void Run(const std::string& seed, uint64_t randomSeed, int cases, F one) {
    std::mt19937_64 random(randomSeed);
    int failed = 0;
    for (int i = 0; i < cases; ++i) {
      const std::string input = Damaged(seed, random);
      const auto started = std::chrono::steady_clock::now();
      if (!one(input)) ++failed;
      const auto took = std::chrono::steady_clock::now() - started;
      ASSERT_LT(took, std::chrono::seconds(5)) << "case " << i << ": " << input.substr(0, 300);
    }
    // The damage reaches the checks: some inputs fail, and the seed itself passes.
    EXPECT_GT(failed, 0);
    EXPECT_TRUE(one(seed));
  }

  testing::TempDir dir_;
  std::string home_;
  log::LogLevel level_{};
};

TEST_F(HostileInputFuzz, Profiles) {
  ASSERT_TRUE(config::Parse(kProfile)) << config::Parse(kProfile).error().Text();
  Run(kProfile, 5401, 1500, [](const std::string& text) {
    auto config = config::Parse(text);
    if (!config) {
      EXPECT_FALSE(config.error().Text().empty()) << text.substr(0, 300);
    }
    return config.has_value();
  });
}

TEST_F(HostileInputFuzz, RuleSets) {
  uint64_t seed = 5402;
  for (const RuleSetSeed& set : kRuleSets) {
    Run(set.text, seed++, 600, [&set](const std::string& text) {
      auto parsed = rules::provider::RulesParse(
          Bytes(text), rules::provider::NewStrategy(set.behavior, rules::ParseRule), set.format);
      // A rule set without one sound line counts as failed.
      return parsed && (*parsed)->Count() > 0;
    });
  }
}

TEST_F(HostileInputFuzz, ProviderDocuments) {
  auto parser = provider::NewProxiesParser("fuzz", "", "", "", "", nullptr);
  ASSERT_TRUE(parser);
  Run(kProviderDocument, 5403, 1000, [&parser](const std::string& text) {
    auto proxies = (*parser)(Bytes(text));
    return proxies && !proxies->empty();
  });
}

}  // namespace
}  // namespace tessik
