// Our TUIC clients of both versions against our TUIC server, on loopback.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <regex>

#include "common/run_on.h"
#include "component/tls/engine/handshake.h"
#include "constant/metadata.h"
#include "context/context.h"
#include "testing/quic_pair.h"
#include "transport/tuic/pool.h"
#include "transport/tuic/server.h"

namespace tessik::tuic::tuic_test {
namespace {

using testing::RunQuic;

const v5::Uuid kUuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

quic::Config QuicConfig() {
  quic::Config config;
  config.enableDatagrams = true;
  config.maxIdleTimeout = std::chrono::milliseconds(5000);
  return config;
}

// (Braced lists stay out of coroutines: GCC 12 miscompiles them there.)
std::shared_ptr<tls::TlsSettings> ServerTls() {
  return testing::QuicServerTls({"h3"});
}
std::shared_ptr<tls::TlsSettings> ClientTls() {
  return testing::QuicClientTls({"h3"}, "quic.test");
}
std::vector<v4::Token> Tokens() {
  return {v4::GenTKN("token-a"), v4::GenTKN("token-b")};
}
std::map<v5::Uuid, std::string> Users() {
  return {{kUuid, "secret"}};
}
std::vector<std::string> SeenUsers() {
  return {"01020304-0506-0708-090a-0b0c0d0e0f10", ""};
}

// Clients of the test user and of a token, whose stream counts come back at once.
v5::ClientOption V5Option() {
  v5::ClientOption o;
  o.uuid = kUuid;
  o.password = "secret";
  o.releaseDelay = std::chrono::milliseconds(10);
  return o;
}
v4::ClientOption V4Option(const std::string& token) {
  v4::ClientOption o;
  o.token = v4::GenTKN(token);
  o.releaseDelay = std::chrono::milliseconds(10);
  return o;
}

// Echoes every stream and every packet; remembers the users it saw.
struct Fixture {
  std::unique_ptr<Server> server;
  std::shared_ptr<std::vector<std::string>> users = std::make_shared<std::vector<std::string>>();
  std::vector<ConnPtr> dialed;    // every QUIC connection the clients made
  std::vector<bool> dialedEarly;  // ... and whether it came before its handshake completed
  std::shared_ptr<std::vector<net::Addr>> sources = std::make_shared<std::vector<net::Addr>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();  // over `sources`
};

// `workers`: what the server spreads its connections and associations over (none: the test's
// own worker does all).
Task<Fixture> StartServer(boost::asio::io_context& io, bool tokens, bool users,
                          std::chrono::milliseconds authTimeout = std::chrono::milliseconds(1000),
                          std::vector<asio::any_io_executor> workers = {}) {
  Fixture f;
  auto executor = co_await asio::this_coro::executor;
  ServerOption option;
  auto seen = f.users;
  option.handleTcp = [executor, seen](std::unique_ptr<net::Conn> conn, socks5::Addr,
                                      std::string user) -> Status {
    seen->push_back(user);
    Spawn(executor, [c = std::move(conn)]() -> Task<void> {
      std::vector<uint8_t> buf(16 * 1024);
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) break;
        if (!co_await c->Write(std::span<const uint8_t>(buf.data(), *n))) break;
      }
      (void)c->Close();
    });
    return {};
  };
  option.handleUdp = [executor, sources = f.sources, mu = f.mu](
                         socks5::Addr target, std::unique_ptr<constant::UDPPacket> packet,
                         std::string) -> Task<Status> {
    {
      std::lock_guard lock(*mu);
      sources->push_back(packet->LocalAddr());
    }
    // The flow's key, made once per association, is its source's text.
    auto key = packet->SharedKey();
    EXPECT_TRUE(key != nullptr && *key == packet->LocalAddr().String());
    Spawn(executor, [target, p = std::move(packet)]() -> Task<void> {
      std::vector<uint8_t> data(p->Data().begin(), p->Data().end());
      (void)co_await p->WriteBack(data, target.UDPAddr());
    });
    co_return Status{};
  };
  option.tls = ServerTls();
  option.quic = QuicConfig();
  option.quic.allow0Rtt = true;
  if (tokens) option.tokens = Tokens();
  if (users) option.users = Users();
  option.authenticationTimeout = authTimeout;
  option.maxUdpRelayPacketSize = 1400 - v5::kPacketOverhead;
  auto server =
      Server::New(std::move(option), executor, testing::LoopbackUdp(io), std::move(workers));
  EXPECT_TRUE(server) << server.error().Text();
  f.server = std::move(*server);
  Spawn(executor, [s = f.server.get()]() -> Task<void> { (void)co_await s->Serve(); });
  co_return f;
}

