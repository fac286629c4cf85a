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
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <set>
#include <thread>

#include "common/net/socket_conn.h"
#include "common/sockopt/reuseaddr.h"
#include "common/sync/channel.h"
#include "component/keepalive/keepalive.h"
#include "component/resolver/resolver.h"
#include "testing/coro_assert.h"
#include "testing/log_capture.h"
#include "testing/static_resolver.h"

namespace tessik::dialer::dialer_test {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

using testing::StaticResolver;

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

class DialerTest : public ::testing::Test {
 protected:
  // The engine starts with IPv6 look-ups refused; these tests dial both families.
  void SetUp() override { resolver::SetIPv6Disabled(false); }
  void TearDown() override {
    resolver::SetIPv6Disabled(true);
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
  Dialer d =
      NewDialer({WithInterface("eth0"), WithPreferIPv4(), WithPreferIPv6(),
                 WithOnlySingleStack(true), WithRoutingMark(7), WithTFO(true), WithMPTCP(true),
                 WithFallbackBind(true), WithAddrReuse(true), WithResolver(r)});
  EXPECT_EQ(d.Opt.interfaceName, "eth0");
  EXPECT_EQ(d.Opt.prefer, 6);
  EXPECT_EQ(d.Opt.network, 4);
  EXPECT_EQ(d.Opt.routingMark, 7);
  EXPECT_TRUE(d.Opt.tfo && d.Opt.mpTcp && d.Opt.fallbackBind && d.Opt.addrReuse);
  EXPECT_EQ(d.Opt.resolver, r);

  // WithOption replaces the whole record; options after it still apply.
  Dialer copy = NewDialer({WithInterface("x"), WithOption(d.Opt),
                           WithOptions({WithRoutingMark(9), WithOnlySingleStack(false)})});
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

// Each address's attempt completes when the test says so, with a connection or a failure.
class ManualNetDialer final : public NetDialer {
 public:
  Task<Result<ConnPtr>> DialContext(context::ContextPtr, std::string_view network,
                                    std::string_view addressView) override {
    std::string address(addressView);
    auto split = net::SplitHostPort(address);
    if (!split) co_return Fail(split.error());
    std::string host = split->host;
    dialed.push_back(host + "/" + std::string(network));
    auto gate = Gate(host);
    auto ok = co_await gate->Receive();
    if (!ok || !*ok) co_return Fail(Errorf("{} refused", host));
    co_return std::make_unique<FakeConn>(net::Addr::Tcp(*net::IpAddr::Parse(host), 80),
                                         Closed(host));
  }
  void Complete(const std::string& ip, bool ok) { (void)Gate(ip)->TrySend(ok); }
  std::shared_ptr<std::atomic<bool>> Closed(const std::string& ip) {
    auto& flag = closed_[ip];
    if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
    return flag;
  }
  std::vector<std::string> dialed;

 private:
  std::shared_ptr<sync::Channel<bool>> Gate(const std::string& ip) {
    auto& gate = gates_[ip];
    if (!gate) gate = std::make_shared<sync::Channel<bool>>(1);
    return gate;
  }
  std::map<std::string, std::shared_ptr<sync::Channel<bool>>> gates_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> closed_;
};

// Ticks of the dual-stack race, fired by hand.
class ManualTicks {
 public:
  ManualTicks() {
    detail::SetTickSource(
        [this](std::function<bool()> tick) { ticks_.push_back(std::move(tick)); });
  }
  ~ManualTicks() { detail::SetTickSource({}); }
  void Fire() {
    for (auto& tick : ticks_) (void)tick();
  }

 private:
  std::vector<std::function<bool()>> ticks_;
};

// Runs one dial on an io_context that the test drives itself, so every step is deterministic:
// `Step` runs everything that is ready and nothing else.
class DialHarness {
 public:
  void Start(std::string network, std::string address, std::vector<Option> options) {
    asio::co_spawn(
        io_,
        [](auto result, std::string network, std::string address,
           std::vector<Option> options) -> Task<void> {
          *result = co_await DialContext(context::Background(), network, address, options);
        }(result_, network, address, std::move(options)),
        asio::detached);
    Step();
  }
  void Step() {
    io_.restart();
    io_.poll();
  }
  bool Done() const { return result_->has_value(); }
  Result<ConnPtr>& Get() { return **result_; }

 private:
  asio::io_context io_;
  std::shared_ptr<std::optional<Result<ConnPtr>>> result_ =
      std::make_shared<std::optional<Result<ConnPtr>>>();
};

constexpr auto kV4 = "192.0.2.1";
constexpr auto kV6 = "2001:db8::1";

struct RaceCase {
  const char* name;
  int prefer;
  bool concurrent;
  // "4+"/"4-": the IPv4 attempt connects/fails; "6+"/"6-" likewise; "tick": 300 ms pass;
  // "=4"/"=6": the dial has returned that family; "=err": it failed; "=wait": not returned.
  std::vector<std::string> steps;
};

void PrintTo(const RaceCase& c, std::ostream* os) {
  *os << c.name;
}

class RaceTest : public DialerTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(RaceTest, Script) {
  const RaceCase& c = GetParam();
  SetConcurrentDial(c.concurrent);
  DialHarness dial;
  ManualTicks ticks;  // after the harness: the races it holds go before the io_context
  auto net = std::make_shared<ManualNetDialer>();
  auto res = std::make_shared<StaticResolver>(
      resolver::IpList{*net::IpAddr::Parse(kV6), *net::IpAddr::Parse(kV4)});
  std::vector<Option> opts = {WithResolver(res), WithNetDialer(net)};
  if (c.prefer == 4) opts.push_back(WithPreferIPv4());
  if (c.prefer == 6) opts.push_back(WithPreferIPv6());

  dial.Start("tcp", "dual.test:443", opts);
  // Both families are dialled at once.
  EXPECT_EQ(net->dialed.size(), 2u);
  std::set<std::string> completed;
  std::set<std::string> connected;
  std::string winner;
  for (const auto& step : c.steps) {
    SCOPED_TRACE(step);
    if (step == "tick") {
      ticks.Fire();
    } else if (step[0] == '4' || step[0] == '6') {
      const char* ip = step[0] == '4' ? kV4 : kV6;
      net->Complete(ip, step[1] == '+');
      completed.insert(step.substr(0, 1));
      if (step[1] == '+') connected.insert(ip);
    } else if (step == "=wait") {
      dial.Step();
      EXPECT_FALSE(dial.Done());
      continue;
    } else {
      dial.Step();
      ASSERT_TRUE(dial.Done());
      if (step == "=err") {
        EXPECT_FALSE(dial.Get());
      } else {
        ASSERT_TRUE(dial.Get()) << dial.Get().error().Text();
        winner = (*dial.Get())->RemoteAddr().Ip().Is4() ? "4" : "6";
        EXPECT_EQ("=" + winner, step);
        (void)(*dial.Get())->Close();
      }
    }
    dial.Step();
  }
  // Attempts still running finish now; whatever they connected must be closed.
  for (const char* family : {"4", "6"}) {
    const char* ip = family[0] == '4' ? kV4 : kV6;
    if (completed.contains(family)) continue;
    net->Complete(ip, true);
    connected.insert(ip);
  }
  dial.Step();
  for (const auto& ip : connected) EXPECT_TRUE(net->Closed(ip)->load()) << ip;
}

INSTANTIATE_TEST_SUITE_P(
    DualStack, RaceTest,
    ::testing::Values(
        // IPv4 ready at 100 ms, IPv6 at 250 ms: IPv6 at 250 ms, IPv4 closed.
        RaceCase{"Prefer6PreferredWinsOverHeld", 6, false, {"4+", "=wait", "6+", "=6"}},
        // IPv4 ready at 100 ms, IPv6 still pending: IPv4 at the 300 ms tick.
        RaceCase{"Prefer6OtherFamilyAtFirstTick", 6, false, {"4+", "=wait", "tick", "=4"}},
        // IPv4 ready at 350 ms: returned at the 600 ms tick, not at once.
        RaceCase{"Prefer6OtherFamilyAtNextTick", 6, false, {"tick", "4+", "=wait", "tick", "=4"}},
        RaceCase{"Prefer6PreferredBeatsTheTick", 6, false, {"tick", "4+", "6+", "=6"}},
        RaceCase{"Prefer6PreferredFailsHeldAtOnce", 6, false, {"6-", "=wait", "4+", "=4"}},
        RaceCase{"NoPreferenceFirstWins", 0, false, {"6+", "=6"}},
        RaceCase{"NoPreferenceFirstWinsOtherFamily", 0, false, {"4+", "=4"}},
        RaceCase{"NoPreferenceTickIgnoredWithoutHeld",
                 0,
                 false,
                 {"tick", "6-", "tick", "=wait", "4+", "=4"}},
        RaceCase{"Prefer4BothFail", 4, false, {"6-", "=wait", "4-", "=err"}},
        RaceCase{"ConcurrentPrefer4", 4, true, {"6+", "=wait", "4+", "=4"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialerTest, BothFamiliesFailPreferredFirstInJoinedError) {
  DialHarness dial;
  ManualTicks ticks;
  auto net = std::make_shared<ManualNetDialer>();
  auto res = std::make_shared<StaticResolver>(
      resolver::IpList{*net::IpAddr::Parse(kV6), *net::IpAddr::Parse(kV4)});
  dial.Start("tcp", "dual.test:443", {WithResolver(res), WithNetDialer(net), WithPreferIPv4()});
  net->Complete(kV6, false);
  dial.Step();
  net->Complete(kV4, false);
  dial.Step();
  ASSERT_TRUE(dial.Done());
  ASSERT_FALSE(dial.Get());
  EXPECT_EQ(dial.Get().error().Text(),
            "connect failed: 192.0.2.1 refused\nconnect failed: 2001:db8::1 refused");
  ASSERT_EQ(dial.Get().error().Causes().size(), 2u);
}

TEST_F(DialerTest, OtherFamilyWaitsForTheRealTick) {
  // Which tick lets the other family through is scripted above with hand-fired ticks; here
  // only the real timer's lower bound is checked, which no machine load can make early. The
  // context bounds the test should the tick never come.
  auto net = std::make_shared<ManualNetDialer>();
  auto res = std::make_shared<StaticResolver>(
      resolver::IpList{*net::IpAddr::Parse(kV6), *net::IpAddr::Parse(kV4)});
  net->Complete(kV4, true);
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 10s);
  auto start = Clock::now();
  auto r = Run(DialContext(ctx, "tcp", "dual.test:443",
                           {WithResolver(res), WithNetDialer(net), WithPreferIPv6()}));
  auto took = Clock::now() - start;
  cancel();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE((*r)->RemoteAddr().Ip().Is4());
  EXPECT_GE(took, 300ms);
  (void)(*r)->Close();
  // The IPv6 attempt still running is closed once it connects.
  net->Complete(kV6, true);
  Run([](std::shared_ptr<ManualNetDialer> n) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    for (auto until = Clock::now() + 10s; !n->Closed(kV6)->load() && Clock::now() < until;) {
      co_await asio::post(executor, asio::use_awaitable);
    }
  }(net));
  EXPECT_TRUE(net->Closed(kV6)->load());
}

TEST_F(DialerTest, SerialAndParallelStrategies) {
  auto net = std::make_shared<ManualNetDialer>();
  auto res = std::make_shared<StaticResolver>(resolver::IpList{*net::IpAddr::Parse("192.0.2.1"),
                                                               *net::IpAddr::Parse("192.0.2.2"),
                                                               *net::IpAddr::Parse("192.0.2.3")});
  std::vector<Option> opts = {WithResolver(res), WithNetDialer(net)};

  // Serial: one after the other, in the resolver's order.
  DialHarness serial;
  serial.Start("tcp4", "multi.test:80", opts);
  EXPECT_EQ(net->dialed, (std::vector<std::string>{"192.0.2.1/tcp4"}));
  net->Complete("192.0.2.1", false);
  serial.Step();
  EXPECT_EQ(net->dialed, (std::vector<std::string>{"192.0.2.1/tcp4", "192.0.2.2/tcp4"}));
  net->Complete("192.0.2.2", true);
  serial.Step();
  ASSERT_TRUE(serial.Done() && serial.Get());
  EXPECT_EQ((*serial.Get())->RemoteAddr().Ip().String(), "192.0.2.2");
  (void)(*serial.Get())->Close();

  // Parallel: all at once; the first connection wins, the failures do not matter, and a later
  // connection is closed.
  SetConcurrentDial(true);
  auto net2 = std::make_shared<ManualNetDialer>();
  opts = {WithResolver(res), WithNetDialer(net2)};
  DialHarness parallel;
  parallel.Start("tcp4", "multi.test:80", opts);
  EXPECT_EQ(net2->dialed.size(), 3u);
  net2->Complete("192.0.2.3", false);
  net2->Complete("192.0.2.2", true);
  parallel.Step();
  ASSERT_TRUE(parallel.Done() && parallel.Get());
  EXPECT_EQ((*parallel.Get())->RemoteAddr().Ip().String(), "192.0.2.2");
  (void)(*parallel.Get())->Close();
  net2->Complete("192.0.2.1", true);
  parallel.Step();
  EXPECT_TRUE(net2->Closed("192.0.2.1")->load());

  // All failing: the errors joined in arrival order.
  auto net3 = std::make_shared<ManualNetDialer>();
  DialHarness failing;
  failing.Start("tcp4", "multi.test:80", {WithResolver(res), WithNetDialer(net3)});
  for (const char* ip : {"192.0.2.3", "192.0.2.1", "192.0.2.2"}) {
    net3->Complete(ip, false);
    failing.Step();
  }
  ASSERT_TRUE(failing.Done());
  ASSERT_FALSE(failing.Get());
  EXPECT_EQ(failing.Get().error().Text(),
            "192.0.2.3 refused\n192.0.2.1 refused\n192.0.2.2 refused");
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

TEST_F(DialerTest, DialsLoopbackAndAppliesKeepAliveAndNoDelay) {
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
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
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
  EXPECT_EQ(r.error().Text(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
}

// A connect whose handshake never completes (the listener's accept queue is full, so its SYNs
// are dropped) ends when the dial's context does, with the context's error.
TEST_F(DialerTest, ConnectStuckInItsHandshakeEndsWithTheContext) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::v4());
  listener.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  listener.listen(0);
  // Fills the queue of one.
  tcp::socket queued(io);
  queued.connect(listener.local_endpoint());
  std::string address = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());

  auto [ctx, cancel] = context::WithTimeout(context::Background(), 300ms);
  auto start = Clock::now();
  auto r = Run([&]() -> Task<Result<std::unique_ptr<net::Conn>>> {
    net::PlatformDialer dialer;
    co_return co_await dialer.DialContext(ctx, "tcp", address);
  }());
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), context::ErrDeadlineExceeded())) << r.error().Text();
  EXPECT_LT(Clock::now() - start, 3s);
}

// An address handed over as a value ends where its text ends (the same connection, the same
// refusal, the same error) without asking any resolver.
TEST_F(DialerTest, DialIPEndsWhereTheAddressTextEnds) {
  asio::io_context io;
  LoopbackListener listener(io);
  const uint16_t open = listener.Port();
  uint16_t closed;
  {
    LoopbackListener gone(io);
    closed = gone.Port();
  }
  struct Case {
    const char* network;
    const char* ip;
    uint16_t port;
    std::vector<Option> options;
    bool ipv6Disabled;
  };
  const std::vector<Case> cases = {
      {"tcp", "127.0.0.1", open, {}, false},
      {"tcp", "::ffff:127.0.0.1", open, {}, true},
      {"tcp4", "127.0.0.1", open, {}, false},
      {"tcp", "127.0.0.1", closed, {}, false},
      {"tcp", "::1", closed, {}, false},
      {"tcp", "::1", closed, {}, true},
      {"tcp6", "::1", closed, {}, true},
      {"tcp6", "127.0.0.1", open, {}, false},
      {"tcp4", "::1", open, {}, false},
      {"tcp", "127.0.0.1", open, {WithOnlySingleStack(false)}, false},
      {"tcp", "::1", closed, {WithOnlySingleStack(true)}, false},
      {"udp", "127.0.0.1", open, {}, false},
      {"ip", "127.0.0.1", open, {}, false},
  };
  auto counting = std::make_shared<StaticResolver>(resolver::IpList{});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.ip + " " + std::to_string(c.port));
    resolver::SetIPv6Disabled(c.ipv6Disabled);
    auto ip = net::IpAddr::Parse(c.ip);
    ASSERT_TRUE(ip);
    auto byText = Dial(c.network, net::JoinHostPort(c.ip, std::to_string(c.port)), c.options);
    auto withResolver = c.options;
    withResolver.push_back(WithResolver(counting));
    const option opt = NewDialer(withResolver).Opt;
    auto byValue = Run(DialIP(context::Background(), c.network, *ip, c.port, opt));
    ASSERT_EQ(byText.has_value(), byValue.has_value())
        << (byText ? byValue.error().Text() : byText.error().Text());
    if (byText) {
      EXPECT_EQ((*byValue)->RemoteAddr().String(), (*byText)->RemoteAddr().String());
      (void)(*byText)->Close();
      (void)(*byValue)->Close();
    } else {
      EXPECT_EQ(byValue.error().Text(), byText.error().Text());
    }
  }
  EXPECT_EQ(counting->lookups.load(), 0);

  // A dialer of its own gets the address as text, IPv6 in brackets.
  resolver::SetIPv6Disabled(false);
  std::string seen;
  auto own = std::make_shared<NetDialerFunc>(
      [&seen](context::ContextPtr, std::string, std::string address) -> Task<Result<ConnPtr>> {
        seen = address;
        co_return Fail(Error::New("refused"));
      });
  const option viaOwn = NewDialer({WithNetDialer(own)}).Opt;
  auto r = Run(DialIP(context::Background(), "tcp", *net::IpAddr::Parse("::1"), 8080, viaOwn));
  ASSERT_FALSE(r);
  EXPECT_EQ(seen, "[::1]:8080");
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

  // A TUN's strict-route mark survives general settings that configure none, and a
  // configured mark goes first.
  SetTunRoutingMark(8228);
  SetGlobalRoutingMark(0);
  r = Dial("tcp", "127.0.0.1:" + std::to_string(listener.Port()), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(IntOption(SocketFd(**r), SOL_SOCKET, SO_MARK), 8228);
  EXPECT_EQ(ConfiguredRoutingMark(), 0);
  SetGlobalRoutingMark(0x99);
  EXPECT_EQ(GlobalRoutingMark(), 0x99);
  SetGlobalRoutingMark(0);
  SetTunRoutingMark(0);
  EXPECT_EQ(GlobalRoutingMark(), 0);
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
  testing::LogCapture log;
  // Another run of this test in the same process (--gtest_repeat) starts afresh.
  detail::ResetRoutingMarkWarning();
  for (int i = 0; i < 3; ++i) {
    auto r = BlockOn(unprivileged.Next(),
                     DialContext(context::Background(), "tcp", address, {WithRoutingMark(5)}));
    EXPECT_TRUE(r);
  }
  EXPECT_EQ(log.Count("Routing mark on socket is not supported on current platform"), 1)
      << log.Text();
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
  auto conn = Run(
      ListenPacket(context::Background(), "udp", "", net::SocksAddress(), {WithAddrReuse(true)}));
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
  conn = Run(
      ListenPacket(context::Background(), "udp4", "", remote, {WithInterface("no-such-iface0")}));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "interface not found");
}

class NoSocketPacketConn final : public net::PacketConn {
 public:
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t>) override {
    co_return Fail(ErrEOF());
  }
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
}  // namespace tessik::dialer::dialer_test
