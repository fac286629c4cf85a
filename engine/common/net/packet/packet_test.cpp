#include "common/net/packet/packet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/pool/alloc.h"
#include "testing/netbuf_child.h"
#include "testing/netbuf_test_util.h"
#include "testing/peer_process.h"

namespace tessik::packet {
namespace {

using namespace std::chrono_literals;
using net::Addr;
using net::Awaitable;
using net::IpAddr;
using net::SocksAddress;
using testing::Bytes;
using testing::RunTask;
namespace asio = boost::asio;

// Scripted packet connection: each ReadFrom delivers the next queued datagram.
class FakePacketConn : public virtual net::PacketConn {
 public:
  std::vector<std::string> inbox;
  std::vector<std::string> sent;
  bool closed = false;
  Addr from = Addr::Udp(IpAddr::V4(10, 0, 0, 1), 53);

  Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    if (inbox.empty()) co_return Fail(ErrEOF());
    std::string d = inbox.front();
    inbox.erase(inbox.begin());
    size_t n = std::min(d.size(), buffer.size());
    std::memcpy(buffer.data(), d.data(), n);
    co_return net::ReadFromResult{n, from};
  }
  Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes, const Addr&) override {
    std::string text = testing::Text(bytes);
    sent.push_back("<" + text);
    // Yield in the middle of a write, so an unlocked concurrent write would interleave.
    co_await testing::Sleep(1ms);
    sent.push_back(text + ">");
    co_return bytes.size();
  }
  Status Close() override {
    closed = true;
    return {};
  }
  Addr LocalAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
};

class FakeBufferPacketConn : public FakePacketConn, public net::IOBufferPacketConn {
 public:
  std::vector<std::pair<std::string, SocksAddress>> packets;
  Awaitable<Result<SocksAddress>> ReadPacket(buf::IOBuffer& buffer) override {
    if (packets.empty()) co_return Fail(ErrEOF());
    auto [data, dest] = packets.front();
    packets.erase(packets.begin());
    buffer.WriteString(data);
    co_return dest;
  }
  Awaitable<Status> WritePacket(buf::IOBuffer buffer, const SocksAddress&) override {
    sent.push_back(testing::Text(buffer.Bytes()));
    co_return Status{};
  }
};

class FakeEnhanced : public FakePacketConn, public net::EnhancePacketConn {
 public:
  Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override { co_return Fail(ErrEOF()); }
};

class FakeEnhancedBuffer : public FakeBufferPacketConn, public net::EnhancePacketConn {
 public:
  Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override { co_return Fail(ErrEOF()); }
};

TEST(EnhancePacketConn, ChoosesTheAdapter) {
  asio::io_context io;
  auto enhanced = std::make_unique<FakeEnhanced>();
  auto* raw = enhanced.get();
  EXPECT_EQ(NewEnhancePacketConn(std::move(enhanced)).get(), raw);
  // Both an IOBufferPacketConn and an EnhancePacketConn: kept as it is.
  auto both = std::make_unique<FakeEnhancedBuffer>();
  auto* raw_both = both.get();
  EXPECT_EQ(NewEnhancePacketConn(std::move(both)).get(), raw_both);
  auto udp = net::NewUdpConn(testing::UdpSocket(io));
  auto* raw_udp = udp.get();
  auto wrapped = NewEnhancePacketConn(std::move(udp));
  EXPECT_NE(wrapped.get(), static_cast<net::PacketConn*>(raw_udp));
  EXPECT_EQ(wrapped->Upstream(), static_cast<net::Layer*>(raw_udp));
  EXPECT_TRUE(wrapped->ReaderReplaceable());
  EXPECT_TRUE(wrapped->WriterReplaceable());
}

TEST(EnhancePacketConn, PlainReadsIntoPooledBlocks) {
  asio::io_context io;
  auto fake = std::make_unique<FakePacketConn>();
  fake->inbox = {"hello", ""};
  auto* raw = fake.get();
  auto pc = NewEnhancePacketConn(std::move(fake));
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto r = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(testing::Text(r->data.Bytes()), "hello");
    EXPECT_EQ(r->data.RawCap(), kPacketBufferSize);
    EXPECT_EQ(r->from, raw->from);
    uint8_t* block = r->data.Bytes().data();
    r->data.Release();  // give back
    // An empty datagram: no data, no error, and the block went back to the pool.
    auto empty = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->data.HasStorage());
    pool::Slice next = pool::Get(kPacketBufferSize);
    EXPECT_EQ(next.data, block);
    (void)pool::Put(next);
    auto eof = co_await pc->WaitReadFrom();
    EXPECT_FALSE(eof);
  }());
  EXPECT_TRUE(pc->Close());
  EXPECT_TRUE(raw->closed);
}