// Dials the fixture's server; with a session cache as "reduce-rtt" does: 0-RTT once a
// ticket is there.
DialFunc Dialer(boost::asio::io_context& io, Fixture& f,
                std::shared_ptr<tls::engine::ClientSessionCache> tickets = nullptr) {
  boost::asio::io_context* context = &io;
  Fixture* fixture = &f;
  auto tls = ClientTls();
  quic::Config config = QuicConfig();
  config.sessionCache = tickets;
  return [context, fixture, tls, config](context::ContextPtr) -> Task<Result<ConnPtr>> {
    auto conn = co_await quic::Dial(testing::LoopbackUdp(*context), fixture->server->Addr(), tls,
                                    config, config.sessionCache != nullptr);
    if (conn) {
      fixture->dialed.push_back(*conn);
      fixture->dialedEarly.push_back(!(*conn)->State().HandshakeComplete);
    }
    co_return conn;
  };
}

constant::MetadataPtr To(const char* ip, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *net::IpAddr::Parse(ip);
  m->DstPort = port;
  return m;
}

Task<void> ExpectEcho(net::Conn& conn, size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7);
  EXPECT_TRUE(co_await conn.Write(out));
  std::vector<uint8_t> back(size);
  size_t got = 0;
  while (got < size) {
    auto n = co_await conn.Read(std::span(back).subspan(got));
    if (!n) {
      ADD_FAILURE() << n.error().Text();
      co_return;
    }
    got += *n;
  }
  EXPECT_EQ(back, out);
}

Task<void> ExpectUdpEcho(net::PacketConn& pc, size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 13);
  const auto to = net::Addr::Udp(*net::IpAddr::Parse("127.0.0.1"), 9);
  auto sent = co_await pc.WriteTo(out, to);
  EXPECT_TRUE(sent) << (sent ? "" : sent.error().Text());
  std::vector<uint8_t> back(70000);
  (void)pc.SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(5)));
  auto got = co_await pc.ReadFrom(back);
  if (!got) {
    ADD_FAILURE() << "size " << size << ": " << got.error().Text();
    co_return;
  }
  back.resize(got->n);
  EXPECT_EQ(back, out) << "size " << size;
  EXPECT_EQ(got->from.String(), "127.0.0.1:9");
}

Task<void> Stop(Fixture& f) {
  for (auto& conn : f.dialed) {
    (void)conn->CloseWithError(0, "");
    (void)co_await conn->Done();
  }
  f.dialed.clear();
  (void)f.server->Close();
}

// An association of `pool`'s client to the echo at 127.0.0.1:9; none, with the server stopped,
// when it cannot be opened.
Task<std::unique_ptr<net::PacketConn>> OpenEchoAssociation(Fixture& f, PoolClient& pool) {
  auto conn = co_await pool.ListenPacket(context::Background(), To("127.0.0.1", 9));
  EXPECT_TRUE(conn);
  if (!conn) {
    co_await Stop(f);
    co_return nullptr;
  }
  co_return std::move(*conn);
}

