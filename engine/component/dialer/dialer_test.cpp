#include "component/dialer/dialer.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <thread>

#include "common/net/socket_conn.h"
#include "common/sockopt/reuseaddr.h"
#include "component/keepalive/keepalive.h"
#include "component/resolver/resolver.h"
#include "testing/coro_assert.h"

namespace tessik::dialer {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Answers every name with fixed addresses, counting the lookups.
class StaticResolver final : public resolver::Resolver {
 public:
  explicit StaticResolver(resolver::IpList ips) : ips_(std::move(ips)) {}
  Task<Result<resolver::IpList>> LookupIP(context::ContextPtr, std::string) override {
    ++lookups;
    if (ips_.empty()) co_return Fail(Error::New("no such host"));
    co_return ips_;
  }
  Task<Result<resolver::IpList>> LookupIPv4(context::ContextPtr, std::string) override {
    ++lookups;
    co_return Only(true);
  }
  Task<Result<resolver::IpList>> LookupIPv6(context::ContextPtr, std::string) override {
    ++lookups;
    co_return Only(false);
  }
  std::atomic<int> lookups{0};

 private:
  Result<resolver::IpList> Only(bool v4) {
    resolver::IpList out;
    for (const auto& ip : ips_) {
      if (ip.Unmap().Is4() == v4) out.push_back(ip);
    }
    if (out.empty()) return Fail(Error::New("no such host"));
    return out;
  }
  resolver::IpList ips_;
};

// A connection that only records that it was closed.
class FakeConn final : public net::Conn {
 public:
  FakeConn(net::Addr remote, std::shared_ptr<std::atomic<bool>> closed)
      : remote_(std::move(remote)), closed_(std::move(closed)) {}
  ~FakeConn() override {
    if (!closed_->load()) ADD_FAILURE() << "connection to " << remote_.String() << " leaked";
  }
  Task<Result<size_t>> Read(std::span<uint8_t>) override { co_return Fail(ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Status Close() override {
    closed_->store(true);
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return remote_; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  net::Addr remote_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

// Completes each address after a set delay, with a connection or a failure.
class TimedNetDialer final : public NetDialer {
 public:
  struct Plan {
    std::chrono::milliseconds delay;
    bool ok;
  };
  void Set(const std::string& ip, Plan plan) { plans_[ip] = plan; }
  std::shared_ptr<std::atomic<bool>> Closed(const std::string& ip) {
    auto& flag = closed_[ip];
    if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
    return flag;
  }

  Task<Result<ConnPtr>> DialContext(context::ContextPtr, std::string_view network,
                                    std::string_view addressView) override {
    std::string address(addressView);
    auto split = net::SplitHostPort(address);
    if (!split) co_return Fail(split.error());
    auto it = plans_.find(split->host);
    if (it == plans_.end()) co_return Fail(Errorf("no plan for {}", address));
    dialed.push_back(split->host + "/" + std::string(network));
    co_await SleepFor(it->second.delay);
    if (!it->second.ok) co_return Fail(Errorf("{} refused", split->host));
    auto ip = *net::IpAddr::Parse(split->host);
    co_return std::make_unique<FakeConn>(net::Addr::Tcp(ip, 80), Closed(split->host));
  }
  std::vector<std::string> dialed;

 private:
  std::map<std::string, Plan> plans_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> closed_;
};

class DialerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetConcurrentDial(false);
    keepalive::SetDisableKeepAlive(false);
    keepalive::SetTCPKeepAliveIdle(0s);
    keepalive::SetTCPKeepAliveInterval(0s);
  }

  template <typename T>
  T Run(Task<T> task) {
    return BlockOn(workers_.Next(), std::move(task));
  }

  Result<ConnPtr> Dial(std::string network, std::string address, std::vector<Option> options) {
    return Run(DialContext(context::Background(), network, address, std::move(options)));
  }

  Workers workers_{1};
};

TEST_F(DialerTest, OptionsApplyInOrderAndLaterOnesWin) {
  auto r = std::make_shared<StaticResolver>(resolver::IpList{});
  Dialer d = NewDialer({WithInterface("eth0"), WithPreferIPv4(), WithPreferIPv6(),
                        WithOnlySingleStack(true), WithRoutingMark(7), WithTFO(true),
                        WithMPTCP(true), WithFallbackBind(true), WithAddrReuse(true),
                        WithResolver(r)});
  EXPECT_EQ(d.Opt.interfaceName, "eth0");
  EXPECT_EQ(d.Opt.prefer, 6);
  EXPECT_EQ(d.Opt.network, 4);
  EXPECT_EQ(d.Opt.routingMark, 7);
  EXPECT_TRUE(d.Opt.tfo && d.Opt.mpTcp && d.Opt.fallbackBind && d.Opt.addrReuse);
  EXPECT_EQ(d.Opt.resolver, r);

  // WithOption replaces the whole record; options after it still apply.
  Dialer copy = NewDialer({WithInterface("x"), WithOption(d.Opt), WithOptions({WithRoutingMark(9), WithOnlySingleStack(false)})});
  EXPECT_EQ(copy.Opt.interfaceName, "eth0");
  EXPECT_EQ(copy.Opt.routingMark, 9);
  EXPECT_EQ(copy.Opt.network, 6);
}

TEST_F(DialerTest, AddressAndResolutionErrors) {
  auto r = Dial("tcp", "example.test", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "address example.test: missing port in address");

  r = Dial("tcp", "[::1]:80", {WithOnlySingleStack(true)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dns resolve failed: ip version error");
  EXPECT_TRUE(Is(r.error(), resolver::ErrIPVersion()));

  r = Dial("udp", "127.0.0.1:53", {WithOnlySingleStack(false)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dns resolve failed: ip version error");

  // The network is judged only after the host has been resolved.
  auto counting = std::make_shared<StaticResolver>(resolver::IpList{net::IpAddr::V4Loopback()});
  r = Dial("ip", "name.test:80", {WithResolver(counting)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalided network stack");
  EXPECT_EQ(counting->lookups.load(), 1);

  auto failing = std::make_shared<StaticResolver>(resolver::IpList{});
  r = Dial("tcp", "name.test:80", {WithResolver(failing)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dns resolve failed: no such host");
}

// --- racing -----------------------------------------------------------------------------------

struct RaceCase {
  const char* name;
  int prefer;
  bool concurrent;
  TimedNetDialer::Plan v4;
  TimedNetDialer::Plan v6;
  const char* winner;  // "4", "6" or "" for an error
  std::chrono::milliseconds returnedAt;
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class RaceTest : public DialerTest, public ::testing::WithParamInterface<RaceCase> {};

constexpr auto kV4 = "192.0.2.1";
constexpr auto kV6 = "2001:db8::1";

TEST_P(RaceTest, WinnerAndTiming) {
  const RaceCase& c = GetParam();
  SetConcurrentDial(c.concurrent);
  auto net = std::make_shared<TimedNetDialer>();
  net->Set(kV4, c.v4);
  net->Set(kV6, c.v6);
  auto res = std::make_shared<StaticResolver>(
      resolver::IpList{*net::IpAddr::Parse(kV4), *net::IpAddr::Parse(kV6)});
  std::vector<Option> opts = {WithResolver(res), WithNetDialer(net)};
  if (c.prefer == 4) opts.push_back(WithPreferIPv4());
  if (c.prefer == 6) opts.push_back(WithPreferIPv6());

  auto start = Clock::now();
  auto r = Dial("tcp", "dual.test:443", opts);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_GE(took, c.returnedAt - 2ms);
  EXPECT_LE(took, c.returnedAt + 20ms);

  std::string winner;
  if (r) {
    winner = (*r)->RemoteAddr().Ip().Is4() ? "4" : "6";
    (void)(*r)->Close();
  }
  EXPECT_EQ(winner, c.winner);
  // Let every attempt end: the loser must have closed what it got.
  std::this_thread::sleep_for(std::max(c.v4.delay, c.v6.delay) - took + 50ms);
  for (const auto* ip : {kV4, kV6}) {
    const auto& plan = std::string(ip) == kV4 ? c.v4 : c.v6;
    if (plan.ok) {
      EXPECT_TRUE(net->Closed(ip)->load()) << ip;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    DualStack, RaceTest,
    ::testing::Values(
        RaceCase{"Prefer6BothConnectPreferredWins", 6, false, {100ms, true}, {250ms, true}, "6", 250ms},
        RaceCase{"Prefer6OtherFamilyAtFirstTick", 6, false, {100ms, true}, {700ms, true}, "4", 300ms},
        RaceCase{"Prefer6OtherFamilyAtSecondTick", 6, false, {350ms, true}, {900ms, true}, "4", 600ms},
        RaceCase{"Prefer6PreferredBeatsTheTick", 6, false, {350ms, true}, {500ms, true}, "6", 500ms},
        RaceCase{"Prefer6PreferredFailsHeldReturnsAtOnce", 6, false, {100ms, true}, {50ms, false}, "4", 100ms},
        RaceCase{"NoPreferenceFirstWins", 0, false, {200ms, true}, {100ms, true}, "6", 100ms},
        RaceCase{"NoPreferenceFirstWinsOtherWay", 0, false, {60ms, true}, {150ms, true}, "4", 60ms},
        RaceCase{"Prefer4BothFail", 4, false, {200ms, false}, {50ms, false}, "", 200ms},
        RaceCase{"ConcurrentPrefer4", 4, true, {120ms, true}, {40ms, true}, "4", 120ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialerTest, BothFamiliesFailPreferredFirstInJoinedError) {
  auto net = std::make_shared<TimedNetDialer>();
  net->Set(kV4, {80ms, false});
  net->Set(kV6, {10ms, false});
  auto res = std::make_shared<StaticResolver>(
      resolver::IpList{*net::IpAddr::Parse(kV6), *net::IpAddr::Parse(kV4)});
  auto r = Dial("tcp", "dual.test:443", {WithResolver(res), WithNetDialer(net), WithPreferIPv4()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "connect failed: 192.0.2.1 refused\nconnect failed: 2001:db8::1 refused");
  ASSERT_EQ(r.error().Causes().size(), 2u);
}

TEST_F(DialerTest, SerialAndParallelStrategies) {
  auto net = std::make_shared<TimedNetDialer>();
  net->Set("192.0.2.1", {60ms, false});
  net->Set("192.0.2.2", {60ms, true});
  net->Set("192.0.2.3", {10ms, false});
  auto res = std::make_shared<StaticResolver>(resolver::IpList{
      *net::IpAddr::Parse("192.0.2.1"), *net::IpAddr::Parse("192.0.2.2"),
      *net::IpAddr::Parse("192.0.2.3")});
  std::vector<Option> opts = {WithResolver(res), WithNetDialer(net)};

  // Serial: one after the other, in the resolver's order.
  auto start = Clock::now();
  auto r = Dial("tcp4", "multi.test:80", opts);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->RemoteAddr().Ip().String(), "192.0.2.2");
  EXPECT_GE(Clock::now() - start, 118ms);
  EXPECT_EQ(net->dialed, (std::vector<std::string>{"192.0.2.1/tcp4", "192.0.2.2/tcp4"}));
  (void)(*r)->Close();

  // Parallel: all at once; the first connection wins, the failures do not matter.
  SetConcurrentDial(true);
  net->dialed.clear();
  start = Clock::now();
  r = Dial("tcp4", "multi.test:80", opts);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->RemoteAddr().Ip().String(), "192.0.2.2");
  EXPECT_LT(Clock::now() - start, 100ms);
  EXPECT_EQ(net->dialed.size(), 3u);
  (void)(*r)->Close();

  // All failing: the errors joined in arrival order.
  net->Set("192.0.2.2", {30ms, false});
  r = Dial("tcp4", "multi.test:80", opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "192.0.2.3 refused\n192.0.2.2 refused\n192.0.2.1 refused");
}

// --- real sockets on loopback -------------------------------------------------------------------

struct LoopbackListener {
  explicit LoopbackListener(asio::io_context& io, const char* ip = "127.0.0.1")
      : acceptor(io, tcp::endpoint(asio::ip::make_address(ip), 0)) {}
  uint16_t Port() const { return acceptor.local_endpoint().port(); }
  tcp::acceptor acceptor;
};

int SocketFd(net::Conn& conn) {
  auto* raw = net::FindCapability<net::SocketReadiness>(&conn);
  return raw != nullptr ? raw->NativeHandle() : -1;
}

int IntOption(int fd, int level, int option) {
  int value = -1;
  socklen_t len = sizeof(value);
  if (::getsockopt(fd, level, option, &value, &len) != 0) return -1;
  return value;
}

TEST_F(DialerTest, DialsLoopbackAndAppliesKeepAlive) {
  asio::io_context io;
  LoopbackListener listener(io);
  std::string address = "127.0.0.1:" + std::to_string(listener.Port());

  keepalive::SetTCPKeepAliveIdle(37s);
  keepalive::SetTCPKeepAliveInterval(11s);
  auto r = Dial("tcp", address, {});
  ASSERT_TRUE(r) << r.error().Text();
  int fd = SocketFd(**r);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 37);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 11);
  EXPECT_EQ((*r)->RemoteAddr().String(), address);
  (void)(*r)->Close();

  keepalive::SetDisableKeepAlive(true);
  r = Dial("tcp", address, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(IntOption(SocketFd(**r), SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST_F(DialerTest, RefusedLoopbackDialReportsTheConnectError) {
  asio::io_context io;
  uint16_t port;
  {
    LoopbackListener listener(io);
    port = listener.Port();
  }
  auto r = Dial("tcp", "127.0.0.1:" + std::to_string(port), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
}

TEST_F(DialerTest, UdpDialGivesAConnectedDatagramStream) {
  asio::io_context io;
  udp::socket echo(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string address = "127.0.0.1:" + std::to_string(echo.local_endpoint().port());
  auto r = Dial("udp", address, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->RemoteAddr().Network(), "udp");
  Run([](net::Conn& conn, udp::socket& peer) -> Task<void> {
    std::array<uint8_t, 3> ping = {'a', 'b', 'c'};
    auto wrote = co_await conn.Write(ping);
    CO_ASSERT_TRUE(wrote && *wrote == 3);
    std::array<uint8_t, 16> buf{};
    udp::endpoint from;
    size_t n = peer.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(n, 3u);
    peer.send_to(asio::buffer(buf.data(), n), from);
    auto read = co_await conn.Read(buf);
    CO_ASSERT_TRUE(read);
    EXPECT_EQ(*read, 3u);
  }(**r, echo));
}

TEST_F(DialerTest, MultipathTcpFallsBackToPlainTcp) {
  asio::io_context io;
  LoopbackListener listener(io);
  std::string address = "127.0.0.1:" + std::to_string(listener.Port());
  auto r = Dial("tcp", address, {WithMPTCP(true)});
  ASSERT_TRUE(r) << r.error().Text();
  int protocol = IntOption(SocketFd(**r), SOL_SOCKET, SO_PROTOCOL);
  EXPECT_TRUE(protocol == IPPROTO_TCP || protocol == 262) << protocol;
  r = Dial("tcp", address, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(IntOption(SocketFd(**r), SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
}

TEST_F(DialerTest, RoutingMarkIsSetOnTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "SO_MARK needs CAP_NET_ADMIN";
  asio::io_context io;
  LoopbackListener listener(io);
  auto r = Dial("tcp", "127.0.0.1:" + std::to_string(listener.Port()), {WithRoutingMark(0x1234)});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(IntOption(SocketFd(**r), SOL_SOCKET, SO_MARK), 0x1234);

  SetGlobalRoutingMark(0x77);
  r = Dial("tcp", "127.0.0.1:" + std::to_string(listener.Port()), {});
  SetGlobalRoutingMark(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(IntOption(SocketFd(**r), SOL_SOCKET, SO_MARK), 0x77);
}

// Drops CAP_NET_ADMIN and CAP_NET_RAW from the calling thread only, so SO_MARK is refused there.
bool DropMarkPrivilegeOnThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(DialerTest, RefusedRoutingMarkWarnsOncePerProcessAndDialsOn) {
  Workers unprivileged(1);
  std::promise<bool> dropped;
  asio::post(unprivileged.At(0), [&] { dropped.set_value(DropMarkPrivilegeOnThisThread()); });
  if (!dropped.get_future().get() && ::geteuid() == 0) GTEST_SKIP() << "cannot drop CAP_NET_ADMIN";
  asio::io_context io;
  LoopbackListener listener(io);
  std::string address = "127.0.0.1:" + std::to_string(listener.Port());
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    auto r = BlockOn(unprivileged.Next(),
                     DialContext(context::Background(), "tcp", address, {WithRoutingMark(5)}));
    EXPECT_TRUE(r);
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  size_t count = 0;
  for (size_t pos = 0;
       (pos = out.find("Routing mark on socket is not supported on current platform", pos)) !=
       std::string::npos;
       ++pos) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << out;
}

TEST_F(DialerTest, LoopbackDestinationIsNeverPinned) {
  asio::io_context io;
  LoopbackListener listener(io);
  std::string address = "127.0.0.1:" + std::to_string(listener.Port());
  auto r = Dial("tcp", address, {WithInterface("lo")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(IntOption(SocketFd(**r), SOL_SOCKET, SO_BINDTOIFINDEX), 0);

  r = Dial("tcp", address, {WithInterface("no-such-iface0")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "interface not found");
}

TEST_F(DialerTest, ListenPacketInterfaceAndReuse) {
  auto conn = Run(ListenPacket(context::Background(), "udp", "", net::SocksAddress(), {WithAddrReuse(true)}));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto* udpConn = dynamic_cast<net::UdpConn*>(conn->get());
  ASSERT_NE(udpConn, nullptr);
  EXPECT_EQ(IntOption(udpConn->NativeHandle(), SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_NE((*conn)->LocalAddr().Port(), 0);
  Run([](net::PacketConn& c) -> Task<void> {
    (void)c.Close();
    co_return;
  }(**conn));

  // Towards a loopback peer every interface setting is ignored.
  net::SocksAddress loopback(net::IpAddr::V4Loopback(), 53);
  conn = Run(ListenPacket(context::Background(), "udp4", "127.0.0.1:0", loopback,
                          {WithInterface("no-such-iface0"), WithFallbackBind(true)}));
  EXPECT_TRUE(conn) << conn.error().Text();
  net::SocksAddress remote(*net::IpAddr::Parse("192.0.2.9"), 53);
  conn = Run(ListenPacket(context::Background(), "udp4", "", remote, {WithInterface("no-such-iface0")}));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "interface not found");
}

class NoSocketPacketConn final : public net::PacketConn {
 public:
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t>) override { co_return Fail(ErrEOF()); }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t>, const net::Addr&) override { co_return 0; }
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
};

TEST_F(DialerTest, UDPReuseaddrWithoutRawSocketDoesNothing) {
  NoSocketPacketConn conn;
  EXPECT_TRUE(sockopt::UDPReuseaddr(conn));
  asio::io_context io;
  auto udpConn = net::NewUdpConn(udp::socket(io, udp::endpoint(udp::v4(), 0)));
  EXPECT_EQ(IntOption(udpConn->NativeHandle(), SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_TRUE(sockopt::UDPReuseaddr(*udpConn));
  EXPECT_EQ(IntOption(udpConn->NativeHandle(), SOL_SOCKET, SO_REUSEADDR), 1);
}

}  // namespace
}  // namespace tessik::dialer
