// Configured listeners from "listeners" entries: the type, the kind's defaults, the decoder's
// key rules, and the errors an entry can have.

#include <gtest/gtest.h>

#include "listener/inbound/forward_kinds.h"
#include "listener/inbound/proxy_kinds.h"
#include "listener/inbound/server_kinds.h"
#include "listener/inbound/tun_kind.h"
#include "listener/listener.h"
#include "testing/engine_tunnel.h"
#include "testing/log_capture.h"

namespace tessik::listener {
namespace {

utils::Value Entry(const char* json) {
  return utils::Value::parse(json);
}

TEST(ParseListener, Errors) {
  struct Case {
    const char* entry;
    const char* error;
  };
  std::vector<Case> cases = {
      {R"({"name":"a"})", "missing type"},
      {R"({"type":7,"name":"a"})", "missing type"},
      {R"({"type":"HTTP","name":"a"})", "unsupport proxy type: HTTP"},
      {R"({"type":"Shadowsocks","name":"a"})", "unsupport proxy type: Shadowsocks"},
      {R"({"type":"tuic","port":1})", "'' has unset fields: name"},
      {R"({"type":"http","port":7890})", "'' has unset fields: name"},
      {R"({"type":"mixed","name":"a","listen":"localhost"})",
       "ParseAddr(\"localhost\"): unable to parse IP"},
      {R"({"type":"socks","name":"a","port":"1-2-3"})", "invalid range: 1-2-3"},
      {R"({"type":"http","name":"a","reality-config":{"dest":"x:443"}})",
       "'reality-config' has unset fields: private-key, server-names, short-id"},
  };
  for (const auto& c : cases) {
    auto l = ParseListener(Entry(c.entry));
    ASSERT_FALSE(l) << c.entry;
    EXPECT_EQ(l.error().Text(), c.error) << c.entry;
  }
}

TEST(ParseListener, KindsDefaultsAndKeys) {
  auto socks = ParseListener(Entry(R"({"type":"socks","name":"s","port":7891})"));
  ASSERT_TRUE(socks) << socks.error().Text();
  auto* s = dynamic_cast<inbound::Socks*>(socks->get());
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->options().UDP);
  EXPECT_EQ(s->options().Base.Port, "7891");
  EXPECT_EQ(s->options().Base.Listen, "0.0.0.0");
  EXPECT_FALSE(s->options().Users.has_value());

  auto noUdp = ParseListener(
      Entry(R"({"type":"mixed","name":"m","UDP":false,"users":[],"Client_Auth_Type":"request"})"));
  ASSERT_TRUE(noUdp) << noUdp.error().Text();
  auto* m = dynamic_cast<inbound::Mixed*>(noUdp->get());
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->options().UDP);
  ASSERT_TRUE(m->options().Users.has_value());
  EXPECT_TRUE(m->options().Users->empty());
  EXPECT_EQ(m->options().TLS.ClientAuthType, "request");

  auto http = ParseListener(Entry(
      R"({"type":"http","name":"h","rule":"sub","proxy":"P","users":[{"username":"u","password":"p"}]})"));
  ASSERT_TRUE(http) << http.error().Text();
  auto* h = dynamic_cast<inbound::HTTP*>(http->get());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->options().Users->at(0).Username, "u");
  EXPECT_EQ(h->Name(), "h");
  EXPECT_EQ(h->Config()->Name(), "h");

  auto tunnel = ParseListener(Entry(
      R"({"type":"tunnel","name":"t","network":["tcp","udp"],"target":"192.0.2.1:53","listen":"::"})"));
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  auto* t = dynamic_cast<inbound::Tunnel*>(tunnel->get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->options().Network, (std::vector<std::string>{"tcp", "udp"}));

  for (const char* kind : {"redir", "tproxy"}) {
    auto l = ParseListener(Entry(
        (std::string(R"({"type":")") + kind + R"(","name":"x","port":"1000-1001"})").c_str()));
    ASSERT_TRUE(l) << kind;
  }

  // The same entry twice gives equal configurations; another "proxy" does not.
  auto again = ParseListener(Entry(
      R"({"type":"http","name":"h","rule":"sub","proxy":"P","users":[{"username":"u","password":"p"}]})"));
  auto other = ParseListener(Entry(R"({"type":"http","name":"h","rule":"sub","proxy":"Q"})"));
  EXPECT_TRUE((*http)->Config()->Equal(*(*again)->Config()));
  EXPECT_FALSE((*http)->Config()->Equal(*(*other)->Config()));
}

