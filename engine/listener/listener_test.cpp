// The listener manager: global listeners re-created only when their address changes, pairs
// that run whole or not at all, the port report, stopping, and the patching of port forwards
// and configured listeners, the accept loops of a port group; what it logs is part of what it
// must do.

#include "listener/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "adapter/inbound/access.h"
#include "adapter/inbound/listen.h"
#include "listener/inbound/forward_kinds.h"
#include "listener/inbound/proxy_kinds.h"
#include "listener/stream/server.h"
#include "testing/log_capture.h"
#include "testing/peer_process.h"
#include "testing/raw_client.h"
#include "testing/record_tunnel.h"
#include "testing/wait.h"

namespace tessik::listener {
namespace {

using testing::LogCapture;
using testing::RawClient;
using testing::RecordTunnel;

class ListenerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel_ = std::make_shared<RecordTunnel>();
    tessik::inbound::SetAllowedIPs({*net::Prefix::Parse("0.0.0.0/0"), *net::Prefix::Parse("::/0")});
    SetAllowLan(false);
    SetBindAddress("*");
  }
  void TearDown() override {
    StopListener();
    PatchTunnel({}, tunnel_);
    PatchInboundListeners({}, tunnel_, true);
    SetAllowLan(false);
    SetBindAddress("*");
    tessik::inbound::SetAllowedIPs({});
  }

  static bool Accepts(const std::string& host, uint16_t port) {
    RawClient c(host, port);
    return c.Ok();
  }

  std::shared_ptr<RecordTunnel> tunnel_;
};

