// The Vision flow: its frames and cuts, the recognition of the tunnelled TLS, and our client
// against a server end of the same flow over both TLS stacks, with real tunnelled TLS and with
// scripted records that pick the suite.

#include "transport/vless/vision/vision.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>

#include "common/net/copy.h"
#include "common/net/first_write_conn.h"
#include "common/net/io.h"
#include "common/net/read_waiter.h"
#include "common/net/socket_conn.h"
#include "common/sync/channel.h"
#include "component/tls/engine/conn.h"
#include "component/tls/mimic.h"
#include "component/tls/tls_conn.h"
#include "testing/run_task.h"
#include "testing/tls_peer.h"
#include "transport/vless/vless.h"

namespace tessik::vision {
namespace {

using asio::ip::tcp;

constexpr char kUuid[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed);
  return out;
}

// `content` framed in a buffer with the room a frame needs, as the flow frames it.
std::vector<uint8_t> Framed(std::span<const uint8_t> content, uint8_t command,
                            std::optional<utils::UUID>& uuid, bool longPadding) {
  auto b = buf::NewSize(21 + content.size() + 1400);
  b.Reset(21);
  b.Write(content);
  detail::ApplyPadding(b, command, uuid, detail::DrawPadding(content.size(), longPadding));
  return {b.Bytes().begin(), b.Bytes().end()};
}

TEST(VisionFrames, PaddingLengths) {
  utils::UUID id = utils::UUIDMap(kUuid);
  for (int round = 0; round < 50; ++round) {
    std::optional<utils::UUID> once = id;
    auto empty = Framed({}, 0, once, true);
    EXPECT_FALSE(once.has_value());
    ASSERT_GE(empty.size(), 21u);
    EXPECT_TRUE(std::equal(id.bytes.begin(), id.bytes.end(), empty.begin()));
    size_t padding = static_cast<size_t>(empty[19] << 8 | empty[20]);
    EXPECT_EQ(empty[16], 0);
    EXPECT_EQ(empty[17] << 8 | empty[18], 0);
    EXPECT_GE(padding, 900u);
    EXPECT_LT(padding, 1400u);
    EXPECT_EQ(empty.size(), 21 + padding);

    auto content = Pattern(100, 1);
    auto shortPad = Framed(content, 1, once, false);
    size_t p = static_cast<size_t>(shortPad[3] << 8 | shortPad[4]);
    EXPECT_LT(p, 256u);
    EXPECT_EQ(shortPad[0], 1);
    EXPECT_EQ(shortPad.size(), 5 + 100 + p);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), shortPad.begin() + 5));

    auto big = Pattern(900, 2);
    auto noPad = Framed(big, 2, once, true);
    EXPECT_EQ(noPad.size(), 5u + 900u);
  }
}

TEST(VisionFrames, ReshapeCuts) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<size_t> want;
  };
  auto marked = std::vector<uint8_t>(12000, 0);
  marked[5000] = 0x17, marked[5001] = 0x03, marked[5002] = 0x03;
  auto late = std::vector<uint8_t>(12000, 0);
  late[9000] = 0x17, late[9001] = 0x03, late[9002] = 0x03;
  Case cases[] = {
      {"short", std::vector<uint8_t>(8170, 0), {8170}},
      {"no record marks", std::vector<uint8_t>(20000, 0), {4096, 4096, 4096, 7712}},
      {"cut at the last record", marked, {5000, 7000}},
      {"last record too far", late, {4096, 7904}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::ReshapeLengths(c.bytes), c.want) << c.name;
}

