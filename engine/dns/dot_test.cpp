#include "dns/dot.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/sync/latch.h"
#include "testing/dns_peers.h"

namespace tessik::dns::dot_test {
namespace {

template <typename T>
T Await(Task<T> task) {
  return BlockOn(Workers::Default().Next(), std::move(task));
}

Msg Query(std::string_view name, uint16_t type) {
  Msg m;
  m.SetQuestion(name, type);
  return m;
}

// `count` queries started together, each in a task of its own; all must succeed.
Task<void> QueriesAtOnce(std::shared_ptr<dnsOverTLS> client, int count) {
  auto executor = co_await asio::this_coro::executor;
  auto latch = std::make_shared<sync::Latch>(count);
  for (int i = 0; i < count; ++i) {
    auto one = [client, latch]() -> Task<void> {
      auto reply =
          co_await client->ExchangeContext(context::Background(), Query("t.test.", dnsmsg::TypeA));
      EXPECT_TRUE(reply);
      latch->CountDown();
    };
    Spawn(executor, std::move(one));
  }
  co_await latch->Wait();
}

class DnsOverTls : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    dnsmasq_ = testing::DnsmasqPeer::Start({"--local-ttl=60", "--address=/t.test/192.0.2.77"}, why);
    if (!dnsmasq_) GTEST_SKIP() << why;
    stunnel_ = testing::StunnelPeer::Start(dnsmasq_->port(), why);
    if (!stunnel_) GTEST_SKIP() << why;
  }

  std::shared_ptr<dnsOverTLS> Client(std::map<std::string, std::string> params) {
    return newDoTClient("127.0.0.1:" + std::to_string(stunnel_->port()), nullptr, params, nullptr,
                        "");
  }

  std::unique_ptr<testing::DnsmasqPeer> dnsmasq_;
  std::unique_ptr<testing::StunnelPeer> stunnel_;
};

TEST_F(DnsOverTls, VerifiesTheServerUnlessToldNotTo) {
  Msg q = Query("t.test.", dnsmsg::TypeA);
  auto strict = Client({});
  auto refused = Await(strict->ExchangeContext(context::Background(), q));
  EXPECT_FALSE(refused);

  auto lax = Client({{"skip-cert-verify", "true"}});
  EXPECT_EQ(lax->Address(), "tls://127.0.0.1:" + std::to_string(stunnel_->port()));
  auto reply = Await(lax->ExchangeContext(context::Background(), q));
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->id, q.id);
  ASSERT_EQ(reply->answer.size(), 1u);
  EXPECT_EQ(dnsmsg::DecodeAddr(reply->answer[0])->String(), "192.0.2.77");
}

TEST_F(DnsOverTls, SequentialQueriesShareOneConnectionAndSurviveARestart) {
  auto client = Client({{"skip-cert-verify", "true"}});
  Msg q = Query("t.test.", dnsmsg::TypeA);
  ASSERT_TRUE(Await(client->ExchangeContext(context::Background(), q)));
  ASSERT_TRUE(Await(client->ExchangeContext(context::Background(), q)));
  EXPECT_EQ(client->IdleCount(), 1u);
  EXPECT_EQ(dnsmasq_->QueryCount("A", "t.test"), 2);

  // The restart closes the pooled connection under the client; the next query finds it dead,
  // drops it and succeeds on a new one.
  ASSERT_TRUE(stunnel_->Restart());
  auto after = Await(client->ExchangeContext(context::Background(), q));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(client->IdleCount(), 1u);

  client->ResetConnection();
  EXPECT_TRUE(testing::WaitUntil([&] { return client->IdleCount() == 0; }));
}

TEST_F(DnsOverTls, ConcurrentQueriesUseTwoConnectionsAndDisableReuseKeepsNone) {
  auto client = Client({{"skip-cert-verify", "true"}});
  Await(QueriesAtOnce(client, 2));
  EXPECT_EQ(client->IdleCount(), 2u);

  auto single = Client({{"skip-cert-verify", "true"}, {"disable-reuse", "true"}});
  Msg q = Query("t.test.", dnsmsg::TypeA);
  ASSERT_TRUE(Await(single->ExchangeContext(context::Background(), q)));
  EXPECT_EQ(single->IdleCount(), 0u);
}

TEST_F(DnsOverTls, PoolKeepsEightAndADeadPoolIsWalkedBeforeANewConnection) {
  auto client = Client({{"skip-cert-verify", "true"}});
  // Twelve queries at once need twelve connections (handshakes take far longer than starting
  // the queries); the pool keeps the eight most recently returned and closes the rest.
  Await(QueriesAtOnce(client, 12));
  EXPECT_EQ(client->IdleCount(), dnsOverTLS::kMaxIdle);

  // Every pooled connection is dead after the restart: the query drops each in turn, then
  // succeeds on a new one, which is all the pool holds afterwards.
  ASSERT_TRUE(stunnel_->Restart());
  auto after =
      Await(client->ExchangeContext(context::Background(), Query("t.test.", dnsmsg::TypeA)));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(client->IdleCount(), 1u);
}

TEST_F(DnsOverTls, AnEndedContextFailsWithoutDialling) {
  auto client = Client({{"skip-cert-verify", "true"}});
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  auto reply = Await(client->ExchangeContext(ctx, Query("t.test.", dnsmsg::TypeA)));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(Is(reply.error(), context::ErrCanceled()));
  EXPECT_EQ(dnsmasq_->QueryCount("A", "t.test"), 0);
}

// A server that accepts and never speaks: the caller's deadline ends the wait, not the
// exchange's own five seconds.
TEST(DnsOverTlsSilent, TheCallersDeadlineEndsTheWait) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  auto client = newDoTClient("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), nullptr,
                             {{"skip-cert-verify", "true"}}, nullptr, "");
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(200));
  auto started = std::chrono::steady_clock::now();
  auto reply = Await(client->ExchangeContext(ctx, Query("t.test.", dnsmsg::TypeA)));
  auto waited = std::chrono::steady_clock::now() - started;
  cancel();
  // The exchange goes on in its own task after the caller left (building the TLS context
  // alone can take a while on a loaded machine). It ends by closing its connection once it
  // sees the ended context; wait for that close, so that nothing of it outlives the test.
  pollfd waitAccept{listener, POLLIN, 0};
  if (::poll(&waitAccept, 1, 30'000) == 1) {
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer >= 0) {
      char sink[512];
      pollfd waitClose{peer, POLLIN, 0};
      while (::poll(&waitClose, 1, 30'000) == 1 && ::read(peer, sink, sizeof(sink)) > 0) {
      }
      ::close(peer);
    }
  }
  ::close(listener);
  // Only the task's own unwinding is left once its connection is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(Is(reply.error(), context::ErrDeadlineExceeded())) << reply.error().Text();
  EXPECT_LT(waited, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tessik::dns::dot_test