TEST(TuicTest, BothVersionsOnOneServerCarryStreamsAndPackets) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto f = co_await StartServer(io, true, true);
    v5::ClientOption o5 = V5Option();
    v4::ClientOption o4 = V4Option("token-b");
    {
      auto p5 = PoolClient::NewV5(o5, Dialer(io, f));
      auto p4 = PoolClient::NewV4(o4, Dialer(io, f));
      auto s5 = co_await p5->DialContext(context::Background(), To("1.2.3.4", 443));
      auto s4 = co_await p4->DialContext(context::Background(), To("1.2.3.4", 443));
      EXPECT_TRUE(s5);
      EXPECT_TRUE(s4);
      if (s5 && s4) {
        co_await ExpectEcho(**s5, 100 * 1024);
        co_await ExpectEcho(**s4, 100 * 1024);
      }
      // Native mode: version 5 fragments a 3000-byte payload; version 4 sends what fits.
      auto u5 = co_await p5->ListenPacket(context::Background(), To("127.0.0.1", 9));
      auto u4 = co_await p4->ListenPacket(context::Background(), To("127.0.0.1", 9));
      EXPECT_TRUE(u5 && u4);
      if (u5 && u4) {
        co_await ExpectUdpEcho(**u5, 3000);
        co_await ExpectUdpEcho(**u5, 1000);
        co_await ExpectUdpEcho(**u4, 1000);
        auto tooLarge = co_await (*u4)->WriteTo(
            std::vector<uint8_t>(1253), net::Addr::Udp(*net::IpAddr::Parse("127.0.0.1"), 9));
        EXPECT_FALSE(tooLarge);
        if (!tooLarge) {
          EXPECT_TRUE(Is(tooLarge.error(), quic::ErrDatagramTooLarge()));
        }
      }
    }
    EXPECT_EQ(*f.users, SeenUsers());
    // Every association of every connection is a source of its own for the engine.
    const std::regex source(
        "tuic-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-[0-9]+");
    EXPECT_FALSE(f.sources->empty());
    for (const auto& addr : *f.sources) {
      EXPECT_EQ(addr.Network(), "tuic");
      EXPECT_TRUE(std::regex_match(addr.String(), source)) << addr.String();
    }
    co_await Stop(f);
  });
}

// A relay's reader mostly runs on another worker than the connection: its packets are queued
// for the connection's worker, in order, and a failure there comes back on a later write. The
// second round goes through the storage the first one left (large buffers for small packets).
TEST(TuicTest, PacketsWrittenFromAnotherWorkerAreQueuedForTheConnection) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto f = co_await StartServer(io, false, true);
    auto p5 = PoolClient::NewV5(V5Option(), Dialer(io, f));
    auto u5 = co_await OpenEchoAssociation(f, *p5);
    if (!u5) co_return;
    net::PacketConn& pc = *u5;
    const auto to = net::Addr::Udp(*net::IpAddr::Parse("127.0.0.1"), 9);
    auto other = Workers::Default().Next();
    std::vector<uint8_t> back(70000);
    for (const std::vector<size_t>& sizes :
         {std::vector<size_t>{3000, 2500, 1200, 1000}, std::vector<size_t>{1, 1000, 40, 2999, 7}}) {
      co_await RunOn(other, [&]() -> Task<void> {
        for (size_t i = 0; i < sizes.size(); ++i) {
          auto sent =
              co_await pc.WriteTo(std::vector<uint8_t>(sizes[i], uint8_t(sizes[i] + i)), to);
          EXPECT_TRUE(sent && *sent == sizes[i]) << i;
        }
      }());
      (void)pc.SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(5)));
      for (size_t i = 0; i < sizes.size(); ++i) {
        auto got = co_await pc.ReadFrom(back);
        if (!got) {
          ADD_FAILURE() << sizes[i] << ": " << got.error().Text();
          break;
        }
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + ptrdiff_t(got->n)),
                  std::vector<uint8_t>(sizes[i], uint8_t(sizes[i] + i)))
            << sizes[i];
      }
    }
    // The connection gone: a queued packet fails there, and a later write says so.
    for (auto& conn : f.dialed) (void)conn->CloseWithError(0, "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool failed = false;
    while (!failed && std::chrono::steady_clock::now() < deadline) {
      failed = !co_await RunOn(other, pc.WriteTo(std::vector<uint8_t>(100), to));
    }
    EXPECT_TRUE(failed);
    co_await Stop(f);
  });
}

// A packet of 1500-1506 bytes (two fragments) that tells its number, each byte its place too
// (a fragment joined at the wrong place shows).
std::vector<uint8_t> Numbered(size_t seq) {
  std::vector<uint8_t> p(1500 + seq % 7);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seq + i * 7);
  p[0] = static_cast<uint8_t>(seq >> 8);
  return p;
}