TEST(ListenerAddress, GenAddrAndPortZero) {
  struct Case {
    std::string bind;
    int port;
    bool lan;
    std::string address;
  };
  std::vector<Case> cases = {
      {"*", 7890, false, "127.0.0.1:7890"}, {"192.168.1.2", 7890, false, "127.0.0.1:7890"},
      {"*", 7890, true, ":7890"},           {"192.168.1.2", 7890, true, "192.168.1.2:7890"},
      {"::1", 7890, true, "[::1]:7890"},    {"[::1]", 7890, true, "[::1]:7890"},
      {"*", 0, false, "127.0.0.1:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(genAddr(c.bind, c.port, c.lan), c.address) << c.bind;
  for (const char* zero : {"127.0.0.1:0", ":0", "127.0.0.1:", "noport", "::1:80"}) {
    EXPECT_TRUE(portIsZero(zero)) << zero;
  }
  EXPECT_FALSE(portIsZero("127.0.0.1:7890"));
  EXPECT_FALSE(portIsZero("[::1]:7890"));
}

TEST_F(ListenerManagerTest, ReCreateKeepsAnUnchangedListener) {
  LogCapture log;
  uint16_t port = testing::FreeLoopbackPort();
  ReCreateHTTP(port, tunnel_);
  ReCreateHTTP(port, tunnel_);
  EXPECT_EQ(log.Count("HTTP proxy listening at: 127.0.0.1:" + std::to_string(port)), 1);
  EXPECT_EQ(GetPorts().Port, port);
  ASSERT_TRUE(Accepts("127.0.0.1", port));

  ReCreateHTTP(0, tunnel_);
  EXPECT_EQ(GetPorts().Port, 0);
  EXPECT_FALSE(Accepts("127.0.0.1", port));

  // A busy port fails once per attempt, and a later attempt tries again.
  ReCreateHTTP(port, tunnel_);
  auto again = tessik::inbound::Listen("tcp", "127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(again);
  StopListener();
  auto holder = tessik::inbound::Listen("tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(holder);
  ReCreateHTTP(port, tunnel_);
  EXPECT_EQ(log.Count("Start HTTP server error: "), 1);
  (void)(*holder)->Close();
  ReCreateHTTP(port, tunnel_);
  EXPECT_EQ(GetPorts().Port, port);
}

// The pair runs whole or not at all: a UDP port in use closes the stream listener again.
TEST_F(ListenerManagerTest, BusyUdpPortClosesTheStreamSide) {
  for (bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "mixed" : "socks");
    LogCapture log;
    uint16_t port = testing::FreeLoopbackPort();
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (mixed) {
      ReCreateMixed(port, tunnel_);
    } else {
      ReCreateSocks(port, tunnel_);
    }
    std::string failure =
        mixed ? "Start Mixed(http+socks) server error: " : "Start SOCKS server error: ";
    EXPECT_EQ(log.Count(failure), 1);
    EXPECT_EQ(log.Count("listening at"), 0);
    EXPECT_FALSE(Accepts("127.0.0.1", port));
    EXPECT_EQ(mixed ? GetPorts().MixedPort : GetPorts().SocksPort, 0);
    ::close(udp);
    if (mixed) {
      ReCreateMixed(port, tunnel_);
    } else {
      ReCreateSocks(port, tunnel_);
    }
    EXPECT_EQ(mixed ? GetPorts().MixedPort : GetPorts().SocksPort, port);
  }
}

TEST_F(ListenerManagerTest, BindAddressesAndLan) {
  SetAllowLan(true);
  LogCapture log;
  for (const char* bind : {"::1", "[::1]"}) {
    SCOPED_TRACE(bind);
    SetBindAddress(bind);
    uint16_t port = testing::FreeLoopbackPort();
    ReCreateMixed(port, tunnel_);
    EXPECT_EQ(GetPorts().MixedPort, port);
    EXPECT_TRUE(Accepts("::1", port));
    StopListener();
  }
  // Allow-LAN on with "*" moves a listener to every interface; off brings it back.
  SetBindAddress("*");
  uint16_t port = testing::FreeLoopbackPort();
  ReCreateSocks(port, tunnel_);
  EXPECT_EQ(log.Count("SOCKS proxy listening at: [::]:" + std::to_string(port)), 1);
  SetAllowLan(false);
  ReCreateSocks(port, tunnel_);
  EXPECT_EQ(log.Count("SOCKS proxy listening at: 127.0.0.1:" + std::to_string(port)), 1);
}

TEST_F(ListenerManagerTest, PortsStopAndServersOfLaterIssues) {
  LogCapture log;
  EXPECT_EQ(MarshalPorts(GetPorts()),
            R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":0,)"
            R"("ss-config":"","vmess-config":""})");
  uint16_t port = testing::FreeLoopbackPort();
  ReCreateSocks(port, tunnel_);
  EXPECT_EQ(GetPorts().SocksPort, port);
  StopListener();
  StopListener();
  EXPECT_EQ(GetPorts().SocksPort, 0);
  EXPECT_FALSE(Accepts("127.0.0.1", port));

  ReCreateShadowSocks("", tunnel_);
  ReCreateVmess("", tunnel_);
  ReCreateTuic({}, tunnel_);
  EXPECT_TRUE(ReCreateTun({}, tunnel_));
  EXPECT_EQ(log.Count("error"), 0);
  ReCreateShadowSocks("ss://x", tunnel_);
  ReCreateVmess("vmess://x", tunnel_);
  config::TuicServer tuic;
  tuic.Enable = true;
  ReCreateTuic(tuic, tunnel_);
  config::Tun tun;
  tun.Enable = true;
  // A device that cannot be opened: the start fails before anything of the machine changes.
  tun.FileDescriptor = 1;
  EXPECT_FALSE(ReCreateTun(tun, tunnel_));
  for (const char* line : {"Start ShadowSocks server error: ", "Start Vmess server error: ",
                           "Start Tuic server error: ", "Start TUN listening error: "}) {
    EXPECT_EQ(log.Count(line), 1) << line;
  }
  EXPECT_FALSE(GetTunConf().Enable);
  EXPECT_FALSE(GetTuicConf().Enable);
}

TEST_F(ListenerManagerTest, PatchTunnelKeepsUnchangedForwarders) {
  LogCapture log;
  uint16_t port = testing::FreeLoopbackPort();
  auto entry = config::ParseTunnel("tcp/udp,127.0.0.1:" + std::to_string(port) + ",192.0.2.53:53");
  ASSERT_TRUE(entry) << entry.error().Text();
  PatchTunnel({*entry}, tunnel_);
  std::string at = "listening at: 127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(log.Count("Tunnel(tcp/192.0.2.53:53) proxy  " + at), 1);
  EXPECT_EQ(log.Count("Tunnel(udp/192.0.2.53:53) proxy  " + at), 1);

  RawClient held("127.0.0.1", port);
  ASSERT_TRUE(held.Send("one"));
  EXPECT_EQ(held.Read(3), "one");
  PatchTunnel({*entry}, tunnel_);
  EXPECT_EQ(log.Count("Tunnel("), 2);
  ASSERT_TRUE(held.Send("two"));
  EXPECT_EQ(held.Read(3), "two");
  auto m = tunnel_->Connections().at(0);
  EXPECT_EQ(m->Type, constant::Type::TUNNEL);
  EXPECT_EQ(m->RemoteAddress(), "192.0.2.53:53");
  EXPECT_EQ(m->SpecialProxy, "");
  EXPECT_EQ(m->InName, "");

  // A changed proxy reopens the forwarder; the connection it had accepted goes on.
  auto proxied = *entry;
  proxied.Proxy = "group/with/slashes";
  PatchTunnel({proxied}, tunnel_);
  PatchTunnel({proxied}, tunnel_);
  EXPECT_EQ(log.Count("Tunnel(tcp/192.0.2.53:53) proxy group/with/slashes " + at), 1);
  // Its UDP side binds the port again only once every socket of the old one is closed.
  EXPECT_EQ(log.Count("Tunnel(udp/192.0.2.53:53) proxy group/with/slashes " + at), 1);
  EXPECT_EQ(log.Count("error"), 0);
  RawClient fresh("127.0.0.1", port);
  ASSERT_TRUE(fresh.Send("x"));
  EXPECT_EQ(fresh.Read(1), "x");
  EXPECT_EQ(tunnel_->Connections().back()->SpecialProxy, "group/with/slashes");
  ASSERT_TRUE(held.Send("three"));
  EXPECT_EQ(held.Read(5), "three");

  // A second entry on the same address fails alone, logged with its target, on either side: no
  // forwarder socket shares its port.
  auto clash = config::ParseTunnel("tcp,127.0.0.1:" + std::to_string(port) + ",192.0.2.1:80");
  PatchTunnel({proxied, *clash}, tunnel_);
  EXPECT_EQ(log.Count("Start tunnel 192.0.2.1:80 error: "), 1);
  EXPECT_TRUE(Accepts("127.0.0.1", port));
  auto udpClash = config::ParseTunnel("udp,127.0.0.1:" + std::to_string(port) + ",192.0.2.1:53");
  PatchTunnel({proxied, *udpClash}, tunnel_);
  EXPECT_EQ(log.Count("Start tunnel 192.0.2.1:53 error: "), 1);
  EXPECT_EQ(log.Count("already in use"), 2);
}

// What an acceptor admitted: how many, on which workers and threads, and how many ran on another
// thread than their worker's. Each connection is closed at once.
struct Admissions {
  std::mutex mu;
  int admitted = 0;
  int elsewhere = 0;
  std::set<std::thread::id> threads;
  std::vector<asio::any_io_executor> workers;

  stream::AdmitFunc Admit() {
    return [this](std::unique_ptr<net::Conn> conn, const asio::any_io_executor& executor) {
      auto& context =
          static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
      std::lock_guard lock(mu);
      if (!context.get_executor().running_in_this_thread()) ++elsewhere;
      threads.insert(std::this_thread::get_id());
      workers.push_back(executor);
      ++admitted;
      (void)conn->Close();
    };
  }
  bool WaitFor(int n) {
    return testing::WaitUntil([&] {
      std::lock_guard lock(mu);
      return admitted == n;
    });
  }
};

// Empty accepts (EAGAIN) on the listening sockets of one port, counted while `gEmptyPort` names
// that port: every accept4 of this test binary comes through here and goes on to the system
// unchanged.
std::atomic<uint16_t> gEmptyPort{0};
std::atomic<int> gEmptyAccepts{0};

// While `gHoldPort` names a port, the first accept4 on it stays before its system call until a
// second one has come this far (at most two seconds); `gOverlapped` tells whether one did.
std::atomic<uint16_t> gHoldPort{0};
std::mutex gHoldMu;
std::condition_variable gHoldCv;
int gInside = 0;
bool gOverlapped = false;

uint16_t LocalPort(int fd) {
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      local.ss_family != AF_INET) {
    return 0;
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
}

void HoldFirstAccept(int fd) {
  const uint16_t port = gHoldPort.load();
  if (port == 0 || LocalPort(fd) != port) return;
  std::unique_lock lock(gHoldMu);
  if (++gInside == 1) {
    gOverlapped = gHoldCv.wait_for(lock, std::chrono::seconds(2), [] { return gInside >= 2; });
  } else {
    gHoldCv.notify_all();
  }
}

}  // namespace
}  // namespace tessik::listener

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  tessik::listener::HoldFirstAccept(fd);
  long r = ::syscall(SYS_accept4, fd, addr, len, flags);
  const int err = errno;
  const uint16_t port = tessik::listener::gEmptyPort.load();
  if (r < 0 && err == EAGAIN && port != 0 && tessik::listener::LocalPort(fd) == port) {
    tessik::listener::gEmptyAccepts.fetch_add(1);
  }
  errno = err;
  return static_cast<int>(r);
}

