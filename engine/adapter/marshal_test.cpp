// The proxy list's JSON is written field by field; these tests hold it to what a JSON tree of
// the same values gives (keys sorted, history records as {"time","delay"}, HTML-safe strings),
// over every adapter kind and every group kind, with names and URLs that need escaping.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outboundgroup/parser.h"
#include "adapter/parser.h"
#include "common/utils/json.h"
#include "common/utils/value.h"
#include "constant/json_fields.h"
#include "testing/stub_provider.h"

namespace tessik::adapter {
namespace {

// The entry as a JSON tree builds it: the adapter's own text parsed, the proxy's keys set over
// it, keys sorted.
std::string TreeForm(const Proxy& proxy) {
  std::map<std::string, utils::Value> keys;
  auto own = proxy.Adapter()->MarshalJSON();
  EXPECT_TRUE(own);
  auto parsed = utils::Value::parse(own ? *own : "", nullptr, false);
  if (parsed.is_object()) {
    for (auto& [key, value] : parsed.items()) keys[key] = value;
  }
  utils::Value history = utils::Value::array();
  for (const auto& h : proxy.DelayHistory()) history.push_back(h);
  keys["history"] = std::move(history);
  utils::Value extra = utils::Value::object();
  for (const auto& [url, state] : proxy.ExtraDelayHistories()) extra[url] = state;
  keys["extra"] = std::move(extra);
  keys["alive"] = proxy.Alive();
  keys["name"] = proxy.Name();
  keys["udp"] = proxy.SupportUDP();
  keys["uot"] = proxy.SupportUOT();
  const auto info = proxy.ProxyInfo();
  keys["xudp"] = info.XUDP;
  keys["tfo"] = info.TFO;
  keys["mptcp"] = info.MPTCP;
  keys["smux"] = info.SMUX;
  keys["interface"] = info.Interface;
  keys["routing-mark"] = info.RoutingMark;
  keys["provider-name"] = info.ProviderName;
  keys["dialer-proxy"] = info.DialerProxy;
  utils::Value out = utils::Value::object();
  for (auto& [key, value] : keys) out[key] = std::move(value);
  return utils::DumpJSON(out);
}

// The adapter's own text must be the sorted dump of its own tree.
void ExpectSortedTree(const constant::ProxyAdapter& adapter) {
  auto text = adapter.MarshalJSON();
  ASSERT_TRUE(text) << adapter.Name();
  auto tree = nlohmann::json::parse(*text, nullptr, false);
  ASSERT_TRUE(tree.is_object()) << *text;
  EXPECT_EQ(*text, utils::DumpJSON(tree));
}

// A failed test through the proxy: one record in the history and one URL in "extra".
void FailOnce(Proxy& proxy, const std::string& url) {
  auto result = BlockOn(Workers::Default().Next(),
                        proxy.URLTest(context::Background(), url, utils::IntRanges<uint16_t>{}));
  EXPECT_FALSE(result) << proxy.Name();
}

std::shared_ptr<Proxy> Parse(const std::string& yaml) {
  auto mapping = utils::ValueFromYamlText(yaml);
  EXPECT_TRUE(mapping) << yaml;
  if (!mapping) return nullptr;
  auto proxy = ParseProxy(*mapping);
  EXPECT_TRUE(proxy) << yaml << ": " << proxy.error().Text();
  return proxy ? *proxy : nullptr;
}

// Servers on a closed loopback port: dials fail at once, so tests record without waiting.
const char* const kAdapters[] = {
    R"({name: "plain", type: direct})",
    R"({name: "no", type: reject})",
    R"({name: "h <b>&\"q\"", type: http, server: 127.0.0.1, port: 1, username: u,
        password: p, tls: true, skip-cert-verify: true})",
    R"({name: "s/5", type: socks5, server: 127.0.0.1, port: 1, udp: true, tfo: true,
        interface-name: "lo", routing-mark: 7})",
    R"({name: "节点 ✈", type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm,
        password: pw, udp-over-tcp: true, mptcp: true})",
    R"({name: "mux", type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: pw,
        smux: {enabled: true}})",
    R"({name: "tab\tname", type: trojan, server: 127.0.0.1, port: 1, password: pw,
        sni: a.test, skip-cert-verify: true})",
    R"({name: "vm", type: vmess, server: 127.0.0.1, port: 1,
        uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0, cipher: auto,
        dialer-proxy: "plain"})",
    R"({name: "vl", type: vless, server: 127.0.0.1, port: 1,
        uuid: b831381d-6324-4d53-ad4f-8cda48b30811, network: ws,
        ws-opts: {path: "/p?a=1&b=2"}})",
};

TEST(ProxyMarshal, EveryAdapterKindMatchesItsTree) {
  for (const char* yaml : kAdapters) {
    SCOPED_TRACE(yaml);
    auto proxy = Parse(yaml);
    if (!proxy) continue;
    ExpectSortedTree(*proxy->Adapter());
    EXPECT_EQ(*proxy->MarshalJSON(), TreeForm(*proxy));
    // Histories: the overall one and two URLs, one of them needing escapes.
    FailOnce(*proxy, "http://127.0.0.1:1/a<b>&c");
    FailOnce(*proxy, "http://127.0.0.1:1/");
    FailOnce(*proxy, "http://127.0.0.1:1/");
    ASSERT_EQ(proxy->ExtraDelayHistories().size(), 2u);
    EXPECT_EQ(*proxy->MarshalJSON(), TreeForm(*proxy));
  }
}