// The connection's worker only queues an association's datagrams; a worker of the association's
// own reassembles them and hands them on in the order they came (rounds of fragmented packets
// come back whole and in order).
TEST(TuicTest, AnAssociationsPacketsAreHandedOnInOrderFromAnotherWorker) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    std::vector<asio::any_io_executor> workers;
    for (int i = 0; i < 2; ++i) workers.push_back(Workers::Default().Next());
    auto f = co_await StartServer(io, false, true, std::chrono::milliseconds(1000), workers);
    auto p5 = PoolClient::NewV5(V5Option(), Dialer(io, f));
    auto u5 = co_await OpenEchoAssociation(f, *p5);
    if (!u5) co_return;
    net::PacketConn& pc = *u5;
    const auto to = net::Addr::Udp(*net::IpAddr::Parse("127.0.0.1"), 9);
    std::vector<uint8_t> back(70000);
    const size_t kPerRound = 20;
    for (size_t round = 0; round < 5; ++round) {
      for (size_t i = 0; i < kPerRound; ++i) {
        EXPECT_TRUE(co_await pc.WriteTo(Numbered(round * kPerRound + i), to));
      }
      (void)pc.SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(5)));
      for (size_t i = 0; i < kPerRound; ++i) {
        auto got = co_await pc.ReadFrom(back);
        if (!got) {
          ADD_FAILURE() << "round " << round << ", packet " << i << ": " << got.error().Text();
          break;
        }
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + ptrdiff_t(got->n)),
                  Numbered(round * kPerRound + i))
            << "round " << round << ", packet " << i;
      }
    }
    co_await Stop(f);
  });
}

// A relay on another worker than the connection gets the stream through tasks on the
// connection's worker (both directions at once, a megabyte each way), and its close still gives
// the stream's count back.
TEST(TuicTest, AStreamDialledFromAnotherWorkerCarriesBothWaysAndGivesItsCountBack) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto f = co_await StartServer(io, false, true);
    auto executor = co_await asio::this_coro::executor;
    auto client = v5::NewClient(V5Option(), false, Dialer(io, f), executor);
    auto other = Workers::Default().Next();
    co_await RunOn(other, [&]() -> Task<void> {
      auto stream = co_await client->DialContext(context::Background(), To("1.2.3.4", 443));
      EXPECT_TRUE(stream);
      if (!stream) co_return;
      co_await ExpectEcho(**stream, 1 << 20);
      EXPECT_EQ(client->OpenStreams(), 1);
      (*stream).reset();
    }());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (client->OpenStreams() != 0 && std::chrono::steady_clock::now() < deadline) {
      (void)co_await SleepFor(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(client->OpenStreams(), 0);
    co_await Stop(f);
  });
}

TEST(TuicTest, QuicRelayModeCarriesLargePacketsWhole) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto f = co_await StartServer(io, true, true);
    v5::ClientOption o5;
    o5.uuid = kUuid;
    o5.password = "secret";
    o5.udpRelayMode = UdpRelayMode::Quic;
    o5.releaseDelay = std::chrono::milliseconds(10);
    v4::ClientOption o4;
    o4.token = v4::GenTKN("token-a");
    o4.udpRelayMode = UdpRelayMode::Quic;
    o4.releaseDelay = std::chrono::milliseconds(10);
    {
      auto p5 = PoolClient::NewV5(o5, Dialer(io, f));
      auto p4 = PoolClient::NewV4(o4, Dialer(io, f));
      auto u5 = co_await p5->ListenPacket(context::Background(), To("127.0.0.1", 9));
      auto u4 = co_await p4->ListenPacket(context::Background(), To("127.0.0.1", 9));
      EXPECT_TRUE(u5 && u4);
      if (u5 && u4) {
        co_await ExpectUdpEcho(**u5, 3000);
        co_await ExpectUdpEcho(**u4, 3000);
      }
    }
    // A stream of a version the server does not speak is reset, not left open.
    auto raw = co_await Dialer(io, f)(context::Background());
    EXPECT_TRUE(raw);
    if (raw) {
      auto stream = (*raw)->OpenStream();
      EXPECT_TRUE(stream);
      if (stream) {
        const std::vector<uint8_t> bytes = {6, 1, 2, 3};
        (void)co_await (*stream)->Write(bytes);
        std::vector<uint8_t> buf(16);
        auto got = co_await (*stream)->Read(buf);
        EXPECT_FALSE(got);
        if (!got) {
          EXPECT_TRUE(Is(got.error(), quic::ErrStreamReset())) << got.error().Text();
        }
      }
    }
    co_await Stop(f);
  });
}

