// The dialer against real peers: a DNS server (dnsmasq) on loopback, and interfaces, routes
// and packet filters in network namespaces that the tests create (root only).

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "common/net/socket_conn.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"
#include "testing/dns_peers.h"
#include "testing/netns.h"
#include "testing/static_resolver.h"
#include "testing/udp_dns_resolver.h"

namespace tessik::dialer {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Binds (without listening) so that nobody else can listen there: connects are refused.
std::optional<tcp::socket> Reserve(asio::io_context& io, const char* ip, uint16_t port) {
  tcp::socket s(io);
  boost::system::error_code ec;
  s.open(asio::ip::make_address(ip).is_v4() ? tcp::v4() : tcp::v6(), ec);
  if (!ec) s.bind(tcp::endpoint(asio::ip::make_address(ip), port), ec);
  if (ec) return std::nullopt;
  return s;
}

// The engine starts with IPv6 look-ups refused; these tests resolve both families.
struct IPv6Enabled {
  IPv6Enabled() { resolver::SetIPv6Disabled(false); }
  ~IPv6Enabled() { resolver::SetIPv6Disabled(true); }
};

TEST(DialerDnsmasqTest, DualStackNameReachesTheIPv6OnlyListener) {
  IPv6Enabled ipv6;
  if (!testing::HaveProgram("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor listener(io);
  listener.open(tcp::v6(), ec);
  if (!ec) listener.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (!ec) listener.listen(16, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  uint16_t port = listener.local_endpoint().port();
  auto v4Placeholder = Reserve(io, "127.0.0.1", port);
  if (!v4Placeholder) GTEST_SKIP() << "127.0.0.1:" << port << " is taken";

  uint16_t dnsPort = testing::FreeDnsPort();
  ASSERT_NE(dnsPort, 0);
  testing::SimpleProcess dnsmasq(
      {"dnsmasq", "--keep-in-foreground", "--port=" + std::to_string(dnsPort),
       "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
       "--conf-file=/dev/null", "--pid-file=", "--address=/dual.test/127.0.0.1",
       "--address=/dual.test/::1"});
  ASSERT_TRUE(dnsmasq.Running());
  auto dns = std::make_shared<testing::UdpDnsResolver>(net::IpAddr::V4Loopback(), dnsPort);

  Workers workers(1);
  // dnsmasq needs a moment before it answers.
  Result<resolver::IpList> answer = Fail(Error::New("no answer"));
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !answer && std::chrono::steady_clock::now() < until;) {
    answer = BlockOn(workers.Next(), dns->LookupIP(context::Background(), "dual.test"));
    if (!answer) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_EQ((*answer)[0].String(), "127.0.0.1");
  EXPECT_EQ((*answer)[1].String(), "::1");

  std::string address = "dual.test:" + std::to_string(port);
  for (auto prefer : {Option{}, WithPreferIPv4(), WithPreferIPv6()}) {
    auto conn = BlockOn(workers.Next(), DialContext(context::Background(), "tcp", address,
                                                    {WithResolver(dns), prefer}));
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ((*conn)->RemoteAddr().String(), "[::1]:" + std::to_string(port));
  }

  listener.close();
  auto v6Placeholder = Reserve(io, "::1", port);
  auto conn = BlockOn(workers.Next(), DialContext(context::Background(), "tcp", address,
                                                  {WithResolver(dns), WithPreferIPv4()}));
  ASSERT_FALSE(conn);
  std::string p = std::to_string(port);
  EXPECT_EQ(conn.error().Text(),
            "connect failed: dial tcp 127.0.0.1:" + p + ": connect: Connection refused\n" +
                "connect failed: dial tcp [::1]:" + p + ": connect: Connection refused");
}

// Runs `fn` on the namespace's worker thread and returns its result.
template <typename F>
auto OnNs(testing::NetNs& ns, F fn) -> decltype(fn()) {
  return BlockOn(ns.Executor(), [](F f) -> Task<decltype(fn())> { co_return f(); }(std::move(fn)));
}

TEST(DialerNetnsTest, BlackholedIPv6LosesAfterTheFallbackDelay) {
  IPv6Enabled ipv6;
  std::string why;
  auto ns = testing::NetNs::Create("hole", why);
  if (!ns) GTEST_SKIP() << why;
  if (!testing::HaveProgram("nft")) GTEST_SKIP() << "nft is not installed";

  auto listeners = OnNs(*ns, [&ns] {
    std::vector<std::unique_ptr<tcp::acceptor>> out;
    auto& io = ns->Worker().At(0);
    out.push_back(
        std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("::1"), 0)));
    uint16_t port = out[0]->local_endpoint().port();
    out.push_back(std::make_unique<tcp::acceptor>(
        io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)));
    return out;
  });
  uint16_t port = listeners[0]->local_endpoint().port();
  ASSERT_EQ(ns->Exec({"nft", "add table inet tsk"}), 0);
  ASSERT_EQ(ns->Exec({"nft", "add chain inet tsk out { type filter hook output priority 0 ; }"}),
            0);
  ASSERT_EQ(ns->Exec({"nft", "add rule inet tsk out ip6 daddr ::1 tcp dport " +
                                 std::to_string(port) + " drop"}),
            0);

  auto dns = std::make_shared<testing::StaticResolver>(
      resolver::IpList{net::IpAddr::V6Loopback(), net::IpAddr::V4Loopback()});
  std::string address = "dual.test:" + std::to_string(port);
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 2s);
  auto start = Clock::now();
  auto conn = BlockOn(ns->Executor(),
                      DialContext(ctx, "tcp", address, {WithResolver(dns), WithPreferIPv6()}));
  auto took = Clock::now() - start;
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_TRUE((*conn)->RemoteAddr().Ip().Is4());
  // Never before the 300 ms tick (a loaded machine runs late, never early); that it is the
  // first tick that lets IPv4 through is scripted with hand-fired ticks in the unit tests, and
  // the 2 s context bounds a dial that no tick would end.
  EXPECT_GE(took, 300ms);

