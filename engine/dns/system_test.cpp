#include "dns/system.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/net/prefix.h"
#include "component/dhcp/dhcp.h"
#include "component/dhcp/dhcpv4.h"
#include "component/iface/iface.h"
#include "component/resolver/resolver.h"
#include "component/resolver/system_dns_blacklist.h"
#include "dns/system_conf.h"
#include "testing/dns_peers.h"
#include "testing/netns.h"
#include "testing/peer_process.h"

namespace tessik::dns::system_test {
namespace {

using namespace std::chrono_literals;

// How long a test waits for a peer program or the kernel: generous, so that a loaded machine
// does not fail a test, yet bounded; the waits end as soon as the condition holds.
constexpr auto kPeerWait = std::chrono::milliseconds(20s);

template <typename T>
T AwaitOn(asio::any_io_executor executor, Task<T> task) {
  return BlockOn(std::move(executor), std::move(task));
}

Msg Query(std::string_view name, uint16_t type) {
  Msg m;
  m.SetQuestion(name, type);
  return m;
}

AdapterDnsServer V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {2, {a, b, c, d}, 0};
}
AdapterDnsServer V6(const char* text, uint32_t zone = 0) {
  auto ip = net::IpAddr::Parse(text);
  auto bytes = ip->Bytes();
  return {10, {bytes.begin(), bytes.end()}, zone};
}

TEST(DnsSystemConf, ServersOfAdaptersThatAreUpWithAGateway) {
  auto gw = net::IpAddr::V4(10, 0, 0, 1);
  std::vector<AdapterAddress> adapters = {
      {1, "nogw", IfOperStatusUp, {}, {V4(10, 0, 0, 9)}},
      {2, "down", IfOperStatusDown, {gw}, {V4(10, 0, 0, 8)}},
      {3,
       "eth0",
       IfOperStatusUp,
       {gw},
       {V4(10, 0, 0, 53), V6("fec0:0:0:ffff::1"), V6("fe80::1", 12), AdapterDnsServer{99, {1}, 0},
        AdapterDnsServer{2, {1, 2}, 0}}},
      {4, "eth1", IfOperStatusUp, {gw}, {V4(10, 0, 0, 53), V6("2001:db8::53")}},
  };
  EXPECT_EQ(dnsServersOf(adapters),
            (std::vector<std::string>{"10.0.0.53", "fe80::1%12", "2001:db8::53"}));
  EXPECT_EQ(parseResolvConf("# c\nnameserver 1.1.1.1\nsearch x\nnameserver  fe80::1%eth0 \n"),
            (std::vector<std::string>{"1.1.1.1", "fe80::1%eth0"}));
}

TEST(DnsSystemConf, LinuxLayerReadsLinksRoutesAndResolvConf) {
  std::string why;
  auto ns = testing::NetNs::Create("sysdns", why);
  if (!ns) GTEST_SKIP() << why;
  ASSERT_EQ(ns->Exec({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}), 0);
  ASSERT_EQ(ns->Exec({"ip", "addr", "add", "10.9.0.2/24", "dev", "v0"}), 0);
  ASSERT_EQ(ns->Exec({"ip", "link", "set", "v1", "up"}), 0);
  ASSERT_EQ(ns->Exec({"ip", "link", "set", "v0", "up"}), 0);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return ns->Exec({"ip", "route", "add", "default", "via", "10.9.0.1", "dev", "v0"}) == 0;
      },
      kPeerWait));
  testing::TempDir dir;
  std::string conf = dir.Write("resolv.conf", "nameserver 10.9.0.53\nnameserver 127.0.0.53\n");
  auto read = [&] {
    return AwaitOn(ns->Executor(), [conf]() -> Task<Result<std::vector<std::string>>> {
      auto adapters = adapterAddressesWith(conf);
      if (!adapters) co_return Fail(adapters.error());
      co_return dnsServersOf(*adapters);
    }());
  };
  // veth reports up once both ends are, which the kernel may take a moment to notice.
  Result<std::vector<std::string>> servers;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        servers = read();
        return !servers || !servers->empty();
      },
      kPeerWait));
  ASSERT_TRUE(servers) << servers.error().Text();
  // The loopback stub is filed under the link of the default route.
  EXPECT_EQ(*servers, (std::vector<std::string>{"10.9.0.53", "127.0.0.53"}));
}