TEST(TuicTest, RejectionsCloseWithTheirCodes) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto f = co_await StartServer(io, true, true, std::chrono::milliseconds(300));
    struct Case {
      const char* name;
      std::optional<v5::ClientOption> v5;
      std::optional<v4::ClientOption> v4;
    };
    v5::ClientOption wrongPassword;
    wrongPassword.uuid = kUuid;
    wrongPassword.password = "guess";
    v5::ClientOption unknownUser;
    unknownUser.password = "secret";
    v4::ClientOption wrongToken;
    wrongToken.token = v4::GenTKN("token-c");
    // The stream each case opens is counted back only after the release delay; at its 5 s
    // default that timer alone would keep the io_context busy past RunQuic's drain limit.
    wrongPassword.releaseDelay = unknownUser.releaseDelay = wrongToken.releaseDelay =
        std::chrono::milliseconds(10);
    for (const Case& c :
         {Case{"wrong password", wrongPassword, {}}, Case{"unknown user", unknownUser, {}},
          Case{"wrong token", {}, wrongToken}}) {
      f.dialed.clear();
      auto pool =
          c.v5 ? PoolClient::NewV5(*c.v5, Dialer(io, f)) : PoolClient::NewV4(*c.v4, Dialer(io, f));
      auto stream = co_await pool->DialContext(context::Background(), To("1.2.3.4", 443));
      if (!f.dialed.empty()) {
        auto info = co_await f.dialed[0]->Done();
        EXPECT_TRUE(info.remote) << c.name;
        EXPECT_EQ(info.code, kCloseAuthFailed) << c.name;
        EXPECT_EQ(info.reason, "AuthenticationFailed") << c.name;
      } else {
        ADD_FAILURE() << c.name << ": nothing dialled";
      }
      // A stream of the rejected connection ends without reaching the server's handler.
      if (stream) {
        std::vector<uint8_t> buf(16);
        EXPECT_FALSE(co_await (*stream)->Read(buf)) << c.name;
      }
    }
    EXPECT_TRUE(f.users->empty());

    // A version 5 Authenticate is bound to its connection: replayed on another, it fails.
    {
      f.dialed.clear();
      auto first = co_await Dialer(io, f)(context::Background());
      auto second = co_await Dialer(io, f)(context::Background());
      EXPECT_TRUE(first && second);
      if (first && second) {
        auto token = v5::GenToken(**first, kUuid, "secret");
        EXPECT_TRUE(token);
        std::vector<uint8_t> bytes;
        v5::Authenticate{kUuid, *token}.AppendTo(bytes);
        auto stream = (*second)->OpenUniStream();
        EXPECT_TRUE(stream);
        if (stream) {
          (void)co_await (*stream)->Write(bytes);
          (void)(*stream)->Close();
        }
        auto info = co_await (*second)->Done();
        EXPECT_EQ(info.code, kCloseAuthFailed);
        EXPECT_EQ(info.reason, "AuthenticationFailed");
      }
    }

    // A client that completes the handshake and says nothing is closed after the time-out.
    f.dialed.clear();
    auto silent = co_await Dialer(io, f)(context::Background());
    EXPECT_TRUE(silent);
    if (silent) {
      const auto start = std::chrono::steady_clock::now();
      auto info = co_await (*silent)->Done();
      const auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(info.code, kCloseAuthTimeout);
      EXPECT_EQ(info.reason, "AuthenticationTimeout");
      EXPECT_GE(waited, std::chrono::milliseconds(250));
      EXPECT_LT(waited, std::chrono::milliseconds(3000));
    }
    co_await Stop(f);
  });
}

