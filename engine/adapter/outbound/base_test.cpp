#include "adapter/outbound/base.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outbound/util.h"
#include "common/net/deadline/pipe.h"
#include "common/net/packet/packet.h"
#include "common/net/socket_conn.h"
#include "component/resolver/resolver.h"
#include "testing/log_capture.h"
#include "testing/netbuf_test_util.h"
#include "testing/run_task.h"

namespace tessik::outbound {
namespace {

// A stream that reports a fixed peer (or none).
class PeerConn final : public net::ConnWrapper {
 public:
  PeerConn(std::unique_ptr<net::Conn> inner, net::Addr remote)
      : ConnWrapper(std::move(inner)), remote_(std::move(remote)) {}
  net::Addr RemoteAddr() const override { return remote_; }

 private:
  net::Addr remote_;
};

// A packet connection that goes nowhere.
class NullPacketConn final : public net::PacketConn {
 public:
  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t>) override {
    co_return Fail(ErrEOF());
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::Addr&) override {
    co_return b.size();
  }
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override { return net::Addr::Udp(net::IpAddr::V4Loopback(), 5000); }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
};

// An adapter whose dials give one end of a pipe and which counts its closes.
class PipeAdapter final : public Base {
 public:
  explicit PipeAdapter(BaseParams params) : Base(params) {}
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr,
                                                            MetadataPtr) override {
    auto [a, b] = deadline::Pipe();
    peers.push_back(std::move(b));
    co_return NewConn(std::move(a), *this);
  }
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(context::ContextPtr,
                                                                          MetadataPtr) override {
    co_return newPacketConn(std::make_unique<NullPacketConn>(), *this);
  }
  Status Close() override {
    ++closes;
    return {};
  }
  int closes = 0;
  std::vector<std::unique_ptr<net::Conn>> peers;
};

BaseParams Params(std::string name, std::string addr = "1.2.3.4:8388") {
  BaseParams p;
  p.Name = std::move(name);
  p.Addr = std::move(addr);
  p.Type = constant::AdapterType::Shadowsocks;
  p.ProviderName = "sub1";
  p.UDP = true;
  return p;
}

// Each option applied alone to a fresh record, named by the field it set.
std::vector<std::string> OptionNames(const std::vector<dialer::Option>& options) {
  std::vector<std::string> names;
  for (const auto& apply : options) {
    dialer::option o;
    apply(o);
    if (!o.interfaceName.empty()) names.push_back("interface " + o.interfaceName);
    if (o.routingMark != 0) names.push_back("mark " + std::to_string(o.routingMark));
    if (o.network != 0) names.push_back("only ipv" + std::to_string(o.network));
    if (o.prefer != 0) names.push_back("prefer ipv" + std::to_string(o.prefer));
    if (o.tfo) names.push_back("tfo");
    if (o.mpTcp) names.push_back("mptcp");
  }
  return names;
}

TEST(AdapterBaseTest, DialOptionsInOrder) {
  BaseParams p = Params("a");
  p.Interface = "eth0";
  p.Prefer = constant::DNSPrefer::IPv4Only;
  p.TFO = true;
  EXPECT_EQ(OptionNames(Base(p).DialOptions()),
            (std::vector<std::string>{"interface eth0", "only ipv4", "tfo"}));

  p = Params("b");
  p.RoutingMark = 7;
  p.Prefer = constant::DNSPrefer::IPv6Prefer;
  p.MPTCP = true;
  EXPECT_EQ(OptionNames(Base(p).DialOptions()),
            (std::vector<std::string>{"mark 7", "prefer ipv6", "mptcp"}));
  EXPECT_TRUE(Base(Params("c")).DialOptions().empty());
}

