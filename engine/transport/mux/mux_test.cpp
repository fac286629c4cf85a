#include "transport/mux/mux.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <set>

#include "common/net/deadline/pipe.h"
#include "common/net/io.h"
#include "common/net/relay.h"
#include "testing/coro_assert.h"
#include "testing/echo_peers.h"
#include "testing/mux_peer.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/netbuf_test_util.h"
#include "transport/mux/server.h"
#include "transport/mux/yamux.h"

namespace tessik::mux::mux_test {
namespace {

using testing::FakeConn;

std::string Str(const std::vector<uint8_t>& v) {
  return {v.begin(), v.end()};
}

std::span<const uint8_t> View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

socks5::Addr A(std::string_view hostport) {
  return socks5::ParseAddr(hostport);
}

TEST(MuxWire, ProtocolNames) {
  struct Case {
    std::string name;
    std::optional<Protocol> want;
  } cases[] = {{"", Protocol::H2Mux},      {"h2mux", Protocol::H2Mux}, {"smux", Protocol::Smux},
               {"yamux", Protocol::Yamux}, {"SMUX", std::nullopt},     {"mplex", std::nullopt}};
  for (const auto& c : cases) {
    auto got = ParseProtocol(c.name);
    if (!c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), "unknown protocol: " + c.name);
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, *c.want) << c.name;
  }
}

// The bytes of the requests and answers, both ways where the engine reads them too.
TEST(MuxWire, GoldenBytes) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::vector<uint8_t> got;
    std::string want;
  } cases[] = {
      {"smux session", EncodeSessionRequest({Protocol::Smux, false}, 0), "\x00\x00"s},
      {"yamux session", EncodeSessionRequest({Protocol::Yamux, false}, 0), "\x00\x01"s},
      {"h2mux session", EncodeSessionRequest({Protocol::H2Mux, false}, 0), "\x00\x02"s},
      {"padded session", EncodeSessionRequest({Protocol::Smux, true}, 3),
       "\x01\x00\x01\x00\x03\x00\x00\x00"s},
      {"stream to a name", EncodeStreamRequest({.destination = A("example.com:443")}),
       "\x00\x00\x03\x0b"
       "example.com\x01\xbb"s},
      {"stream to IPv6", EncodeStreamRequest({.destination = A("[2001:db8::1]:80")}),
       "\x00\x00\x04\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x50"s},
      {"addressed datagrams",
       EncodeStreamRequest({.destination = A("1.2.3.4:53"), .udp = true, .packetAddr = true}),
       "\x00\x03\x01\x01\x02\x03\x04\x00\x35"s},
      {"addressed datagrams without a destination",
       EncodeStreamRequest({.destination = {}, .udp = true, .packetAddr = true}),
       "\x00\x03\x03\x0bsp.mux.arpa\x01\xbc"s},
      {"success", EncodeStreamResponse({}), "\x00"s},
      {"refusal", EncodeStreamResponse(Fail("no")), "\x01\x02no"s},
      {"long refusal", EncodeStreamResponse(Fail(std::string(200, 'x'))),
       "\x01\xc8\x01"s + std::string(200, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.got), c.want) << c.name;

  boost::asio::io_context io;
  testing::RunTask(io, []() -> Task<void> {
    FakeConn conn;
    conn.Push("\x01\x00\x01\x00\x03\x00\x00\x00"s + "\x00\x01\x03\x01x\x00\x07"s + "\x01\xc8\x01"s +
              std::string(200, 'x'));
    auto session = co_await ReadSessionRequest(conn);
    CO_ASSERT_TRUE(session);
    EXPECT_EQ(session->protocol, Protocol::Smux);
    EXPECT_TRUE(session->padding);
    auto stream = co_await ReadStreamRequest(conn);
    CO_ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->udp);
    EXPECT_FALSE(stream->packetAddr);
    EXPECT_EQ(stream->destination.String(), "x:7");
    auto response = co_await ReadStreamResponse(conn);
    CO_ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Text(), "remote error: " + std::string(200, 'x'));
  }());
}