TEST(TuicTest, OpenStreamLimitAndItsDelayedRelease) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto f = co_await StartServer(io, false, true);
    v5::ClientOption o5;
    o5.uuid = kUuid;
    o5.password = "secret";
    o5.maxOpenStreams = 3;
    o5.releaseDelay = std::chrono::milliseconds(300);
    auto executor = co_await asio::this_coro::executor;
    {
      auto client = v5::NewClient(o5, false, Dialer(io, f), executor);
      auto a = co_await client->DialContext(context::Background(), To("1.2.3.4", 443));
      auto b = co_await client->DialContext(context::Background(), To("1.2.3.4", 443));
      EXPECT_TRUE(a && b);
      auto c = co_await client->DialContext(context::Background(), To("1.2.3.4", 443));
      EXPECT_FALSE(c);
      if (!c) {
        EXPECT_TRUE(Is(c.error(), ErrTooManyOpenStreams()));
      }
      EXPECT_EQ(client->OpenStreams(), 2);
      (*a).reset();
      // Still counted right after the close, given back after the delay.
      auto again = co_await client->DialContext(context::Background(), To("1.2.3.4", 443));
      EXPECT_FALSE(again);
      (void)co_await SleepFor(std::chrono::milliseconds(500));
      EXPECT_EQ(client->OpenStreams(), 1);
      auto later = co_await client->DialContext(context::Background(), To("1.2.3.4", 443));
      EXPECT_TRUE(later);
      EXPECT_EQ(f.dialed.size(), 1u);
    }
    // Through the pool, a full client makes room on a second QUIC connection.
    f.dialed.clear();
    {
      auto pool = PoolClient::NewV5(o5, Dialer(io, f));
      auto a = co_await pool->DialContext(context::Background(), To("1.2.3.4", 443));
      auto b = co_await pool->DialContext(context::Background(), To("1.2.3.4", 443));
      EXPECT_EQ(f.dialed.size(), 1u);
      auto c = co_await pool->DialContext(context::Background(), To("1.2.3.4", 443));
      EXPECT_TRUE(a && b && c);
      EXPECT_EQ(f.dialed.size(), 2u);
      if (c) co_await ExpectEcho(**c, 1000);
    }
    (void)co_await SleepFor(std::chrono::milliseconds(400));
    co_await Stop(f);
  });
}

// "reduce-rtt": the second QUIC connection resumes with the first one's ticket and its
// Connect goes as 0-RTT, for both versions; the server answers it once authenticated.
TEST(TuicTest, ReduceRttSendsTheSecondConnectionsConnectAsZeroRtt) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto f = co_await StartServer(io, true, true);
    v5::ClientOption o5 = V5Option();
    v4::ClientOption o4 = V4Option("token-a");
    for (int version = 4; version <= 5; ++version) {
      auto tickets = tls::engine::NewLRUClientSessionCache(4);
      for (int round = 0; round < 2; ++round) {
        auto pool = version == 5 ? PoolClient::NewV5(o5, Dialer(io, f, tickets))
                                 : PoolClient::NewV4(o4, Dialer(io, f, tickets));
        auto s = co_await pool->DialContext(context::Background(), To("1.2.3.4", 443));
        EXPECT_TRUE(s) << version << " " << round;
        if (!s) break;
        co_await ExpectEcho(**s, 1000);
        ConnPtr conn = f.dialed.back();
        EXPECT_EQ(f.dialedEarly.back(), round == 1) << version;
        EXPECT_TRUE(co_await conn->HandshakeComplete());
        EXPECT_EQ(conn->Used0Rtt(), round == 1) << version;
        for (int i = 0; i < 1000 && !tickets->Get("quic.test"); ++i) {
          (void)co_await SleepFor(std::chrono::milliseconds(5));
        }
        (*s).reset();
        (void)conn->CloseWithError(0, "");
        (void)co_await conn->Done();
      }
    }
    EXPECT_EQ(f.users->size(), 4u);
    co_await Stop(f);
  });
}

}  // namespace
}  // namespace tessik::tuic::tuic_test
