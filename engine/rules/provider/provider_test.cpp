#include "rules/provider/provider.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>

#include "common/read_file.h"
#include "component/trie/domain_set.h"
#include "constant/path.h"
#include "rules/parser.h"
#include "rules/provider/parse.h"
#include "testing/log_capture.h"
#include "testing/nginx_peer.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"

namespace tessik::rules::provider {
namespace {

using constant::provider::RuleBehavior;
using constant::provider::RuleFormat;

const std::string kData = std::string(TESSIK_ENGINE_DIR) + "/rules/provider/testdata";

std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

common::ParseRuleFunc Parser() {
  return [](std::string_view type, std::string_view payload, std::string_view target,
            const std::vector<std::string>& params, const common::SubRulesPtr& sub) {
    return ParseRule(type, payload, target, params, sub);
  };
}

Result<RuleStrategyPtr> Load(RuleBehavior behavior, RuleFormat format, const std::string& data) {
  return RulesParse(Bytes(data), NewStrategy(behavior, Parser()), format);
}

bool MatchHost(const RuleStrategyPtr& s, const std::string& host) {
  constant::Metadata m;
  m.Host = host;
  constant::RuleMatchHelper helper;
  return BlockOn(Workers::Default().Next(), s->Match(m, helper));
}

bool MatchIp(const RuleStrategyPtr& s, const char* ip) {
  constant::Metadata m;
  m.DstIP = *net::IpAddr::Parse(ip);
  constant::RuleMatchHelper helper;
  return BlockOn(Workers::Default().Next(), s->Match(m, helper));
}

std::string Compress(const std::string& raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

std::string BE64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xFF);
  return out;
}

std::string Zqx(uint8_t behavior, uint64_t count, const std::string& extra,
                const std::string& section, uint8_t version = 1) {
  return std::string("ZQX") + char(version) + char(behavior) + BE64(count) + BE64(extra.size()) +
         extra + section;
}

std::string DomainSection(std::initializer_list<std::string_view> patterns) {
  trie::DomainTrie<bool> t;
  for (auto p : patterns) (void)t.Insert(p, true);
  std::string out;
  trie::NewDomainSet(t)->WriteBin(out);
  return out;
}

TEST(RuleSetFormats, TextAndYaml) {
  testing::LogCapture log;
  struct Case {
    RuleBehavior behavior;
    RuleFormat format;
    std::string data;
    int64_t count;
    std::vector<std::string> yes, no;
  } cases[] = {
      {RuleBehavior::Domain,
       RuleFormat::TextRule,
       "# comment\r\n// another\r\n\r\n  example.com \r\n+.zz.test\r\nbad/slash\n",
       2,
       {"example.com", "a.zz.test"},
       {"bad/slash", "a.example.com"}},
      {RuleBehavior::Domain,
       RuleFormat::YamlRule,
       "# head\npayload:\n  - example.com\n  - '+.zz.test'\n  - \"quoted.test\"\n  - 'unclosed\n"
       "  - after.test\n  - ~\n",
       4,
       {"example.com", "b.zz.test", "quoted.test", "after.test"},
       {"unclosed"}},
      {RuleBehavior::Domain,
       RuleFormat::YamlRule,
       "rules:\n  - example.com # note\n",
       1,
       {"example.com"},
       {}},
      {RuleBehavior::Domain, RuleFormat::YamlRule, "payload:\n", 0, {}, {"example.com"}},
      {RuleBehavior::Domain, RuleFormat::YamlRule, "", 0, {}, {}},
      {RuleBehavior::IPCIDR,
       RuleFormat::TextRule,
       "10.0.0.0/8\n10.1.2.3\n2001:db8::/32\n",
       2,
       {"10.9.9.9", "2001:db8::7"},
       {"11.0.0.1"}},
  };
  for (const auto& c : cases) {
    auto s = Load(c.behavior, c.format, c.data);
    ASSERT_TRUE(s) << c.data << ": " << s.error().Text();
    EXPECT_EQ((*s)->Count(), c.count) << c.data;
    for (const auto& y : c.yes) {
      EXPECT_TRUE(c.behavior == RuleBehavior::IPCIDR ? MatchIp(*s, y.c_str()) : MatchHost(*s, y))
          << c.data << " / " << y;
    }
    for (const auto& n : c.no) {
      EXPECT_FALSE(c.behavior == RuleBehavior::IPCIDR ? MatchIp(*s, n.c_str()) : MatchHost(*s, n))
          << c.data << " / " << n;
    }
  }
  EXPECT_EQ(Load(RuleBehavior::Domain, RuleFormat::YamlRule, "payload:").error().Text(),
            "file must have a `payload` field");

  EXPECT_TRUE(log.Contains("invalid domain:[bad/slash]"));
  EXPECT_TRUE(log.Contains("invalid Ipcidr:[10.1.2.3]"));

  // Classical: MATCH refused, a third field is kept as the rule's parameter.
  auto classical =
      Load(RuleBehavior::Classical, RuleFormat::TextRule,
           "DOMAIN-SUFFIX,example.com\nMATCH,DIRECT\nIP-CIDR,10.0.0.0/8,no-resolve\nNOPE,x\n");
  ASSERT_TRUE(classical);
  EXPECT_EQ((*classical)->Count(), 2);
  EXPECT_TRUE(MatchHost(*classical, "a.example.com"));
  EXPECT_TRUE(
      log.Contains("parse classical rule [MATCH,DIRECT] error: unsupported rule type on "
                   "classical rule-set: MATCH"));
  auto inlined = RulesParseInline({"10.0.0.0/8", "", " 11.0.0.0/8"},
                                  NewStrategy(RuleBehavior::IPCIDR, nullptr));
  EXPECT_EQ(inlined->Count(), 1);
}

TEST(RuleSetFormats, ZqxGoldenFilesAndErrors) {
  auto ipcidr = ReadSmallFile(kData + "/ipcidr.zqx");
  auto domain = ReadSmallFile(kData + "/domain.zqx");
  ASSERT_TRUE(ipcidr && domain);
  auto ip = Load(RuleBehavior::IPCIDR, RuleFormat::ZqxRule, *ipcidr);
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_EQ((*ip)->Count(), 1);
  EXPECT_TRUE(MatchIp(*ip, "10.1.2.3"));
  EXPECT_FALSE(MatchIp(*ip, "11.1.2.3"));
  auto dom = Load(RuleBehavior::Domain, RuleFormat::ZqxRule, *domain);
  ASSERT_TRUE(dom) << dom.error().Text();
  EXPECT_TRUE(MatchHost(*dom, "a.b"));
  EXPECT_FALSE(MatchHost(*dom, "b"));

  const std::string section = DomainSection({"+.example.com"});
  struct Case {
    RuleBehavior behavior;
    std::string raw;
    std::string error;  // empty: loads
  } cases[] = {
      {RuleBehavior::IPCIDR, *domain, "invalid behavior"},
      {RuleBehavior::Classical, *domain, "invalid format"},
      {RuleBehavior::Domain, Compress(Zqx(0, 1, "", section, 2)), "invalid ZqxMagic bytes"},
      {RuleBehavior::Domain, Compress(Zqx(0, 1, "12345", section)), ""},
      {RuleBehavior::Domain,
       Compress(std::string("ZQX\x01\x00", 5) + BE64(1) + BE64(uint64_t(-1)) + section),
       "length is invalid"},
      {RuleBehavior::Domain, Compress(Zqx(0, 1, "", "\x01" + BE64(0))), "length is invalid"},
      {RuleBehavior::IPCIDR, Compress(Zqx(1, 1, "", "\x01" + BE64(uint64_t{1} << 40))), "EOF"},
      {RuleBehavior::Domain, Compress(Zqx(0, 1, "", "\x01" + BE64(uint64_t{1} << 40))), "EOF"},
      {RuleBehavior::Domain, Compress("ZQ"), "EOF"},
      {RuleBehavior::Domain, "not zstd at all", "zstd: Unknown frame descriptor"},
      {RuleBehavior::Domain, Compress(Zqx(0, 1, "", section)).substr(0, 20), "EOF"},
  };
  for (const auto& c : cases) {
    auto r = RulesParse(Bytes(c.raw), NewStrategy(c.behavior, Parser()), RuleFormat::ZqxRule);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(MatchHost(*r, "a.example.com"));
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // An inverted range refuses the section; ranges out of order are merged.
  auto range = [](const char* first, const char* last) {
    return std::string(
               reinterpret_cast<const char*>(net::IpAddr::Parse(first)->As6().As16Array().data()),
               16) +
           std::string(
               reinterpret_cast<const char*>(net::IpAddr::Parse(last)->As6().As16Array().data()),
               16);
  };
  auto inverted = Load(RuleBehavior::IPCIDR, RuleFormat::ZqxRule,
                       Compress(Zqx(1, 1, "", "\x01" + BE64(1) + range("10.0.0.9", "10.0.0.1"))));
  EXPECT_EQ(inverted.error().Text(), "range is invalid");
  auto unsorted = Load(
      RuleBehavior::IPCIDR, RuleFormat::ZqxRule,
      Compress(Zqx(1, 2, "",
                   "\x01" + BE64(3) + range("10.0.0.100", "10.0.0.200") +
                       range("10.0.0.1", "10.0.0.150") + range("2001:db8::", "2001:db8::ff"))));
  ASSERT_TRUE(unsorted);
  for (auto ip : {"10.0.0.1", "10.0.0.120", "10.0.0.200", "2001:db8::9"}) {
    EXPECT_TRUE(MatchIp(*unsorted, ip)) << ip;
  }
  EXPECT_FALSE(MatchIp(*unsorted, "10.0.0.201"));
}

TEST(RuleSetFormats, HostileFilesFailCleanly) {
  std::mt19937 rng(4242);
  const std::string domainZqx = Zqx(0, 3, "xy", DomainSection({"+.a.test", "*.b.test", "c.test"}));
  const std::string cidrZqx =
      Zqx(1, 2, "",
          std::string("\x01", 1) + BE64(1) + std::string(10, '\0') + "\xff\xff\x0a" +
              std::string(3, '\0') + std::string(10, '\0') + "\xff\xff\x0a\xff\xff\xff");
  const std::string yaml = "payload:\n  - a.test\n  - '+.b.test'\n  - \"c\"\n";
  const std::string text = "a.test\n# x\n+.b.test\n10.0.0.0/8\n";
  struct Seed {
    std::string data;
    RuleBehavior behavior;
    RuleFormat format;
    bool compress;
  } seeds[] = {
      {domainZqx, RuleBehavior::Domain, RuleFormat::ZqxRule, true},
      {domainZqx, RuleBehavior::Domain, RuleFormat::ZqxRule, false},
      {cidrZqx, RuleBehavior::IPCIDR, RuleFormat::ZqxRule, true},
      {cidrZqx, RuleBehavior::IPCIDR, RuleFormat::ZqxRule, false},
      {yaml, RuleBehavior::Domain, RuleFormat::YamlRule, false},
      {text, RuleBehavior::IPCIDR, RuleFormat::TextRule, false},
  };
  const auto level = log::Level();
  log::SetLevel(log::LogLevel::SILENT);
  for (int i = 0; i < 10000; ++i) {
    const Seed& seed = seeds[i % std::size(seeds)];
    std::string data = seed.compress ? seed.data : seed.data;
    const int edits = 1 + rng() % 3;
    for (int e = 0; e < edits && !data.empty(); ++e) {
      const size_t at = rng() % data.size();
      switch (rng() % 4) {
        case 0:
          data[at] = static_cast<char>(rng());
          break;
        case 1:
          data.resize(at);
          break;
        case 2:
          data.insert(at, BE64(uint64_t{1} << (rng() % 64)));
          break;
        default:
          data.insert(at, std::string(1 + rng() % 8, static_cast<char>(rng())));
          break;
      }
    }
    if (seed.compress) data = Compress(data);
    auto r = RulesParse(Bytes(data), NewStrategy(seed.behavior, Parser()), seed.format);
    if (r) {
      (void)MatchHost(*r, "x.a.test");
      (void)MatchIp(*r, "10.1.1.1");
    }
  }
  log::SetLevel(level);
}

TEST(RuleSetFormats, HostileYamlLinesAreSkipped) {
  testing::LogCapture log;
  const std::string big(1 << 20, 'x');
  std::string aliases = "  [&a " + big;
  for (int i = 0; i < 2000; ++i) aliases += ", *a";
  aliases += "]\n";
  const std::string data = "payload:\n  - one.test\n  - " + std::string(10000, '[') +
                           std::string(10000, ']') + "\n  " +
                           [] {
                             std::string dashes;
                             for (int i = 0; i < 10000; ++i) dashes += "- ";
                             return dashes + "x.test\n";
                           }() +
                           aliases + "  - two.test\n";
  auto domains = Load(RuleBehavior::Domain, RuleFormat::YamlRule, data);
  ASSERT_TRUE(domains) << domains.error().Text();
  // The deep lines are skipped; the aliased one keeps its first entry, once.
  EXPECT_EQ((*domains)->Count(), 3);
  EXPECT_TRUE(MatchHost(*domains, "two.test"));

  // A header with a long comment, then entries that each need the parser behind it.
  std::string commented = "payload: # " + std::string(1 << 20, 'c') + "\n";
  for (int i = 0; i < 300; ++i) commented += fmt::format("  - 'q{}.test'\n", i);
  const auto started = std::chrono::steady_clock::now();
  auto quoted = Load(RuleBehavior::Domain, RuleFormat::YamlRule, commented);
  ASSERT_TRUE(quoted) << quoted.error().Text();
  EXPECT_EQ((*quoted)->Count(), 300);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // Classical rule sets refuse logic rules nested past the bound, line by line.
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "NOT,((";
  deep += "DOMAIN,a.test";
  for (int i = 0; i < 3000; ++i) deep += "))";
  auto classical = Load(RuleBehavior::Classical, RuleFormat::TextRule, deep + "\nDOMAIN,ok.test\n");
  ASSERT_TRUE(classical);
  EXPECT_EQ((*classical)->Count(), 1);
  EXPECT_TRUE(log.Contains("error: rule nested too deeply (more than 100 levels)"));
}

class Providers : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = constant::path().HomeDir();
    constant::path().SetHomeDir(dir.path());
  }
  void TearDown() override { constant::path().SetHomeDir(home_); }
  static utils::Value Map(const char* json) { return utils::Value::parse(json); }
  testing::TempDir dir;
  std::string home_;
};