TEST(EnhancePacketConn, BufferConnReportsDomainOrUdpSource) {
  asio::io_context io;
  auto fake = std::make_unique<FakeBufferPacketConn>();
  fake->packets = {{"a", SocksAddress("example.com", 443)},
                   {"b", SocksAddress(IpAddr::V4(1, 2, 3, 4), 53)},
                   {"", SocksAddress(IpAddr::V4(1, 2, 3, 4), 53)}};
  auto pc = NewEnhancePacketConn(std::move(fake));
  EXPECT_NE(dynamic_cast<net::IOBufferPacketConn*>(pc.get()), nullptr);
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto a = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(a);
    EXPECT_TRUE(a->from.IsDomain());
    EXPECT_EQ(a->from.String(), "example.com:443");
    auto b = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(b);
    EXPECT_EQ(b->from, Addr::Udp(IpAddr::V4(1, 2, 3, 4), 53));
    EXPECT_EQ(testing::Text(b->data.Bytes()), "b");
    auto empty = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->data.HasStorage());
  }());
}

TEST(ThreadSafePacketConn, WritesDoNotInterleave) {
  asio::io_context io;
  auto fake = std::make_unique<FakePacketConn>();
  auto* raw = fake.get();
  auto pc = NewThreadSafePacketConn(std::move(fake));
  EXPECT_FALSE(pc->WriterReplaceable());
  EXPECT_TRUE(pc->ReaderReplaceable());
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto to = Addr::Udp(IpAddr::V4Loopback(), 9);
    for (const char* text : {"one", "two", "three"}) {
      asio::co_spawn(
          io,
          [&, text]() -> asio::awaitable<void> {
            EXPECT_TRUE(co_await pc->WriteTo(Bytes(text), to));
          },
          asio::detached);
    }
    co_return;
  }());
  ASSERT_EQ(raw->sent.size(), 6u);
  for (size_t i = 0; i < 6; i += 2) {
    EXPECT_EQ(raw->sent[i].substr(1) + ">", raw->sent[i + 1]) << i;
  }
}

TEST(RefPacketConn, HoldsReferentUntilGone) {
  auto referent = std::make_shared<int>(7);
  std::weak_ptr<int> watch = referent;
  auto fake = std::make_unique<FakeBufferPacketConn>();
  auto* raw = fake.get();
  auto pc = NewRefPacketConn(std::move(fake), std::move(referent));
  EXPECT_NE(dynamic_cast<net::IOBufferPacketConn*>(pc.get()), nullptr);
  EXPECT_TRUE(pc->Close());
  EXPECT_TRUE(raw->closed);
  EXPECT_FALSE(watch.expired());
  pc.reset();
  EXPECT_TRUE(watch.expired());
}

