#include "adapter/outbound/dns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapter/parser.h"
#include "common/sync/channel.h"
#include "component/resolver/enhancer.h"
#include "component/resolver/facade.h"
#include "context/context.h"
#include "testing/run_task.h"

namespace tessik::outbound {
namespace {

using namespace std::chrono_literals;

// Answers A questions with one record; "fail.test." fails, "big.test." gets more records than
// a datagram holds, and "slow.test." waits until its context ends.
class TableService final : public resolver::Service {
 public:
  std::atomic<int> slowWaiting{0};

  Task<Result<dnsmsg::Msg>> ServeMsg(context::ContextPtr ctx, const dnsmsg::Msg& msg) override {
    const auto& q = msg.question.front();
    if (q.name == "fail.test.") co_return Fail("all DNS requests failed");
    if (q.name == "slow.test.") {
      ++slowWaiting;
      (void)co_await context::Wait(ctx);
      co_return Fail("timed out");
    }
    dnsmsg::Msg answer;
    int count = q.name == "big.test." ? 300 : 1;
    for (int i = 0; i < count; ++i) {
      answer.answer.push_back(dnsmsg::NewA(q.name, 60, net::IpAddr::V4(192, 0, 2, 1 + i % 250)));
    }
    co_return answer;
  }
};

dnsmsg::Msg Query(const char* name) {
  dnsmsg::Msg m;
  m.SetQuestion(name, dnsmsg::TypeA);
  return m;
}

// A query padded with a private record so that it packs to exactly `size` bytes.
std::vector<uint8_t> QueryOfSize(const char* name, size_t size, uint16_t id) {
  auto q = Query(name);
  q.id = id;
  std::vector<uint8_t> pad;
  q.extra.emplace_back(".", 65280, dnsmsg::ClassINET, 0, pad);
  pad.resize(size - q.Len());
  q.extra.back().SetData(pad);
  return *q.Pack();
}

MetadataPtr UdpTo(net::IpAddr ip, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = ip;
  m->DstPort = port;
  m->SrcIP = *net::IpAddr::Parse("::ffff:192.0.2.9");
  m->SrcPort = 5353;
  return m;
}

class DnsAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { resolver::SetConfiguredService(service_); }
  void TearDown() override { resolver::SetConfiguredService(nullptr); }

  std::shared_ptr<Dns> NewAdapter() {
    DnsOption option;
    option.Name = "dns-out";
    return NewDnsWithOption(option);
  }

  // The next answer on `pc`, decoded.
  static Result<dnsmsg::Msg> NextAnswer(constant::PacketConn& pc, net::Addr* from = nullptr) {
    std::vector<uint8_t> space(4096);
    auto got = testing::RunTask(pc.ReadFrom(space));
    if (!got) return Fail(got.error());
    if (from) *from = got->from;
    return dnsmsg::Msg::FromWire(std::span(space).first(got->n));
  }