// A ServerHello record: session ID of `sessionIdLen` bytes, the suite, supported_versions 1.3
// when `tls13`.
std::vector<uint8_t> ServerHello(uint16_t suite, bool tls13, uint8_t sessionIdLen = 32) {
  std::vector<uint8_t> body = {0x03, 0x03};
  body.resize(body.size() + 32, 0x5A);
  body.push_back(sessionIdLen);
  body.resize(body.size() + sessionIdLen, 0x11);
  body.push_back(static_cast<uint8_t>(suite >> 8));
  body.push_back(static_cast<uint8_t>(suite));
  body.push_back(0);
  std::vector<uint8_t> ext;
  if (tls13) ext = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
  ext.insert(ext.end(), {0x00, 0x33, 0x00, 0x24, 0x00, 0x1D, 0x00, 0x20});
  ext.resize(ext.size() + 32, 0x42);
  body.push_back(static_cast<uint8_t>(ext.size() >> 8));
  body.push_back(static_cast<uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<uint8_t> hs = {0x02, 0, static_cast<uint8_t>(body.size() >> 8),
                             static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  std::vector<uint8_t> record = {0x16, 0x03, 0x03, static_cast<uint8_t>(hs.size() >> 8),
                                 static_cast<uint8_t>(hs.size())};
  record.insert(record.end(), hs.begin(), hs.end());
  return record;
}

TEST(VisionFilter, ServerHelloDecidesDirectCopy) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    bool enable;
    uint16_t cipher;
  };
  auto cut = ServerHello(0x1301, true, 200);
  cut.resize(200);  // the suite would lie beyond the bytes seen
  Case cases[] = {
      {"TLS 1.3, AES-128-GCM", ServerHello(0x1301, true), true, 0x1301},
      {"TLS 1.3, ChaCha20", ServerHello(0x1303, true), true, 0x1303},
      {"TLS 1.3, CCM_8 stays inside", ServerHello(0x1305, true), false, 0x1305},
      {"TLS 1.2", ServerHello(0xC02F, false), false, 0xC02F},
      {"session ID length beyond the bytes", cut, false, 0},
  };
  for (const auto& c : cases) {
    detail::TlsFilter f;
    f.Filter(c.bytes);
    EXPECT_TRUE(f.isTLS) << c.name;
    EXPECT_TRUE(f.isTLS12orAbove) << c.name;
    EXPECT_EQ(f.enableXTLS, c.enable) << c.name;
    EXPECT_EQ(f.cipher, c.cipher) << c.name;
  }
  detail::TlsFilter clientHello;
  std::vector<uint8_t> hello = {0x16, 0x03, 0x01, 0x00, 0x10, 0x01, 0, 0, 0x0C};
  clientHello.Filter(hello);
  EXPECT_TRUE(clientHello.isTLS);
  EXPECT_FALSE(clientHello.isTLS12orAbove);
  EXPECT_EQ(clientHello.packetsToFilter, 7);
}

// --- our client against a server end of the flow over a real TCP connection

enum class Outer { OpenSSL, Engine };

struct Ends {
  std::unique_ptr<net::Conn> client;  // the Vision stream of the client
  std::unique_ptr<net::Conn> server;  // the Vision stream of the server
  net::Conn* clientRaw = nullptr;
  net::Conn* serverRaw = nullptr;
};

// The server's VLESS stream: the response header goes with the first write.
class ServerVless final : public net::FirstWriteConn {
 public:
  using FirstWriteConn::FirstWriteConn;

 private:
  Result<std::vector<uint8_t>> FirstMessage(std::span<const uint8_t> payload) const override {
    std::vector<uint8_t> out = {0, 0};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
};

class VisionTunnel : public ::testing::Test {
 public:
  void SetUp() override {
    ca_ = testing::MakeCert({.commonName = "vision ca", .isCA = true});
    leaf_ =
        testing::MakeCert({.commonName = "vision", .dnsNames = {"vision.test"}, .issuer = &ca_});
    auto pair = tls::X509KeyPair(leaf_.cert, leaf_.key);
    ASSERT_TRUE(pair.has_value());
    serverSettings_ = std::make_shared<tls::TlsSettings>();
    serverSettings_->Certificates.push_back(std::make_shared<tls::KeyPair>(std::move(*pair)));
  }

  std::shared_ptr<tls::TlsSettings> ClientSettings() const {
    auto s = std::make_shared<tls::TlsSettings>();
    s->ServerName = "vision.test";
    s->RootCAs = tls::CertPool::New();
    s->RootCAs->AppendCertsFromPEM(ca_.cert);
    return s;
  }

