#include "dns/doq.h"

#include <gtest/gtest.h>

#include "dns/client.h"
#include "testing/doq_peer.h"

namespace tessik::dns::doq_test {
namespace {

template <typename T>
T Await(Task<T> task) {
  return BlockOn(Workers::Default().Next(), std::move(task));
}

Msg Query(std::string_view name, uint16_t type, uint16_t id) {
  Msg m;
  m.SetQuestion(name, type);
  m.id = id;
  return m;
}

class DnsOverQuic : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = testing::DoqPeer::Start();
    ASSERT_NE(peer_, nullptr);
    // The test server's certificate comes from a CA of the test's own.
    client_ = newDoQ(Addr(), nullptr, {{"skip-cert-verify", "true"}}, nullptr, "");
  }
  void TearDown() override {
    client_.reset();
    peer_.reset();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(peer_->port()); }

  Result<Msg> Exchange(const Msg& query, context::ContextPtr ctx = context::Background()) {
    auto client = client_;
    return Await([client, ctx, query]() -> Task<Result<Msg>> {
      co_return co_await client->ExchangeContext(ctx, query);
    }());
  }

  std::unique_ptr<testing::DoqPeer> peer_;
  std::shared_ptr<dnsOverQUIC> client_;
};

TEST_F(DnsOverQuic, QueriesShareOneConnectionWithIdZero) {
  EXPECT_EQ(client_->Address(), Addr());
  auto first = Exchange(Query("a.test.", dnsmsg::TypeA, 7));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->id, 7);
  ASSERT_EQ(first->answer.size(), 1u);
  auto second = Exchange(Query("b.test.", dnsmsg::TypeA, 9));
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->id, 9);
  EXPECT_EQ(peer_->Connections(), 1);
  EXPECT_EQ(peer_->Queries(), 2);
  EXPECT_EQ(peer_->SeenIds(), (std::vector<uint16_t>{0, 0}));
}

TEST_F(DnsOverQuic, AReplyLongerThanAPacketIsReadWhole) {
  auto reply = Exchange(Query("long.test.", dnsmsg::TypeTXT, 1));
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  ASSERT_EQ(reply->answer.size(), 1u);
  auto wire = reply->Pack();
  ASSERT_TRUE(wire.has_value());
  EXPECT_GT(wire->size(), 3000u);
}

TEST_F(DnsOverQuic, AServerRestartCostsTheCallerNothing) {
  ASSERT_TRUE(Exchange(Query("a.test.", dnsmsg::TypeA, 1)).has_value());
  peer_->Restart();
  auto after = Exchange(Query("a.test.", dnsmsg::TypeA, 2));
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(peer_->Connections(), 2);
}

TEST_F(DnsOverQuic, ASilentServerEndsTheQueryAtTheDeadline) {
  peer_->SetSilent(true);
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(400));
  auto started = std::chrono::steady_clock::now();
  auto reply = Exchange(Query("a.test.", dnsmsg::TypeA, 1), ctx);
  cancel();
  EXPECT_FALSE(reply.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // A failure on a fresh connection is not tried again, and the connection is closed.
  EXPECT_EQ(peer_->Queries(), 1);
  peer_->SetSilent(false);
  auto next = Exchange(Query("a.test.", dnsmsg::TypeA, 2));
  EXPECT_TRUE(next.has_value());
  EXPECT_EQ(peer_->Connections(), 2);
}

TEST(DnsOverQuicConfig, QuicNameserversAreKept) {
  NameServer s;
  s.Net = "quic";
  s.Addr = "127.0.0.1:853";
  auto clients = transform({s}, nullptr);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]->Address(), "127.0.0.1:853");
}

}  // namespace
}  // namespace tessik::dns::doq_test
