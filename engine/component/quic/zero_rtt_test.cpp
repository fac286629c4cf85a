// Resumption and 0-RTT between our QUIC client and server: the second connection's stream
// goes before the handshake, a ticket counts once, and refused early data still arrives.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "component/quic/conn_impl.h"
#include "component/quic/quic.h"
#include "component/tls/engine/handshake.h"
#include "component/tls/engine/server_handshake.h"
#include "testing/quic_pair.h"

namespace tessik::quic::zero_rtt_test {
namespace {

using testing::RunQuic;

// Waits until the client's cache holds a ticket of the server, at most 5 s.
Task<std::shared_ptr<const tls::engine::ClientSession>> AwaitTicket(
    tls::engine::ClientSessionCache& cache, const std::string& key) {
  for (int i = 0; i < 1000; ++i) {
    if (auto s = cache.Get(key)) co_return s;
    (void)co_await SleepFor(std::chrono::milliseconds(5));
  }
  co_return nullptr;
}

// The server echoes every stream it accepts, on every connection it accepts.
void ServeEcho(Listener& listener, asio::any_io_executor executor) {
  Spawn(executor, [&listener, executor]() -> Task<void> {
    while (true) {
      auto accepted = co_await listener.Accept();
      if (!accepted) co_return;
      std::shared_ptr<Connection> conn = *accepted;
      Spawn(executor, [conn, executor]() -> Task<void> {
        while (true) {
          auto s = co_await conn->AcceptStream();
          if (!s) co_return;
          std::shared_ptr<Stream> stream = std::move(*s);
          Spawn(executor, [stream]() -> Task<void> {
            auto got = co_await testing::ReadToEnd(*stream);
            if (got) (void)co_await stream->Write(*got);
            (void)stream->CloseWrite();
          });
        }
      });
    }
  });
}

struct Trip {
  bool zeroRttAtOnce = false;  // the dial came back before the handshake, 0-RTT under way
  bool used0Rtt = false;       // after the handshake: the server took the early data
  bool resumed = false;
  std::string echoed;
};

// One early dial that sends `text` on a stream at once and reads the echo.
Task<Trip> EarlyTrip(boost::asio::io_context& io, net::Addr server, Config config,
                     std::string text) {
  Trip trip;
  auto dialed = co_await Dial(testing::LoopbackUdp(io), server, testing::QuicClientTls(), config,
                              /*early=*/true);
  EXPECT_TRUE(dialed.has_value());
  if (!dialed) co_return trip;
  auto conn = *dialed;
  trip.zeroRttAtOnce = !conn->Impl()->handshakeComplete && conn->Used0Rtt();
  auto s = conn->OpenStream();
  EXPECT_TRUE(s.has_value());
  if (s) {
    (void)co_await (*s)->Write(testing::Bytes(text));
    (void)(*s)->CloseWrite();
    auto got = co_await testing::ReadToEnd(**s);
    if (got) trip.echoed = testing::Text(*got);
  }
  EXPECT_TRUE(co_await conn->HandshakeComplete());
  trip.used0Rtt = conn->Used0Rtt();
  trip.resumed = conn->State().DidResume;
  (void)conn->CloseWithError(0, "");
  (void)co_await conn->Done();
  co_return trip;
}

Config ClientConfig() {
  Config config;
  config.sessionCache = tls::engine::NewLRUClientSessionCache(8);
  return config;
}

Config ServerConfig(bool allow0Rtt) {
  Config config;
  config.allow0Rtt = allow0Rtt;
  return config;
}

TEST(QuicZeroRtt, SecondConnectionSendsItsStreamAsZeroRtt) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    auto listener = Listener::Listen(executor, testing::LoopbackUdp(io), testing::QuicServerTls(),
                                     ServerConfig(true));
    if (!listener) co_return;
    ServeEcho(**listener, executor);
    Config config = ClientConfig();
    std::string key = testing::QuicClientTls()->ServerName;  // tickets are kept by name

    // A first connection without a ticket: a full handshake, and a ticket for the next one.
    Trip first = co_await EarlyTrip(io, (*listener)->Addr(), config, "first");
    EXPECT_FALSE(first.zeroRttAtOnce);
    EXPECT_FALSE(first.resumed);
    EXPECT_EQ(first.echoed, "first");
    auto ticket = co_await AwaitTicket(*config.sessionCache, key);
    EXPECT_TRUE(ticket != nullptr);
    if (!ticket) co_return;
    EXPECT_EQ(ticket->maxEarlyData, 0xffffffffu);

    Trip second = co_await EarlyTrip(io, (*listener)->Addr(), config, "early bytes");
    EXPECT_TRUE(second.zeroRttAtOnce);
    EXPECT_TRUE(second.used0Rtt);
    EXPECT_TRUE(second.resumed);
    EXPECT_EQ(second.echoed, "early bytes");
    // The ticket left the cache when it was offered; the second connection brought another.
    auto next = co_await AwaitTicket(*config.sessionCache, key);
    EXPECT_TRUE(next != nullptr && next->ticket != ticket->ticket);