  template <typename C, typename S>
  static Task<Status> HandshakeBoth(C& client, S& server) {
    auto executor = co_await asio::this_coro::executor;
    auto serverHs = std::make_shared<sync::Channel<Status>>(1);
    S* sp = &server;
    Spawn(executor, [sp, serverHs]() -> Task<void> {
      (void)co_await serverHs->Send(co_await sp->Handshake());
    });
    if (auto hs = co_await client.Handshake(); !hs) co_return Fail(hs.error());
    if (auto hs = co_await serverHs->Receive(); !hs || !*hs) co_return Fail("server handshake");
    co_return Status{};
  }

  // The outer TLS of `outer` on both sides, the VLESS header read by the server, and the flow
  // on both ends.
  Task<Result<Ends>> Open(Outer outer) {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket clientSocket(executor);
    co_await clientSocket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket serverSocket = co_await acceptor.async_accept(asio::use_awaitable);
    auto clientTcp = net::NewTcpConn(std::move(clientSocket));
    auto serverTcp = net::NewTcpConn(std::move(serverSocket));
    Ends ends;
    ends.clientRaw = clientTcp.get();
    ends.serverRaw = serverTcp.get();

    std::unique_ptr<net::Conn> clientTls;
    std::unique_ptr<net::Conn> serverTls;
    if (outer == Outer::OpenSSL) {
      auto cctx = tls::TlsContext::NewClient(ClientSettings());
      auto sctx = tls::TlsContext::NewServer(serverSettings_);
      if (!cctx || !sctx) co_return Fail("contexts");
      auto c = tls::TlsConn::Client(std::move(clientTcp), *cctx);
      auto s = tls::TlsConn::Server(std::move(serverTcp), *sctx);
      if (!c || !s) co_return Fail("tls conns");
      if (auto hs = co_await HandshakeBoth(**c, **s); !hs) co_return Fail(hs.error());
      clientTls = std::move(*c);
      serverTls = std::move(*s);
    } else {
      auto c = tls::Client(std::move(clientTcp), tls::UConfig(*ClientSettings()));
      auto s = tls::engine::ServerConn::New(std::move(serverTcp), {.settings = serverSettings_});
      if (!c || !s) co_return Fail("engine conns");
      if (auto hs = co_await HandshakeBoth(**c, **s); !hs) co_return Fail(hs.error());
      clientTls = std::move(*c);
      serverTls = std::move(*s);
    }

    auto client = vless::Client::New(kUuid, vless::Addons{.Flow = vless::XRV, .Seed = {}});
    if (!client) co_return Fail(client.error());
    auto stream = (*client)->StreamConn(
        std::move(clientTls), vless::DstAddr::From({net::IpAddr::V4Loopback(), 443}, false, false));
    if (!stream) co_return Fail(stream.error());
    ends.client = std::move(*stream);

    // The header leaves with the client's first write (the first padded frame): the server
    // reads it once that write is under way.
    serverTls_ = std::move(serverTls);
    co_return ends;
  }

  // Reads the VLESS request and puts the flow on the server end.
  Task<Status> Accept(Ends& ends) {
    uint8_t head[18];
    if (auto st = co_await net::ReadFull(*serverTls_, head); !st) co_return st;
    std::vector<uint8_t> addons(head[17]);
    if (auto st = co_await net::ReadFull(*serverTls_, addons); !st) co_return st;
    auto parsed = vless::Addons::Unmarshal(addons);
    if (!parsed || parsed->Flow != vless::XRV) co_return Fail("no vision flow in the request");
    uint8_t rest[4 + 4];  // command, port, type 1, IPv4
    if (auto st = co_await net::ReadFull(*serverTls_, rest); !st) co_return st;
    net::Conn* beneath = serverTls_.get();
    std::unique_ptr<net::Conn> stream = std::make_unique<ServerVless>(std::move(serverTls_));
    auto vision = NewConn(stream, beneath, utils::UUIDMap(kUuid));
    if (!vision) co_return Fail(vision.error());
    ends.server = std::move(*vision);
    co_return Status{};
  }

