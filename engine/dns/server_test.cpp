#include "dns/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "dns/enhancer.h"
#include "log/log.h"
#include "testing/dns_peers.h"

namespace tessik::dns::server_test {
namespace {

using namespace dnsmsg;
namespace ip = boost::asio::ip;

net::IpAddr Ip(std::string_view s) {
  return *net::IpAddr::Parse(s);
}

class FakeResolver : public QueryResolver {
 public:
  Task<Result<Msg>> ExchangeContext(context::ContextPtr, const Msg& q) override {
    const auto& question = q.question[0];
    if (question.name == "fail.example.") co_return Fail("all DNS requests failed");
    Msg m;
    m.SetReply(q);
    if (question.qtype == TypeTXT) {
      m.answer.push_back(*NewTXT(question.name, 60, {"from upstream"}));
    } else if (question.qtype == TypeA) {
      m.answer.push_back(NewA(question.name, 60, Ip("192.168.1.20")));
    }
    co_return m;
  }
  bool IPv6() const override { return false; }
};

class SuffixMatcher : public constant::DomainMatcher {
 public:
  bool MatchDomain(std::string_view d) const override { return d.ends_with(".lan"); }
};

bool PortFree(uint16_t port) {
  boost::asio::io_context io;
  boost::system::error_code e1, e2;
  ip::udp::socket udp(io);
  udp.open(ip::udp::v4());
  udp.bind(ip::udp::endpoint(ip::make_address("127.0.0.1"), port), e1);
  ip::tcp::acceptor tcp(io);
  tcp.open(ip::tcp::v4());
  tcp.bind(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port), e2);
  return !e1 && !e2;
}

// Runs dig against the server; bounded by dig's own time-out and by `timeout`.
std::string Dig(uint16_t port, const std::string& args) {
  std::string cmd = "timeout 10 dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=3 " +
                    args + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string Short(uint16_t port, const std::string& args) {
  std::string out = Dig(port, "+short " + args);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A receive bounded by the socket's SO_RCVTIMEO: asio's own blocking receive polls again,
// without a limit, when the timeout ends the system call, so a missing reply would hang.
size_t ReceiveWithin(ip::udp::socket& sock, std::vector<uint8_t>& buf,
                     boost::system::error_code& ec) {
  ssize_t n = ::recv(sock.native_handle(), buf.data(), buf.size(), 0);
  if (n < 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
  ec = {};
  return size_t(n);
}

// The next reply at `sock` is client `c`'s answer `i`: one A record for `name`, its question.
void ExpectAnswer(ip::udp::socket& sock, std::vector<uint8_t>& buf, size_t c, size_t i,
                  const std::string& name) {
  boost::system::error_code ec;
  size_t n = ReceiveWithin(sock, buf, ec);
  ASSERT_FALSE(ec) << "client " << c << ": answer " << i << " missing";
  auto reply = Msg::FromWire(std::span<const uint8_t>(buf.data(), n));
  ASSERT_TRUE(reply) << "client " << c << ": answer " << i << " does not parse";
  ASSERT_EQ(reply->id, i) << "client " << c;
  ASSERT_EQ(reply->question.size(), 1u);
  EXPECT_EQ(reply->question[0].name, name);
  ASSERT_EQ(reply->answer.size(), 1u);
  EXPECT_EQ(reply->answer[0].type, TypeA);
}

// One raw UDP exchange (for byte-level checks dig does not show).
std::vector<uint8_t> RawUdp(uint16_t port, const Msg& query) {
  boost::asio::io_context io;
  ip::udp::socket sock(io, ip::udp::v4());
  auto wire = *query.Pack();
  sock.send_to(boost::asio::buffer(wire), ip::udp::endpoint(ip::make_address("127.0.0.1"), port));
  std::vector<uint8_t> buf(65535);
  struct timeval tv {
    3, 0
  };
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::system::error_code ec;
  size_t n = ReceiveWithin(sock, buf, ec);
  buf.resize(ec ? 0 : n);
  return buf;
}

class DnsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/dig", X_OK) != 0) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
    port_ = testing::FreeDnsPort();
    ASSERT_NE(port_, 0);
    fakeip::SetPersistenceProvider([v4 = v4_, v6 = v6_](bool ipv6) { return ipv6 ? v6 : v4; });
  }
  void TearDown() override {
    Apply("", nullptr);
    fakeip::SetPersistenceProvider({});
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  ResolverEnhancerPtr NewFakeIPEnhancer(bool persist) {
    EnhancerOption o;
    o.EnhancedMode = constant::DNSMode::FakeIP;
    o.Pool = std::move(*fakeip::Pool::New(*fakeip::IpNet::Parse("198.18.0.0/16"), 1000, persist));
    auto skipper = std::make_shared<fakeip::Skipper>();
    skipper->Host.push_back(std::make_shared<SuffixMatcher>());
    o.FakeIPSkipper = skipper;
    o.FakeIPTTL = 1;
    return NewEnhancer(o);
  }
  resolver::ServicePtr ServiceFor(const ResolverEnhancerPtr& enhancer) {
    return NewService(newHandler(std::make_shared<FakeResolver>(), enhancer));
  }
  void Apply(std::string addr, resolver::ServicePtr service) {
    BlockOn(Workers::Default().Next(), ReCreateServer(std::move(addr), std::move(service)));
  }

  uint16_t port_ = 0;
  std::shared_ptr<fakeip::FakeIpPersistence> v4_ = fakeip::NewMemoryPersistence();
  std::shared_ptr<fakeip::FakeIpPersistence> v6_ = fakeip::NewMemoryPersistence();
};

TEST_F(DnsServerTest, FakeIPModeAnswersDig) {
  auto enhancer = NewFakeIPEnhancer(false);
  Apply(Addr(), ServiceFor(enhancer));

  EXPECT_EQ(Short(port_, "a.example A"), "198.18.0.4");
  EXPECT_EQ(Short(port_, "b.example A"), "198.18.0.5");
  EXPECT_EQ(Short(port_, "+tcp A.Example A"), "198.18.0.4");
  for (const char* type : {"AAAA", "HTTPS"}) {
    std::string out = Dig(port_, std::string("a.example ") + type);
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("ANSWER: 0,"), std::string::npos) << out;
    EXPECT_NE(out.find(" aa "), std::string::npos) << out;
  }
  EXPECT_EQ(Short(port_, "a.example TXT"), "\"from upstream\"");
  EXPECT_EQ(Short(port_, "nas.lan A"), "192.168.1.20");  // fake-ip-filter: the real answer
  std::string fail = Dig(port_, "fail.example TXT");
  EXPECT_NE(fail.find("status: SERVFAIL"), std::string::npos) << fail;
  std::string failTcp = Dig(port_, "+tcp fail.example TXT");
  EXPECT_NE(failTcp.find("status: SERVFAIL"), std::string::npos) << failTcp;

  // Byte-level: answers are compressed, a server failure carries id and question only.
  Msg q;
  q.SetQuestion("a.example.", TypeA);
  auto reply = RawUdp(port_, q);
  ASSERT_EQ(reply.size(), 12u + 15 + 2 + 10 + 4);  // the owner name is a 2-byte pointer
  auto parsed = Msg::FromWire(reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, q.id);
  Msg f;
  f.SetQuestion("fail.example.", TypeTXT);
  auto failure = Msg::FromWire(RawUdp(port_, f));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->id, f.id);
  EXPECT_EQ(failure->rcode, RcodeServerFailure);
  EXPECT_EQ(failure->question, f.question);
  EXPECT_TRUE(failure->answer.empty() && failure->extra.empty());
}

TEST_F(DnsServerTest, ReapplyAndRestartKeepFakeIPs) {
  auto first = NewFakeIPEnhancer(false);
  Apply(Addr(), ServiceFor(first));
  EXPECT_EQ(Short(port_, "a.example A"), "198.18.0.4");
  EXPECT_EQ(Short(port_, "b.example A"), "198.18.0.5");

  // Same listen address: the sockets stay, the new chain answers, names keep their IPs.
  auto second = NewFakeIPEnhancer(false);
  second->PatchFrom(*first);
  Apply(Addr(), ServiceFor(second));
  first.reset();
  EXPECT_EQ(Short(port_, "c.example A"), "198.18.0.6");
  EXPECT_EQ(Short(port_, "a.example A"), "198.18.0.4");
  EXPECT_EQ(second->FindHostByIP(Ip("198.18.0.5")), "b.example");

  // Stored fake IPs outlive a restart of the engine.
  auto stored = NewFakeIPEnhancer(true);
  Apply(Addr(), ServiceFor(stored));
  EXPECT_EQ(Short(port_, "d.example A"), "198.18.0.4");
  EXPECT_EQ(Short(port_, "e.example A"), "198.18.0.5");
  stored->StoreFakePoolState();
  Apply("", nullptr);
  stored.reset();
  auto restarted = NewFakeIPEnhancer(true);
  Apply(Addr(), ServiceFor(restarted));
  EXPECT_EQ(Short(port_, "e.example A"), "198.18.0.5");
  EXPECT_EQ(Short(port_, "f.example A"), "198.18.0.6");
  EXPECT_EQ(restarted->FindHostByIP(Ip("198.18.0.4")), "d.example");
}

TEST_F(DnsServerTest, ListenChangesAndFailures) {
  auto service = ServiceFor(NewFakeIPEnhancer(false));
  char path[] = "/tmp/dns_server_log_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* logFile = fdopen(fd, "w+");
  FILE* previous = log::SetOutput(logFile);
  auto logText = [&] {
    fflush(logFile);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };

  // Port 0 starts nothing and says nothing.
  Apply("127.0.0.1:0", service);
  EXPECT_EQ(logText().find("error"), std::string::npos) << logText();
  Apply("127.0.0.1", service);
  EXPECT_NE(logText().find("Start DNS server error:"), std::string::npos) << logText();

  // A taken TCP port: UDP still serves and the TCP failure is logged.
  {
    boost::asio::io_context io;
    ip::tcp::acceptor taken(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), port_));
    Apply(Addr(), service);
    EXPECT_EQ(Short(port_, "a.example A"), "198.18.0.4");
    EXPECT_NE(logText().find("Start DNS server(TCP) error:"), std::string::npos) << logText();
    EXPECT_NE(logText().find("DNS server(UDP) listening at: 127.0.0.1:" + std::to_string(port_)),
              std::string::npos);
  }

  // A UDP port another socket holds, even one that allows address reuse and port sharing, is
  // refused rather than shared with it.
  {
    int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    int on = 1;
    ASSERT_EQ(::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    ASSERT_EQ(::setsockopt(held, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    Apply("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), service);
    EXPECT_NE(logText().find("Start DNS server(UDP) error:"), std::string::npos) << logText();
    ::close(held);
  }

  // Moving to another port closes both old sockets before the new ones open.
  uint16_t other = testing::FreeDnsPort();
  Apply("127.0.0.1:" + std::to_string(other), service);
  EXPECT_TRUE(PortFree(port_));
  EXPECT_FALSE(PortFree(other));
  EXPECT_EQ(Short(other, "+tcp b.example A"), "198.18.0.5");
  Apply("", nullptr);
  EXPECT_TRUE(PortFree(other));

  log::SetOutput(previous);
  fclose(logFile);
  unlink(path);
}

// Applies in quick succession each start a re-creation on a worker of their own without
// waiting for it, as the executor does: they run one at a time, and the listeners left bound
// are those of the last call.
TEST_F(DnsServerTest, OverlappingReCreationsLeaveTheLastCallsListeners) {
  auto service = ServiceFor(NewFakeIPEnhancer(false));
  const uint16_t other = testing::FreeDnsPort();
  ASSERT_NE(other, 0);
  const std::string addresses[] = {Addr(), "", "127.0.0.1:" + std::to_string(other)};
  constexpr int kCalls = 300;
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  for (int i = 0; i < kCalls; ++i) {
    const std::string& addr = addresses[i % 3];
    // Made here, in call order; run on whichever worker gets to it first.
    auto recreate =
        std::make_shared<Task<void>>(ReCreateServer(addr, addr.empty() ? nullptr : service));
    Spawn(Workers::Default().Next(), [recreate, &mu, &cv, &finished]() -> Task<void> {
      co_await std::move(*recreate);
      std::lock_guard lock(mu);
      ++finished;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished == kCalls; }));
  }
  EXPECT_TRUE(PortFree(port_));
  EXPECT_FALSE(PortFree(other));
  EXPECT_EQ(Short(other, "a.example A"), "198.18.0.4");
  EXPECT_EQ(Short(other, "+tcp b.example A"), "198.18.0.5");
}

// Holds every query for a name that starts with "slow" until "release.example." has been
// answered; everything else answers at once. A server that let a waiting query hold up the
// queries read with it would never answer the release, and the slow queries with it.
class GatedResolver : public QueryResolver {
 public:
  Task<Result<Msg>> ExchangeContext(context::ContextPtr, const Msg& q) override {
    const auto& name = q.question[0].name;
    if (name.starts_with("slow")) {
      // The queries and their release arrive on the same socket, so on the same worker.
      boost::asio::steady_timer gate(co_await boost::asio::this_coro::executor,
                                     std::chrono::steady_clock::time_point::max());
      gates_.push_back(&gate);
      boost::system::error_code ec;
      co_await gate.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      std::erase(gates_, &gate);
    } else if (name == "release.example.") {
      for (auto* gate : gates_) gate->cancel();
    }
    Msg m;
    m.SetReply(q);
    m.answer.push_back(NewA(name, 60, Ip("192.0.2.7")));
    co_return m;
  }
  bool IPv6() const override { return false; }

 private:
  std::vector<boost::asio::steady_timer*> gates_;
};

// Keeps every worker busy until destroyed, so that datagrams sent meanwhile wait in the
// server's socket and are read in one batch.
class HeldWorkers {
 public:
  HeldWorkers() {
    auto& workers = Workers::Default();
    auto arrived = std::make_shared<std::latch>(std::ptrdiff_t(workers.Size()));
    for (size_t i = 0; i < workers.Size(); ++i) {
      // The latches are the workers' as well: one may still be leaving its wait after the
      // holder has gone.
      boost::asio::post(workers.At(i), [arrived, release = release_] {
        arrived->count_down();
        release->wait();
      });
    }
    arrived->wait();
  }
  ~HeldWorkers() { release_->count_down(); }

 private:
  std::shared_ptr<std::latch> release_ = std::make_shared<std::latch>(1);
};

// Bursts read in one batch, with queries that wait on the upstream among them: every query is
// answered, the malformed one with a format error, and the held ones only after their release
// (which, read behind them, must not wait for them).
TEST_F(DnsServerTest, OneBurstWithWaitingAndMalformedQueries) {
  EnhancerOption normal;
  Apply(Addr(), NewService(newHandler(std::make_shared<GatedResolver>(), NewEnhancer(normal))));
  // A header that promises a question the datagram does not hold.
  const std::string malformed = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x'};
  const std::vector<std::vector<std::string>> bursts = {
      {"slow.example.", malformed, "fast.example.", "release.example."},
      {"slow1.example.", "slow2.example.", "fast.example.", "release.example."},
  };
  for (size_t b = 0; b < bursts.size(); ++b) {
    SCOPED_TRACE("burst " + std::to_string(b));
    const auto& burst = bursts[b];
    boost::asio::io_context io;
    ip::udp::socket sock(io, ip::udp::v4());
    const ip::udp::endpoint server(ip::make_address("127.0.0.1"), port_);
    std::map<uint16_t, std::string> sentIds;
    std::set<uint16_t> held;
    {
      HeldWorkers busy;
      for (uint16_t id = 1; id <= burst.size(); ++id) {
        const std::string& name = burst[id - 1];
        if (name == malformed) {
          std::string wire = name;
          wire[1] = char(id);
          sock.send_to(boost::asio::buffer(wire), server);
          continue;
        }
        Msg q;
        q.SetQuestion(name, TypeA);
        q.id = id;
        sock.send_to(boost::asio::buffer(*q.Pack()), server);
        sentIds[id] = name;
        if (name.starts_with("slow")) held.insert(id);
      }
    }

    struct timeval tv {
      3, 0
    };
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::map<uint16_t, Msg> replies;
    std::vector<uint16_t> order;
    std::vector<uint8_t> buf(65535);
    for (size_t i = 0; i < burst.size(); ++i) {
      boost::system::error_code ec;
      size_t n = ReceiveWithin(sock, buf, ec);
      ASSERT_FALSE(ec) << "reply " << i << " missing: " << ec.message();
      auto reply = Msg::FromWire(std::span<const uint8_t>(buf.data(), n));
      ASSERT_TRUE(reply);
      order.push_back(reply->id);
      replies[reply->id] = *reply;
    }
    ASSERT_EQ(replies.size(), burst.size());
    for (uint16_t id = 1; id <= burst.size(); ++id) {
      if (!sentIds.contains(id)) {
        EXPECT_EQ(replies[id].rcode, RcodeFormatError);
        EXPECT_TRUE(replies[id].response);
        continue;
      }
      EXPECT_EQ(replies[id].rcode, RcodeSuccess) << sentIds[id];
      ASSERT_EQ(replies[id].question.size(), 1u);
      EXPECT_EQ(replies[id].question[0].name, sentIds[id]);
      EXPECT_EQ(replies[id].answer.size(), 1u) << sentIds[id];
    }
    EXPECT_EQ(std::set<uint16_t>(order.end() - std::ptrdiff_t(held.size()), order.end()), held)
        << "the held queries must not be answered before their release";
  }
}

// Answers "big.example." with TXT records that pack to exactly `size` bytes with the reply's
// header and question: more than an IPv4 datagram carries (65507), no more than a client may
// advertise.
class BigAnswerResolver : public QueryResolver {
 public:
  explicit BigAnswerResolver(size_t size) : size_(size) {}
  Task<Result<Msg>> ExchangeContext(context::ContextPtr, const Msg& q) override {
    Msg m;
    m.SetReply(q);
    const auto& name = q.question[0].name;
    // Header and question; each record then costs its compressed name, its fixed fields and
    // one string's length byte besides the string.
    size_t left = HeaderSize + name.size() + 1 + 4;
    constexpr size_t kRecord = 2 + 10 + 1;
    while (size_ - left > kRecord + 255) {
      m.answer.push_back(*NewTXT(name, 60, {std::string(249, 't')}));
      left += kRecord + 249;
    }
    m.answer.push_back(*NewTXT(name, 60, {std::string(size_ - left - kRecord, 'u')}));
    co_return m;
  }
  bool IPv6() const override { return false; }

 private:
  size_t size_;
};

// An answer too large for one datagram to an IPv4 client that advertised the largest size
// still reaches it: cut to what a datagram holds and flagged truncated, so it asks again over
// TCP, instead of a send the system refuses and a client left waiting.
TEST_F(DnsServerTest, AnAnswerLargerThanADatagramGoesTruncated) {
  constexpr size_t kAnswer = 65520;
  EnhancerOption normal;
  Apply(Addr(),
        NewService(newHandler(std::make_shared<BigAnswerResolver>(kAnswer), NewEnhancer(normal))));
  Msg q;
  q.SetQuestion("big.example.", TypeTXT);
  q.extra.push_back(NewOPT(65535));
  auto wire = RawUdp(port_, q);
  ASSERT_FALSE(wire.empty()) << "no answer";
  EXPECT_LE(wire.size(), 65507u);
  auto reply = Msg::FromWire(wire);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, q.id);
  EXPECT_TRUE(reply->truncated);
  ASSERT_EQ(reply->question.size(), 1u);
  EXPECT_EQ(reply->question[0].name, "big.example.");
  EXPECT_FALSE(reply->answer.empty());
}

// Two clients each send a burst of queries whose answers differ in length in every way a run of
// equal-length replies to one client can end (a shorter one closes it, a longer one starts a
// new one, another client's reply sits between): each client gets every answer whole, for its
// own question, in the order it asked.
TEST_F(DnsServerTest, BurstAnswersArriveWholeAndInOrderPerClient) {
  Apply(Addr(), ServiceFor(NewFakeIPEnhancer(false)));
  const ip::udp::endpoint server(ip::make_address("127.0.0.1"), port_);
  // Label lengths of the names asked, in order; equal lengths give equal answer lengths.
  const std::vector<std::vector<int>> clients = {
      {4, 4, 4, 4, 3, 4, 4, 5, 5, 5, 2, 6, 6, 6, 6, 6, 6, 6, 6, 1, 4, 4},
      {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 8, 3, 3, 3, 2, 2, 2, 9, 9, 9},
  };
  boost::asio::io_context io;
  std::vector<std::unique_ptr<ip::udp::socket>> socks;
  auto name = [](size_t c, size_t i, int len) {
    return std::string(size_t(len), char('a' + i % 26)) + (i < 10 ? "0" : "") + std::to_string(i) +
           ".c" + std::to_string(c) + ".order.example.";
  };
  for (size_t c = 0; c < clients.size(); ++c) {
    socks.push_back(std::make_unique<ip::udp::socket>(io, ip::udp::v4()));
    struct timeval tv {
      3, 0
    };
    setsockopt(socks[c]->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  for (size_t i = 0; i < clients[0].size(); ++i) {
    for (size_t c = 0; c < clients.size(); ++c) {
      Msg q;
      q.SetQuestion(name(c, i, clients[c][i]), TypeA);
      q.id = uint16_t(i);
      socks[c]->send_to(boost::asio::buffer(*q.Pack()), server);
    }
  }
  std::vector<uint8_t> buf(65535);
  for (size_t c = 0; c < clients.size(); ++c) {
    for (size_t i = 0; i < clients[c].size(); ++i) {
      ASSERT_NO_FATAL_FAILURE(ExpectAnswer(*socks[c], buf, c, i, name(c, i, clients[c][i])));
    }
  }
}

// Bursts of whole receive batches (64 queries in one system call, from each client in turn):
// the server reads full batches, holds their replies back for the next batch's and sends
// them with it; every client gets each answer whole and in the order it asked, and the last
// ones leave once the queries stop coming (none waits for a query that never comes).
TEST_F(DnsServerTest, BurstsOfWholeBatchesArriveInOrderPerClient) {
  Apply(Addr(), ServiceFor(NewFakeIPEnhancer(false)));
  const ip::udp::endpoint server(ip::make_address("127.0.0.1"), port_);
  constexpr size_t kClients = 3;
  constexpr size_t kBurst = 64;  // the server's receive batch
  constexpr size_t kRounds = 8;
  auto name = [](size_t c, size_t i) {
    // Three lengths, so that runs of equal-length replies end in every way.
    return std::string(1 + (i * 7) % 3, 'x') + std::to_string(i) + ".c" + std::to_string(c) +
           ".held.example.";
  };
  boost::asio::io_context io;
  std::vector<std::unique_ptr<ip::udp::socket>> socks;
  for (size_t c = 0; c < kClients; ++c) {
    socks.push_back(std::make_unique<ip::udp::socket>(io, ip::udp::v4()));
    struct timeval tv {
      3, 0
    };
    setsockopt(socks[c]->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::vector<uint8_t> buf(65535);
  for (size_t round = 0; round < kRounds; ++round) {
    for (size_t c = 0; c < kClients; ++c) {
      std::vector<std::vector<uint8_t>> wires;
      std::vector<iovec> iovs(kBurst);
      std::vector<mmsghdr> hdrs(kBurst);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port_);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (size_t i = 0; i < kBurst; ++i) {
        Msg q;
        q.SetQuestion(name(c, round * kBurst + i), TypeA);
        q.id = uint16_t(round * kBurst + i);
        wires.push_back(*q.Pack());
      }
      for (size_t i = 0; i < kBurst; ++i) {
        iovs[i] = {wires[i].data(), wires[i].size()};
        hdrs[i] = {};
        hdrs[i].msg_hdr.msg_name = &to;
        hdrs[i].msg_hdr.msg_namelen = sizeof to;
        hdrs[i].msg_hdr.msg_iov = &iovs[i];
        hdrs[i].msg_hdr.msg_iovlen = 1;
      }
      ASSERT_EQ(::sendmmsg(socks[c]->native_handle(), hdrs.data(), unsigned(kBurst), 0),
                int(kBurst));
    }
    for (size_t c = 0; c < kClients; ++c) {
      for (size_t i = round * kBurst; i < (round + 1) * kBurst; ++i) {
        ASSERT_NO_FATAL_FAILURE(ExpectAnswer(*socks[c], buf, c, i, name(c, i)));
      }
    }
  }
}

// Several clients keep a window of queries in flight for a few thousand fake-IP names each,
// spread by the kernel over the server's sockets: every query gets exactly one answer, for its
// own question, with an address from the pool. The window stays far below what the sockets'
// buffers hold, so any query missing is the server's loss.
TEST_F(DnsServerTest, EveryQueryOfAWindowedBurstIsAnsweredOnce) {
  Apply(Addr(), ServiceFor(NewFakeIPEnhancer(false)));
  constexpr int kClients = 4;
  constexpr int kQueries = 1500;
  constexpr int kWindow = 32;
  const ip::udp::endpoint server(ip::make_address("127.0.0.1"), port_);
  auto name = [](int c, int i) {
    return "h" + std::to_string(i % 500) + ".c" + std::to_string(c) + ".burst.example.";
  };
  std::vector<std::thread> clients;
  std::vector<std::string> failures(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      boost::asio::io_context io;
      ip::udp::socket sock(io, ip::udp::v4());
      struct timeval tv {
        3, 0
      };
      setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::vector<int> answers(kQueries, 0);
      std::vector<uint8_t> buf(65535);
      int sent = 0, received = 0;
      while (received < kQueries) {
        while (sent < kQueries && sent - received < kWindow) {
          Msg q;
          q.SetQuestion(name(c, sent), TypeA);
          q.id = uint16_t(sent);
          sock.send_to(boost::asio::buffer(*q.Pack()), server);
          ++sent;
        }
        boost::system::error_code ec;
        size_t n = ReceiveWithin(sock, buf, ec);
        if (ec) {
          failures[c] = "no answer within 3 s after " + std::to_string(received) + " of " +
                        std::to_string(sent) + " sent";
          return;
        }
        auto reply = Msg::FromWire(std::span<const uint8_t>(buf.data(), n));
        if (!reply || reply->id >= kQueries || reply->question.size() != 1 ||
            reply->question[0].name != name(c, reply->id) || reply->answer.size() != 1) {
          failures[c] = "unexpected reply";
          return;
        }
        ++answers[reply->id];
        ++received;
      }
      for (int i = 0; i < kQueries; ++i) {
        if (answers[i] != 1) {
          failures[c] =
              "query " + std::to_string(i) + " answered " + std::to_string(answers[i]) + " times";
          return;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
}

}  // namespace
}  // namespace tessik::dns::server_test
