#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/sync/latch.h"
#include "component/resolver/enhancer.h"
#include "component/resolver/facade.h"
#include "component/resolver/hosts.h"
#include "component/sniffer/dispatcher.h"
#include "rules/parser.h"
#include "testing/dns_peers.h"
#include "testing/echo_peers.h"
#include "testing/listener_front.h"
#include "testing/log_capture.h"
#include "testing/netns.h"
#include "testing/wait.h"
#include "testing/one_core.h"
#include "testing/peer_process.h"
#include "testing/run_task.h"
#include "testing/tunnel_front.h"
#include "tunnel/nat.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/tunnel.h"
#include "tunnel/udp.h"

namespace tessik::tunnel {
namespace {

using testing::ListenerFront;
using testing::NewStandIn;
using testing::StandInKind;
using TimePoint = std::chrono::steady_clock::time_point;

// A flow clock that moves only when the test says so.
class ManualClock final : public FlowClock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  Task<Status> SleepUntil(TimePoint when) override {
    std::shared_ptr<sync::Latch> wake;
    {
      std::lock_guard lock(mu_);
      if (now_ >= when) co_return Status{};
      wake = std::make_shared<sync::Latch>(1);
      sleepers_.emplace_back(when, wake);
    }
    co_return co_await wake->Wait();
  }
  void Advance(std::chrono::steady_clock::duration d) {
    std::vector<std::shared_ptr<sync::Latch>> due;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      std::erase_if(sleepers_, [&](const auto& s) {
        if (s.first > now_) return false;
        due.push_back(s.second);
        return true;
      });
    }
    for (auto& wake : due) wake->CountDown();
  }

 private:
  std::mutex mu_;
  TimePoint now_ = TimePoint(std::chrono::hours(1));
  std::vector<std::pair<TimePoint, std::shared_ptr<sync::Latch>>> sleepers_;
};

// Sends `out` from `fd` to 127.0.0.1:`to`.
void SendDatagram(int fd, uint16_t to, const std::string& out) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(to);
  (void)::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

int BoundUdpSocket(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

using testing::UdpEcho;

using testing::WaitUntil;

// A client port the system hands out again may still have the flow of an earlier test's
// client (a flow is keyed by the client's address and lives until it idles out): ended, so that
// a new client's first packet starts a flow of its own, to its own destination, counted alone.
void EndEarlierFlow(uint16_t clientPort) {
  auto& manager = statistic::DefaultManager();
  for (const auto& info : manager.GetSnapshot().Connections) {
    const auto& m = *info->Metadata;
    if (m.NetWork != constant::NetWork::UDP || m.SrcPort != clientPort) continue;
    if (auto tracker = manager.Get(info->UUID.String())) tracker->Close();
  }
  const std::string key = "127.0.0.1:" + std::to_string(clientPort);
  EXPECT_TRUE(WaitUntil([&] { return FlowTable().Load(key) == nullptr; }));
}

// A client socket on 127.0.0.1 that sends one datagram and waits (bounded) for one back.
class UdpClient {
 public:
  UdpClient() : fd_(BoundUdpSocket(&port_)) { EndEarlierFlow(port_); }
  ~UdpClient() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  void SendOnly(uint16_t to, const std::string& out) { SendDatagram(fd_, to, out); }
  // The reply and the port it came from, waiting up to `waits` times 100 ms.
  std::optional<std::pair<std::string, uint16_t>> Exchange(uint16_t to, const std::string& out,
                                                           int waits = 30) {
    SendDatagram(fd_, to, out);
    char buf[2048];
    for (int i = 0; i < waits; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) return std::pair{std::string(buf, static_cast<size_t>(n)), ntohs(from.sin_port)};
    }
    return std::nullopt;
  }

 private:
  uint16_t port_ = 0;
  int fd_;
};

// `n` clients, each on a port of its own, and those ports.
struct UdpClients {
  explicit UdpClients(int n) {
    for (int c = 0; c < n; ++c) {
      all.push_back(std::make_unique<UdpClient>());
      ports.insert(all.back()->Port());
    }
  }
  std::vector<std::unique_ptr<UdpClient>> all;
  std::set<uint16_t> ports;
};

// The sources of the listed UDP flows that come from one of `ports`. A flow is keyed by its
// client's address alone and lives until it idles out, so a client port the system hands out
// again, after an earlier test's client closed it, joins that earlier flow and its destination:
// a flow is found by its source, not by where it first went.
std::multiset<uint16_t> UdpFlowSources(const std::set<uint16_t>& ports) {
  std::multiset<uint16_t> sources;
  for (const auto& info : statistic::DefaultManager().GetSnapshot().Connections) {
    const auto& m = *info->Metadata;
    if (m.NetWork == constant::NetWork::UDP && ports.contains(m.SrcPort)) sources.insert(m.SrcPort);
  }
  return sources;
}

// The ids of the listed UDP connections to `port`.
std::vector<std::string> UdpFlowsTo(uint16_t port) {
  std::vector<std::string> ids;
  for (const auto& info : statistic::DefaultManager().GetSnapshot().Connections) {
    if (info->Metadata->NetWork == constant::NetWork::UDP && info->Metadata->DstPort == port) {
      ids.push_back(info->UUID.String());
    }
  }
  return ids;
}

