#include "adapter/parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outbound/direct.h"
#include "adapter/outbound/http.h"

namespace tessik::adapter {
namespace {

utils::Value Map(std::string_view json) {
  return utils::Value::parse(json);
}

// Every way a proxy map fails to become a proxy, with the text the user sees.
TEST(ParseProxyTest, ConstructionErrors) {
  struct Case {
    std::string map, want;
  } cases[] = {
      {R"({"name":"a"})", "missing type"},
      {R"({"type":1,"name":"a"})", "missing type"},
      {R"({"type":"SS","name":"a"})", "unsupport proxy type: SS"},
      {R"({"type":"relay","name":"a"})", "unsupport proxy type: relay"},
      {R"({"type":"","name":"a"})", "unsupport proxy type: "},
      {R"({"type":"hysteria","name":"a"})", "'' has unset fields: down, server, up"},
      {R"({"type":"hysteria","name":"a","server":"h.test","port":1,"up":"","down":"5"})",
       "invaild upload speed: "},
      {R"({"type":"vmess","name":"a"})",
       "'' has unset fields: alterId, cipher, port, server, uuid"},
      {R"({"type":"vless","name":"a","server":"p.test","port":1,"uuid":"u","flow":"xtls-rprx-direct"})",
       "unsupported xtls flow type: xtls-rprx-direct"},
      {R"({"type":"wireguard","name":"a"})", "'' has unset fields: private-key"},
      {R"({"type":"dns"})", "'' has unset fields: name"},
      {R"({"type":"reject"})", "'' has unset fields: name"},
      {R"({"type":"http","name":"h"})", "'' has unset fields: port, server"},
      {R"({"type":"http","name":"h","server":"p.test","port":"eighty"})",
       "cannot parse 'port' as int: parsing \"eighty\": invalid syntax"},
      {R"({"type":"http","name":"h","server":"p.test","port":1,"tls":true,"fingerprint":"chrome"})",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
       "fingerprint, use `client-fingerprint`"},
      {R"({"type":"socks5","name":"s","server":"p.test"})", "'' has unset fields: port"},
      {R"({"type":"trojan","name":"t","server":"p.test","port":443})",
       "'' has unset fields: password"},
      {R"({"type":"trojan","name":"t","server":"p.test","port":443,"password":"x",)"
       R"("ss-opts":{"enabled":true}})",
       "empty password"},
      {R"({"type":"trojan","name":"t","server":"p.test","port":443,"password":"x",)"
       R"("reality-opts":{"short-id":"ab"}})",
       "'reality-opts' has unset fields: public-key"},
      {R"({"type":"direct","name":"d","smux":{"enabled":true,"protocol":"nothing"}})",
       "unknown protocol: nothing"},
      {R"({"type":"direct","name":"d","smux":{"enabled":true,"protocol":"SMUX"}})",
       "unknown protocol: SMUX"},
      {R"({"type":"direct","name":"d","smux":{"enabled":"maybe"}})",
       "'enabled' expected type 'bool', got unconvertible type 'string'"},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(Map(c.map));
    ASSERT_FALSE(p) << c.map;
    EXPECT_EQ(p.error().Text(), c.want) << c.map;
  }
}

TEST(ParseProxyTest, MultiplexingSettings) {
  // Off: no wrapper, whatever else the table says; a non-table value is ignored.
  for (const char* smux : {R"({"enabled":false,"protocol":"nothing"})", "true", R"("h2mux")"}) {
    auto p = ParseProxy(Map(std::string(R"({"type":"direct","name":"d","smux":)") + smux + "}"));
    ASSERT_TRUE(p) << smux << ": " << p.error().Text();
    EXPECT_FALSE((*p)->ProxyInfo().SMUX);
  }
  // On: every protocol the client speaks, the default (h2mux) included.
  for (const char* smux : {R"({"enabled":true})", R"({"enabled":true,"protocol":"smux"})",
                           R"({"enabled":true,"protocol":"yamux"})"}) {
    auto p = ParseProxy(Map(std::string(R"({"type":"direct","name":"d","smux":)") + smux + "}"));
    ASSERT_TRUE(p) << smux << ": " << p.error().Text();
    EXPECT_TRUE((*p)->ProxyInfo().SMUX);
  }
}

TEST(ParseProxyTest, ProviderNameAndKinds) {
  auto fromProvider = ParseProxy(Map(R"({"type":"http","name":"h","server":"p.test","port":3128})"),
                                 {WithProviderName("sub1")});
  ASSERT_TRUE(fromProvider) << fromProvider.error().Text();
  auto json = nlohmann::json::parse(*(*fromProvider)->MarshalJSON());
  EXPECT_EQ(json["provider-name"], "sub1");
  EXPECT_EQ(json["type"], "Http");
  EXPECT_EQ(json["name"], "h");
  EXPECT_EQ((*fromProvider)->Addr(), "p.test:3128");
  EXPECT_FALSE((*fromProvider)->SupportUDP());

  auto fromConfig = ParseProxy(Map(R"({"type":"http","name":"h","server":"p.test","port":3128})"));
  EXPECT_EQ(nlohmann::json::parse(*(*fromConfig)->MarshalJSON())["provider-name"], "");

  // A reject proxy belongs to no provider.
  auto reject = ParseProxy(Map(R"({"type":"reject","name":"block"})"), {WithProviderName("sub1")});
  ASSERT_TRUE(reject);
  EXPECT_EQ(nlohmann::json::parse(*(*reject)->MarshalJSON())["provider-name"], "");
  EXPECT_EQ((*reject)->Type(), constant::AdapterType::Reject);

  auto direct = ParseProxy(Map(R"({"type":"direct","name":"d"})"), {WithProviderName("sub1")});
  ASSERT_TRUE(direct);
  EXPECT_EQ((*direct)->ProxyInfo().ProviderName, "sub1");
  EXPECT_TRUE((*direct)->IsL3Protocol({}));

  // The IPv6 literal server in brackets.
  auto v6 = ParseProxy(Map(R"({"type":"http","name":"h","server":"2001:db8::1","port":8080})"));
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->Addr(), "[2001:db8::1]:8080");
}

TEST(ParseProxyTest, KeysAndBasicOptions) {
  struct Case {
    std::string map;
    bool skip;
    constant::DNSPrefer prefer;
  } cases[] = {
      {R"({"skip-cert-verify":true})", true, constant::DNSPrefer::DualStack},
      {R"({"skip_cert_verify":true})", true, constant::DNSPrefer::DualStack},
      {R"({"Skip_Cert_Verify":1})", true, constant::DNSPrefer::DualStack},
      {R"({"ip-version":"IPv6-Prefer"})", false, constant::DNSPrefer::IPv6Prefer},
      {R"({"ip_version":"ipv4"})", false, constant::DNSPrefer::IPv4Only},
      {R"({"ip-version":"ipv5"})", false, constant::DNSPrefer::DualStack},
  };
  for (const auto& c : cases) {
    outbound::HttpOption option;
    auto mapping = Map(c.map);
    mapping["name"] = "h";
    mapping["server"] = "p.test";
    mapping["port"] = 1;
    auto st = ProxyDecoder().Decode(mapping, &option);
    ASSERT_TRUE(st) << c.map << ": " << st.error().Text();
    EXPECT_EQ(option.SkipCertVerify, c.skip) << c.map;
    EXPECT_EQ(option.Basic.IPVersion, c.prefer) << c.map;
  }
  outbound::HttpOption basic;
  ASSERT_TRUE(ProxyDecoder().Decode(
      Map(R"({"name":"h","server":"s","port":"8080","tfo":1,"routing_mark":"7",
              "interface-name":"eth0","dialer-proxy":"up","headers":{"X-A":"b"}})"),
      &basic));
  EXPECT_EQ(basic.Port, 8080);
  EXPECT_TRUE(basic.Basic.TFO);
  EXPECT_EQ(basic.Basic.RoutingMark, 7);
  EXPECT_EQ(basic.Basic.Interface, "eth0");
  EXPECT_EQ(basic.Basic.DialerProxy, "up");
  EXPECT_EQ(basic.Headers.at("X-A"), "b");
}

}  // namespace
}  // namespace tessik::adapter