  std::shared_ptr<TableService> service_ = std::make_shared<TableService>();
};

TEST_F(DnsAdapterTest, ParsedAsItsOwnKind) {
  auto proxy = adapter::ParseProxy(
      utils::Value::parse(R"({"type":"dns","name":"hijack","dialer-proxy":"elsewhere"})"));
  ASSERT_TRUE(proxy) << proxy.error().Text();
  EXPECT_EQ((*proxy)->Name(), "hijack");
  EXPECT_EQ((*proxy)->Type(), constant::AdapterType::Dns);
  EXPECT_EQ((*proxy)->Addr(), "");
  EXPECT_TRUE((*proxy)->SupportUDP());

  // No destination address: the datagram is reported as sent to 127.0.0.2.
  auto adapter = NewAdapter();
  auto m = UdpTo(net::IpAddr(), 53);
  m->Host = "dns.test";
  ASSERT_TRUE(testing::RunTask(adapter->ResolveUDP(context::Background(), m)));
  EXPECT_EQ(m->DstIP, net::IpAddr::V4(127, 0, 0, 2));
  m->DstIP = net::IpAddr();
  auto pc = testing::RunTask(adapter->ListenPacketContext(context::Background(), m));
  ASSERT_TRUE(pc);
  EXPECT_EQ(m->DstIP, net::IpAddr::V4(127, 0, 0, 2));
  EXPECT_EQ((*pc)->Chains(), (constant::Chain{"dns-out"}));
  EXPECT_TRUE((*pc)->Close());
}

TEST_F(DnsAdapterTest, DatagramsAnsweredWithinTheirSize) {
  auto adapter = NewAdapter();
  auto m = UdpTo(net::IpAddr::V4(198, 18, 0, 53), 53);
  auto pc = testing::RunTask(adapter->ListenPacketContext(context::Background(), m));
  ASSERT_TRUE(pc);
  const net::Addr to = net::Addr::Udp(net::IpAddr::V4(198, 18, 0, 53), 53);

  // The one datagram over 2048 bytes and one that is no DNS message are taken and never
  // answered: the first answer to come is the 2048-byte query's.
  auto tooLong = QueryOfSize("a.test.", kDnsPacketSize + 1, 0x1111);
  auto largest = QueryOfSize("a.test.", kDnsPacketSize, 0x2222);
  std::vector<uint8_t> junk = {1, 2, 3};
  for (const auto* query : {&tooLong, &junk, &largest}) {
    auto sent = testing::RunTask((*pc)->WriteTo(*query, to));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, query->size());
  }
  net::Addr from;
  auto answer = NextAnswer(**pc, &from);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->id, 0x2222);
  EXPECT_EQ(answer->answer.size(), 1u);
  EXPECT_EQ(from, to);

  struct Case {
    const char* what;
    const char* name;
    uint16_t rcode;
    bool truncated;
  };
  const Case cases[] = {
      {"an answer", "a.test.", dnsmsg::RcodeSuccess, false},
      {"a failed service gives a server failure", "fail.test.", dnsmsg::RcodeServerFailure, false},
      {"an answer over 2048 bytes is cut to fit", "big.test.", dnsmsg::RcodeSuccess, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto q = Query(c.name);
    q.id = 0x4242;
    ASSERT_TRUE(testing::RunTask((*pc)->WriteTo(*q.Pack(), to)));
    std::vector<uint8_t> space(8192);
    auto got = testing::RunTask((*pc)->ReadFrom(space));
    ASSERT_TRUE(got);
    EXPECT_LE(got->n, kDnsPacketSize);
    auto reply = dnsmsg::Msg::FromWire(std::span(space).first(got->n));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, 0x4242);
    EXPECT_TRUE(reply->response);
    EXPECT_EQ(reply->question, q.question);
    EXPECT_EQ(reply->rcode, c.rcode);
    EXPECT_EQ(reply->truncated, c.truncated);
  }
  EXPECT_TRUE((*pc)->Close());
}

TEST_F(DnsAdapterTest, NoServiceGivesServerFailureWithTheQueryId) {
  resolver::SetConfiguredService(nullptr);
  auto adapter = NewAdapter();
  auto pc = testing::RunTask(
      adapter->ListenPacketContext(context::Background(), UdpTo(net::IpAddr(), 53)));
  ASSERT_TRUE(pc);
  auto q = Query("a.test.");
  q.id = 0xbeef;
  ASSERT_TRUE(testing::RunTask(
      (*pc)->WriteTo(*q.Pack(), net::Addr::Udp(net::IpAddr::V4(127, 0, 0, 2), 53))));
  auto reply = NextAnswer(**pc);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 0xbeef);
  EXPECT_EQ(reply->rcode, dnsmsg::RcodeServerFailure);
  EXPECT_EQ(reply->question, q.question);
}

TEST_F(DnsAdapterTest, CloseWakesTheReaderAndDropsPendingAnswers) {
  auto adapter = NewAdapter();
  auto listen = [&adapter] {
    auto pc = testing::RunTask(
        adapter->ListenPacketContext(context::Background(), UdpTo(net::IpAddr(), 53)));
    EXPECT_TRUE(pc);
    return std::move(*pc);
  };
  auto pc = listen();
  const net::Addr to = net::Addr::Udp(net::IpAddr::V4(127, 0, 0, 2), 53);
  // Three answers ready (one taken, one queued, one waiting to deliver) and one resolving.
  for (const char* name : {"a.test.", "a.test.", "a.test.", "slow.test."}) {
    ASSERT_TRUE(testing::RunTask(pc->WriteTo(*Query(name).Pack(), to)));
  }
  auto first = testing::RunTask(pc->WaitReadFrom());
  ASSERT_TRUE(first);
  for (int i = 0; i < 500 && service_->slowWaiting == 0; ++i) testing::RunTask(SleepFor(10ms));
  ASSERT_EQ(service_->slowWaiting, 1);
  EXPECT_TRUE(pc->Close());
  // The answers still pending are dropped (their buffers go back: the leak check sees it).
  std::vector<uint8_t> space(kDnsPacketSize);
  auto read = testing::RunTask(pc->ReadFrom(space));
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), ErrNetClosing()));
  auto late = testing::RunTask(pc->WriteTo(*Query("a.test.").Pack(), to));
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrNetClosing()));
  EXPECT_TRUE(pc->Close());  // again: nothing more

  // A reader waiting for an answer wakes with the closed error when the connection closes.
  auto idle = listen();
  auto woke = testing::RunTask([](constant::PacketConn& conn) -> Task<bool> {
    auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<sync::Channel<bool>>(1);
    auto reader = [&conn, done]() -> Task<void> {
      auto got = co_await conn.WaitReadFrom();
      (void)done->TrySend(!got && Is(got.error(), ErrNetClosing()));
    };
    Spawn(executor, reader);
    // One turn of the executor: the reader runs until it parks on the empty queue.
    co_await asio::post(executor, asio::use_awaitable);
    (void)conn.Close();
    auto result = co_await done->Receive();
    co_return result.value_or(false);
  }(*idle));
  EXPECT_TRUE(woke);
}