// The client side of a SOCKS5 UDP association: the TCP connection that keeps it open and the
// relay's UDP port (0 when the front refused).
class SocksUdpAssociation {
 public:
  explicit SocksUdpAssociation(uint16_t frontPort) : control_(io_) {
    boost::system::error_code ec;
    control_.connect({asio::ip::make_address("127.0.0.1"), frontPort}, ec);
    const uint8_t greet[3] = {5, 1, 0};
    asio::write(control_, asio::buffer(greet), ec);
    uint8_t method[2] = {};
    asio::read(control_, asio::buffer(method), ec);
    const uint8_t associate[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    asio::write(control_, asio::buffer(associate), ec);
    uint8_t reply[10] = {};
    asio::read(control_, asio::buffer(reply), ec);
    if (!ec && method[1] == 0 && reply[1] == 0 && reply[3] == 1) {
      relayPort_ = static_cast<uint16_t>(reply[8] << 8 | reply[9]);
    }
  }
  uint16_t RelayPort() const { return relayPort_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket control_;
  uint16_t relayPort_ = 0;
};

// The SOCKS5 UDP request header for an IPv4 destination.
std::string SocksUdpHeader(std::array<uint8_t, 4> ip, uint16_t port) {
  return {0,
          0,
          0,
          1,
          static_cast<char>(ip[0]),
          static_cast<char>(ip[1]),
          static_cast<char>(ip[2]),
          static_cast<char>(ip[3]),
          static_cast<char>(port >> 8),
          static_cast<char>(port & 0xff)};
}

// A DNS query for an A record, id 0x1234, no EDNS.
std::string DnsQuery(const std::string& name) {
  std::string q = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - start));
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string("\0\0\x01\0\x01", 5);
  return q;
}

class TunnelUdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProxyMap proxies = testing::StandInProxies();
    proxies["TCPONLY"] = NewStandIn(StandInKind::Direct, "TCPONLY", false);
    UpdateProxies(std::move(proxies), {});
    SetRules({"MATCH,DIRECT"});
    SetMode(TunnelMode::Rule);
    OnRunning();
  }
  void TearDown() override {
    OnSuspend();
    UpdateSniffer(nullptr);
    SetFlowClock(nullptr);
    resolver::SetConfiguredEnhancer(nullptr);
    resolver::SetConfiguredHosts(nullptr);
  }
  void SetRules(const std::vector<std::string>& lines) {
    RuleList list;
    for (const auto& line : lines) {
      std::vector<std::string> parts;
      size_t start = 0;
      for (size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1) {
        parts.push_back(line.substr(start, comma - start));
      }
      parts.push_back(line.substr(start));
      auto rule = parts[0] == "MATCH" ? rules::ParseRule("MATCH", "", parts[1], {}, nullptr)
                                      : rules::ParseRule(parts[0], parts[1], parts[2],
                                                         {parts.begin() + 3, parts.end()}, nullptr);
      ASSERT_TRUE(rule) << rule.error().Text();
      list.push_back(*rule);
    }
    UpdateRules(std::move(list), {}, {});
  }
};

std::unique_ptr<testing::DnsmasqPeer> StartDnsmasq(std::string& why) {
  return testing::DnsmasqPeer::Start({"--address=/udp.test/10.9.8.7"}, why);
}

TEST_F(TunnelUdpTest, DigThroughForwarderGetsTheAnswerFromTheAddressItAsked) {
  if (!testing::HaveProgram("dig")) GTEST_SKIP() << "dig missing";
  std::string why;
  auto dns = StartDnsmasq(why);
  if (!dns) GTEST_SKIP() << why;
  testing::LogCapture logs;
  auto front = ListenerFront::UdpForward("127.0.0.1", dns->port());
  std::string out;
  // dig drops answers that do not come from the address it queried.
  int rc = testing::RunProgram({"dig", "@127.0.0.1", "-p", std::to_string(front->Port()),
                                "udp.test", "A", "+short", "+tries=1", "+time=3"},
                               &out);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "10.9.8.7\n");
  EXPECT_EQ(dns->QueryCount("A", "udp.test"), 1);
  EXPECT_TRUE(logs.Contains("[UDP] 127.0.0.1:")) << logs.Text();
  EXPECT_TRUE(
      logs.Contains("--> 127.0.0.1:" + std::to_string(dns->port()) + " match Match using DIRECT"))
      << logs.Text();
}

TEST_F(TunnelUdpTest, ForwarderKeepsEachSendersFlowApartWhenManyTakeTurns) {
  testing::UdpEcho echo;
  auto front = ListenerFront::UdpForward("127.0.0.1", echo.Port());
  // More senders than the forwarder remembers at a time, each coming back after the others.
  constexpr int kClients = 12;
  UdpClients made(kClients);
  auto& clients = made.all;
  const auto& ports = made.ports;
  for (int round = 0; round < 3; ++round) {
    for (int c = 0; c < kClients; ++c) {
      std::string data = std::to_string(c) + " " + std::to_string(round);
      auto reply = clients[c]->Exchange(front->Port(), data);
      ASSERT_TRUE(reply) << "client " << c << " round " << round;
      EXPECT_EQ(reply->first, data);
      EXPECT_EQ(reply->second, front->Port());
    }
  }
  // One flow per sender, each listed with its own sender as the source.
  for (const auto& info : statistic::DefaultManager().GetSnapshot().Connections) {
    const auto& m = *info->Metadata;
    if (m.NetWork == constant::NetWork::UDP && m.DstPort == echo.Port()) {
      EXPECT_EQ(m.SrcIP, net::IpAddr::V4Loopback());
      EXPECT_EQ(m.InPort, front->Port());
    }
  }
  EXPECT_EQ(UdpFlowSources(ports), std::multiset<uint16_t>(ports.begin(), ports.end()));
}