// Broken heads end the read with an error, never a wrong request.
TEST(MuxWire, MalformedInput) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string bytes;
    int what;  // 0 session request, 1 stream request, 2 response
  } cases[] = {
      {"version 2", "\x02\x00"s, 0},
      {"protocol 3", "\x00\x03"s, 0},
      {"padding cut short", "\x01\x00\x01\x00\x09\x00"s, 0},
      {"address type 2", "\x00\x00\x02\x01\x02"s, 1},
      {"status 7", "\x07"s, 2},
      {"message cut short",
       "\x01\x05"
       "ab"s,
       2},
      {"message length beyond any message", "\x01\xff\xff\xff\x7f"s, 2},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    testing::RunTask(io, [&]() -> Task<void> {
      FakeConn conn;
      conn.Push(c.bytes);
      (void)conn.Close();
      bool failed = false;
      if (c.what == 0) failed = !co_await ReadSessionRequest(conn);
      if (c.what == 1) failed = !co_await ReadStreamRequest(conn);
      if (c.what == 2) failed = !co_await ReadStreamResponse(conn);
      EXPECT_TRUE(failed) << c.name;
    }());
  }
}

// The first 16 writes go out framed with padding, later ones bare; the reading side takes
// the same turn and gets the bytes back unchanged, whatever the padding's size.
TEST(MuxWire, PaddingFramesTheFirstSixteenWrites) {
  auto [a, b] = deadline::Pipe();
  auto writer = NewPaddingConn(std::move(a));
  auto reader = NewPaddingConn(std::move(b));
  std::string sent;
  for (int i = 0; i < 20; ++i) sent += std::string(static_cast<size_t>(i + 1), 'a' + i);
  std::string got(sent.size(), '\0');
  auto executor = Workers::Default().Next();
  BlockOn(executor, [&]() -> Task<void> {
    auto read = [&]() -> Task<void> {
      CO_ASSERT_TRUE(co_await net::ReadFull(
          *reader, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    };
    Spawn(co_await asio::this_coro::executor, std::move(read));
    size_t at = 0;
    for (int i = 0; i < 20; ++i) {
      CO_ASSERT_TRUE(co_await writer->Write(View(sent.substr(at, static_cast<size_t>(i + 1)))));
      at += static_cast<size_t>(i + 1);
    }
    co_await testing::Until([&] { return got == sent; });
  }());
  EXPECT_EQ(got, sent);

  // On the wire: data length, padding length, data, zeros.
  boost::asio::io_context io;
  testing::RunTask(io, []() -> Task<void> {
    auto fake = std::make_unique<FakeConn>();
    auto* raw = fake.get();
    auto padded = NewPaddingConn(std::move(fake));
    CO_ASSERT_TRUE(co_await padded->Write(View("abc")));
    CO_ASSERT_TRUE(raw->written.size() >= 7);
    EXPECT_EQ(raw->written.substr(0, 2), std::string("\x00\x03", 2));
    const size_t padding =
        static_cast<uint8_t>(raw->written[2]) << 8 | static_cast<uint8_t>(raw->written[3]);
    EXPECT_EQ(raw->written.size(), 7 + padding);
    EXPECT_EQ(raw->written.substr(4, 3), "abc");
    EXPECT_EQ(raw->written.substr(7), std::string(padding, '\0'));
  }());
}

TEST(Yamux, ClientGoldenFrames) {
  using namespace std::string_literals;
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  testing::RunTask(io, [&]() -> Task<void> {
    auto session = co_await yamux::NewSession(std::move(fake), true);
    CO_ASSERT_TRUE(session);
    auto stream = co_await (*session)->OpenStream();
    CO_ASSERT_TRUE(stream);
    // A window update with SYN opens stream 1.
    EXPECT_EQ(raw->written, "\x00\x01\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00"s);
    raw->written.clear();
    CO_ASSERT_TRUE(co_await (*stream)->Write(View("hi")));
    EXPECT_EQ(raw->written, "\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x02hi"s);
    raw->written.clear();
    // A ping from the server is answered with its value.
    raw->Push("\x00\x02\x00\x01\x00\x00\x00\x00\x00\x00\x00\x2a"s);
    co_await testing::Until([&] { return !raw->written.empty(); });
    EXPECT_EQ(raw->written, "\x00\x02\x00\x02\x00\x00\x00\x00\x00\x00\x00\x2a"s);
    raw->written.clear();
    (void)(*stream)->Close();
    co_await testing::Until([&] { return !raw->written.empty(); });
    EXPECT_EQ(raw->written, "\x00\x01\x00\x04\x00\x00\x00\x01\x00\x00\x00\x00"s);
    (void)(*session)->Close();
    co_await testing::Until([&] { return raw->closed; });
  }());
}

// More data than one window moves only as the reader widens it again; a peer that sends past
// the window, or a frame of another version, ends the session.
TEST(Yamux, WindowsAndProtocolErrors) {
  auto [a, b] = deadline::Pipe();
  const std::string big(3 * yamux::InitialWindow + 12345, 'w');
  auto executor = Workers::Default().Next();
  BlockOn(executor, [&]() -> Task<void> {
    auto client = co_await yamux::NewSession(std::move(a), true);
    auto server = co_await yamux::NewSession(std::move(b), false);
    CO_ASSERT_TRUE(client && server);
    auto out = co_await (*client)->OpenStream();
    CO_ASSERT_TRUE(out);
    auto write = [&]() -> Task<void> { CO_ASSERT_TRUE(co_await (*out)->Write(View(big))); };
    Spawn(co_await asio::this_coro::executor, std::move(write));
    auto in = co_await (*server)->AcceptStream();
    CO_ASSERT_TRUE(in);
    std::string got(big.size(), '\0');
    CO_ASSERT_TRUE(co_await net::ReadFull(
        **in, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_TRUE(got == big);
    (void)(*client)->Close();
    (void)(*server)->Close();
  }());

  using namespace std::string_literals;
  const std::string tooMuch = "\x00\x01\x00\x01\x00\x00\x00\x02\x00\x00\x00\x00"s +
                              "\x00\x00\x00\x00\x00\x00\x00\x02\x00\x04\x00\x01"s;
  // No stream may have more than one window in flight, so neither may one that is gone.
  const std::string unknownStreamTooMuch = "\x00\x00\x00\x00\x00\x00\x00\x09\xff\xff\xff\xff"s;
  for (const std::string& bytes :
       {tooMuch, unknownStreamTooMuch, "\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"s}) {
    boost::asio::io_context io;
    testing::RunTask(io, [&]() -> Task<void> {
      auto fake = std::make_unique<FakeConn>();
      auto* raw = fake.get();
      raw->Push(bytes + std::string(yamux::InitialWindow + 1, 'x'));
      auto session = co_await yamux::NewSession(std::move(fake), true);
      CO_ASSERT_TRUE(session);
      // The session hangs up on such a peer by itself, without a goodbye.
      co_await testing::Until([&] { return raw->closed; });
      EXPECT_TRUE(raw->closed);
      EXPECT_TRUE((*session)->IsClosed());
      EXPECT_EQ(raw->written.find(std::string("\x00\x03", 2)), std::string::npos);
    }());
  }
}

// A peer may open a stream under the id this side would give its next one: the stream opened
// here must still get its own data and hear of the session's end, not wait for ever.
TEST(Yamux, StreamOpenedAfterThePeerTookItsIdStaysInTheSession) {
  using namespace std::string_literals;
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  testing::RunTask(io, [&]() -> Task<void> {
    auto session = co_await yamux::NewSession(std::move(fake), true);
    CO_ASSERT_TRUE(session);
    raw->Push("\x00\x01\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00"s);
    auto theirs = co_await (*session)->AcceptStream();
    CO_ASSERT_TRUE(theirs);
    co_await testing::Until([&] { return !raw->written.empty(); });  // the peer's stream's ack
    raw->written.clear();
    auto ours = co_await (*session)->OpenStream();
    CO_ASSERT_TRUE(ours);
    CO_ASSERT_TRUE(raw->written.size() == 12u);
    // A data frame to the id the open announced, then a frame of another version.
    raw->Push("\x00\x00\x00\x00"s + raw->written.substr(4, 4) + "\x00\x00\x00\x02ok"s +
              "\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"s);
    auto reads = co_await testing::ReadsUntilEnd(**ours);
    EXPECT_EQ(reads, (std::vector<std::string>{"ok", yamux::ErrProtocol().Text()}));
  }());
}

// One frame header of the yamux wire.
std::string YamuxHeader(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  std::string h = {0, static_cast<char>(type), static_cast<char>(flags >> 8),
                   static_cast<char>(flags)};
  for (uint32_t v : {id, length}) {
    for (int i = 3; i >= 0; --i) h += static_cast<char>(v >> (8 * i));
  }
  return h;
}

// Nothing may make a session keep the peer's streams without bound: past the backlog a new
// stream is reset at once and kept nowhere; what it carries is read and dropped.
TEST(Yamux, StreamsThePeerOpensBeyondTheBacklogAreReset) {
  using namespace std::string_literals;
  constexpr uint32_t kBacklog = 256;
  constexpr uint32_t kRefused = 5;
  const auto header = YamuxHeader;
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>();
  auto* raw = fake.get();
  testing::RunTask(io, [&]() -> Task<void> {
    auto session = co_await yamux::NewSession(std::move(fake), true);
    CO_ASSERT_TRUE(session);
    auto ours = co_await (*session)->OpenStream();
    CO_ASSERT_TRUE(ours);
    std::string wire;
    std::vector<uint32_t> refused;
    for (uint32_t i = 1; i <= kBacklog + kRefused; ++i) {
      const uint32_t id = 2 * i;
      // Half of them open with a window update, half with a data frame; each carries data.
      wire += i % 2 == 0 ? header(1, 1, id, 0) + header(0, 0, id, 3) : header(0, 1, id, 3);
      wire += "abc";
      if (i > kBacklog) refused.push_back(id);
    }
    raw->Push(wire + header(0, 0, 1, 2) + "ok" + "\x01"s + std::string(11, '\0'));
    auto reads = co_await testing::ReadsUntilEnd(**ours);
    EXPECT_EQ(reads, (std::vector<std::string>{"ok", yamux::ErrProtocol().Text()}));
    EXPECT_EQ((*session)->NumStreams(), 1 + kBacklog);
    std::vector<uint32_t> resets;
    for (size_t at = 0; at + 12 <= raw->written.size(); at += 12) {
      const auto* f = reinterpret_cast<const uint8_t*>(raw->written.data() + at);
      if (f[1] == 1 && (f[3] & 8) != 0)
        resets.push_back(f[4] << 24 | f[5] << 16 | f[6] << 8 | f[7]);
    }
    EXPECT_EQ(resets, refused);
  }());
}

// A peer that pings and reads nothing holds up only its own session: past a few answers
// waiting to be written, a ping is answered before the next frame is read, instead of answers
// piling up behind a connection that takes none of them. Once the connection takes them,
// every ping gets its answer.
TEST(Yamux, PingsAreAnsweredBeforeTheNextFrameIsRead) {
  constexpr uint32_t kPings = 200;
  // Writes wait while `hold` is set, as on a connection whose peer reads nothing.
  class HeldWrites final : public FakeConn {
   public:
    bool hold = false;
    bool held = false;  // a write is waiting
    void Release() {
      hold = false;
      (void)gate_.TrySend(0);
    }
    net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
      if (hold) {
        held = true;
        (void)co_await gate_.Receive();
      }
      co_return co_await FakeConn::Write(bytes);
    }

   private:
    sync::Channel<int> gate_{1};
  };
  boost::asio::io_context io;
  auto fake = std::make_unique<HeldWrites>();
  auto* raw = fake.get();
  testing::RunTask(io, [&]() -> Task<void> {
    auto session = co_await yamux::NewSession(std::move(fake), true);
    CO_ASSERT_TRUE(session);
    raw->hold = true;
    std::string wire;
    for (uint32_t i = 0; i < kPings; ++i) wire += YamuxHeader(2, 1, 0, i);
    raw->Push(wire);
    co_await testing::Until([&] { return raw->held; });
    // The reader soon waits behind the answers instead of reading on.
    EXPECT_LE(raw->reads, 16);
    raw->Release();
    co_await testing::Until([&] { return raw->written.size() >= kPings * 12; });
    std::multiset<std::string> answers;
    for (uint32_t i = 0; i < kPings; ++i) answers.insert(YamuxHeader(2, 2, 0, i));
    std::multiset<std::string> written;
    for (size_t at = 0; at + 12 <= raw->written.size(); at += 12)
      written.insert(raw->written.substr(at, 12));
    EXPECT_EQ(written, answers);
    EXPECT_EQ(raw->written.size(), kPings * 12);
    (void)(*session)->Close();
  }());
}

// A client whose underlying connections are pipes to the in-process server.
struct Loop {
  std::shared_ptr<testing::MuxServer> server = std::make_shared<testing::MuxServer>();
  std::atomic<int> dials{0};

  ClientOptions Options(Protocol protocol, bool padding) {
    ClientOptions o;
    o.protocol = protocol;
    o.padding = padding;
    o.dial = [this](context::ContextPtr) -> Task<Result<std::unique_ptr<net::Conn>>> {
      ++dials;
      auto [a, b] = deadline::Pipe();
      Spawn(co_await asio::this_coro::executor, testing::ServeMux(server, std::move(b)));
      co_return std::move(a);
    };
    return o;
  }
};

// Streams and datagrams reach real peers through every protocol, with and without padding.
TEST(MuxClient, StreamsAndDatagramsReachThePeers) {
  testing::TcpEcho tcp;
  testing::UdpEcho udp;
  struct Case {
    Protocol protocol;
    bool padding;
  } cases[] = {{Protocol::Smux, false}, {Protocol::Smux, true},   {Protocol::Yamux, false},
               {Protocol::Yamux, true}, {Protocol::H2Mux, false}, {Protocol::H2Mux, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ProtocolName(c.protocol)) + (c.padding ? " padded" : ""));
    Loop loop;
    auto client = Client::New(loop.Options(c.protocol, c.padding));
    ASSERT_TRUE(client);
    std::string payload(200000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
    auto executor = Workers::Default().Next();
    BlockOn(executor, [&]() -> Task<void> {
      auto conn = co_await (*client)->DialContext(context::Background(),
                                                  A("echo.test:" + std::to_string(tcp.Port())));
      CO_ASSERT_TRUE(conn);
      auto write = [&]() -> Task<void> { CO_ASSERT_TRUE(co_await (*conn)->Write(View(payload))); };
      Spawn(executor, std::move(write));
      std::string back(payload.size(), '\0');
      CO_ASSERT_TRUE(co_await net::ReadFull(
          **conn, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size())));
      EXPECT_TRUE(back == payload);
      (void)(*conn)->Close();

      auto pc = co_await (*client)->ListenPacket(context::Background(),
                                                 A("127.0.0.1:" + std::to_string(udp.Port())));
      CO_ASSERT_TRUE(pc);
      const auto to = net::Addr::Udp(net::IpAddr::V4Loopback(), udp.Port());
      CO_ASSERT_TRUE(co_await (*pc)->WriteTo(View("datagram"), to));
      std::vector<uint8_t> buffer(2048);
      auto got = co_await (*pc)->ReadFrom(buffer);
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(got->n)),
                "datagram");
      EXPECT_EQ(got->from, to);
      (void)(*pc)->Close();
    }());
    (*client)->Reset();
    std::lock_guard lock(loop.server->mu);
    ASSERT_EQ(loop.server->requests.size(), 1u);
    EXPECT_EQ(loop.server->requests[0].protocol, c.protocol);
    EXPECT_EQ(loop.server->requests[0].padding, c.padding);
    EXPECT_EQ(loop.server->destinations,
              (std::vector<std::string>{"echo.test:" + std::to_string(tcp.Port()),
                                        "udp 127.0.0.1:" + std::to_string(udp.Port())}));
  }
}

