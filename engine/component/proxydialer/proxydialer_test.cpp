#include "component/proxydialer/proxydialer.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <map>
#include <mutex>

#include "common/net/packet/packet.h"
#include "common/net/socket_conn.h"
#include "component/proxydialer/services.h"
#include "testing/coro_assert.h"
#include "testing/proxy_stub.h"

namespace tessik::proxydialer {
namespace {

using namespace std::chrono_literals;
using udp = asio::ip::udp;
using constant::MetadataPtr;

class FakeProxiedConn final : public constant::Conn {
 public:
  explicit FakeProxiedConn(std::string destination) : destination_(std::move(destination)) {}
  Task<Result<size_t>> Read(std::span<uint8_t>) override { co_return Fail(ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter& a) override { chains_.Append(a); }
  const constant::Chain& Chains() const override { return chains_.chains; }
  const constant::Chain& ProviderChains() const override { return chains_.providerChains; }
  std::string RemoteDestination() const override { return destination_; }

 private:
  std::string destination_;
  constant::ChainState chains_;
};

// A proxied packet connection over a real UDP socket; "peer.test" resolves to 127.0.0.1.
class FakePacketConn final : public constant::PacketConn {
 public:
  explicit FakePacketConn(std::unique_ptr<net::EnhancePacketConn> inner)
      : inner_(std::move(inner)) {}
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    return inner_->ReadFrom(b);
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::Addr& to) override {
    return inner_->WriteTo(b, to);
  }
  Task<Result<net::WaitReadResult>> WaitReadFrom() override { return inner_->WaitReadFrom(); }
  Status Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  void AppendToChains(const constant::ProxyAdapter& a) override { chains_.Append(a); }
  const constant::Chain& Chains() const override { return chains_.chains; }
  const constant::Chain& ProviderChains() const override { return chains_.providerChains; }
  std::string RemoteDestination() const override { return "peer"; }
  Task<Status> ResolveUDP(context::ContextPtr, MetadataPtr metadata) override {
    if (metadata->Host != "peer.test")
      co_return Fail(Errorf("can't resolve ip: {}", metadata->Host));
    metadata->DstIP = net::IpAddr::V4Loopback();
    co_return Status{};
  }

 private:
  std::unique_ptr<net::EnhancePacketConn> inner_;
  constant::ChainState chains_;
};

// An adapter that records what it was asked and answers with fakes.
class FakeProxy final : public testing::ProxyStub {
 public:
  explicit FakeProxy(std::string name) : name_(std::move(name)) {}
  std::vector<MetadataPtr> seen;