TEST_F(TunnelUdpTest, Socks5UdpAssociateCarriesAQueryAndItsAnswer) {
  std::string why;
  auto dns = StartDnsmasq(why);
  if (!dns) GTEST_SKIP() << why;
  auto front = ListenerFront::Socks();
  SocksUdpAssociation association(front->Port());
  const uint16_t relayPort = association.RelayPort();
  ASSERT_NE(relayPort, 0);

  const uint16_t p = dns->port();
  std::string request = SocksUdpHeader({127, 0, 0, 1}, p) + DnsQuery("udp.test");
  UdpClient client;
  auto answer = client.Exchange(relayPort, request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second, relayPort);
  const std::string& a = answer->first;
  ASSERT_GT(a.size(), 10u + 12u + 4u);
  // The header names the address the query went to.
  EXPECT_EQ(a.substr(0, 10), request.substr(0, 10));
  std::string dnsReply = a.substr(10);
  EXPECT_EQ(dnsReply.substr(0, 2), "\x12\x34");
  EXPECT_EQ(static_cast<uint8_t>(dnsReply[7]), 1);  // one answer
  EXPECT_EQ(dnsReply.substr(dnsReply.size() - 4), std::string("\x0a\x09\x08\x07", 4));
}

// Names behind addresses of 198.18.0.0/16, as the fake-IP pool would give them.
class FakeEnhancer final : public resolver::Enhancer {
 public:
  bool FakeIPEnabled() const override { return true; }
  std::optional<std::string> FindHostByIP(const net::IpAddr& ip) override {
    if (ip == net::IpAddr::V4(198, 18, 0, 5)) return "echo.test";
    return std::nullopt;
  }
  Status FlushFakeIP() override { return {}; }
  void InsertHostByIP(const net::IpAddr&, std::string_view) override {}
  bool IsExistFakeIP(const net::IpAddr& ip) override { return IsFakeIP(ip); }
  bool IsFakeBroadcastIP(const net::IpAddr&) const override { return false; }
  bool IsFakeIP(const net::IpAddr& ip) const override {
    return ip.Is4() && ip.As4Array()[0] == 198 && ip.As4Array()[1] == 18;
  }
  bool MappingEnabled() const override { return true; }
  void StoreFakePoolState() override {}
};

TEST_F(TunnelUdpTest, RepliesComeFromTheFakeIPTheClientSentTo) {
  resolver::SetConfiguredEnhancer(std::make_shared<FakeEnhancer>());
  auto trie = std::make_shared<trie::DomainTrie<resolver::HostValue>>();
  ASSERT_TRUE(trie->Insert("echo.test", *resolver::NewHostValue({"127.0.0.1"})));
  resolver::SetConfiguredHosts(std::make_shared<resolver::Hosts>(trie));
  UdpEcho echo;
  testing::LogCapture logs;
  auto front = ListenerFront::Socks();
  SocksUdpAssociation association(front->Port());
  ASSERT_NE(association.RelayPort(), 0);
  UdpClient client;

  const std::string fake = SocksUdpHeader({198, 18, 0, 5}, echo.Port());
  for (std::string payload : {"first", "second"}) {
    auto reply = client.Exchange(association.RelayPort(), fake + payload);
    ASSERT_TRUE(reply) << logs.Text();
    EXPECT_EQ(reply->first, fake + payload);
  }
  EXPECT_TRUE(
      logs.Contains("--> echo.test:" + std::to_string(echo.Port()) + " match Match using DIRECT"))
      << logs.Text();
  // A fake address the pool never gave out is dropped before any flow is made.
  UdpClient stray;
  const std::string unknown = SocksUdpHeader({198, 18, 9, 9}, echo.Port());
  EXPECT_FALSE(stray.Exchange(association.RelayPort(), unknown + "lost", 3));
  EXPECT_TRUE(WaitUntil([&] {
    return logs.Contains("[Metadata PreHandle] error: fake DNS record 198.18.9.9 missing");
  })) << logs.Text();
}