// A DNS query for "<n>.test" type A, id n.
std::vector<uint8_t> DnsQuery(uint16_t id) {
  std::vector<uint8_t> q = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string label = "q" + std::to_string(id);
  q.push_back(static_cast<uint8_t>(label.size()));
  q.insert(q.end(), label.begin(), label.end());
  q.push_back(4);
  for (char c : std::string("test")) q.push_back(static_cast<uint8_t>(c));
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// Starts dnsmasq answering "*.test" on a port that was free a moment ago and waits until it
// answers through `pc`. dnsmasq binds the port for UDP and TCP, so it is picked free for both
// and outside the ephemeral range, where the machine's outgoing connections would take it;
// another process may still take it first (dnsmasq then exits), so a lost port means another
// try on a new one; a loaded machine may take long to start it, so
// the wait ends only when dnsmasq answers, exits, or a generous bound passes.
std::unique_ptr<testing::ChildProcess> StartDnsmasq(asio::io_context& io,
                                                    net::EnhancePacketConn& pc, Addr& server) {
  for (int port_try = 0; port_try < 5; ++port_try) {
    uint16_t port = testing::FreeLoopbackPort();
    auto dnsmasq = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
        "--conf-file=/dev/null", "--address=/test/127.0.0.1", "--listen-address=127.0.0.1",
        "--bind-interfaces", "--port=" + std::to_string(port), "--pid-file=", "--cache-size=0",
        "--dns-forward-max=1000", "--log-facility=/dev/null"});
    if (!dnsmasq->Running()) return nullptr;
    server = Addr::Udp(IpAddr::V4Loopback(), port);
    auto probe = DnsQuery(0);
    bool up = RunTask(io, [&]() -> asio::awaitable<bool> {
      for (auto until = std::chrono::steady_clock::now() + 30s;
           std::chrono::steady_clock::now() < until && !dnsmasq->Exited();) {
        if (!co_await pc.WriteTo(probe, server)) co_return false;
        if (!pc.SetReadDeadline(net::DeadlineAfter(50ms))) co_return false;
        auto r = co_await pc.WaitReadFrom();
        if (r) {
          r->data.Release();
          co_return true;
        }
      }
      co_return false;
    }());
    if (up) return dnsmasq;
    if (!dnsmasq->Exited()) return nullptr;  // running, yet silent for the whole bound
  }
  return nullptr;
}

TEST(EnhanceUdpConn, DnsQueriesWithoutFreshBlocks) {
  if (!std::filesystem::exists("/usr/sbin/dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
  asio::io_context io;
  auto pc = NewEnhancePacketConn(net::NewUdpConn(testing::UdpSocket(io)));
  Addr server;
  auto dnsmasq = StartDnsmasq(io, *pc, server);
  ASSERT_TRUE(dnsmasq) << "dnsmasq did not answer";
  constexpr int kQueries = 10000;
  constexpr int kBatch = 50;
  int answered = 0;
  uint64_t fresh_before = 0;
  RunTask(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(pc->SetReadDeadline(net::DeadlineAfter(20s)));
    std::vector<std::vector<uint8_t>> queries;
    for (int i = 0; i < kBatch; ++i) queries.push_back(DnsQuery(static_cast<uint16_t>(i + 1)));
    for (int sent = 0; sent < kQueries; sent += kBatch) {
      if (sent == 10 * kBatch) fresh_before = pool::FreshAllocations();
      for (auto& q : queries) CO_ASSERT_TRUE(co_await pc->WriteTo(q, server));
      for (int i = 0; i < kBatch; ++i) {
        auto r = co_await pc->WaitReadFrom();
        CO_ASSERT_TRUE(r);
        auto data = r->data.Bytes();
        // An answer: same id range, QR bit set, one answer record.
        if (data.size() > 12 && (data[2] & 0x80) && data[7] == 1) ++answered;
        EXPECT_EQ(r->from, server);
        r->data.Release();
      }
    }
  }());
  EXPECT_EQ(answered, kQueries);
  EXPECT_EQ(pool::FreshAllocations(), fresh_before);
}

TEST(EnhanceUdpConn, EmptyDatagramGivesNoDataAndNoError) {
  asio::io_context io;
  auto pc = NewEnhancePacketConn(net::NewUdpConn(testing::UdpSocket(io)));
  auto peer = net::NewUdpConn(testing::UdpSocket(io));
  RunTask(io, [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await peer->WriteTo({}, pc->LocalAddr()));
    CO_ASSERT_TRUE(co_await peer->WriteTo(Bytes("x"), pc->LocalAddr()));
    auto empty = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->data.HasStorage());
    EXPECT_EQ(empty->from, peer->LocalAddr());
    auto one = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(one);
    EXPECT_EQ(testing::Text(one->data.Bytes()), "x");
    // Closed while waiting: the wait ends with the closing error.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await testing::Sleep(10ms);
          EXPECT_TRUE(pc->Close());
        },
        asio::detached);
    auto closed = co_await pc->WaitReadFrom();
    CO_ASSERT_FALSE(closed);
    EXPECT_TRUE(Is(closed.error(), ErrNetClosing()));
  }());
}

}  // namespace
}  // namespace tessik::packet