// The server's refusal reaches the reader, whatever carries it.
TEST(MuxClient, RefusalsReachTheCaller) {
  for (Protocol protocol : {Protocol::Smux, Protocol::Yamux, Protocol::H2Mux}) {
    SCOPED_TRACE(std::string(ProtocolName(protocol)));
    Loop loop;
    auto client = Client::New(loop.Options(protocol, false));
    ASSERT_TRUE(client);
    auto executor = Workers::Default().Next();
    BlockOn(executor, [&]() -> Task<void> {
      // A port nobody listens on: bind one and let it go.
      uint16_t port = 0;
      {
        asio::ip::tcp::acceptor probe(executor, {asio::ip::address_v4::loopback(), 0});
        port = probe.local_endpoint().port();
      }
      auto conn =
          co_await (*client)->DialContext(context::Background(), A("x:" + std::to_string(port)));
      CO_ASSERT_TRUE(conn);
      CO_ASSERT_TRUE(co_await (*conn)->Write(View("hello")));
      std::vector<uint8_t> buffer(16);
      auto read = co_await (*conn)->Read(buffer);
      CO_ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().Text().starts_with("remote error: dial: ")) << read.error().Text();
    }());
    (*client)->Reset();
  }
}

// The Brutal exchange with our server's service: each end learns the other's receive rate and
// sends at the lower of that and its own send rate; without the kernel module the rate is not
// set, and streams still flow. A server with Brutal off refuses the exchange, and the session
// with it.
TEST(MuxClient, BrutalExchangesRatesWithTheServer) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> rates;
  };
  auto seen = std::make_shared<Seen>();
  auto record = [seen](std::string side) {
    return [seen, side](uint64_t rate, const Status& applied) {
      std::lock_guard lock(seen->mu);
      seen->rates.push_back(side + " " + std::to_string(rate) + " " +
                            (applied ? "set" : applied.error().Text()));
    };
  };
  for (bool serverOn : {true, false}) {
    SCOPED_TRACE(serverOn);
    seen->rates.clear();
    ClientOptions o;
    o.protocol = Protocol::Smux;
    o.brutal = {
        .enabled = true, .send = 3'000'000, .receive = 4'000'000, .onRate = record("client")};
    o.dial = [&](context::ContextPtr) -> Task<Result<std::unique_ptr<net::Conn>>> {
      auto [a, b] = deadline::Pipe();
      ServerHandler handler;
      handler.brutal = {
          .enabled = serverOn, .send = 5'000'000, .receive = 2'000'000, .onRate = record("server")};
      handler.stream = [](std::unique_ptr<net::Conn> stream, socks5::Addr) -> Task<void> {
        // An echo of the first read.
        std::vector<uint8_t> buffer(64);
        auto n = co_await stream->Read(buffer);
        if (n) (void)co_await stream->Write(std::span(buffer).first(*n));
        (void)stream->Close();
      };
      handler.packets = [](std::unique_ptr<net::PacketConn> p, socks5::Addr) -> Task<void> {
        (void)p->Close();
        co_return;
      };
      Spawn(co_await asio::this_coro::executor,
            [](std::unique_ptr<net::Conn> c, ServerHandler h) -> Task<void> {
              (void)co_await ServeSession(std::move(c), std::move(h));
            }(std::move(b), std::move(handler)));
      co_return std::move(a);
    };
    auto client = Client::New(std::move(o));
    ASSERT_TRUE(client);
    auto executor = Workers::Default().Next();
    const std::string got = BlockOn(executor, [&]() -> Task<std::string> {
      auto conn = co_await (*client)->DialContext(context::Background(), A("echo.test:7"));
      if (!conn) co_return conn.error().Text();
      if (!co_await (*conn)->Write(View("through"))) co_return "write failed";
      std::vector<uint8_t> buffer(7);
      auto st = co_await net::ReadFull(**conn, buffer);
      (void)(*conn)->Close();
      if (serverOn) {
        co_await testing::Until([&] {
          std::lock_guard lock(seen->mu);
          return seen->rates.size() == 2;
        });
      }
      co_return st ? Str(buffer) : st.error().Text();
    }());
    (*client)->Reset();
    if (!serverOn) {
      EXPECT_EQ(got, "brutal exchange: remote error: brutal is not enabled by the server");
      std::lock_guard lock(seen->mu);
      EXPECT_TRUE(seen->rates.empty());
      continue;
    }
    EXPECT_EQ(got, "through");
    // Pipes have no TCP socket; where the module is missing, that is said first.
    const std::string why = BrutalAvailable() ? "no TCP socket beneath the session"
                                              : "brutal congestion control is not available "
                                                "on this system";
    std::lock_guard lock(seen->mu);
    std::multiset<std::string> rates(seen->rates.begin(), seen->rates.end());
    EXPECT_EQ(rates,
              (std::multiset<std::string>{"client 2000000 " + why, "server 4000000 " + why}));
  }
  EXPECT_EQ(BrutalRate(0, 7), 7u);
  EXPECT_EQ(BrutalRate(7, 0), 7u);
  EXPECT_EQ(BrutalRate(0, 0), 0u);
}