namespace tessik::listener {
namespace {

std::vector<std::unique_ptr<RawClient>> Dial(uint16_t port, int n) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<RawClient>("127.0.0.1", port));
    EXPECT_TRUE(clients.back()->Ok()) << i;
  }
  return clients;
}

// Of sockets sharing a port, each accept loop admits what it accepts on its own worker, with no
// hand-off to another; the connections spread over the workers; Close closes every member, so
// the port is free at once.
TEST(ListenerAcceptor, GroupAdmitsOnTheAcceptingWorkerAndClosesWhole) {
  auto group = tessik::inbound::ListenContextShared(context::Background(), "tcp", "127.0.0.1:0", 3);
  ASSERT_TRUE(group) << group.error().Text();
  ASSERT_EQ(group->size(), 3u);
  const net::Addr addr = group->front()->Addr();
  Admissions seen;
  auto acceptor = stream::Acceptor::Admitting(std::move(*group), seen.Admit());
  EXPECT_EQ(acceptor->Address(), addr.String());
  constexpr int kClients = 48;
  auto clients = Dial(addr.Port(), kClients);
  EXPECT_TRUE(seen.WaitFor(kClients));
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.elsewhere, 0);
    if (Workers::Default().Size() >= 3) {
      EXPECT_GE(seen.threads.size(), 2u);
    }
  }
  EXPECT_TRUE(acceptor->Close());
  EXPECT_TRUE(tessik::inbound::Listen("tcp", addr.String())) << "a member still holds the port";
}