TEST(AdapterBaseTest, BareBaseAndIdentity) {
  auto a = std::make_shared<Base>(Params("ss1"));
  auto b = std::make_shared<Base>(Params("ss1"));
  auto dial = testing::RunTask(
      a->DialContext(context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_FALSE(dial);
  EXPECT_TRUE(Is(dial.error(), constant::ErrNotSupport()));
  EXPECT_EQ(dial.error().Text(), "no support");
  auto listen = testing::RunTask(
      a->ListenPacketContext(context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_FALSE(listen);
  EXPECT_EQ(listen.error().Text(), "no support");

  auto json = nlohmann::ordered_json::parse(*a->MarshalJSON());
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json.begin().key(), "id");
  EXPECT_EQ(json["id"], a->Id());
  EXPECT_EQ(json["type"], "Shadowsocks");
  EXPECT_NE(a->Id(), b->Id());
  EXPECT_EQ(utils::UUID::FromString(a->Id())->Version(), 6);

  auto info = a->ProxyInfo();
  EXPECT_EQ(info.ProviderName, "sub1");
  EXPECT_EQ(info.DialerProxy, "");
  EXPECT_FALSE(a->SupportUOT());
  EXPECT_EQ(a->Unwrap(constant::Metadata{}, true), nullptr);
}

TEST(AdapterBaseTest, ResolveUDPKeepsAGivenAddress) {
  Base base(Params("a"));
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "no-such-host.invalid";
  m->DstIP = *net::IpAddr::Parse("10.0.0.1");
  ASSERT_TRUE(testing::RunTask(base.ResolveUDP(context::Background(), m)));
  EXPECT_EQ(m->DstIP.String(), "10.0.0.1");

  m->DstIP = {};
  auto failed = testing::RunTask(base.ResolveUDP(context::Background(), m));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("can't resolve ip: ")) << failed.error().Text();
}

TEST(AdapterBaseTest, ConnCarriesChainAndDestination) {
  auto adapter = std::make_shared<PipeAdapter>(Params("node"));
  auto [a, b] = deadline::Pipe();
  auto c = NewConn(std::make_unique<PeerConn>(std::move(a), net::Addr()), *adapter);
  EXPECT_EQ(c->Chains(), (constant::Chain{"node"}));
  EXPECT_EQ(c->ProviderChains(), (constant::Chain{"sub1"}));
  // No peer address: the server host of the adapter.
  EXPECT_EQ(c->RemoteDestination(), "1.2.3.4");

  auto group =
      std::make_shared<Base>(BaseParams{.Name = "group", .Type = constant::AdapterType::Selector});
  c->AppendToChains(*group);
  EXPECT_EQ(c->Chains(), (constant::Chain{"node", "group"}));
  EXPECT_EQ(c->ProviderChains(), (constant::Chain{"sub1", ""}));
  EXPECT_EQ(c->Chains().String(), "group[node]");

  auto [d, e] = deadline::Pipe();
  auto withPeer =
      NewConn(std::make_unique<PeerConn>(std::move(d),
                                         net::Addr::Tcp(*net::IpAddr::Parse("::ffff:5.6.7.8"), 80)),
              *adapter);
  EXPECT_EQ(withPeer->RemoteDestination(), "5.6.7.8");
  auto [f, g] = deadline::Pipe();
  auto named =
      NewConn(std::make_unique<PeerConn>(std::move(f), net::Addr::Domain("web.test", 443, "tcp")),
              *adapter);
  EXPECT_EQ(named->RemoteDestination(), "web.test");
}

TEST(AdapterBaseTest, PacketConnsHaveDistinctLocalAddresses) {
  auto adapter = std::make_shared<PipeAdapter>(Params("node"));
  auto m = std::make_shared<constant::Metadata>();
  auto one = testing::RunTask(adapter->ListenPacketContext(context::Background(), m));
  auto two = testing::RunTask(adapter->ListenPacketContext(context::Background(), m));
  ASSERT_TRUE(one && two);
  EXPECT_NE((*one)->LocalAddr().String(), (*two)->LocalAddr().String());
  EXPECT_EQ((*one)->LocalAddr().Network(), "node");
  ASSERT_NE((*one)->LocalAddr().RawAddr(), nullptr);
  EXPECT_EQ((*one)->LocalAddr().RawAddr()->String(), "127.0.0.1:5000");
  EXPECT_EQ((*one)->RemoteDestination(), "1.2.3.4");
  EXPECT_EQ((*one)->Chains(), (constant::Chain{"node"}));
}

TEST(AdapterBaseTest, AutoCloseClosesOnceAfterTheLastHolder) {
  testing::LogCapture logs;
  auto prev = log::Level();
  log::SetLevel(log::LogLevel::DEBUG);
  auto inner = std::make_shared<PipeAdapter>(Params("node-1"));
  auto wrapper = NewAutoCloseProxyAdapter(inner);
  auto c = testing::RunTask(
      wrapper->DialContext(context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"node-1"}));
  wrapper.reset();  // the proxy lets go; the connection still holds the adapter
  EXPECT_EQ(inner->closes, 0);
  (void)(*c)->Close();
  c->reset();
  EXPECT_EQ(inner->closes, 1);
  EXPECT_EQ(logs.Count("Closing outdated proxy [node-1]"), 1);

  auto second = NewAutoCloseProxyAdapter(inner);
  EXPECT_TRUE(second->Close());
  EXPECT_TRUE(second->Close());
  second.reset();
  EXPECT_EQ(inner->closes, 2);
  log::SetLevel(prev);
}

// Only the named source gets through; a stranger on the same host and an IPv4-mapped spelling
// of the source are told apart correctly.
TEST(AdapterUtilTest, SourceFilterDropsStrangers) {
  boost::asio::io_context io;
  auto own = testing::UdpSocket(io);
  auto server = testing::UdpSocket(io);
  auto stranger = testing::UdpSocket(io);
  const auto ownEnd = own.local_endpoint();
  const auto serverPort = server.local_endpoint().port();
  EXPECT_TRUE(SameUdpEndpoint(net::Addr::Udp(*net::IpAddr::Parse("::ffff:127.0.0.1"), 5),
                              net::Addr::Udp(net::IpAddr::V4Loopback(), 5)));
  auto filtered = NewSourceFilteredPacketConn(
      net::NewUdpConn(std::move(own)), net::Addr::Udp(net::IpAddr::V4Loopback(), serverPort));
  stranger.send_to(boost::asio::buffer(std::string("spoof")), ownEnd);
  server.send_to(boost::asio::buffer(std::string("real")), ownEnd);
  std::vector<uint8_t> buffer(64);
  auto got = testing::RunTask(io, filtered->ReadFrom(buffer));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(got->n)), "real");
  EXPECT_EQ(got->from.Port(), serverPort);
}