TEST_F(Providers, ConfigurationErrors) {
  struct Case {
    const char* json;
    std::string error;
  } cases[] = {
      {R"({"behavior":"domain"})", "has unset fields: type"},
      {R"({})", "has unset fields: behavior, type"},
      {R"({"type":"file","behavior":"Domain","path":"x"})", "unsupported behavior type: Domain"},
      {R"({"type":"file","behavior":"domain","format":"YAML","path":"x"})",
       "unsupported format type: YAML"},
      {R"({"type":"ftp","behavior":"domain"})", "unsupported vehicle type: ftp"},
      {R"({"type":"file","behavior":"domain","path":"../outside.txt"})",
       "path is not subpath of home directory or SAFE_PATHS"},
      {R"({"type":"http","behavior":"domain","url":"http://127.0.0.1/x","path":"/etc/x"})",
       "path is not subpath of home directory or SAFE_PATHS"},
      {R"({"type":"http","behavior":"domain","url":"http://127.0.0.1/x","interval":"abc"})",
       "interval"},
  };
  for (const auto& c : cases) {
    auto p = ParseRuleProvider("p", Map(c.json), Parser());
    ASSERT_FALSE(p) << c.json;
    EXPECT_NE(p.error().Text().find(c.error), std::string::npos)
        << c.json << " -> " << p.error().Text();
  }
  auto http = ParseRuleProvider(
      "h",
      Map(R"({"type":"http","behavior":"ipcidr","url":"http://127.0.0.1:1/list","Interval":"60"})"),
      Parser());
  ASSERT_TRUE(http) << http.error().Text();
  auto* set = dynamic_cast<RuleSetProvider*>(http->get());
  EXPECT_EQ(set->Fetcher().Vehicle().Path(),
            dir.path() + "/rules/" + constant::MD5Hex("http://127.0.0.1:1/list"));
  auto json = nlohmann::ordered_json::parse(set->MarshalJSON());
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"behavior", "format", "name", "ruleCount", "type",
                                            "vehicleType", "updatedAt"}));
  EXPECT_EQ(json["format"], "YamlRule");
  EXPECT_EQ(json["vehicleType"], "HTTP");
  EXPECT_EQ(json["updatedAt"], "0001-01-01T00:00:00Z");

  auto inl = ParseRuleProvider(
      "i", Map(R"({"type":"inline","behavior":"domain","payload":["example.com","+.zz.test"]})"),
      Parser());
  ASSERT_TRUE(inl);
  auto inlineJson =
      nlohmann::ordered_json::parse(dynamic_cast<InlineProvider*>(inl->get())->MarshalJSON());
  EXPECT_EQ(inlineJson["format"], "");
  EXPECT_EQ(inlineJson["ruleCount"], 2);
  EXPECT_EQ(inlineJson["payload"], (std::vector<std::string>{"example.com", "+.zz.test"}));
  constant::Metadata m;
  m.Host = "a.zz.test";
  constant::RuleMatchHelper helper;
  EXPECT_TRUE(BlockOn(Workers::Default().Next(), (*inl)->Match(m, helper)));
}