// A loop that finds its queue empty waits before it looks again: a client arriving at an idle
// listener costs one empty accept (the look that ends its loop's turn), not two.
TEST(ListenerAcceptor, IdleListenerLooksAtItsEmptyQueueOncePerClient) {
  auto one = tessik::inbound::ListenContextShared(context::Background(), "tcp", "127.0.0.1:0", 1);
  ASSERT_TRUE(one) << one.error().Text();
  const net::Addr addr = one->front()->Addr();
  gEmptyAccepts = 0;
  gEmptyPort = addr.Port();
  Admissions seen;
  auto acceptor = stream::Acceptor::Admitting(std::move(*one), seen.Admit());
  constexpr int kClients = 8;
  for (int i = 1; i <= kClients; ++i) {
    RawClient client("127.0.0.1", addr.Port());
    ASSERT_TRUE(client.Ok()) << i;
    ASSERT_TRUE(seen.WaitFor(i)) << i;
  }
  EXPECT_TRUE(acceptor->Close());
  gEmptyPort = 0;
  // The loop's first look and one after each client; a spurious wake-up may add one.
  EXPECT_LE(gEmptyAccepts.load(), kClients + 2);
  EXPECT_GE(gEmptyAccepts.load(), kClients);
}

// Two workers woken by one arrival (a socket's own loop and its neighbour's help) take from the
// queue side by side: neither sleeps while the other is in its accept.
TEST(ListenerAcceptor, WorkersTakeFromOneQueueSideBySide) {
  if (Workers::Default().Size() < 2) GTEST_SKIP() << "one worker";
  auto l = tessik::inbound::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  tessik::inbound::StreamListener* raw = l->get();
  {
    std::lock_guard lock(gHoldMu);
    gInside = 0;
    gOverlapped = false;
  }
  gHoldPort = raw->Addr().Port();
  std::vector<std::future<void>> done;
  for (size_t i = 0; i < 2; ++i) {
    auto executor = Workers::Default().At(i).get_executor();
    auto taken = std::make_shared<std::promise<void>>();
    done.push_back(taken->get_future());
    asio::post(executor, [raw, executor, taken] {
      (void)raw->AcceptNow(executor);
      taken->set_value();
    });
  }
  for (auto& d : done) {
    EXPECT_EQ(d.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  gHoldPort = 0;
  std::lock_guard lock(gHoldMu);
  EXPECT_EQ(gInside, 2);
  EXPECT_TRUE(gOverlapped) << "one accept waited for the other's to end";
}

// A member whose worker is busy still has its queue served: the next worker of the group takes
// what waits on that member's socket and admits it on its own worker.
TEST(ListenerAcceptor, FreeWorkerTakesWhatIsQueuedOnABusyOne) {
  if (Workers::Default().Size() < 2) GTEST_SKIP() << "one worker";
  auto group = tessik::inbound::ListenContextShared(context::Background(), "tcp", "127.0.0.1:0", 2);
  ASSERT_TRUE(group) << group.error().Text();
  ASSERT_EQ(group->size(), 2u);
  const net::Addr addr = group->front()->Addr();
  const auto busy = (*group)[0]->Executor();
  ASSERT_NE(busy, (*group)[1]->Executor());
  Admissions seen;
  auto acceptor = stream::Acceptor::Admitting(std::move(*group), seen.Admit());
  // The first member's worker is held as by a long handler, and let go however the test ends.
  struct Hold {
    std::promise<void> release;
    bool released = false;
    void Release() {
      if (!std::exchange(released, true)) release.set_value();
    }
    ~Hold() { Release(); }
  } hold;
  std::promise<void> holding;
  asio::post(busy, [&holding, released = hold.release.get_future().share()] {
    holding.set_value();
    released.wait_for(std::chrono::seconds(10));
  });
  holding.get_future().wait();
  // With two sockets, the chance that none of these goes to the held one is 2^-32.
  constexpr int kClients = 32;
  auto clients = Dial(addr.Port(), kClients);
  EXPECT_TRUE(seen.WaitFor(kClients));
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(std::count(seen.workers.begin(), seen.workers.end(), busy), 0);
    EXPECT_EQ(seen.elsewhere, 0);
  }
  hold.Release();
  for (auto& client : clients) {
    client->ReadToEnd();
    EXPECT_TRUE(client->Closed());
  }
  EXPECT_TRUE(acceptor->Close());
  EXPECT_TRUE(tessik::inbound::Listen("tcp", addr.String())) << "a member still holds the port";
}

TEST(ListenerTunnels, EntryForms) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  std::vector<Case> cases = {
      {"tcp/udp,127.0.0.1:5353,192.0.2.53:53", ""},
      {" tcp , 127.0.0.1:80 , example.com:80 , proxy ", ""},
      {"tcp,127.0.0.1:80", "invalid tunnel config tcp,127.0.0.1:80"},
      {"tcp,a:1,b:2,c,d", "invalid tunnel config tcp,a:1,b:2,c,d"},
      {"sctp,127.0.0.1:80,192.0.2.1:80", "invalid tunnel network sctp"},
      {"tcp/TCP,127.0.0.1:80,192.0.2.1:80", "invalid tunnel network TCP"},
      {"tcp,localhost,192.0.2.1:80", "invalid tunnel target or address localhost"},
      {"tcp,127.0.0.1:80,nowhere", "invalid tunnel target or address nowhere"},
  };
  for (const auto& c : cases) {
    auto t = config::ParseTunnel(c.text);
    EXPECT_EQ(t ? "" : t.error().Text(), c.error) << c.text;
  }
  auto text = config::UnmarshalYAML(utils::Value("tcp/udp,127.0.0.1:5353,192.0.2.53:53"));
  auto map = config::UnmarshalYAML(utils::Value::parse(
      R"({"network":["tcp","udp"],"address":"127.0.0.1:5353","target":"192.0.2.53:53"})"));
  ASSERT_TRUE(text && map);
  EXPECT_EQ(*text, *map);
  // The map form gets the same checks as the text form.
  auto capital = config::UnmarshalYAML(utils::Value::parse(
      R"({"network":["TCP"],"address":"127.0.0.1:5353","target":"192.0.2.53:53"})"));
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().Text(), "invalid tunnel network TCP");
  auto noTarget = config::UnmarshalYAML(
      utils::Value::parse(R"({"network":["udp"],"address":"127.0.0.1:5353"})"));
  ASSERT_FALSE(noTarget);
  EXPECT_EQ(noTarget.error().Text(), "invalid tunnel target or address ");
}