TEST(AdapterUtilTest, StringToBps) {
  struct Case {
    std::string text;
    uint64_t want;
  } cases[] = {
      {"", 0},
      {"100", 12500000},
      {"100 Mbps", 12500000},
      {"100 MBps", 100000000},
      {"1Kbps", 125},
      {"10 bps", 1},
      {"1.5 Mbps", 0},
      {"100 mbps", 0},
      {"-5", 0},
      {"2 TBps", 2000000000000ULL},
      {"7Gbps", 875000000},
      {"99999999999999999999 Bps", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToBps(c.text), c.want) << c.text;
}

TEST(AdapterUtilTest, SerializesSocksAddr) {
  using Bytes = std::vector<uint8_t>;
  constant::Metadata m;
  m.DstPort = 443;
  EXPECT_EQ(serializesSocksAddr(m), (Bytes{3, 0, 1, 0xBB}));
  m.DstIP = *net::IpAddr::Parse("1.2.3.4");
  EXPECT_EQ(serializesSocksAddr(m), (Bytes{1, 1, 2, 3, 4, 1, 0xBB}));
  m.Host = "ab";
  EXPECT_EQ(serializesSocksAddr(m), (Bytes{3, 2, 'a', 'b', 1, 0xBB}));
  m.Host.clear();
  m.DstIP = *net::IpAddr::Parse("::ffff:1.2.3.4");
  Bytes mapped{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 1, 0xBB};
  EXPECT_EQ(serializesSocksAddr(m), mapped);
}

TEST(AdapterUtilTest, ResolveUDPAddr) {
  auto run = [](std::string address, constant::DNSPrefer prefer) {
    return testing::RunTask(
        resolveUDPAddr(context::Background(), "udp", std::move(address), prefer));
  };
  auto v4 = run("127.0.0.1:8388", constant::DNSPrefer::DualStack);
  ASSERT_TRUE(v4) << v4.error().Text();
  EXPECT_EQ(v4->String(), "127.0.0.1:8388");
  resolver::SetIPv6Disabled(false);
  auto v6 = run("[::1]:53", constant::DNSPrefer::IPv6Prefer);
  resolver::SetIPv6Disabled(true);
  ASSERT_TRUE(v6) << v6.error().Text();
  EXPECT_EQ(v6->String(), "[::1]:53");
  EXPECT_FALSE(run("127.0.0.1", constant::DNSPrefer::DualStack));
  EXPECT_FALSE(run("127.0.0.1:70000", constant::DNSPrefer::DualStack));
  EXPECT_FALSE(run("[::1]:53", constant::DNSPrefer::IPv4Only));
}

}  // namespace
}  // namespace tessik::outbound