// Members that were tested and some that were not, in groups of each kind, through the group
// parser as a profile builds them.
TEST(ProxyMarshal, EveryGroupKindMatchesItsTree) {
  tunnel::ProxyMap proxies;
  tunnel::ProviderMap providers;
  std::vector<std::string> names;
  for (const char* yaml : kAdapters) {
    auto proxy = Parse(yaml);
    if (!proxy) continue;
    names.push_back(proxy->Name());
    proxies[proxy->Name()] = proxy;
  }
  ASSERT_GE(names.size(), 4u);
  FailOnce(*std::static_pointer_cast<Proxy>(proxies[names[2]]), "http://127.0.0.1:1/");
  proxies["DIRECT"] = proxies[names[0]];
  proxies["COMPATIBLE"] = proxies[names[0]];
  auto pool = std::make_shared<testing::StubProvider>(
      "pool", std::vector<constant::ProxyPtr>{proxies[names[3]], proxies[names[4]]});
  providers["pool"] = pool;
  std::vector<std::string> providerNames{"pool"};
  const char* const groups[] = {
      R"({name: "sel a/b<&>", type: select, proxies: ["h <b>&\"q\"", "节点 ✈", plain],
          icon: "https://i.test/?x=<1>", hidden: true})",
      R"({name: "sel-default-url", type: select, use: [pool], url: "https://www.gstatic.com/generate_204"})",
      R"({name: "fb", type: fallback, proxies: ["s/5", "tab\tname"], url: "http://127.0.0.1:1/",
          expected-status: "200/204"})",
      R"({name: "ut", type: url-test, proxies: [vm, vl], use: [pool], tolerance: 50})",
      R"({name: "lb", type: load-balance, proxies: [mux, no], strategy: round-robin})",
  };
  for (const char* yaml : groups) {
    SCOPED_TRACE(yaml);
    auto entry = utils::ValueFromYamlText(yaml);
    ASSERT_TRUE(entry);
    auto group = outboundgroup::ParseProxyGroup(*entry, proxies, providers, names, providerNames);
    ASSERT_TRUE(group) << group.error().Text();
    auto proxy = NewProxy(*group);
    ExpectSortedTree(**group);
    EXPECT_EQ(*proxy->MarshalJSON(), TreeForm(*proxy));
    // A group as a member of the next one, as GLOBAL holds every group.
    proxies[proxy->Name()] = proxy;
    names.push_back(proxy->Name());
  }
}

// An adapter with only a text of its own (placeholders, test stand-ins).
class TextOnly final : public constant::ProxyAdapter {
 public:
  std::string Addr() const override { return {}; }
  Status Close() override { return {}; }
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr,
                                                            constant::MetadataPtr) override {
    co_return Fail("text only");
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(
      context::ContextPtr, constant::MetadataPtr) override {
    co_return Fail("text only");
  }
  Result<std::string> MarshalJSON() const override { return text; }
  std::string Name() const override { return "t"; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Direct; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

  std::string text;
};

TEST(ProxyMarshal, TextOnlyAdaptersKeepTheirKeys) {
  const struct {
    std::string own;
    std::vector<std::string> parts;  // pieces the entry must hold
  } cases[] = {
      {R"({"zeta":[1,{"b":2,"a":"<"}],"name":"overridden","alpha":null})",
       {R"("alpha":null,)", R"("name":"t")", R"("zeta":[1,{"b":2,"a":"\u003c"}])"}},
      // Not an object: only the proxy's own keys.
      {"[1,2]", {R"({"alive":true,)"}},
      {"not json", {R"({"alive":true,)"}},
  };
  for (const auto& c : cases) {
    auto adapter = std::make_shared<TextOnly>();
    adapter->text = c.own;
    auto proxy = NewProxy(adapter);
    auto text = *proxy->MarshalJSON();
    EXPECT_EQ(text, TreeForm(*proxy));
    for (const auto& part : c.parts) EXPECT_NE(text.find(part), std::string::npos) << text;
  }
}

TEST(JoinJSONFields, SortsAndTheLastOfEqualKeysWins) {
  const struct {
    constant::JSONFields fields;
    std::string want;
  } cases[] = {
      {{}, "{}"},
      {{{"b", "1"}, {"a", "2"}}, R"({"a":2,"b":1})"},
      {{{"k", "1"}, {"a", "0"}, {"k", "2"}}, R"({"a":0,"k":2})"},
      // Byte order: "-" before "a", upper case before lower case.
      {{{"routing-mark", "0"}, {"routing", "1"}, {"Z", "2"}},
       R"({"Z":2,"routing":1,"routing-mark":0})"},
      {{{"<&>", "true"}}, R"({"\u003c\u0026\u003e":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(constant::JoinJSONFields(c.fields), c.want);
}

TEST(AppendQuotedJSON, MatchesTheTreeWriter) {
  const std::string texts[] = {
      "",     "plain text", "a\"b",     "back\\slash",        "<&>", "tab\there", "\x01\x1f",
      "\x7f", "节点 ✈",     "\xff\xfe", "line\xe2\x80\xa8sep"};
  for (const auto& text : texts) {
    std::string out = "x";
    utils::AppendQuotedJSON(out, text);
    EXPECT_EQ(out, "x" + utils::DumpJSON(nlohmann::json(text))) << text;
  }
}

}  // namespace
}  // namespace tessik::adapter