TEST_F(TunnelUdpTest, FlowEndsSixtySecondsAfterItsLastPacket) {
  auto clock = std::make_shared<ManualClock>();
  SetFlowClock(clock);
  UdpEcho echo;
  auto front = ListenerFront::UdpForward("127.0.0.1", echo.Port());
  UdpClient client;
  const std::string key = "127.0.0.1:" + std::to_string(client.Port());

  auto first = client.Exchange(front->Port(), "one");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "one");
  EXPECT_EQ(first->second, front->Port());
  auto ids = UdpFlowsTo(echo.Port());
  ASSERT_EQ(ids.size(), 1u);
  const std::string flow = ids[0];
  EXPECT_NE(FlowTable().Load(key), nullptr);

  // A packet at 30 s pushes the end to 90 s.
  clock->Advance(std::chrono::seconds(30));
  ASSERT_TRUE(client.Exchange(front->Port(), "two"));
  clock->Advance(std::chrono::seconds(45));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(UdpFlowsTo(echo.Port()), std::vector<std::string>{flow});

  clock->Advance(std::chrono::seconds(15));
  EXPECT_TRUE(WaitUntil([&] { return UdpFlowsTo(echo.Port()).empty(); }));
  EXPECT_TRUE(WaitUntil([&] { return FlowTable().Load(key) == nullptr; }));

  auto again = client.Exchange(front->Port(), "three");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, "three");
  ids = UdpFlowsTo(echo.Port());
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(ids[0], flow);
  clock->Advance(std::chrono::seconds(60));
  EXPECT_TRUE(WaitUntil([&] { return UdpFlowsTo(echo.Port()).empty(); }));
}

// The metadata a forwarder gives a packet from 127.0.0.1:`from` to 127.0.0.1:`to`.
constant::MetadataPtr LoopbackPacketMetadata(uint16_t from, uint16_t to) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->Type = constant::Type::TUNNEL;
  m->SrcIP = net::IpAddr::V4Loopback();
  m->SrcPort = from;
  m->DstIP = net::IpAddr::V4Loopback();
  m->DstPort = to;
  return m;
}

// A client's datagram as a listener hands it over: given bytes from 127.0.0.1:`port`. Its way
// back takes and drops every reply unless a test says otherwise.
class FakeClientPacket : public constant::UDPPacket {
 public:
  explicit FakeClientPacket(std::string bytes, uint16_t port = 1)
      : bytes_(std::move(bytes)), port_(port) {}
  std::span<const uint8_t> Data() const override {
    return {reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()};
  }
  void Drop() override {}
  net::Addr LocalAddr() const override { return net::Addr::Udp(net::IpAddr::V4Loopback(), port_); }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t>, const net::Addr&) override {
    co_return size_t{0};
  }

 private:
  std::string bytes_;
  uint16_t port_;
};

// A client packet whose way back refuses the flow's first reply as a full send buffer does,
// and takes the later ones.
class CrowdedPacket final : public FakeClientPacket {
 public:
  struct Replies {
    std::mutex mu;
    int refused = 0;
    std::vector<std::string> taken;
  };
  CrowdedPacket(std::string bytes, std::shared_ptr<Replies> replies)
      : FakeClientPacket(std::move(bytes), kClientPort), replies_(std::move(replies)) {}
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> payload, const net::Addr&) override {
    std::lock_guard lock(replies_->mu);
    if (replies_->refused++ == 0) co_return Fail(Error::FromErrno(EAGAIN));
    replies_->taken.emplace_back(payload.begin(), payload.end());
    co_return payload.size();
  }
  static constexpr uint16_t kClientPort = 40917;

 private:
  std::shared_ptr<Replies> replies_;
};

TEST_F(TunnelUdpTest, AReplyTheClientCannotTakeNowIsLostAndTheFlowGoesOn) {
  auto clock = std::make_shared<ManualClock>();
  SetFlowClock(clock);
  UdpEcho echo;
  auto replies = std::make_shared<CrowdedPacket::Replies>();
  auto send = [&](const std::string& text) {
    HandleUDPPacket(std::make_unique<CrowdedPacket>(text, replies),
                    LoopbackPacketMetadata(CrowdedPacket::kClientPort, echo.Port()));
  };
  auto refused = [&] {
    std::lock_guard lock(replies->mu);
    return replies->refused;
  };
  send("one");
  ASSERT_TRUE(WaitUntil([&] { return refused() == 1; }));
  const auto flows = UdpFlowsTo(echo.Port());
  ASSERT_EQ(flows.size(), 1u);

  // The same flow, through the same outbound, carries the next exchange.
  send("two");
  ASSERT_TRUE(WaitUntil([&] { return refused() == 2; }));
  {
    std::lock_guard lock(replies->mu);
    EXPECT_EQ(replies->taken, std::vector<std::string>{"two"});
  }
  EXPECT_EQ(UdpFlowsTo(echo.Port()), flows);
  clock->Advance(kUDPIdleTimeout);
  EXPECT_TRUE(WaitUntil([&] { return UdpFlowsTo(echo.Port()).empty(); }));
}

// A server that answers the first datagram it gets with datagrams as fast as it can send them,
// until stopped.
class UdpFlood {
 public:
  UdpFlood() : fd_(BoundUdpSocket(&port_)) {
    thread_ = std::thread([this] {
      char buffer[64];
      sockaddr_in to{};
      socklen_t len = sizeof to;
      while (!stop_ && ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&to),
                                  &len) < 0) {
      }
      const std::string reply(200, 'r');
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
      }
    });
  }
  ~UdpFlood() {
    Stop();
    ::close(fd_);
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client packet whose way back takes a while for each reply, and tells on which worker.
class SlowClientPacket final : public FakeClientPacket {
 public:
  struct Seen {
    std::mutex mu;
    std::optional<asio::any_io_executor> worker;
    size_t taken = 0;
  };
  explicit SlowClientPacket(std::shared_ptr<Seen> seen)
      : FakeClientPacket("hi", kClientPort), seen_(std::move(seen)) {}
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> payload, const net::Addr&) override {
    auto worker = co_await asio::this_coro::executor;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::lock_guard lock(seen_->mu);
    if (!seen_->worker) seen_->worker = worker;
    ++seen_->taken;
    co_return payload.size();
  }
  static constexpr uint16_t kClientPort = 40918;

 private:
  std::shared_ptr<Seen> seen_;
};