// Every kind loads; the kinds whose servers are not built yet say so when they start, and the
// rest of the set starts all the same.
TEST(ParseListener, EveryKindLoads) {
  const char* kinds[] = {"http",        "socks",       "mixed",  "redir", "tproxy", "tunnel",
                         "tun",         "shadowsocks", "vmess",  "vless", "tuic",   "hysteria2",
                         "trusttunnel", "anytls",      "trojan", "mieru", "sudoku"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    // "vless" needs its users.
    std::string users = std::string_view(kind) == "vless" ? R"(,"users":[{"uuid":"u"}])" : "";
    // "sudoku" needs its key.
    if (std::string_view(kind) == "sudoku") users = R"(,"key":"k")";
    // "mieru" needs its transport, users and port.
    if (std::string_view(kind) == "mieru") {
      users = R"(,"transport":"TCP","users":{"u":"p"},"port":"2000")";
    }
    auto l = ParseListener(Entry(
        (std::string(R"({"type":")") + kind + R"(","name":"n","listen":"127.0.0.1")" + users + "}")
            .c_str()));
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_EQ((*l)->Name(), "n");
  }

  auto tuic = ParseListener(Entry(R"({"type":"tuic","name":"q","alpn":["h3-29"]})"));
  ASSERT_TRUE(tuic);
  auto* q = dynamic_cast<inbound::Tuic*>(tuic->get());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->options().ALPN, (std::vector<std::string>{"h3-29"}));
  EXPECT_EQ(q->options().MaxIdleTime, 15000);
  EXPECT_EQ(q->options().AuthenticationTimeout, 1000);
  EXPECT_EQ(q->options().MaxUdpRelayPacketSize, 1500);
  EXPECT_EQ(q->options().CongestionController, "bbr");

  // A configured TUN: only "dns-hijack" is preset; its record is enabled, keys as given.
  auto tun = ParseListener(Entry(R"({"type":"tun","name":"t","stack":"System","mtu":1400})"));
  auto emptyHijack = ParseListener(Entry(R"({"type":"tun","name":"t","dns-hijack":[]})"));
  ASSERT_TRUE(tun && emptyHijack);
  const auto& t = dynamic_cast<inbound::Tun*>(tun->get())->tun();
  EXPECT_EQ(t.DNSHijack, (std::vector<std::string>{"0.0.0.0:53"}));
  EXPECT_TRUE(t.Enable);
  EXPECT_FALSE(t.AutoRoute);
  EXPECT_TRUE(t.Inet6Address.empty());
  EXPECT_EQ(t.Stack, constant::TUNStack::System);
  EXPECT_EQ(t.MTU, 1400u);
  EXPECT_TRUE(dynamic_cast<inbound::Tun*>(emptyHijack->get())->tun().DNSHijack.empty());
  // Its configuration compares by every key, list order included.
  auto a = ParseListener(
      Entry(R"({"type":"tun","name":"t","inet4-address":["10.9.0.1/30","10.8.0.1/30"]})"));
  auto b = ParseListener(
      Entry(R"({"type":"tun","name":"t","inet4-address":["10.8.0.1/30","10.9.0.1/30"]})"));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE((*a)->Config()->Equal(*(*b)->Config()));
  EXPECT_TRUE((*a)->Config()->Equal(*(*a)->Config()));

  auto ss = ParseListener(Entry(
      R"({"type":"shadowsocks","name":"s","listen":"127.0.0.1","cipher":"aes-128-gcm","password":"p","mux-option":{"padding":true}})"));
  ASSERT_TRUE(ss) << ss.error().Text();
  auto* s = dynamic_cast<inbound::ShadowSocks*>(ss->get());
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->options().UDP);
  EXPECT_TRUE(s->options().MuxOption.Padding);

  // A "tuic" entry beside another serving one: both start and say where they listen.
  testing::EngineTunnel tunnel;
  testing::LogCapture logs;
  PatchInboundListeners({{"q", *tuic}, {"s", *ss}}, tunnel.Ptr(), true);
  EXPECT_EQ(logs.Count("Tuic[q] proxy listening at: 127.0.0.1:"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("ShadowSocks[s] proxy listening at: 127.0.0.1:"), 1) << logs.Text();
  EXPECT_NE(s->Address().find("127.0.0.1:"), std::string::npos);
  PatchInboundListeners({}, tunnel.Ptr(), true);
  EXPECT_TRUE(s->Address().empty());
}

}  // namespace
}  // namespace tessik::listener