TEST(DnsSystemClient, VanishedServersAreDisabledThenDropped) {
  auto client = std::make_shared<systemClient>();
  auto now = std::make_shared<SteadyClock::time_point>(SteadyClock::now());
  client->SetClockForTest([now] { return *now; });
  std::vector<std::string> listed = {"192.0.2.53"};
  client->SetReaderForTest([&listed]() -> Result<std::vector<std::string>> { return listed; });
  auto first = client->getDnsClients();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0]->Address(), "udp://192.0.2.53:53");

  // Within 300 seconds of a read that listed a known server the list is not read again.
  listed.clear();
  ASSERT_EQ(client->getDnsClients()->size(), 1u);
  // Then nothing listed: the server is out of the answer at once and the list is read again
  // at every call until it lists a known server.
  *now += std::chrono::seconds(301);
  for (int read = 1; read <= 13; ++read) {
    auto none = client->getDnsClients();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(client->TableForTest()["192.0.2.53"], static_cast<uint32_t>(read));
  }
  ASSERT_TRUE(client->getDnsClients());
  EXPECT_TRUE(client->TableForTest().empty()) << "dropped at the 14th read without it";
}

TEST(DnsSystemClient, DefaultsAndExcludedAddresses) {
  auto client = std::make_shared<systemClient>(systemDefaultNameServers());
  client->SetReaderForTest(
      []() -> Result<std::vector<std::string>> { return std::vector<std::string>{}; });
  EXPECT_EQ(client->Address(), "system[defaultNS](udp://114.114.114.114:53,udp://8.8.8.8:53)");

  resolver::AddSystemDnsBlacklist({"198.18.0.2"});
  auto other = std::make_shared<systemClient>();
  other->SetReaderForTest([]() -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"198.18.0.2", "192.0.2.1"};
  });
  for (int i = 0; i < 3; ++i) {
    auto clients = other->getDnsClients();
    ASSERT_TRUE(clients);
    ASSERT_EQ(clients->size(), 1u);
    EXPECT_EQ((*clients)[0]->Address(), "udp://192.0.2.1:53");
  }
  resolver::RemoveSystemDnsBlacklist({"198.18.0.2"});

  auto failing = std::make_shared<systemClient>();
  failing->SetReaderForTest(
      []() -> Result<std::vector<std::string>> { return Fail("read failed"); });
  auto err = AwaitOn(Workers::Default().Next(),
                     failing->ExchangeContext(context::Background(), Query("a.", 1)));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "read failed");
}

TEST(DnsDhcpv4, OfferParsing) {
  auto discovery = dhcp::NewDiscovery(std::vector<uint8_t>{2, 0, 0, 0, 0, 1}, 0x01020304,
                                      std::vector<uint8_t>{1, 3, 15, 6});
  ASSERT_TRUE(discovery);
  auto wire = dhcp::Encode(*discovery);
  EXPECT_GE(wire.size(), 300u);
  auto back = dhcp::Decode(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->xid, 0x01020304u);
  EXPECT_EQ(back->flags, 0x8000);
  EXPECT_EQ(back->Type(), dhcp::MessageType::Discover);

  dhcp::Message offer = *back;
  offer.op = 2;
  offer.options[53] = {2};
  offer.options[6] = {10, 0, 0, 1, 10, 0, 0, 2, 9};  // 9 bytes: not whole addresses
  auto decoded = dhcp::Decode(dhcp::Encode(offer));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(dhcp::DomainNameServers(*decoded));
  offer.options[6].pop_back();
  auto two = dhcp::DomainNameServers(*dhcp::Decode(dhcp::Encode(offer)));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  EXPECT_FALSE(dhcp::Decode(std::vector<uint8_t>(100, 0)));
}