TEST_F(TunnelUdpTest, AFlowTakingRepliesFasterThanItWritesThemBackLetsItsWorkerRunOtherTasks) {
  auto clock = std::make_shared<ManualClock>();
  SetFlowClock(clock);
  UdpFlood flood;
  auto seen = std::make_shared<SlowClientPacket::Seen>();
  HandleUDPPacket(std::make_unique<SlowClientPacket>(seen),
                  LoopbackPacketMetadata(SlowClientPacket::kClientPort, flood.Port()));
  std::optional<asio::any_io_executor> worker;
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(seen->mu);
    worker = seen->worker;
    return worker.has_value();
  }));

  // While the server still floods, a task of the flow's worker gets its turn.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  asio::post(*worker, [ran] { ran->store(true); });
  EXPECT_TRUE(WaitUntil([&] { return ran->load(); }));
  flood.Stop();
  // The replies still queued keep the flow busy for a while: the clock moves on until they
  // are through and the flow ends.
  EXPECT_TRUE(WaitUntil([&] {
    clock->Advance(kUDPIdleTimeout);
    return UdpFlowsTo(flood.Port()).empty();
  }));
}

// A client packet that counts its releases, and whose way back takes every reply or, when
// `refuse`, fails as the socket of a listener that has closed does.
class EndingPacket final : public FakeClientPacket {
 public:
  EndingPacket(uint16_t port, std::shared_ptr<std::atomic<int>> drops, bool refuse)
      : FakeClientPacket("hi", port), drops_(std::move(drops)), refuse_(refuse) {}
  void Drop() override { ++*drops_; }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> payload, const net::Addr&) override {
    if (refuse_) co_return Fail(ErrNetClosing());
    co_return payload.size();
  }

 private:
  std::shared_ptr<std::atomic<int>> drops_;
  bool refuse_;
};

// However a flow ends before it idles out, it leaves the NAT table and the connection list
// (the client's next packet starts afresh), and every packet it took is released once.
TEST_F(TunnelUdpTest, AFlowThatEndsLeavesTheTableAndTheListAndReleasesItsPackets) {
  auto clock = std::make_shared<ManualClock>();
  SetFlowClock(clock);
  enum class End { ClosedFromTheList, ReplyCannotGoBack };
  const std::vector<std::pair<std::string, End>> cases = {
      {"closed from the list", End::ClosedFromTheList},
      {"reply cannot go back", End::ReplyCannotGoBack},
  };
  uint16_t port = 40930;
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    UdpEcho echo;
    auto drops = std::make_shared<std::atomic<int>>(0);
    const uint16_t client = port++;
    EndEarlierFlow(client);
    const std::string key = "127.0.0.1:" + std::to_string(client);
    constexpr int kPackets = 3;
    for (int i = 0; i < kPackets; ++i) {
      HandleUDPPacket(std::make_unique<EndingPacket>(client, drops, end == End::ReplyCannotGoBack),
                      LoopbackPacketMetadata(client, echo.Port()));
    }
    if (end == End::ClosedFromTheList) {
      ASSERT_TRUE(WaitUntil([&] { return drops->load() == kPackets; }));
      auto ids = UdpFlowsTo(echo.Port());
      ASSERT_EQ(ids.size(), 1u);
      auto tracker = statistic::DefaultManager().Get(ids[0]);
      ASSERT_NE(tracker, nullptr);
      tracker->Close();
    }
    EXPECT_TRUE(WaitUntil([&] { return FlowTable().Load(key) == nullptr; }));
    EXPECT_TRUE(WaitUntil([&] { return UdpFlowsTo(echo.Port()).empty(); }));
    EXPECT_TRUE(WaitUntil([&] { return drops->load() == kPackets; }));
    EXPECT_EQ(drops->load(), kPackets);
  }
}

