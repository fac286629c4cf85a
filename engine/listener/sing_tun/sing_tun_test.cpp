// The TUN settings' order and equality, the range and hijack parsers, which destinations are
// hijacked, and the outbound-interface finder's order of choices; the device itself is tested
// in network namespaces (core/tests/tun_test.py).

#include <gtest/gtest.h>

#include <atomic>

#include "common/sync/channel.h"
#include "component/resolver/enhancer.h"
#include "component/resolver/facade.h"
#include "dns/msg/msg.h"
#include "listener/sing_tun/server.h"
#include "testing/log_capture.h"
#include "testing/wait.h"

namespace tessik::listener::sing_tun {
namespace {

net::Prefix P(const char* text) {
  return *net::Prefix::Parse(text);
}
net::IpAddr Ip(const char* text) {
  return *net::IpAddr::Parse(text);
}

config::Tun Base() {
  config::Tun tun;
  tun.Enable = true;
  tun.DNSHijack = {"tcp://1.1.1.1:53", "0.0.0.0:53"};
  tun.RouteAddress = std::vector<net::Prefix>{P("::/0"), P("10.0.0.0/8"), P("0.0.0.0/1")};
  tun.Inet4Address = {P("198.18.0.1/30")};
  return tun;
}

TEST(TunConfigTest, SortOrdersListsAndEqualComparesWhatWasConfigured) {
  config::Tun a = Base();
  config::Tun b = Base();
  std::reverse(b.DNSHijack.begin(), b.DNSHijack.end());
  std::reverse(b.RouteAddress->begin(), b.RouteAddress->end());
  EXPECT_FALSE(a.Equal(b));
  a.Sort();
  b.Sort();
  EXPECT_TRUE(a.Equal(b));
  // Family first, then length, then address.
  EXPECT_EQ(*a.RouteAddress,
            (std::vector<net::Prefix>{P("0.0.0.0/1"), P("10.0.0.0/8"), P("::/0")}));
  EXPECT_EQ(a.DNSHijack, (std::vector<std::string>{"0.0.0.0:53", "tcp://1.1.1.1:53"}));

  // Loopback addresses keep their order; the port exclusions are not compared; an empty list
  // and none are the same.
  config::Tun c = a, d = a;
  c.LoopbackAddress = std::vector<net::IpAddr>{Ip("10.0.0.1"), Ip("10.0.0.2")};
  d.LoopbackAddress = std::vector<net::IpAddr>{Ip("10.0.0.2"), Ip("10.0.0.1")};
  c.Sort();
  d.Sort();
  EXPECT_FALSE(c.Equal(d));
  c = a;
  d = a;
  c.ExcludeSrcPort = std::vector<uint16_t>{1, 2};
  d.ExcludeDstPortRange = std::vector<std::string>{"3:4"};
  d.IncludeInterface = std::vector<std::string>{};
  EXPECT_TRUE(c.Equal(d));

  // Settings that change nothing the device does still count, and 0 is not its default.
  struct Case {
    const char* what;
    void (*change)(config::Tun&);
  };
  const Case changes[] = {
      {"gso-max-size", [](config::Tun& t) { t.GSOMaxSize = 65536; }},
      {"auto-redirect", [](config::Tun& t) { t.AutoRedirect = true; }},
      {"route-address-set",
       [](config::Tun& t) { t.RouteAddressSet = std::vector<std::string>{"x"}; }},
      {"mtu", [](config::Tun& t) { t.MTU = 9000; }},
      {"dns-hijack scheme", [](config::Tun& t) { t.DNSHijack[1] = "1.1.1.1:53"; }},
      {"stack", [](config::Tun& t) { t.Stack = constant::TUNStack::System; }},
      {"inet4-address", [](config::Tun& t) { t.Inet4Address = {P("198.18.0.1/29")}; }},
  };
  for (const auto& change : changes) {
    config::Tun e = a;
    change.change(e);
    EXPECT_FALSE(a.Equal(e)) << change.what;
  }
}

TEST(TunConfigTest, ParseRange) {
  auto ok = parseRange(std::vector<Range<uint32_t>>{{1, 1}}, {"1000:2000", "0x10:0b11", "010:7"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, (std::vector<Range<uint32_t>>{{1, 1}, {1000, 2000}, {16, 3}, {8, 7}}));
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c :
       {Case{"100", "missing ':' in range: 100"}, Case{":100", "missing range start: :100"},
        Case{"100:", "missing range end: 100:"}, Case{"x:1", "parse range start"},
        Case{"1:0x", "parse range end"}}) {
    auto r = parseRange(std::vector<Range<uint16_t>>{}, {c.text});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << r.error().Text();
  }
}

TEST(TunConfigTest, ParseDnsHijack) {
  auto any = ParseDnsHijack("any:53");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->addr, net::IpAddr::V4Any());
  EXPECT_EQ(any->port, 53);
  auto tcp = ParseDnsHijack("tcp://192.0.2.53:53");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(*tcp, (AddrPort{Ip("192.0.2.53"), 53}));
  auto name = ParseDnsHijack("dns.example:53");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Text().rfind("parse dns-hijack url error: ", 0), 0u);
  EXPECT_FALSE(ParseDnsHijack("192.0.2.53"));
}