TEST(DnsDhcpClient, LearnsTheServerInANamespaceAndResolvesThroughIt) {
  std::string dnsmasq = testing::ProgramPath("dnsmasq");
  if (dnsmasq.empty()) GTEST_SKIP() << "dnsmasq is not installed";
  std::string why;
  auto server = testing::NetNs::Create("dhcps", why);
  if (!server) GTEST_SKIP() << why;
  auto client = testing::NetNs::Create("dhcpc", why);
  ASSERT_TRUE(client) << why;
  ASSERT_EQ(testing::RunProgram({"ip", "link", "add", "vsrv", "netns", server->Name(), "type",
                                 "veth", "peer", "name", "vcli", "netns", client->Name()}),
            0);
  ASSERT_EQ(server->Exec({"ip", "addr", "add", "10.77.0.1/24", "dev", "vsrv"}), 0);
  ASSERT_EQ(server->Exec({"ip", "link", "set", "vsrv", "up"}), 0);
  ASSERT_EQ(client->Exec({"ip", "addr", "add", "10.77.0.2/24", "dev", "vcli"}), 0);
  ASSERT_EQ(client->Exec({"ip", "link", "set", "vcli", "up"}), 0);

  testing::TempDir dir;
  auto started = testing::PeerProcess::Start(
      std::vector<std::string>{
          testing::ProgramPath("ip"), "netns", "exec", server->Name(), dnsmasq, "--no-resolv",
          "--no-hosts", "--keep-in-foreground", "--interface=vsrv", "--bind-interfaces",
          "--user=root", "--pid-file=", "--dhcp-leasefile=" + dir.path() + "/leases",
          "--dhcp-range=10.77.0.100,10.77.0.150,255.255.255.0", "--dhcp-option=6,10.77.0.1",
          // No probe of the address before the offer: the offer comes
          // at once instead of after an echo wait of its own.
          "--no-ping", "--local-ttl=60", "--address=/dhcp.test/192.0.2.99", "--log-queries",
          "--log-dhcp", "--log-facility=" + dir.path() + "/dnsmasq.log"},
      dir.path() + "/dnsmasq.out");
  ASSERT_TRUE(started) << started.error().Text();
  auto peer = std::move(*started);
  // The discovery is sent once, so both links must carry it and dnsmasq must be serving DHCP
  // before it goes out.
  auto linkUp = [](testing::NetNs& ns, const char* link) {
    std::string out;
    return ns.Exec({"ip", "-o", "link", "show", link}, &out) == 0 &&
           out.find("LOWER_UP") != std::string::npos;
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return linkUp(*server, "vsrv") && linkUp(*client, "vcli"); },
                                 kPeerWait));
  std::string logPath = dir.path() + "/dnsmasq.log";
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        std::ifstream log(logPath);
        std::stringstream text;
        text << log.rdbuf();
        return text.str().find("DHCP, IP range") != std::string::npos;
      },
      kPeerWait))
      << peer->Log();

  iface::ResetCache();
  auto upstream = std::make_shared<dhcpClient>("vcli");
  Msg q = Query("dhcp.test.", dnsmsg::TypeA);
  auto [ctx, cancel] = context::WithTimeout(context::Background(), kPeerWait);
  auto reply = AwaitOn(client->Executor(), upstream->ExchangeContext(ctx, q));
  cancel();
  ASSERT_TRUE(reply) << reply.error().Text();
  ASSERT_EQ(reply->answer.size(), 1u);
  EXPECT_EQ(dnsmsg::DecodeAddr(reply->answer[0])->String(), "192.0.2.99");
  EXPECT_EQ(upstream->Address(), "udp://10.77.0.1:53");

  // Without a server the discovery gives up when its context ends.
  peer.reset();
  auto [shortCtx, stop] = context::WithTimeout(context::Background(), 400ms);
  auto silent = AwaitOn(client->Executor(), dhcp::ResolveDNSFromDHCP(shortCtx, "vcli"));
  stop();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(), "DHCP not responding");
  iface::ResetCache();
}

}  // namespace
}  // namespace tessik::dns::system_test

namespace tessik::dns::system_test {
namespace {

// A discovery that the test finishes: each run waits for a release and gives what the test
// set for that run.
struct ScriptedDiscovery {
  std::mutex mu;  // guards results and runs
  std::vector<Result<std::vector<net::IpAddr>>> results;
  int runs = 0;
  std::shared_ptr<sync::Channel<int>> release = std::make_shared<sync::Channel<int>>(16);

  int Runs() {
    std::lock_guard lock(mu);
    return runs;
  }
  dhcpClient::Discover Function(std::shared_ptr<ScriptedDiscovery> self) {
    return [self](context::ContextPtr, std::string) -> Task<Result<std::vector<net::IpAddr>>> {
      Result<std::vector<net::IpAddr>> result = std::vector<net::IpAddr>{};
      {
        std::lock_guard lock(self->mu);
        result = self->results.at(static_cast<size_t>(self->runs++));
      }
      co_await self->release->Receive();
      co_return result;
    };
  }
};

std::string Addresses(const Result<std::vector<dnsClientPtr>>& clients) {
  if (!clients) return "error: " + clients.error().Text();
  std::string out;
  for (const auto& c : *clients) out += (out.empty() ? "" : ",") + c->Address();
  return out;
}

TEST(DnsDhcpClient, DiscoveryLifecycleOnAnInjectedClock) {
  Workers workers(1);
  auto now = std::make_shared<SteadyClock::time_point>(SteadyClock::now());
  auto address = std::make_shared<std::string>("10.77.0.2/24");
  auto script = std::make_shared<ScriptedDiscovery>();
  script->results = {std::vector<net::IpAddr>{net::IpAddr::V4(192, 0, 2, 53)},
                     std::vector<net::IpAddr>{net::IpAddr::V4(192, 0, 2, 54)}};
  auto upstream = std::make_shared<dhcpClient>("eth9");
  upstream->SetClockForTest([now] { return *now; });
  upstream->SetInterfaceAddrForTest([address](const std::string&) -> Result<net::Prefix> {
    return *net::Prefix::Parse(*address);
  });
  upstream->SetDiscoverForTest(script->Function(script));
  auto resolve = [&](std::chrono::milliseconds limit) {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), limit);
    auto r = AwaitOn(workers.Next(), upstream->resolve(ctx));
    cancel();
    return Addresses(r);
  };