TEST_F(TunnelUdpTest, RuleWhoseTargetLacksUdpIsSkipped) {
  SetRules({"IP-CIDR,127.0.0.0/8,TCPONLY,no-resolve", "MATCH,DIRECT"});
  UdpEcho echo;
  testing::LogCapture logs;
  auto front = ListenerFront::UdpForward("127.0.0.1", echo.Port());
  UdpClient client;
  auto r = client.Exchange(front->Port(), "ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "ping");
  EXPECT_TRUE(logs.Contains("TCPONLY UDP is not supported")) << logs.Text();
  EXPECT_TRUE(logs.Contains("match Match using DIRECT")) << logs.Text();
  EXPECT_FALSE(logs.Contains("using TCPONLY")) << logs.Text();
}

TEST_F(TunnelUdpTest, QuicInitialThroughForwarderIsSniffedAndRejected) {
  auto client = testing::FindProgram("gtlsclient");
  if (!client) GTEST_SKIP() << "gtlsclient (package ngtcp2-client) missing";
  const uint16_t target = testing::FreeLoopbackPort();
  sniffer::Config config;
  config.Enable = true;
  config.ParsePureIp = true;
  config.Sniffers[constant::sniffer::Type::QUIC] =
      sniffer::SnifferConfig{false, utils::IntRanges<uint16_t>({{target, target}})};
  auto dispatcher = sniffer::NewDispatcher(config);
  ASSERT_TRUE(dispatcher) << dispatcher.error().Text();
  UpdateSniffer(NewDispatcherSniffer(*dispatcher));
  // gtlsclient names a server given as an IP literal "localhost" in its SNI (its --sni is
  // not honoured by this version), so the flow's only name is the sniffed one.
  SetRules({"DOMAIN,localhost,REJECT", "MATCH,DIRECT"});

  testing::LogCapture logs;
  auto front = ListenerFront::UdpForward("127.0.0.1", target);
  testing::TempDir dir;
  auto quic = testing::PeerProcess::Start(
      {*client, "--quiet", "--timeout=3s", "127.0.0.1", std::to_string(front->Port())},
      dir.path() + "/gtlsclient.log");
  ASSERT_TRUE(quic) << quic.error().Text();
  EXPECT_TRUE(
      WaitUntil([&] { return logs.Contains("using REJECT"); }, std::chrono::milliseconds(5000)))
      << logs.Text();
  EXPECT_TRUE(logs.Contains("--> 127.0.0.1:" + std::to_string(target) +
                            " match Domain(localhost) using REJECT"))
      << logs.Text();
  // The flow is listed just after its log line.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& info : statistic::DefaultManager().GetSnapshot().Connections) {
      if (info->Metadata->DstPort == target && info->Metadata->SniffHost == "localhost") {
        return true;
      }
    }
    return false;
  }));
}

// A UDP socket on 127.0.0.1 that keeps every datagram it receives, in arrival order, until
// destroyed.
class UdpRecorder {
 public:
  UdpRecorder() : fd_(BoundUdpSocket(&port_)) {
    EndEarlierFlow(port_);
    int rcvbuf = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_.load()) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) continue;  // the 100 ms receive time-out: look at stop_ again
        std::lock_guard lock(mu_);
        got_.emplace_back(buf, static_cast<size_t>(n));
      }
    });
  }
  ~UdpRecorder() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  void SendOnly(uint16_t to, const std::string& out) { SendDatagram(fd_, to, out); }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> got_;
  std::thread thread_;
};

// Several clients each blast numbered datagrams at two destinations through one SOCKS UDP
// relay, faster than a test build forwards them, so the relay's queues run full and some
// packets are lost. Whatever arrives must keep each client's order at each destination, and
// every client must reach both.
TEST_F(TunnelUdpTest, EachFlowKeepsItsOrderToEveryDestinationUnderABurst) {
  UdpRecorder a, b;
  UdpRecorder* targets[] = {&a, &b};
  auto front = ListenerFront::Socks();
  SocksUdpAssociation association(front->Port());
  ASSERT_NE(association.RelayPort(), 0);
  constexpr int kClients = 3;
  constexpr int kPackets = 3000;
  std::vector<std::unique_ptr<UdpClient>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<UdpClient>());
  // The clients take turns packet by packet, so their flows interleave at the relay.
  int64_t offered = 0;  // payload bytes the clients sent
  for (int i = 0; i < kPackets; ++i) {
    for (int c = 0; c < kClients; ++c) {
      UdpRecorder& to = *targets[i % 2];
      std::string data = std::to_string(c) + " " + std::to_string(i);
      offered += int64_t(data.size());
      clients[c]->SendOnly(association.RelayPort(),
                           SocksUdpHeader({127, 0, 0, 1}, to.Port()) + data);
    }
  }
  // Done once nothing more arrives for a while (bounded): the relay has passed on what it kept.
  size_t seen = 0;
  for (int quiet = 0; quiet < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t now = a.Got().size() + b.Got().size();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  // Each flow counts what it handed to the system: at least what arrived, at most what the
  // clients sent (the relay may drop, never count twice).
  int64_t arrived = 0;
  for (auto* t : targets) {
    for (const auto& packet : t->Got()) arrived += int64_t(packet.size());
  }
  int64_t uploaded = 0;
  for (const auto& info : statistic::DefaultManager().GetSnapshot().Connections) {
    const auto& m = *info->Metadata;
    if (m.NetWork == constant::NetWork::UDP && (m.DstPort == a.Port() || m.DstPort == b.Port())) {
      uploaded += info->UploadTotal.Load();
    }
  }
  EXPECT_GE(uploaded, arrived);
  EXPECT_LE(uploaded, offered);
  for (int t = 0; t < 2; ++t) {
    std::map<int, int> last;  // client -> last number seen at this destination
    std::map<int, int> count;
    for (const auto& packet : targets[t]->Got()) {
      int c = -1, i = -1;
      ASSERT_EQ(std::sscanf(packet.c_str(), "%d %d", &c, &i), 2) << packet;
      ASSERT_EQ(i % 2, t) << "client " << c << " packet " << i << " reached the wrong destination";
      auto it = last.find(c);
      if (it != last.end()) {
        EXPECT_GT(i, it->second) << "client " << c << " reordered at destination " << t;
      }
      last[c] = i;
      ++count[c];
    }
    for (int c = 0; c < kClients; ++c) {
      EXPECT_GT(count[c], 0) << "client " << c << " never reached destination " << t;
    }
  }
  EXPECT_GT(seen, 0u);
}