// A destination that speaks first (a greeting before any request) is reached by a reader that
// has written nothing: the request then goes out on its own.
TEST(MuxClient, ServerSpeaksFirst) {
  for (Protocol protocol : {Protocol::Yamux, Protocol::H2Mux}) {
    SCOPED_TRACE(std::string(ProtocolName(protocol)));
    Loop loop;
    auto client = Client::New(loop.Options(protocol, false));
    ASSERT_TRUE(client);
    auto executor = Workers::Default().Next();
    BlockOn(executor, [&]() -> Task<void> {
      asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
      auto greet = [&acceptor]() -> Task<void> {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        co_await asio::async_write(socket, asio::buffer(std::string_view("220 hello\r\n")),
                                   asio::as_tuple(asio::use_awaitable));
        char c;
        (void)co_await socket.async_read_some(asio::buffer(&c, 1),
                                              asio::as_tuple(asio::use_awaitable));
      };
      Spawn(executor, std::move(greet));
      auto conn = co_await (*client)->DialContext(
          context::Background(),
          A("mail.test:" + std::to_string(acceptor.local_endpoint().port())));
      CO_ASSERT_TRUE(conn);
      EXPECT_TRUE(net::NeedHandshake(conn->get()));
      std::string greeting(11, '\0');
      CO_ASSERT_TRUE(co_await net::ReadFull(
          **conn, std::span(reinterpret_cast<uint8_t*>(greeting.data()), greeting.size())));
      EXPECT_EQ(greeting, "220 hello\r\n");
      EXPECT_FALSE(net::NeedHandshake(conn->get()));
      (void)(*conn)->Close();
    }());
    (*client)->Reset();
  }
}