TEST_F(DnsAdapterTest, AFloodOfQueriesIsCappedAcrossTheAdaptersFlows) {
  auto adapter = NewAdapter();
  const net::Addr to = net::Addr::Udp(net::IpAddr::V4(127, 0, 0, 2), 53);
  std::vector<std::unique_ptr<constant::PacketConn>> flows;
  for (int f = 0; f < 2; ++f) {
    auto pc = testing::RunTask(
        adapter->ListenPacketContext(context::Background(), UdpTo(net::IpAddr(), 53)));
    ASSERT_TRUE(pc);
    for (int i = 0; i < 200; ++i) {
      // Past the cap a query is taken and dropped, as a full socket buffer would drop it.
      ASSERT_TRUE(testing::RunTask((*pc)->WriteTo(*Query("slow.test.").Pack(), to)));
    }
    flows.push_back(std::move(*pc));
  }
  EXPECT_EQ(adapter->QueriesInFlight(), kDnsQueriesInFlight);
  for (auto& pc : flows) EXPECT_TRUE(pc->Close());
  for (int i = 0; i < 500 && adapter->QueriesInFlight() > 0; ++i) {
    testing::RunTask(SleepFor(10ms));
  }
  ASSERT_EQ(adapter->QueriesInFlight(), 0);
  EXPECT_LE(service_->slowWaiting, kDnsQueriesInFlight);

  // Released slots answer again.
  auto pc = testing::RunTask(
      adapter->ListenPacketContext(context::Background(), UdpTo(net::IpAddr(), 53)));
  ASSERT_TRUE(pc);
  ASSERT_TRUE(testing::RunTask((*pc)->WriteTo(*Query("a.test.").Pack(), to)));
  auto answer = NextAnswer(**pc);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answer.size(), 1u);
}

std::vector<uint8_t> Framed(std::span<const uint8_t> body) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(body.size() >> 8),
                              static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST_F(DnsAdapterTest, StreamAnswersInOrderUntilAnOversizeLength) {
  auto adapter = NewAdapter();
  auto m = std::make_shared<constant::Metadata>();
  auto c = testing::RunTask(adapter->DialContext(context::Background(), m));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"dns-out"}));

  auto first = Query("a.test.");
  first.id = 1;
  auto second = Query("big.test.");
  second.id = 2;
  std::vector<uint8_t> input = Framed(*first.Pack());
  auto more = Framed(*second.Pack());
  input.insert(input.end(), more.begin(), more.end());
  input.insert(input.end(), {0x40, 0x01});  // 16385: ends the stream

  auto replies = testing::RunTask(
      [](constant::Conn& conn, std::vector<uint8_t> input) -> Task<std::vector<dnsmsg::Msg>> {
        std::vector<dnsmsg::Msg> out;
        // The pipe hands bytes over only as they are read: write while reading the answers.
        auto executor = co_await asio::this_coro::executor;
        auto writer = [&conn, input = std::move(input)]() -> Task<void> {
          (void)co_await conn.Write(input);
        };
        Spawn(executor, writer);
        std::vector<uint8_t> pending;
        std::vector<uint8_t> chunk(4096);
        for (;;) {
          auto n = co_await conn.Read(chunk);
          if (!n || *n == 0) break;
          pending.insert(pending.end(), chunk.begin(), chunk.begin() + *n);
          while (pending.size() >= 2) {
            size_t len = (size_t(pending[0]) << 8) | pending[1];
            if (pending.size() < len + 2) break;
            auto msg = dnsmsg::Msg::FromWire(std::span(pending).subspan(2, len));
            if (msg) out.push_back(std::move(*msg));
            pending.erase(pending.begin(), pending.begin() + 2 + len);
          }
        }
        co_return out;
      }(**c, input));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].id, 1);
  EXPECT_EQ(replies[1].id, 2);
  // Streams are not cut to a datagram's size.
  EXPECT_FALSE(replies[1].truncated);
  EXPECT_EQ(replies[1].answer.size(), 300u);
  EXPECT_TRUE((*c)->Close());
}

}  // namespace
}  // namespace tessik::outbound