// Clients taking turns packet by packet through a forwarder reach its target each in its own
// order, each as a flow of its own, however the forwarder spreads its reading and its flows.
TEST_F(TunnelUdpTest, ForwarderKeepsEachClientsOrderUnderABurst) {
  UdpRecorder target;
  auto front = ListenerFront::UdpForward("127.0.0.1", target.Port());
  constexpr int kClients = 8;
  constexpr int kPackets = 1000;
  UdpClients made(kClients);
  auto& clients = made.all;
  const auto& ports = made.ports;
  for (int i = 0; i < kPackets; ++i) {
    for (int c = 0; c < kClients; ++c) {
      clients[c]->SendOnly(front->Port(), std::to_string(c) + " " + std::to_string(i));
    }
  }
  // Until every client's last packet is there, or a bounded while (a datagram may be lost).
  auto allLast = [&] {
    std::set<int> done;
    for (const auto& packet : target.Got()) {
      int c = -1, i = -1;
      if (std::sscanf(packet.c_str(), "%d %d", &c, &i) == 2 && i == kPackets - 1) done.insert(c);
    }
    return done.size() == size_t(kClients);
  };
  (void)WaitUntil(allLast, std::chrono::seconds(5));
  std::map<int, int> last;
  for (const auto& packet : target.Got()) {
    int c = -1, i = -1;
    ASSERT_EQ(std::sscanf(packet.c_str(), "%d %d", &c, &i), 2) << packet;
    auto it = last.find(c);
    if (it != last.end()) {
      EXPECT_GT(i, it->second) << "client " << c << " reordered";
    }
    last[c] = i;
  }
  EXPECT_EQ(last.size(), size_t(kClients));
  EXPECT_EQ(UdpFlowSources(ports), std::multiset<uint16_t>(ports.begin(), ports.end()));
}

// A server that answers the first datagram it gets with `replies`, sent back to back.
class UdpBurst {
 public:
  explicit UdpBurst(std::vector<std::string> replies)
      : fd_(BoundUdpSocket(&port_)), replies_(std::move(replies)) {
    thread_ = std::thread([this] {
      char buffer[64];
      sockaddr_in to{};
      socklen_t len = sizeof to;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < end) {
        if (::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&to), &len) < 0) {
          continue;  // the 100 ms receive time-out
        }
        for (const auto& r : replies_) {
          (void)::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
        }
        return;
      }
    });
  }
  ~UdpBurst() {
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::vector<std::string> replies_;
  std::thread thread_;
};

// A burst of replies waits at the flow's outbound and goes back through the forwarder's socket
// several in one go, runs of one size as one segmented message. Every reply must still reach
// the client on its own, whole and in order, and the flow counts exactly the bytes it took:
// runs that a shorter reply ends, that an empty or a longer one breaks, single ones.
TEST_F(TunnelUdpTest, ABurstOfRepliesReachesTheClientWholeInOrderAndCounted) {
  const std::pair<int, size_t> parts[] = {{12, 1200}, {1, 700},  {1, 0},    {5, 1400},
                                          {1, 1},     {9, 1000}, {3, 1300}, {6, 64}};
  std::vector<std::string> replies;
  int64_t total = 0;
  for (const auto& [count, size] : parts) {
    for (int i = 0; i < count; ++i) {
      std::string bytes(size, char('a' + replies.size() % 26));
      std::string mark = std::to_string(replies.size());
      bytes.replace(0, std::min(mark.size(), bytes.size()), mark.substr(0, bytes.size()));
      total += int64_t(bytes.size());
      replies.push_back(std::move(bytes));
    }
  }
  // The engine's own DIRECT: its flows read from the system socket, where replies can wait.
  ProxyMap proxies = testing::StandInProxies();
  proxies["DIRECT"] = testing::BuiltInProxies().at("DIRECT");
  UpdateProxies(std::move(proxies), {});
  UdpBurst server(replies);
  auto front = ListenerFront::UdpForward("127.0.0.1", server.Port());
  UdpRecorder client;
  const std::string request = "burst";
  client.SendOnly(front->Port(), request);
  EXPECT_TRUE(WaitUntil([&] { return client.Got().size() == replies.size(); }));
  EXPECT_EQ(client.Got(), replies);
  const auto flows = UdpFlowsTo(server.Port());
  ASSERT_EQ(flows.size(), 1u);
  for (const auto& info : statistic::DefaultManager().GetSnapshot().Connections) {
    if (info->UUID.String() != flows[0]) continue;
    EXPECT_EQ(info->DownloadTotal.Load(), total);
    EXPECT_EQ(info->UploadTotal.Load(), int64_t(request.size()));
  }
}