  testing::PemPair ca_;
  testing::PemPair leaf_;
  std::shared_ptr<tls::TlsSettings> serverSettings_;
  std::unique_ptr<net::Conn> serverTls_;
};

Task<Status> WriteAll(net::Conn& conn, const std::vector<uint8_t>& bytes) {
  auto n = co_await conn.Write(bytes);
  if (!n) co_return Fail(n.error());
  co_return Status{};
}

Task<Result<std::vector<uint8_t>>> ReadN(net::Conn& conn, size_t n) {
  std::vector<uint8_t> out(n);
  if (auto st = co_await net::ReadFull(conn, out); !st) co_return Fail(st.error());
  co_return out;
}

// Scripted tunnelled TLS: a ClientHello, the ServerHello picking `suite`, then application
// records each way. Returns whether both ends went direct.
struct ScriptOutcome {
  bool clientDirect = false;
  bool serverDirect = false;
  bool bytesExact = false;
  // The client's headroom hints before anything went, and at the end.
  size_t frontAtStart = 0, rearAtStart = 0, frontAtEnd = 0, rearAtEnd = 0;
  // Whether a copy into the client must ask again whether it may write around it.
  bool recheckAtStart = false, recheckAtEnd = true;
};

bool WriterMayStepAside(net::Conn& conn) {
  auto* p = net::LayerCast<net::PossiblyReplaceableWriter>(&conn);
  return p != nullptr && p->WriterPossiblyReplaceable();
}

std::pair<size_t, size_t> HeadroomOf(net::Conn& conn) {
  auto* h = net::LayerCast<net::Headroom>(&conn);
  if (h == nullptr) return {0, 0};
  return {h->FrontHeadroom(), h->RearHeadroom()};
}

ScriptOutcome RunScript(VisionTunnel& t, Outer outer, uint16_t suite) {
  return testing::RunTask([&]() -> Task<ScriptOutcome> {
    ScriptOutcome out;
    auto ends = co_await t.Open(outer);
    EXPECT_TRUE(ends.has_value()) << (ends ? "" : ends.error().Text());
    if (!ends) co_return out;
    std::tie(out.frontAtStart, out.rearAtStart) = HeadroomOf(*ends->client);
    out.recheckAtStart = WriterMayStepAside(*ends->client);
    std::vector<uint8_t> hello = {0x16, 0x03, 0x01, 0x00, 0x30, 0x01};
    hello.resize(0x35, 0x07);
    if (!co_await WriteAll(*ends->client, hello)) co_return out;
    if (!co_await t.Accept(*ends)) co_return out;
    auto gotHello = co_await ReadN(*ends->server, hello.size());
    bool exact = gotHello && *gotHello == hello;

    auto serverHello = ServerHello(suite, true);
    // The server's flight: ServerHello and its first encrypted records in one write.
    std::vector<uint8_t> flight = serverHello;
    std::vector<uint8_t> app = {0x17, 0x03, 0x03, 0x01, 0x00};
    auto appBody = Pattern(256, 9);
    app.insert(app.end(), appBody.begin(), appBody.end());
    if (!co_await WriteAll(*ends->server, flight)) co_return out;
    auto gotFlight = co_await ReadN(*ends->client, flight.size());
    exact = exact && gotFlight && *gotFlight == flight;
    if (!co_await WriteAll(*ends->server, app)) co_return out;
    auto gotApp = co_await ReadN(*ends->client, app.size());
    exact = exact && gotApp && *gotApp == app;

    // Bulk both ways: application records of 16 KiB.
    std::vector<uint8_t> bulk;
    for (int i = 0; i < 64; ++i) {
      bulk.insert(bulk.end(), {0x17, 0x03, 0x03, 0x40, 0x00});
      auto body = Pattern(0x4000, static_cast<uint8_t>(i));
      bulk.insert(bulk.end(), body.begin(), body.end());
    }
    auto executor = co_await asio::this_coro::executor;
    auto sent = std::make_shared<sync::Channel<Status>>(1);
    net::Conn* client = ends->client.get();
    Spawn(executor, [client, &bulk, sent]() -> Task<void> {
      (void)co_await sent->Send(co_await WriteAll(*client, bulk));
    });
    auto up = co_await ReadN(*ends->server, bulk.size());
    auto upSent = co_await sent->Receive();
    exact = exact && up && *up == bulk && upSent && *upSent;
    if (!co_await WriteAll(*ends->server, bulk)) co_return out;
    auto down = co_await ReadN(*ends->client, bulk.size());
    exact = exact && down && *down == bulk;

    out.bytesExact = exact;
    std::tie(out.frontAtEnd, out.rearAtEnd) = HeadroomOf(*ends->client);
    out.recheckAtEnd = WriterMayStepAside(*ends->client);
    out.clientDirect = ends->client->WriterReplaceable() && ends->client->ReaderReplaceable() &&
                       ends->client->Upstream() == ends->clientRaw;
    out.serverDirect = ends->server->WriterReplaceable() && ends->server->ReaderReplaceable() &&
                       ends->server->Upstream() == ends->serverRaw;
    (void)ends->client->Close();
    (void)ends->server->Close();
    co_return out;
  }());
}

TEST_F(VisionTunnel, SuiteDecidesDirectCopyOverBothStacks) {
  struct Case {
    Outer outer;
    uint16_t suite;
    bool direct;
  } cases[] = {
      {Outer::OpenSSL, 0x1301, true},
      {Outer::OpenSSL, 0x1305, false},
      {Outer::Engine, 0x1302, true},
      {Outer::Engine, 0x1305, false},
  };
  for (const auto& c : cases) {
    auto out = RunScript(*this, c.outer, c.suite);
    std::string name =
        (c.outer == Outer::OpenSSL ? "openssl " : "engine ") + std::to_string(c.suite);
    EXPECT_TRUE(out.bytesExact) << name;
    EXPECT_EQ(out.clientDirect, c.direct) << name;
    EXPECT_EQ(out.serverDirect, c.direct) << name;
    // Until its padding ends either way, a copy into the flow asks after each chunk.
    EXPECT_TRUE(out.recheckAtStart) << name;
    EXPECT_FALSE(out.recheckAtEnd) << name;
    // A frame header with the UUID and up to 1,399 bytes of padding at first; once padding
    // has stopped, only the fixed hints of a frame without the UUID.
    EXPECT_EQ(out.frontAtStart, 21u) << name;
    EXPECT_EQ(out.rearAtStart, 1400u) << name;
    EXPECT_EQ(out.frontAtEnd, 5u) << name;
    EXPECT_EQ(out.rearAtEnd, 1400u) << name;
  }
}

// Real TLS 1.3 inside the tunnel: a megabyte each way arrives intact after both ends went
// direct.
TEST_F(VisionTunnel, RealTunnelledTls) {
  for (Outer outer : {Outer::OpenSSL, Outer::Engine}) {
    bool ok = testing::RunTask([&]() -> Task<bool> {
      auto ends = co_await Open(outer);
      EXPECT_TRUE(ends.has_value());
      if (!ends) co_return false;
      net::Conn* clientVision = ends->client.get();
      auto innerServerSettings = serverSettings_;
      auto cctx = tls::TlsContext::NewClient(ClientSettings());
      auto sctx = tls::TlsContext::NewServer(innerServerSettings);
      if (!cctx || !sctx) co_return false;
      auto innerClient = tls::TlsConn::Client(std::move(ends->client), *cctx);
      if (!innerClient) co_return false;
      auto executor = co_await asio::this_coro::executor;
      auto served = std::make_shared<sync::Channel<Status>>(1);
      auto* self = this;
      Ends* e = &*ends;
      Spawn(executor, [self, e, sctx, served]() -> Task<void> {
        if (auto st = co_await self->Accept(*e); !st) {
          (void)co_await served->Send(st);
          co_return;
        }
        auto inner = tls::TlsConn::Server(std::move(e->server), *sctx);
        if (!inner) {
          (void)co_await served->Send(Fail("inner server"));
          co_return;
        }
        // Echo a megabyte.
        std::vector<uint8_t> chunk(20000);
        size_t total = 0;
        while (total < (1u << 20)) {
          auto n = co_await (*inner)->Read(chunk);
          if (!n) {
            (void)co_await served->Send(Fail(n.error()));
            co_return;
          }
          total += *n;
          if (!co_await (*inner)->Write(std::span<const uint8_t>(chunk.data(), *n))) break;
        }
        (void)co_await served->Send(Status{});
      });
      auto block = Pattern(1 << 20, 3);
      auto reader = std::make_shared<sync::Channel<Result<std::vector<uint8_t>>>>(1);
      net::Conn* ic = innerClient->get();
      Spawn(executor, [ic, reader]() -> Task<void> {
        (void)co_await reader->Send(co_await ReadN(*ic, 1 << 20));
      });
      auto written = co_await WriteAll(**innerClient, block);
      EXPECT_TRUE(written) << (written ? "" : written.error().Text());
      auto back = co_await reader->Receive();
      auto status = co_await served->Receive();
      EXPECT_TRUE(status && *status) << (status && !*status ? status->error().Text() : "");
      bool exact = back && *back && **back == block;
      EXPECT_TRUE(exact);
      EXPECT_TRUE(clientVision->WriterReplaceable());
      EXPECT_TRUE(clientVision->ReaderReplaceable());
      EXPECT_EQ(clientVision->Upstream(), ends->clientRaw);
      (void)(*innerClient)->Close();
      co_return exact;
    }());
    EXPECT_TRUE(ok) << (outer == Outer::OpenSSL ? "openssl" : "engine");
  }
}

// A server whose first frame carries another UUID: the client's read fails, delivering nothing.
TEST_F(VisionTunnel, UnknownUuidFromTheServer) {
  testing::RunTask([&]() -> Task<bool> {
    auto ends = co_await Open(Outer::OpenSSL);
    EXPECT_TRUE(ends.has_value());
    if (!ends) co_return false;
    std::vector<uint8_t> hello = {0x16, 0x03, 0x01, 0x00, 0x10, 0x01, 0, 0, 0x0C};
    EXPECT_TRUE(co_await WriteAll(*ends->client, hello));
    uint8_t head[18];
    EXPECT_TRUE(co_await net::ReadFull(*serverTls_, head));
    std::vector<uint8_t> skip(head[17] + 8);
    EXPECT_TRUE(co_await net::ReadFull(*serverTls_, skip));
    std::vector<uint8_t> frame = {0, 0};
    auto other = utils::UUIDMap("someone else");
    frame.insert(frame.end(), other.bytes.begin(), other.bytes.end());
    frame.insert(frame.end(), {0, 0, 3, 0, 0, 'a', 'b', 'c'});
    EXPECT_TRUE(co_await WriteAll(*serverTls_, frame));
    std::vector<uint8_t> buffer(100);
    auto n = co_await ends->client->Read(buffer);
    EXPECT_FALSE(n.has_value());
    if (!n) {
      EXPECT_EQ(n.error().Text(), "XTLS Vision server responded unknown UUID: " + other.String());
    }
    (void)ends->client->Close();
    serverTls_.reset();
    co_return true;
  }());
}

// Without TLS or encryption beneath VLESS the flow is refused before anything is sent.
TEST(VisionRefusal, NoSecureLayer) {
  testing::RunTask([]() -> Task<bool> {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket socket(executor);
    co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto client = vless::Client::New(kUuid, vless::Addons{.Flow = vless::XRV, .Seed = {}});
    EXPECT_TRUE(client.has_value());
    auto stream =
        (*client)->StreamConn(net::NewTcpConn(std::move(socket)),
                              vless::DstAddr::From({net::IpAddr::V4Loopback(), 443}, false, false));
    EXPECT_FALSE(stream.has_value());
    if (!stream) {
      EXPECT_TRUE(Is(stream.error(), ErrNoSecureLayer())) << stream.error().Text();
    }
    co_return true;
  }());
}

}  // namespace
}  // namespace tessik::vision