  std::string Addr() const override { return "server.test:443"; }
  Status Close() override { return {}; }
  Task<Result<std::unique_ptr<constant::Conn>>> DialContext(context::ContextPtr,
                                                            MetadataPtr m) override {
    seen.push_back(m);
    if (fail) co_return Fail(Error::New("proxy refused"));
    std::unique_ptr<constant::Conn> c = std::make_unique<FakeProxiedConn>(m->RemoteAddress());
    c->AppendToChains(*this);
    co_return c;
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<std::unique_ptr<constant::PacketConn>>> ListenPacketContext(context::ContextPtr,
                                                                          MetadataPtr m) override {
    seen.push_back(m);
    udp::socket s(co_await asio::this_coro::executor, udp::endpoint(udp::v4(), 0));
    co_return std::make_unique<FakePacketConn>(
        packet::NewEnhancePacketConn(net::NewUdpConn(std::move(s))));
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  constant::AdapterType Type() const override { return constant::AdapterType::Direct; }
  Task<Result<uint16_t>> URLTest(context::ContextPtr, std::string,
                                 utils::IntRanges<uint16_t>) override {
    co_return 0;
  }
  bool fail = false;

 private:
  std::string name_;
};

class MapTable final : public ProxyTable {
 public:
  std::map<std::string, constant::ProxyPtr, std::less<>> proxies;
  constant::ProxyPtr Find(std::string_view name) const override {
    auto it = proxies.find(name);
    return it == proxies.end() ? nullptr : it->second;
  }
};

// Lists tracked connections as the statistics manager would.
class RecordingStatistics final : public Statistics {
 public:
  std::vector<MetadataPtr> tcp;
  std::vector<MetadataPtr> udp;
  std::unique_ptr<constant::Conn> NewTCPTracker(std::unique_ptr<constant::Conn> conn,
                                                MetadataPtr m) override {
    tcp.push_back(m);
    return conn;
  }
  std::unique_ptr<constant::PacketConn> NewUDPTracker(std::unique_ptr<constant::PacketConn> conn,
                                                      MetadataPtr m) override {
    udp.push_back(m);
    return conn;
  }
};

class ProxyDialerTest : public ::testing::Test {
 protected:
  // What the process had installed (the tunnel's, once any test has used it) comes back after
  // each test, for the tests of other suites that run after these in the same process.
  void SetUp() override {
    previousStatistics_ = GetStatistics();
    previousTable_ = GetProxyTable();
    SetStatistics(statistics_);
  }
  void TearDown() override {
    SetStatistics(previousStatistics_);
    SetProxyTable(previousTable_);
  }
  template <typename T>
  T Run(Task<T> task) {
    return BlockOn(workers_.Next(), std::move(task));
  }
  std::shared_ptr<RecordingStatistics> statistics_ = std::make_shared<RecordingStatistics>();
  std::shared_ptr<Statistics> previousStatistics_;
  std::shared_ptr<const ProxyTable> previousTable_;
  Workers workers_{1};
};

TEST_F(ProxyDialerTest, ByNameFindsProxiesAddedLaterAndTracksThem) {
  auto d = NewByName("relay");
  auto bg = context::Background();
  auto r = Run(d->DialContext(bg, "tcp", "example.test:443"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "proxyName[relay] not found");
  auto l = Run(d->ListenPacket(bg, "udp", "", net::SocksAddress()));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "proxyName[relay] not found");

  auto proxy = std::make_shared<FakeProxy>("relay");
  auto table = std::make_shared<MapTable>();
  table->proxies["relay"] = proxy;
  SetProxyTable(table);
  r = Run(d->DialContext(bg, "tcp", "example.test:443"));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(proxy->seen.size(), 1u);
  EXPECT_EQ(proxy->seen[0]->Type, constant::Type::INNER);
  EXPECT_EQ(proxy->seen[0]->Host, "example.test");
  EXPECT_EQ(proxy->seen[0]->DstPort, 443);
  ASSERT_EQ(statistics_->tcp.size(), 1u);
  EXPECT_EQ(statistics_->tcp[0], proxy->seen[0]);

  // A destination that does not parse fails before the adapter is asked.
  r = Run(d->DialContext(bg, "tcp", "no-port"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "address no-port: missing port in address");
  // The adapter's error comes back unchanged.
  proxy->fail = true;
  r = Run(d->DialContext(bg, "tcp", "example.test:443"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "proxy refused");

  // A plain proxy dialer without statistics leaves the connection untracked.
  proxy->fail = false;
  r = Run(New(proxy, false)->DialContext(bg, "tcp", "192.0.2.1:80"));
  ASSERT_TRUE(r);
  EXPECT_EQ(statistics_->tcp.size(), 1u);
  EXPECT_EQ(proxy->seen.back()->DstIP.String(), "192.0.2.1");
}

TEST_F(ProxyDialerTest, UdpDialGivesAStreamWhoseWritesAreDatagrams) {
  asio::io_context io;
  udp::socket peer(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto proxy = std::make_shared<FakeProxy>("udp-proxy");
  auto d = New(proxy, true);
  std::string address = "peer.test:" + std::to_string(peer.local_endpoint().port());
  auto conn = Run(d->DialContext(context::Background(), "udp", address));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->RemoteAddr().String(),
            "127.0.0.1:" + std::to_string(peer.local_endpoint().port()));
  ASSERT_EQ(statistics_->udp.size(), 1u);
  EXPECT_EQ(statistics_->udp[0]->NetWork, constant::NetWork::UDP);
  EXPECT_EQ(statistics_->udp[0]->Type, constant::Type::INNER);

  Run([](net::Conn& c, udp::socket& peer) -> Task<void> {
    std::array<uint8_t, 4> ping = {'p', 'i', 'n', 'g'};
    auto n = co_await c.Write(ping);
    CO_ASSERT_TRUE(n && *n == 4);
    std::array<uint8_t, 16> got{};
    udp::endpoint from;
    size_t size = peer.receive_from(asio::buffer(got), from);
    EXPECT_EQ(std::string(got.begin(), got.begin() + size), "ping");
    peer.send_to(asio::buffer(std::string("pong")), from);
    auto read = co_await c.Read(got);
    CO_ASSERT_TRUE(read);
    EXPECT_EQ(std::string(got.begin(), got.begin() + *read), "pong");
    (void)c.Close();
  }(**conn, peer));

  // A name the packet connection cannot resolve fails with its error.
  auto bad = Run(d->DialContext(context::Background(), "udp", "nowhere.test:53"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "can't resolve ip: nowhere.test");

  // ListenPacket hands the destination to the adapter as the metadata's destination.
  auto pc = Run(d->ListenPacket(context::Background(), "ignored", "ignored",
                                net::SocksAddress(*net::IpAddr::Parse("::ffff:192.0.2.7"), 5353)));
  ASSERT_TRUE(pc) << pc.error().Text();
  EXPECT_EQ(proxy->seen.back()->DstIP.String(), "192.0.2.7");
  EXPECT_EQ(proxy->seen.back()->DstPort, 5353);
  Run([](std::unique_ptr<net::PacketConn> p) -> Task<void> {
    (void)p->Close();
    co_return;
  }(std::move(*pc)));
}

// Records the calls of an engine dialer and fails or succeeds as told.
class RecordingDialer final : public constant::Dialer {
 public:
  std::vector<std::string> calls;
  bool fail = true;
  Task<Result<std::unique_ptr<net::Conn>>> DialContext(context::ContextPtr, std::string network,
                                                       std::string address) override {
    calls.push_back(network + " " + address);
    if (fail) co_return Fail(Error::New("down"));
    co_return std::unique_ptr<net::Conn>(std::make_unique<FakeProxiedConn>(address));
  }
  Task<Result<std::unique_ptr<net::PacketConn>>> ListenPacket(context::ContextPtr,
                                                              std::string network,
                                                              std::string address,
                                                              net::SocksAddress dest) override {
    calls.push_back(network + " '" + address + "' " + (dest.IsValid() ? dest.String() : "none"));
    co_return Fail(Error::New("down"));
  }
};

TEST_F(ProxyDialerTest, AddrDialerPassesDestinationsAsText) {
  auto inner = std::make_shared<RecordingDialer>();
  auto d = NewAddrDialer(inner);
  auto bg = context::Background();
  (void)Run(d->DialContext(bg, "tcp", net::SocksAddress(*net::IpAddr::Parse("2001:db8::1"), 443)));
  (void)Run(d->DialContext(bg, "tcp", net::SocksAddress(std::string("ntp.test"), 123)));
  (void)Run(d->ListenPacket(bg, net::SocksAddress(*net::IpAddr::Parse("192.0.2.1"), 123)));
  (void)Run(d->ListenPacket(bg, net::SocksAddress(std::string("ntp.test"), 123)));
  EXPECT_EQ(inner->calls, (std::vector<std::string>{"tcp [2001:db8::1]:443", "tcp ntp.test:123",
                                                    "udp '' 192.0.2.1:123", "udp '' none"}));
}

TEST_F(ProxyDialerTest, SlowDownDialerBacksOffAfterRepeatedFailures) {
  auto inner = std::make_shared<RecordingDialer>();
  auto slow = slowdown::SlowDown::New(60ms, 1s, 2, false);
  auto d = NewSlowDownDialer(inner, slow);
  auto bg = context::Background();
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(Run(d->DialContext(bg, "tcp", "a.test:1")));
  // Every wait counts an attempt of the back-off: none of these waited.
  EXPECT_EQ(slow->backoff.Attempt(), 0u);

  // The twelfth waits first; a context that ends meanwhile ends the call without dialing.
  auto [ctx, cancel] = context::WithTimeout(bg, 10ms);
  auto r = Run(d->ListenPacket(ctx, "udp", "", net::SocksAddress()));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Same(context::ErrDeadlineExceeded()));
  EXPECT_EQ(inner->calls.size(), 11u);

  inner->fail = false;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Run(d->DialContext(bg, "tcp", "a.test:1")));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);  // the second back-off step
  EXPECT_EQ(d->Slowdown->errTimes.load(), 0);
}

}  // namespace
}  // namespace tessik::proxydialer