inbound::MixedOption MixedEntry(const std::string& name, uint16_t port, std::string proxy = "") {
  inbound::MixedOption o;
  o.Base.NameStr = name;
  o.Base.Listen = "127.0.0.1";
  o.Base.Port = std::to_string(port);
  o.Base.SpecialProxy = std::move(proxy);
  o.Users.emplace();  // no authentication
  return o;
}

std::map<std::string, InboundListenerPtr> One(const std::string& name, inbound::MixedOption o) {
  auto l = inbound::NewMixed(std::move(o));
  EXPECT_TRUE(l) << l.error().Text();
  return {{name, *l}};
}

TEST_F(ListenerManagerTest, PatchConfiguredListeners) {
  LogCapture log;
  uint16_t port = testing::FreeLoopbackPort();
  std::string at = "listening at: 127.0.0.1:" + std::to_string(port);
  PatchInboundListeners(One("a", MixedEntry("a", port)), tunnel_, true);
  EXPECT_EQ(log.Count("Mixed(http+socks)[a] proxy " + at), 1);
  RawClient held("127.0.0.1", port);
  ASSERT_TRUE(held.Send("CONNECT x.example:1 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(held.Read(39), "HTTP/1.1 200 Connection established\r\n\r\n");
  // The answer goes out before the tunnel's task for it starts: wait for that task, or on a
  // busy worker it could start after the next connection's and be listed last.
  ASSERT_TRUE(tunnel_->WaitConnections(1));

  // Unchanged: kept, the new copy never starts.
  PatchInboundListeners(One("a", MixedEntry("a", port)), tunnel_, true);
  EXPECT_EQ(log.Count("Mixed(http+socks)[a]"), 1);
  // A new "proxy" restarts it.
  PatchInboundListeners(One("a", MixedEntry("a", port, "P")), tunnel_, true);
  EXPECT_EQ(log.Count("Mixed(http+socks)[a]"), 2);
  // A rename on the same port is up after one patch.
  PatchInboundListeners(One("b", MixedEntry("b", port, "P")), tunnel_, true);
  EXPECT_EQ(log.Count("Mixed(http+socks)[b] proxy " + at), 1);
  EXPECT_EQ(log.Count("listen err"), 0);
  RawClient client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("CONNECT y.example:1 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.Read(39), "HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_TRUE(tunnel_->WaitConnections(2));
  EXPECT_EQ(tunnel_->Connections().back()->InName, "b");
  EXPECT_EQ(tunnel_->Connections().back()->SpecialProxy, "P");
  // The connection accepted before all this goes on.
  ASSERT_TRUE(held.Send("still"));
  EXPECT_EQ(held.Read(5), "still");

  // A failing start is logged, left out, and tried again by the next patch.
  PatchInboundListeners({}, tunnel_, true);
  auto holder = tessik::inbound::Listen("tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(holder);
  PatchInboundListeners(One("c", MixedEntry("c", port)), tunnel_, true);
  EXPECT_EQ(log.Count("Listener c listen err: "), 1);
  (void)(*holder)->Close();
  PatchInboundListeners(One("c", MixedEntry("c", port)), tunnel_, true);
  EXPECT_EQ(log.Count("Mixed(http+socks)[c] proxy " + at), 1);
}

// With LAN access off, a configured listener on a non-loopback address listens on loopback;
// switching LAN access on moves it at the next patch.
TEST_F(ListenerManagerTest, ConfiguredListenersFollowAllowLan) {
  LogCapture log;
  uint16_t port = testing::FreeLoopbackPort();
  auto entry = [&] {
    auto o = MixedEntry("lan", port);
    o.Base.Listen = "0.0.0.0";
    o.UDP = false;
    return o;
  };
  PatchInboundListeners(One("lan", entry()), tunnel_, true);
  EXPECT_EQ(
      log.Count("Mixed(http+socks)[lan] proxy listening at: 127.0.0.1:" + std::to_string(port)), 1);
  PatchInboundListeners(One("lan", entry()), tunnel_, true);
  EXPECT_EQ(log.Count("Mixed(http+socks)[lan]"), 1);
  SetAllowLan(true);
  PatchInboundListeners(One("lan", entry()), tunnel_, true);
  EXPECT_EQ(log.Count("Mixed(http+socks)[lan] proxy listening at: [::]:" + std::to_string(port)),
            1);

  // The same holds for the forwarders of `tunnels`.
  SetAllowLan(false);
  uint16_t forwardPort = testing::FreeLoopbackPort();
  auto forward =
      config::ParseTunnel("tcp,0.0.0.0:" + std::to_string(forwardPort) + ",192.0.2.1:80");
  PatchTunnel({*forward}, tunnel_);
  EXPECT_EQ(log.Count("listening at: 127.0.0.1:" + std::to_string(forwardPort)), 1);
}

}  // namespace
}  // namespace tessik::listener