TEST(TunHandlerTest, ShouldHijackDns) {
  auto handler = [](std::vector<AddrPort> targets) {
    return ListenerHandler(nullptr, std::move(targets), {P("198.18.0.1/30")}, {}, false);
  };
  // An unspecified target takes port 53 of any destination of either family, its own port
  // aside.
  auto any = handler({{net::IpAddr::V4Any(), 5353}});
  EXPECT_TRUE(any.ShouldHijackDns(Ip("192.0.2.1"), 53));
  EXPECT_TRUE(any.ShouldHijackDns(Ip("2001:db8::1"), 53));
  EXPECT_FALSE(any.ShouldHijackDns(Ip("192.0.2.1"), 5353));
  auto one = handler({{Ip("192.0.2.53"), 53}});
  EXPECT_TRUE(one.ShouldHijackDns(Ip("192.0.2.53"), 53));
  EXPECT_FALSE(one.ShouldHijackDns(Ip("192.0.2.54"), 53));
  EXPECT_FALSE(one.ShouldHijackDns(Ip("192.0.2.53"), 54));
  // Pings into the TUN's own prefix are its own to answer.
  EXPECT_TRUE(one.AnswerPingLocally(Ip("198.18.0.2")));
  EXPECT_FALSE(one.AnswerPingLocally(Ip("192.0.2.2")));
  EXPECT_TRUE(ListenerHandler(nullptr, {}, {}, {}, true).AnswerPingLocally(Ip("192.0.2.2")));
}

// A DNS service that answers only once released: every query waits in it until then.
class HeldService final : public resolver::Service {
 public:
  Task<Result<dnsmsg::Msg>> ServeMsg(context::ContextPtr, const dnsmsg::Msg& msg) override {
    auto gate = gate_;
    (void)co_await gate->Receive();
    dnsmsg::Msg answer;
    answer.question = msg.question;
    answer.rcode = dnsmsg::RcodeNameError;
    co_return answer;
  }
  void Release() { gate_->Close(); }

 private:
  std::shared_ptr<sync::Channel<int>> gate_ = std::make_shared<sync::Channel<int>>();
};

TEST(TunHandlerTest, AtMost256DatagramQueriesInFlight) {
  auto service = std::make_shared<HeldService>();
  resolver::SetConfiguredService(service);
  ListenerHandler handler(nullptr, {}, {}, {}, false);
  dnsmsg::Msg query;
  query.SetQuestion("a.test.", dnsmsg::TypeA);
  const auto bytes = *query.Pack();
  auto replies = std::make_shared<std::atomic<int>>(0);
  int taken = 0;
  for (int i = 0; i < 1000; ++i) {
    if (handler.RelayDnsPacket(bytes, [replies](std::span<const uint8_t>) { ++*replies; })) {
      ++taken;
    }
    EXPECT_LE(handler.DnsInFlight(), kMaxDnsInFlight);
  }
  EXPECT_EQ(taken, kMaxDnsInFlight);
  // A datagram that is no DNS message takes a place only until it fails, and gets nothing.
  service->Release();
  EXPECT_TRUE(testing::WaitUntil([&] { return replies->load() == kMaxDnsInFlight; }));
  EXPECT_TRUE(testing::WaitUntil([&] { return handler.DnsInFlight() == 0; }));
  const std::vector<uint8_t> junk{0x00, 0x01, 'j', 'u', 'n', 'k'};
  EXPECT_TRUE(handler.RelayDnsPacket(junk, [replies](std::span<const uint8_t>) { ++*replies; }));
  EXPECT_TRUE(testing::WaitUntil([&] { return handler.DnsInFlight() == 0; }));
  EXPECT_EQ(replies->load(), kMaxDnsInFlight);
  resolver::SetConfiguredService(nullptr);
}