// A listener that cannot wait hands over what one socket read brought, far more packets than a
// worker queue counts: the burst reaches the flow's destination whole and in order.
TEST_F(TunnelUdpTest, ABurstHandedOverWithoutWaitingArrivesWhole) {
  ProxyMap proxies = testing::StandInProxies();
  proxies["DIRECT"] = testing::BuiltInProxies().at("DIRECT");
  UpdateProxies(std::move(proxies), {});
  UdpRecorder target;
  constexpr uint16_t kClientPort = 40923;
  auto send = [&](const std::string& text) {
    HandleUDPPacket(std::make_unique<FakeClientPacket>(text, kClientPort),
                    LoopbackPacketMetadata(kClientPort, target.Port()));
  };
  // The flow first, so that the burst does not wait for its dial.
  send("first");
  ASSERT_TRUE(WaitUntil([&] { return target.Got().size() == 1; }));
  std::vector<std::string> sent{"first"};
  for (int i = 0; i < 600; ++i) sent.push_back(std::to_string(i) + std::string(1000, 'x'));
  for (size_t i = 1; i < sent.size(); ++i) send(sent[i]);
  EXPECT_TRUE(WaitUntil([&] { return target.Got().size() == sent.size(); }));
  const auto got = target.Got();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "reordered or changed on the way";
}

// A packet that counts its releases.
class CountedPacket final : public FakeClientPacket {
 public:
  explicit CountedPacket(std::atomic<int>* drops) : FakeClientPacket(""), drops_(drops) {}
  void Drop() override { ++*drops_; }

 private:
  std::atomic<int>* drops_;
};

// A flow's queued burst goes out in batches whose runs of one size to one destination may be
// sent as one segmented message. Every datagram must still arrive on its own, whole, in order
// at its destination, and the flow counts exactly the bytes sent: runs that a shorter datagram
// ends, that an empty datagram, a longer one, another destination or the size cap of one
// message break, and a run across the batch boundary.
TEST(PacketSender, RunsOfOneSizeArriveAsSeparateDatagramsInOrderAndCounted) {
  UdpRecorder a, b;
  struct Part {
    UdpRecorder* to;
    int count;
    size_t size;
  };
  const Part parts[] = {{&a, 50, 1400}, {&a, 10, 1200}, {&a, 1, 500},   {&a, 1, 0}, {&a, 10, 1000},
                        {&b, 3, 1000},  {&b, 5, 1300},  {&a, 30, 1400}, {&b, 10, 1}};
  auto target = [](UdpRecorder& r) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->DstIP = net::IpAddr::V4Loopback();
    m->DstPort = r.Port();
    return m;
  };
  auto toA = target(a), toB = target(b);
  auto sender = NewPacketSender();
  std::map<UdpRecorder*, std::vector<std::string>> expected;
  int64_t total = 0;
  int seq = 0;
  for (const auto& part : parts) {
    for (int i = 0; i < part.count; ++i, ++seq) {
      std::string bytes(part.size, char('a' + seq % 26));
      std::string mark = std::to_string(seq);
      bytes.replace(0, std::min(mark.size(), bytes.size()), mark.substr(0, bytes.size()));
      expected[part.to].push_back(bytes);
      total += int64_t(bytes.size());
      auto packet = constant::NewPacketAdapter(std::make_unique<FakeClientPacket>(bytes),
                                               part.to == &a ? toA : toB);
      BlockOn(Workers::Default().Next(), sender->Send(packet));
    }
  }
  ASSERT_LE(seq, 128) << "the burst must fit the flow's queue";
  auto direct = testing::BuiltInProxies().at("DIRECT");
  auto dialed =
      BlockOn(Workers::Default().Next(), direct->ListenPacketContext(context::Background(), toA));
  ASSERT_TRUE(dialed) << dialed.error().Text();
  std::shared_ptr<constant::PacketConn> conn = statistic::NewUDPTracker(
      std::move(*dialed), statistic::DefaultManager(), toA, nullptr, 0, 0, false);
  auto info = statistic::InfoOf(conn.get());
  ASSERT_NE(info, nullptr);
  Spawn(Workers::Default().Next(), sender->Process(conn, nullptr));
  EXPECT_TRUE(WaitUntil([&] {
    return a.Got().size() == expected[&a].size() && b.Got().size() == expected[&b].size();
  }));
  sender->Close();
  EXPECT_EQ(a.Got(), expected[&a]);
  EXPECT_EQ(b.Got(), expected[&b]);
  EXPECT_EQ(info->UploadTotal.Load(), total);
  (void)conn->Close();
}

TEST(PacketSender, QueuesUpTo128AndDropsTheRestAndEverythingOnClose) {
  auto sender = NewPacketSender();
  std::atomic<int> drops{0};
  auto m = std::make_shared<constant::Metadata>();
  for (int i = 0; i < 130; ++i) {
    auto p = constant::NewPacketAdapter(std::make_unique<CountedPacket>(&drops), m);
    BlockOn(Workers::Default().Next(), sender->Send(p));
  }
  EXPECT_EQ(drops, 2);
  sender->Close();
  EXPECT_EQ(drops, 130);
  BlockOn(Workers::Default().Next(),
          sender->Send(constant::NewPacketAdapter(std::make_unique<CountedPacket>(&drops), m)));
  EXPECT_EQ(drops, 131);
}

TEST(UDPWorkers, FourAtLeastAndNoMoreThanTheCoresTheProcessMayUse) {
  // A core started under taskset or in a cpuset has fewer cores than the machine.
  EXPECT_EQ(testing::OnOneCore([] { return UDPWorkerCount(); }), 4u);
}

}  // namespace
}  // namespace tessik::tunnel