TEST_F(Providers, HttpRuleSetLoadsUpdatesAndAnnounces) {
  auto nginx = testing::NginxPeer::Start(dir);
  ASSERT_TRUE(nginx) << nginx.error().Text();
  (*nginx)->Serve("list.yaml", "payload:\n  - '+.zz.test'\n");
  const std::string url = (*nginx)->Url("/list.yaml");
  auto parsed = ParseRuleProvider(
      "zz-list", utils::Value::parse(R"({"type":"http","behavior":"domain","url":")" + url + "\"}"),
      Parser());
  ASSERT_TRUE(parsed) << parsed.error().Text();
  auto provider = std::dynamic_pointer_cast<RuleSetProvider>(*parsed);
  std::atomic<int> announced{0};
  auto closer = RuleUpdateCallback().Register([&](constant::provider::RuleProviderPtr p) {
    if (p->Name() == "zz-list") ++announced;
  });
  auto st = BlockOn(Workers::Default().Next(), provider->Initial());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(*ReadSmallFile(dir.path() + "/rules/" + constant::MD5Hex(url)),
            "payload:\n  - '+.zz.test'\n");
  EXPECT_EQ(provider->Count(), 1);
  constant::Metadata m;
  m.Host = "a.zz.test";
  constant::RuleMatchHelper helper;
  EXPECT_TRUE(BlockOn(Workers::Default().Next(), provider->Match(m, helper)));
  (*nginx)->Serve("list.yaml", "payload:\n  - '+.xa.test'\n  - example.com\n");
  ASSERT_TRUE(BlockOn(Workers::Default().Next(), provider->Update()));
  EXPECT_EQ(provider->Count(), 2);
  EXPECT_FALSE(BlockOn(Workers::Default().Next(), provider->Match(m, helper)));
  EXPECT_TRUE(testing::WaitUntil([&] { return announced.load() == 2; }));
  closer->Close();
  provider->Close();
}

}  // namespace
}  // namespace tessik::rules::provider