  // The dropped family alone: the caller's context ends the connect.
  start = Clock::now();
  auto [shortCtx, cancelShort] = context::WithTimeout(context::Background(), 150ms);
  auto lost =
      BlockOn(ns->Executor(), DialContext(shortCtx, "tcp6", "[::1]:" + std::to_string(port), {}));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(Is(lost.error(), context::ErrDeadlineExceeded())) << lost.error().Text();
  EXPECT_GE(Clock::now() - start, 150ms);

  OnNs(*ns, [&] {
    (*conn)->Close();
    listeners.clear();
    return 0;
  });
  cancel();
  cancelShort();
}

// Two namespaces joined by two veth pairs: the client's default route leaves through A, a
// second default route through B is used only by sockets pinned to B. The server sees which
// way a connection came by its source address.
class BindNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    client_ = testing::NetNs::Create("bc", why);
    if (client_) server_ = testing::NetNs::Create("bs", why);
    if (!client_ || !server_) GTEST_SKIP() << why;
    std::string id = std::to_string(::getpid() % 1000000);
    ifA_ = "tka" + id;
    ifB_ = "tkb" + id;
    auto ok = [](int rc) { return rc == 0; };
    bool set =
        ok(testing::RunProgram({"ip", "link", "add", ifA_, "netns", client_->Name(), "type", "veth",
                                "peer", "name", "pa" + id, "netns", server_->Name()})) &&
        ok(testing::RunProgram({"ip", "link", "add", ifB_, "netns", client_->Name(), "type", "veth",
                                "peer", "name", "pb" + id, "netns", server_->Name()}));
    for (auto* ns : {client_.get(), server_.get()}) {
      set = set && ok(ns->Exec({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"})) &&
            ok(ns->Exec({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}));
    }
    set = set && ok(client_->Exec({"ip", "addr", "add", "10.201.1.1/24", "dev", ifA_})) &&
          ok(client_->Exec({"ip", "addr", "add", "10.201.2.1/24", "dev", ifB_})) &&
          ok(client_->Exec({"ip", "link", "set", ifA_, "up"})) &&
          ok(client_->Exec({"ip", "link", "set", ifB_, "up"})) &&
          ok(server_->Exec({"ip", "addr", "add", "10.201.1.2/24", "dev", "pa" + id})) &&
          ok(server_->Exec({"ip", "addr", "add", "10.201.2.2/24", "dev", "pb" + id})) &&
          ok(server_->Exec({"ip", "addr", "add", "10.201.9.9/32", "dev", "lo"})) &&
          ok(server_->Exec({"ip", "link", "set", "pa" + id, "up"})) &&
          ok(server_->Exec({"ip", "link", "set", "pb" + id, "up"})) &&
          ok(client_->Exec({"ip", "route", "add", "default", "via", "10.201.1.2", "dev", ifA_,
                            "metric", "100"})) &&
          ok(client_->Exec({"ip", "route", "add", "default", "via", "10.201.2.2", "dev", ifB_,
                            "metric", "200"}));
    ASSERT_TRUE(set) << "could not build the test network";
    iface::ResetCache();
    listener_ = OnNs(*server_, [this] {
      return std::make_unique<tcp::acceptor>(server_->Worker().At(0),
                                             tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
    });
    udpPeer_ = OnNs(*server_, [this] {
      return std::make_unique<udp::socket>(server_->Worker().At(0),
                                           udp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
    });
  }

  void TearDown() override {
    if (server_) {
      OnNs(*server_, [this] {
        listener_.reset();
        udpPeer_.reset();
        return 0;
      });
    }
    iface::ResetCache();
  }

  // Dials the server from the client namespace; returns the source address the server saw
  // and the dialled connection's local address.
  std::pair<std::string, std::string> DialAndSee(std::vector<Option> options) {
    std::string address = "10.201.9.9:" + std::to_string(listener_->local_endpoint().port());
    auto conn = BlockOn(client_->Executor(),
                        DialContext(context::Background(), "tcp", address, std::move(options)));
    if (!conn) return {"error: " + conn.error().Text(), ""};
    std::string local = (*conn)->LocalAddr().Ip().String();
    std::string seen = BlockOn(server_->Executor(), [](tcp::acceptor& a) -> Task<std::string> {
      auto peer = co_await a.async_accept(asio::use_awaitable);
      co_return peer.remote_endpoint().address().to_string();
    }(*listener_));
    BlockOn(client_->Executor(), [](ConnPtr c) -> Task<void> {
      (void)c->Close();
      co_return;
    }(std::move(*conn)));
    return {seen, local};
  }

  long long TxPackets(const std::string& ifname) {
    std::string out;
    if (client_->Exec({"cat", "/sys/class/net/" + ifname + "/statistics/tx_packets"}, &out) != 0) {
      return -1;
    }
    return std::stoll(out);
  }

  std::unique_ptr<testing::NetNs> client_;
  std::unique_ptr<testing::NetNs> server_;
  std::string ifA_;
  std::string ifB_;
  std::unique_ptr<tcp::acceptor> listener_;
  std::unique_ptr<udp::socket> udpPeer_;
};

TEST_F(BindNetnsTest, PinnedSocketLeavesThroughItsInterface) {
  EXPECT_EQ(DialAndSee({}).first, "10.201.1.1");

  long long before = TxPackets(ifB_);
  auto [seen, local] = DialAndSee({WithInterface(ifB_)});
  EXPECT_EQ(seen, "10.201.2.1");
  EXPECT_EQ(local, "10.201.2.1");
  EXPECT_GE(TxPackets(ifB_) - before, 3);

  // The process-wide interface serves when the dial names none.
  SetGlobalInterfaceName(ifB_);
  seen = DialAndSee({}).first;
  SetGlobalInterfaceName("");
  EXPECT_EQ(seen, "10.201.2.1");

  // Fallback: the interface's own address becomes the local address.
  std::tie(seen, local) = DialAndSee({WithInterface(ifB_), WithFallbackBind(true)});
  EXPECT_EQ(seen, "10.201.2.1");
  EXPECT_EQ(local, "10.201.2.1");
}

TEST_F(BindNetnsTest, PinnedPacketSocketsAndFallbackListen) {
  uint16_t port = udpPeer_->local_endpoint().port();
  net::SocksAddress remote(*net::IpAddr::Parse("10.201.9.9"), port);
  auto seen = BlockOn(
      client_->Executor(), [](net::SocksAddress remote, std::string ifname) -> Task<std::string> {
        std::vector<Option> options = {WithInterface(ifname)};
        auto conn = co_await ListenPacket(context::Background(), "udp", "", remote, options);
        if (!conn) co_return conn.error().Text();
        std::array<uint8_t, 1> ping = {1};
        auto sent = co_await (*conn)->WriteTo(ping, remote.ToUdpAddr());
        (void)(*conn)->Close();
        if (!sent) co_return sent.error().Text();
        co_return "sent";
      }(remote, ifB_));
  ASSERT_EQ(seen, "sent");
  udp::endpoint from;
  std::array<uint8_t, 4> buf{};
  udpPeer_->receive_from(asio::buffer(buf), from);
  EXPECT_EQ(from.address().to_string(), "10.201.2.1");

  // A DHCP-style listen: the wildcard address becomes the interface's first IPv4 address.
  auto local = BlockOn(client_->Executor(), [](std::string ifname) -> Task<std::string> {
    std::vector<Option> options = {WithInterface(ifname), WithAddrReuse(true),
                                   WithFallbackBind(true)};
    auto conn =
        co_await ListenPacket(context::Background(), "udp4", "0.0.0.0:6868",
                              net::SocksAddress(net::IpAddr::V4(255, 255, 255, 255), 67), options);
    if (!conn) co_return conn.error().Text();
    std::string text = (*conn)->LocalAddr().String();
    (void)(*conn)->Close();
    co_return text;
  }(ifB_));
  EXPECT_EQ(local, "10.201.2.1:6868");
}

}  // namespace
}  // namespace tessik::dialer