TEST(TunListenerTest, AddressTextAndNextAddress) {
  config::Tun tun;
  tun.Inet4Address = {P("198.18.0.1/30")};
  tun.Inet6Address = {P("fdfe:dcba:9876::1/126"), P("fd00::1/64")};
  tun.AutoRoute = true;
  tun.Stack = constant::TUNStack::Mixed;
  EXPECT_EQ(AddressText("tessik", tun, 9000),
            "tessik([198.18.0.1/30],[fdfe:dcba:9876::1/126 fd00::1/64]), mtu: 9000, auto route: "
            "true, auto redir: false, ip stack: Mixed");
  EXPECT_EQ(NextAddr(Ip("198.18.0.1")), Ip("198.18.0.2"));
  EXPECT_EQ(NextAddr(Ip("10.0.0.255")), Ip("10.0.1.0"));
  EXPECT_EQ(NextAddr(Ip("fdfe:dcba:9876::1")), Ip("fdfe:dcba:9876::2"));
}

TEST(TunListenerTest, FinderNeverNamesTheTun) {
  // The loopback's own address is held by "lo"; a finder for a TUN named "lo" must pass over it
  // and fall back to the default routes, and with none of them it answers "<invalid>".
  testing::LogCapture log;
  cDialerInterfaceFinder finder("lo");
  const std::string name = finder.FindInterfaceName(Ip("127.0.0.1"));
  EXPECT_NE(name, "lo");
  EXPECT_TRUE(log.Contains("get same name with tun"));
  if (name == "<invalid>") {
    EXPECT_TRUE(
        log.Contains("[TUN] Auto detect interface for 127.0.0.1 failed, return "
                     "'<invalid>' to avoid lookback"));
  }
}

TEST(TunListenerTest, FailuresLeaveNothingBehind) {
  struct Case {
    const char* what;
    void (*change)(config::Tun&);
    const char* error;
  };
  const Case cases[] = {
      {"descriptor", [](config::Tun& t) { t.FileDescriptor = 3; }, "configure tun interface: "},
      {"hijack", [](config::Tun& t) { t.DNSHijack = {"dns.example:53"}; },
       "parse dns-hijack url error: "},
      {"uid range", [](config::Tun& t) { t.IncludeUIDRange = std::vector<std::string>{"1"}; },
       "parse include_uid_range: missing ':' in range: 1"},
  };
  for (const auto& c : cases) {
    config::Tun tun;
    tun.Enable = true;
    tun.AutoRoute = false;
    tun.AutoDetectInterface = true;
    c.change(tun);
    testing::LogCapture log;
    auto l = Listener::New(nullptr, {}, tun);
    ASSERT_FALSE(l) << c.what;
    EXPECT_EQ(l.error().Text().rfind(c.error, 0), 0u) << l.error().Text();
    EXPECT_EQ(dialer::GlobalInterfaceFinder(), nullptr) << c.what;
  }
  // Only one TUN names the outbound interface; the first keeps its finder.
  auto held = std::make_shared<cDialerInterfaceFinder>("other");
  ASSERT_TRUE(dialer::CompareAndSwapGlobalInterfaceFinder(nullptr, held));
  config::Tun tun;
  tun.Enable = true;
  tun.AutoRoute = false;
  tun.AutoDetectInterface = true;
  auto second = Listener::New(nullptr, {}, tun);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "not allowed two tun listener using auto-detect-interface");
  EXPECT_EQ(dialer::GlobalInterfaceFinder(), held);
  ASSERT_TRUE(dialer::CompareAndSwapGlobalInterfaceFinder(held, nullptr));
}

}  // namespace
}  // namespace tessik::listener::sing_tun