    // The first ticket once more, as a replayed flight would bring it: its early data is
    // refused, the connection resumes in 1-RTT and the bytes go again.
    config.sessionCache->Put(key, ticket);
    Trip replay = co_await EarlyTrip(io, (*listener)->Addr(), config, "replayed");
    EXPECT_TRUE(replay.zeroRttAtOnce);
    EXPECT_FALSE(replay.used0Rtt);
    EXPECT_TRUE(replay.resumed);
    EXPECT_EQ(replay.echoed, "replayed");
    (void)(*listener)->Close();
  });
}

// Early data that the server does not take still arrives: a server that allows no 0-RTT
// resumes in 1-RTT, and one restarted (its ticket key gone) makes a full handshake.
TEST(QuicZeroRtt, RefusedEarlyDataGoesAgainInOneRtt) {
  struct Case {
    const char* name;
    bool allow0Rtt;
    bool restart;
    bool resumed;
  };
  for (const Case& c : {Case{"no 0-RTT allowed", false, false, true},
                        Case{"restarted server", true, true, false}}) {
    SCOPED_TRACE(c.name);
    RunQuic([&](boost::asio::io_context& io) -> Task<void> {
      auto executor = co_await asio::this_coro::executor;
      auto listener = Listener::Listen(executor, testing::LoopbackUdp(io), testing::QuicServerTls(),
                                       ServerConfig(c.allow0Rtt));
      if (!listener) co_return;
      ServeEcho(**listener, executor);
      Config config = ClientConfig();
      std::string key = testing::QuicClientTls()->ServerName;
      (void)co_await EarlyTrip(io, (*listener)->Addr(), config, "first");
      auto ticket = co_await AwaitTicket(*config.sessionCache, key);
      EXPECT_TRUE(ticket != nullptr);
      EXPECT_EQ(ticket != nullptr && ticket->maxEarlyData != 0, c.allow0Rtt);
      if (c.restart) {
        (void)(*listener)->Close();
        listener = Listener::Listen(executor, testing::LoopbackUdp(io), testing::QuicServerTls(),
                                    ServerConfig(true));
        if (!listener) co_return;
        ServeEcho(**listener, executor);
      }
      Trip trip = co_await EarlyTrip(io, (*listener)->Addr(), config, std::string(5000, 'x'));
      EXPECT_EQ(trip.zeroRttAtOnce, c.allow0Rtt);
      EXPECT_FALSE(trip.used0Rtt);
      EXPECT_EQ(trip.resumed, c.resumed);
      EXPECT_EQ(trip.echoed, std::string(5000, 'x'));
      (void)(*listener)->Close();
    });
  }
}

TEST(SessionTickets, SealedOpenedRedeemedOnceAndExpire) {
  auto now = std::chrono::system_clock::time_point(std::chrono::hours(500'000));
  tls::engine::SessionTickets tickets(std::chrono::seconds(60), 2, [&now] { return now; });
  tls::engine::SessionTickets other(std::chrono::seconds(60), 2, [&now] { return now; });
  auto make = [&](uint8_t id) {
    tls::engine::SessionTickets::Contents c;
    c.suite = 0x1301;
    c.psk = std::vector<uint8_t>(32, id);
    c.alpn = "h3";
    c.earlyDataContext = {1, 2, 3};
    c.earlyData = true;
    c.ageAdd = 0xdeadbeef;
    c.issued = now;
    c.id.fill(id);
    return c;
  };
  auto sealed = tickets.Seal(make(1));
  auto opened = tickets.Open(sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->psk, make(1).psk);
  EXPECT_EQ(opened->alpn, "h3");
  EXPECT_EQ(opened->earlyDataContext, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(opened->earlyData);
  EXPECT_EQ(opened->ageAdd, 0xdeadbeefu);
  EXPECT_EQ(opened->issued, now);
  // Another server's key, a changed byte, a cut ticket: no ticket of ours.
  EXPECT_FALSE(other.Open(sealed).has_value());
  for (size_t at : {size_t{0}, size_t{20}, sealed.size() - 1}) {
    auto bent = sealed;
    bent[at] ^= 1;
    EXPECT_FALSE(tickets.Open(bent).has_value()) << at;
  }
  EXPECT_FALSE(tickets.Open(std::span(sealed).first(10)).has_value());
  // Once only; the cap refuses more until the redeemed ones expire.
  EXPECT_TRUE(tickets.Redeem(*opened));
  EXPECT_FALSE(tickets.Redeem(*opened));
  EXPECT_TRUE(tickets.Redeem(make(2)));
  EXPECT_FALSE(tickets.Redeem(make(3)));
  now += std::chrono::seconds(61);
  EXPECT_FALSE(tickets.Open(sealed).has_value());
  auto fresh = make(3);
  fresh.issued = now;
  EXPECT_TRUE(tickets.Redeem(fresh));
}

}  // namespace
}  // namespace tessik::quic::zero_rtt_test