  // The first query waits for the discovery, as long as its own context lasts.
  EXPECT_EQ(resolve(50ms), "error: " + context::ErrDeadlineExceeded().Text());
  EXPECT_EQ(script->Runs(), 1);
  EXPECT_EQ(upstream->Address(), "");
  ASSERT_TRUE(script->release->TrySend(1));
  EXPECT_EQ(resolve(kPeerWait), "udp://192.0.2.53:53");
  EXPECT_EQ(upstream->Address(), "udp://192.0.2.53:53");

  // Within the hour nothing new starts, even after the interface is looked at again.
  *now += 21s;
  EXPECT_EQ(resolve(kPeerWait), "udp://192.0.2.53:53");
  EXPECT_EQ(script->Runs(), 1);
  // After the hour a refresh runs in the background; queries keep the old servers meanwhile.
  *now += 1h;
  EXPECT_EQ(resolve(kPeerWait), "udp://192.0.2.53:53");
  EXPECT_EQ(script->Runs(), 2);
  ASSERT_TRUE(script->release->TrySend(1));
  EXPECT_TRUE(
      testing::WaitUntil([&] { return resolve(kPeerWait) == "udp://192.0.2.54:53"; }, kPeerWait));
  EXPECT_EQ(script->Runs(), 2);
}

TEST(DnsDhcpClient, FailureStaysUntilTheAddressChanges) {
  Workers workers(1);
  auto now = std::make_shared<SteadyClock::time_point>(SteadyClock::now());
  auto address = std::make_shared<std::string>("10.77.0.2/24");
  auto script = std::make_shared<ScriptedDiscovery>();
  script->results = {Fail("DHCP not responding"),
                     std::vector<net::IpAddr>{net::IpAddr::V4(192, 0, 2, 55)}};
  ASSERT_TRUE(script->release->TrySend(1));
  ASSERT_TRUE(script->release->TrySend(1));
  auto upstream = std::make_shared<dhcpClient>("eth9");
  upstream->SetClockForTest([now] { return *now; });
  upstream->SetInterfaceAddrForTest([address](const std::string&) -> Result<net::Prefix> {
    if (address->empty()) return Fail("interface eth9 has no IPv4 address");
    return *net::Prefix::Parse(*address);
  });
  upstream->SetDiscoverForTest(script->Function(script));
  auto resolve = [&] {
    return Addresses(AwaitOn(workers.Next(), upstream->resolve(context::Background())));
  };

  EXPECT_EQ(resolve(), "error: DHCP not responding");
  *now += 21s;
  EXPECT_EQ(resolve(), "error: DHCP not responding");
  *now += 30min;
  EXPECT_EQ(resolve(), "error: DHCP not responding");
  EXPECT_EQ(script->Runs(), 1);
  // A new address starts a discovery at the next look at the interface.
  *address = "10.77.0.3/24";
  *now += 21s;
  EXPECT_TRUE(testing::WaitUntil([&] { return resolve() == "udp://192.0.2.55:53"; }, kPeerWait));
  EXPECT_EQ(script->Runs(), 2);
  // An error of the interface check is kept the same way.
  address->clear();
  *now += 21s;
  EXPECT_EQ(resolve(), "error: interface eth9 has no IPv4 address");
}

TEST(DnsSystemResolver, IsTheFacadesFallback) {
  resolver::SetSystemDnsResolver(nullptr);
  auto installed = resolver::SystemDnsResolver();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed, SystemResolver());
  EXPECT_EQ(installed, resolver::SystemDnsResolver()) << "built once";
  ASSERT_EQ(SystemResolver()->Main()->Main().size(), 1u);
  auto* system = dynamic_cast<systemClient*>(SystemResolver()->Main()->Main()[0].get());
  ASSERT_NE(system, nullptr);
  EXPECT_TRUE(installed->Invalid());
  EXPECT_FALSE(SystemResolver()->ProxyResolver());
  EXPECT_FALSE(SystemResolver()->DirectResolver());
}

}  // namespace
}  // namespace tessik::dns::system_test