// How streams spread over underlying connections.
TEST(MuxClient, SessionLimits) {
  testing::TcpEcho tcp;
  struct Case {
    const char* name;
    int64_t maxConnections, minStreams, maxStreams;
    int streams;
    int wantSessions;
    int wantFailures;
  } cases[] = {
      {"nothing set: eight streams per connection", 0, 0, 0, 9, 2, 0},
      {"a minimum alone is replaced by eight", 0, 2, 0, 9, 2, 0},
      {"one connection at most", 1, 2, 0, 5, 1, 0},
      {"a minimum of two", 3, 2, 0, 5, 3, 0},
      {"at most two streams on each of two", 2, 0, 2, 5, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    auto options = loop.Options(Protocol::Smux, false);
    options.maxConnections = c.maxConnections;
    options.minStreams = c.minStreams;
    options.maxStreams = c.maxStreams;
    auto client = Client::New(options);
    ASSERT_TRUE(client);
    int failures = 0;
    BlockOn(Workers::Default().Next(), [&]() -> Task<void> {
      std::vector<std::unique_ptr<net::Conn>> open;
      for (int i = 0; i < c.streams; ++i) {
        auto conn = co_await (*client)->DialContext(context::Background(),
                                                    A("e:" + std::to_string(tcp.Port())));
        if (!conn) {
          ++failures;
          continue;
        }
        open.push_back(std::move(*conn));
      }
      EXPECT_EQ((*client)->SessionCount(), static_cast<size_t>(c.wantSessions));
      for (auto& conn : open) (void)conn->Close();
    }());
    (*client)->Reset();
    EXPECT_EQ(loop.dials.load(), c.wantSessions);
    EXPECT_EQ(failures, c.wantFailures);
  }
}

}  // namespace
}  // namespace tessik::mux::mux_test
