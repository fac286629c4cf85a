// The VLESS server of a configured "vless" listener: v2ray's VLESS outbound (no flow) over TLS
// and WebSocket in TLS, with UDP and its mux; our own client with the Vision flow, tunnelled
// TLS going direct (also over the "encryption" layer on plain TCP); the refusals of raw requests,
// which get no byte back; the start errors.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include "common/base64/base64.h"
#include "common/net/copy.h"
#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/engine/mlkem.h"
#include "component/tls/tls_conn.h"
#include "listener/listener.h"
#include "listener/sing_vless/server.h"
#include "testing/adapter_route.h"
#include "testing/bulk_body.h"
#include "testing/bulk_origin.h"
#include "testing/dns_peers.h"
#include "testing/ech_keys.h"
#include "testing/engine_tunnel.h"
#include "testing/peer_process.h"
#include "testing/raw_client.h"
#include "testing/record_tunnel.h"
#include "testing/shadowsocks_peers.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"
#include "testing/web_peers.h"
#include "transport/vless/vless.h"

namespace tessik::listener {
namespace {

using namespace std::chrono_literals;
using testing::ExitedWith;
using testing::Ran;

constexpr char kAlice[] = "6a4bd1f2-3c5e-4f70-8a91-b2c3d4e5f607";
constexpr char kBob[] = "7b5ce2a3-4d6f-4081-9ba2-c3d4e5f60718";

nlohmann::json Users() {
  return {{{"username", "alice"}, {"uuid", kAlice}, {"flow", "xtls-rprx-vision"}},
          {{"username", "bob"}, {"uuid", kBob}}};
}

// A "vless" entry on a free port, started on `tunnel`; the listener, or null.
InboundListenerPtr Start(std::shared_ptr<constant::Tunnel> tunnel, nlohmann::json extra,
                         uint16_t* port) {
  *port = testing::FreeLoopbackPort();
  nlohmann::json entry = {{"type", "vless"},
                          {"name", "vl"},
                          {"listen", "127.0.0.1"},
                          {"port", *port},
                          {"users", Users()}};
  entry.update(extra);
  auto l = ParseListener(utils::Value::parse(entry.dump()));
  EXPECT_TRUE(l) << l.error().Text();
  if (!l) return nullptr;
  auto st = (*l)->Listen(std::move(tunnel));
  EXPECT_TRUE(st) << st.error().Text();
  if (!st) return nullptr;
  return *l;
}

class VlessServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAllowLan(false);
    cert_ = testing::MakeCert({.commonName = "vless.test", .dnsNames = {"vless.test"}});
  }
  nlohmann::json Tls() { return {{"certificate", cert_.cert}, {"private-key", cert_.key}}; }

  testing::TempDir dir_;
  testing::PemPair cert_;
};

TEST_F(VlessServerTest, V2rayVlessOutboundCarriesTcpDigAndMux) {
  auto origin = testing::BulkOrigin::Start();
  auto v2ray = testing::FindProgram("v2ray");
  auto dig = testing::ProgramPath("dig");
  std::string why;
  auto dns = testing::DnsmasqPeer::Start({"--address=/vl.test/192.0.2.62"}, why);
  if (!origin || !v2ray || dig.empty() || !dns) {
    GTEST_SKIP() << "nginx, curl, v2ray, dig or dnsmasq missing: " << why;
  }
  testing::EngineTunnel tunnel;
  struct Case {
    std::string name;
    bool ws;
    bool mux;
  } cases[] = {{"tls", false, false}, {"ws+tls", true, false}, {"tls+mux", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json extra = Tls();
    if (c.ws) extra["ws-path"] = "/vl";
    uint16_t port = 0;
    auto l = Start(tunnel.Ptr(), extra, &port);
    ASSERT_NE(l, nullptr);
    uint16_t socksPort = testing::FreeLoopbackPort();
    uint16_t dnsPort = testing::FreeDnsPort();
    nlohmann::json outbound = {
        {"protocol", "vless"},
        {"settings",
         {{"vnext",
           {{{"address", "127.0.0.1"},
             {"port", port},
             {"users", {{{"id", kBob}, {"encryption", "none"}}}}}}}}},
        {"streamSettings",
         {{"security", "tls"},
          {"tlsSettings", {{"serverName", "vless.test"}, {"allowInsecure", true}}}}}};
    if (c.ws) {
      outbound["streamSettings"]["network"] = "ws";
      outbound["streamSettings"]["wsSettings"] = {{"path", "/vl"}};
    }
    if (c.mux) outbound["mux"] = {{"enabled", true}, {"concurrency", 4}};
    nlohmann::json config = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         {{{"listen", "127.0.0.1"}, {"port", socksPort}, {"protocol", "socks"}},
          {{"listen", "127.0.0.1"},
           {"port", dnsPort},
           {"protocol", "dokodemo-door"},
           {"settings", {{"address", "127.0.0.1"}, {"port", dns->port()}, {"network", "udp"}}}}}},
        {"outbounds", {outbound}},
    };
    std::string path = dir_.Write("v2ray-" + c.name + ".json", config.dump());
    auto process =
        testing::PeerProcess::Start({*v2ray, "-config", path}, dir_.path() + "/" + c.name + ".log");
    ASSERT_TRUE(process) << process.error().Text();
    ASSERT_TRUE((*process)->WaitAccepting(socksPort));
    std::string body;
    Ran ran = (*origin)->Fetch(socksPort, &body);
    EXPECT_TRUE(ExitedWith(ran, 0)) << ran.out;
    EXPECT_TRUE(body == testing::TenMiBBody());
    bool answered = testing::DigAnswers(dnsPort, "vl.test", "192.0.2.62");
    EXPECT_TRUE(answered) << (*process)->Log();
    (void)l->Close();
  }
}

// Our VLESS client with the Vision flow against our server: tunnelled TLS 1.3 echoes a
// megabyte byte for byte (both ends copy its records directly after the handshake), and the
// tunnel sees alice. Over WebSocket the client refuses the flow.
TEST_F(VlessServerTest, OurVisionClientTunnelsTls) {
  auto inner = testing::MakeCert({.commonName = "inner.test", .dnsNames = {"inner.test"}});
  auto pair = tls::X509KeyPair(inner.cert, inner.key);
  ASSERT_TRUE(pair);
  auto innerSettings = std::make_shared<tls::TlsSettings>();
  innerSettings->Certificates.push_back(std::make_shared<tls::KeyPair>(std::move(*pair)));
  auto innerServer = tls::TlsContext::NewServer(innerSettings);
  ASSERT_TRUE(innerServer);
  std::shared_ptr<const tls::TlsContext> serverCtx = *innerServer;
  // The tunnel's end: a TLS server that echoes.
  auto tunnel = std::make_shared<testing::RecordTunnel>(
      [serverCtx](std::unique_ptr<net::Conn> conn, constant::MetadataPtr) -> Task<void> {
        auto tlsConn = tls::TlsConn::Server(std::move(conn), serverCtx);
        if (!tlsConn) co_return;
        co_await testing::RecordTunnel::Echo(std::move(*tlsConn));
      });
  // The "encryption" layer stands in for TLS: its keys, X25519 then ML-KEM-768.
  std::vector<uint8_t> x25519(32), seed(64);
  tls::engine::RandomBytes(x25519);
  tls::engine::RandomBytes(seed);
  auto xKey = tls::engine::EcdhKey::FromX25519Private(x25519);
  ASSERT_TRUE(xKey);
  auto kem =
      tls::engine::mlkem::KeyGenInternal(std::span(seed).first(32), std::span(seed).subspan(32));
  const auto b64 = [](std::span<const uint8_t> b) {
    return base64::Encode(b, base64::RawURLEncoding);
  };
  const std::string decryption = "mlkem768x25519plus.random.600s." + b64(x25519) + "." + b64(seed);
  const std::string encryption =
      "mlkem768x25519plus.random.0rtt." + b64((*xKey)->Public()) + "." + b64(kem.encapsulationKey);
  for (const char* mode : {"tcp", "ws", "encryption"}) {
    SCOPED_TRACE(mode);
    const bool ws = std::string_view(mode) == "ws";
    const bool encrypted = std::string_view(mode) == "encryption";
    nlohmann::json extra = Tls();
    if (ws) extra["ws-path"] = "/vl";
    if (encrypted) extra = {{"decryption", decryption}};
    uint16_t port = 0;
    auto l = Start(tunnel, extra, &port);
    ASSERT_NE(l, nullptr);
    nlohmann::json map = {{"type", "vless"},
                          {"name", "c"},
                          {"server", "127.0.0.1"},
                          {"port", port},
                          {"uuid", kAlice},
                          {"flow", "xtls-rprx-vision"},
                          {"tls", true},
                          {"servername", "vless.test"},
                          {"skip-cert-verify", true}};
    if (ws) {
      map["network"] = "ws";
      map["ws-opts"] = {{"path", "/vl"}};
    }
    if (encrypted) {
      map.erase("tls");
      map["encryption"] = encryption;
    }
    auto proxy = testing::MustParse(utils::Value::parse(map.dump()));
    ASSERT_NE(proxy, nullptr);
    if (ws) {
      auto dialError = testing::DialError(proxy, testing::Destination("192.0.2.36", 443));
      EXPECT_NE(
          dialError.find("failed to use vision, maybe \"tls\" is not enable and \"encryption\" "
                         "is empty"),
          std::string::npos)
          << dialError;
      (void)l->Close();
      continue;
    }
    for (int round = 0; round < (encrypted ? 2 : 1); ++round) {
      const size_t before = tunnel->Connections().size();
      bool echoed = false;
      BlockOn(Workers::Default().Next(), [&]() -> Task<void> {
        auto conn = co_await proxy->DialContext(context::Background(),
                                                testing::Destination("192.0.2.36", 443));
        if (!conn) co_return;
        (void)(*conn)->SetDeadline(net::DeadlineAfter(20s));
        auto settings = std::make_shared<tls::TlsSettings>();
        settings->ServerName = "inner.test";
        settings->RootCAs = tls::CertPool::New();
        settings->RootCAs->AppendCertsFromPEM(inner.cert);
        auto ctx = tls::TlsContext::NewClient(settings);
        if (!ctx) co_return;
        auto innerConn = tls::TlsConn::Client(std::move(*conn), *ctx);
        if (!innerConn) co_return;
        auto data = testing::Pattern(1 << 20, 13);
        auto got = co_await testing::EchoThrough(**innerConn, data);
        echoed = got && *got == data;
        (void)(*innerConn)->Close();
      }());
      EXPECT_TRUE(echoed);
      ASSERT_TRUE(tunnel->WaitConnections(before + 1));
      EXPECT_EQ(tunnel->Connections().back()->InUser, "alice");
      EXPECT_EQ(tunnel->Connections().back()->InName, "vl");
    }
    (void)l->Close();
  }
}

// Our Vision client through our server to nginx over HTTPS, the server's tunnel relaying to
// DIRECT: over TLS with a certificate and over REALITY, ten megabytes arrive intact; with TLS
// 1.3 inside, both ends copy nginx's records directly (a relay then moves the raw sockets),
// with TLS 1.2 they stay inside the outer layer.
TEST_F(VlessServerTest, VisionFetchesHttpsOverTlsAndReality) {
  testing::TempDir root;
  root.Write("big.bin", testing::TenMiBBody());
  auto originCert = testing::MakeCert({.commonName = "origin", .ipAddresses = {"127.0.0.1"}});
  auto nginx = testing::NginxTlsOrigin::Start(root.path(), originCert, "TLSv1.2 TLSv1.3");
  if (!nginx) GTEST_SKIP() << nginx.error().Text();
  const uint16_t https = (*nginx)->httpsPort;
  auto realityKey = tls::engine::EcdhKey::Generate(tls::X25519);
  ASSERT_TRUE(realityKey);
  testing::EngineTunnel tunnel;
  struct Case {
    bool reality;
    bool inner13;  // TLS 1.3 between the client and nginx: both ends go direct
  } cases[] = {{false, true}, {true, true}, {false, false}, {true, false}};
  for (const auto& [reality, inner13] : cases) {
    SCOPED_TRACE(std::string(reality ? "reality" : "tls") + (inner13 ? ", TLS 1.3" : ", TLS 1.2"));
    nlohmann::json extra = Tls();
    nlohmann::json map = {{"type", "vless"},
                          {"name", "c"},
                          {"server", "127.0.0.1"},
                          {"uuid", kAlice},
                          {"flow", "xtls-rprx-vision"},
                          {"tls", true},
                          {"client-fingerprint", "chrome"}};
    if (reality) {
      extra = {
          {"reality-config",
           {{"dest", "127.0.0.1:" + std::to_string(https)},
            {"private-key", base64::Encode((*realityKey)->RawPrivate(), base64::RawURLEncoding)},
            {"short-id", {"ab"}},
            {"server-names", {"dest.test"}}}}};
      map["servername"] = "dest.test";
      map["reality-opts"] = {
          {"public-key", base64::Encode((*realityKey)->Public(), base64::RawURLEncoding)},
          {"short-id", "ab"}};
    } else {
      map["servername"] = "vless.test";
      map["skip-cert-verify"] = true;
    }
    uint16_t port = 0;
    auto l = Start(tunnel.Ptr(), extra, &port);
    ASSERT_NE(l, nullptr);
    map["port"] = port;
    auto proxy = testing::MustParse(utils::Value::parse(map.dump()));
    ASSERT_NE(proxy, nullptr);
    std::string response;
    BlockOn(Workers::Default().Next(), [&]() -> Task<void> {
      auto conn = co_await proxy->DialContext(context::Background(),
                                              testing::Destination("127.0.0.1", https));
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().Text());
      if (!conn) co_return;
      (void)(*conn)->SetDeadline(net::DeadlineAfter(60s));
      auto settings = std::make_shared<tls::TlsSettings>();
      settings->ServerName = "127.0.0.1";
      settings->InsecureSkipVerify = true;
      if (!inner13) settings->MaxVersion = tls::VersionTLS12;
      auto ctx = tls::TlsContext::NewClient(settings);
      if (!ctx) co_return;
      net::Conn* outer = conn->get();
      auto inner = tls::TlsConn::Client(std::move(*conn), *ctx);
      if (!inner) co_return;
      std::string request = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      if (!co_await (*inner)->Write(
              std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()))) {
        co_return;
      }
      std::vector<uint8_t> chunk(65536);
      for (;;) {
        auto n = co_await (*inner)->Read(chunk);
        if (!n) break;
        response.append(reinterpret_cast<const char*>(chunk.data()), *n);
      }
      // Direct in both directions: a copy would read and write the socket itself. Inner TLS
      // 1.2 keeps going through the outer layer.
      EXPECT_EQ(dynamic_cast<net::TcpConn*>(net::UnwrapReader(outer)) != nullptr, inner13);
      EXPECT_EQ(dynamic_cast<net::TcpConn*>(net::UnwrapWriter(outer)) != nullptr, inner13);
      (void)(*inner)->Close();
    }());
    const size_t bodyAt = response.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    EXPECT_TRUE(response.substr(bodyAt + 4) == testing::TenMiBBody()) << response.size();
    (void)l->Close();
  }
}

// A request header as a client writes it: version, id, addons with `flow`, command, target.
std::string Header(uint8_t version, const char* uuid, const std::string& flow, uint8_t command) {
  std::string out(1, static_cast<char>(version));
  auto id = utils::UUIDMap(uuid);
  out.append(id.bytes.begin(), id.bytes.end());
  auto addons = vless::Addons{.Flow = flow, .Seed = {}}.Marshal();
  out.push_back(static_cast<char>(addons.size()));
  out.append(addons.begin(), addons.end());
  out.push_back(static_cast<char>(command));
  if (command != 3) out.append(std::string("\x01\xbb\x01\xc0\x00\x02\x24", 7));
  return out;
}

// Sends `bytes` inside TLS and returns what came back before the server closed.
Result<std::string> SendOverTls(uint16_t port, const std::string& bytes) {
  return BlockOn(Workers::Default().Next(), [&]() -> Task<Result<std::string>> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail("connect");
    auto settings = std::make_shared<tls::TlsSettings>();
    settings->ServerName = "vless.test";
    settings->InsecureSkipVerify = true;
    auto ctx = tls::TlsContext::NewClient(settings);
    if (!ctx) co_return Fail(ctx.error());
    auto conn = tls::TlsConn::Client(net::NewTcpConn(std::move(socket)), *ctx);
    if (!conn) co_return Fail(conn.error());
    (void)(*conn)->SetDeadline(net::DeadlineAfter(10s));
    auto n = co_await (*conn)->Write(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!n) co_return Fail(n.error());
    // A client that stops mid-request: its end is seen as a short read.
    (void)co_await (*conn)->CloseNotify();
    std::string back;
    std::vector<uint8_t> chunk(4096);
    for (;;) {
      auto got = co_await (*conn)->Read(chunk);
      if (!got) {
        if (Is(got.error(), ErrTimeout())) co_return Fail("still open");
        break;
      }
      back.append(reinterpret_cast<const char*>(chunk.data()), *got);
    }
    (void)(*conn)->Close();
    co_return back;
  }());
}

// Each refusal closes the connection with nothing sent back; the two users without a name keep
// a flow each (the first one's Vision request is served).
TEST_F(VlessServerTest, RefusalsGetNoByteBack) {
  auto tunnel = std::make_shared<testing::RecordTunnel>();
  uint16_t port = 0;
  nlohmann::json extra = Tls();
  extra["users"] = {{{"uuid", kAlice}, {"flow", "xtls-rprx-vision"}}, {{"uuid", kBob}}};
  auto l = Start(tunnel, extra, &port);
  ASSERT_NE(l, nullptr);
  const char* stranger = "0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f";
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"unknown UUID", Header(0, stranger, "", 1)},
      {"version 1", Header(1, kBob, "", 1)},
      {"flow for a user without one", Header(0, kBob, "xtls-rprx-vision", 1)},
      {"unknown flow", Header(0, kAlice, "xtls-rprx-direct", 1)},
      {"UDP with Vision", Header(0, kAlice, "xtls-rprx-vision", 2)},
      {"unknown command", Header(0, kBob, "", 7)},
      {"truncated header", Header(0, kBob, "", 1).substr(0, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = SendOverTls(port, c.bytes);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, "");
  }
  EXPECT_TRUE(tunnel->Connections().empty());

  // Alice's Vision request is accepted although a later unnamed user has no flow: the tunnel
  // gets her stream.
  auto accepted = std::async(std::launch::async, [&] {
    return SendOverTls(port, Header(0, kAlice, "xtls-rprx-vision", 1));
  });
  EXPECT_TRUE(tunnel->WaitConnections(1));
  (void)l->Close();
  accepted.wait();
}

// One client's bytes towards `to`, recorded on the way: a forwarder on a free port.
struct Recorder {
  uint16_t port = 0;
  std::shared_ptr<std::string> upstream = std::make_shared<std::string>();
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

Recorder StartRecorder(uint16_t to) {
  Recorder r;
  auto executor = Workers::Default().Next();
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      executor, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  r.port = acceptor->local_endpoint().port();
  Spawn(executor, [acceptor, to, r]() -> Task<void> {
    auto [ec, client] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::ip::tcp::socket server(co_await asio::this_coro::executor);
    auto [ec2] = co_await server.async_connect({asio::ip::address_v4::loopback(), to},
                                               asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return;
    auto near = std::shared_ptr<net::Conn>(net::NewTcpConn(std::move(client)));
    auto far = std::shared_ptr<net::Conn>(net::NewTcpConn(std::move(server)));
    auto executor = co_await asio::this_coro::executor;
    Spawn(executor, [near, far]() -> Task<void> {
      std::vector<uint8_t> chunk(16384);
      for (;;) {
        auto n = co_await far->Read(chunk);
        if (!n || !co_await near->Write(std::span(chunk).first(*n))) break;
      }
      (void)near->Close();
    });
    std::vector<uint8_t> chunk(16384);
    for (;;) {
      auto n = co_await near->Read(chunk);
      if (!n) break;
      r.upstream->append(reinterpret_cast<const char*>(chunk.data()), *n);
      if (!co_await far->Write(std::span(chunk).first(*n))) break;
    }
    (void)far->Close();
    *r.done = true;
  });
  return r;
}

// "ech-key" puts the engine's server role in front: the engine's ECH client reaches the server
// naming only the public name on the wire, and a client without ECH gets the certificate.
TEST_F(VlessServerTest, EchKeyServesThroughTheEnginesServerRole) {
  testing::EchKeys ech = testing::MakeEchKeys("public.test");
  std::string pem = testing::EchKeysPem(ech);
  auto cert =
      testing::MakeCert({.commonName = "inner.test", .dnsNames = {"inner.test", "public.test"}});
  auto tunnel = std::make_shared<testing::RecordTunnel>();
  uint16_t port = 0;
  auto l = Start(tunnel, {{"certificate", cert.cert}, {"private-key", cert.key}, {"ech-key", pem}},
                 &port);
  ASSERT_NE(l, nullptr);
  for (bool withEch : {true, false}) {
    SCOPED_TRACE(withEch ? "ECH" : "no ECH");
    Recorder recorder = StartRecorder(port);
    nlohmann::json map = {{"type", "vless"},
                          {"name", "c"},
                          {"server", "127.0.0.1"},
                          {"port", recorder.port},
                          {"uuid", kBob},
                          {"tls", true},
                          {"servername", "inner.test"},
                          {"skip-cert-verify", true},
                          {"client-fingerprint", "chrome"}};
    if (withEch) {
      map["ech-opts"] = {{"enable", true},
                         {"config", base64::Encode(ech.configList, base64::StdEncoding)}};
    }
    auto proxy = testing::MustParse(utils::Value::parse(map.dump()));
    ASSERT_NE(proxy, nullptr);
    bool echoed = false;
    BlockOn(Workers::Default().Next(), [&]() -> Task<void> {
      auto conn = co_await proxy->DialContext(context::Background(),
                                              testing::Destination("192.0.2.38", 7003));
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().Text());
      if (!conn) co_return;
      (void)(*conn)->SetDeadline(net::DeadlineAfter(20s));
      auto data = testing::Pattern(100000, 3);
      auto got = co_await testing::EchoThrough(**conn, data);
      echoed = got && *got == data;
      (void)(*conn)->Close();
    }());
    EXPECT_TRUE(echoed);
    ASSERT_TRUE(testing::WaitUntil([&] { return recorder.done->load(); }, 10s));
    const bool innerNameSeen = recorder.upstream->find("inner.test") != std::string::npos;
    EXPECT_EQ(innerNameSeen, !withEch);
    EXPECT_NE(recorder.upstream->find(withEch ? "public.test" : "inner.test"), std::string::npos);
  }
  (void)l->Close();
}

// Our VLESS client through our VLESS server over XHTTP, every mode over HTTP/2 in TLS, HTTP/1.1
// in TLS and cleartext HTTP/2 (the "encryption" layer standing in for TLS): bytes echo intact
// and the tunnel sees the user.
TEST_F(VlessServerTest, OurClientOverXhttpEveryModeAndCarrier) {
  constexpr size_t kBytes = 3 << 20;
  // The target echoes the pattern and then ends the stream: a packet-up server cannot tell
  // that its client left while its target stays silent.
  auto tunnel = std::make_shared<testing::RecordTunnel>(
      [](std::unique_ptr<net::Conn> conn, constant::MetadataPtr) -> Task<void> {
        std::vector<uint8_t> buffer(64 * 1024);
        for (size_t echoed = 0; echoed < kBytes;) {
          auto n = co_await conn->Read(buffer);
          if (!n) break;
          if (!co_await conn->Write(std::span(buffer.data(), *n))) break;
          echoed += *n;
        }
        (void)conn->Close();
      });
  std::vector<uint8_t> x25519(32);
  tls::engine::RandomBytes(x25519);
  auto xKey = tls::engine::EcdhKey::FromX25519Private(x25519);
  ASSERT_TRUE(xKey);
  const auto b64 = [](std::span<const uint8_t> b) {
    return base64::Encode(b, base64::RawURLEncoding);
  };
  const std::string decryption = "mlkem768x25519plus.native.600s." + b64(x25519);
  const std::string encryption = "mlkem768x25519plus.native.1rtt." + b64((*xKey)->Public());
  for (const char* carrier : {"h2", "http/1.1", "h2c"}) {
    const bool h2c = std::string_view(carrier) == "h2c";
    nlohmann::json extra = h2c ? nlohmann::json{{"decryption", decryption}} : Tls();
    extra["xhttp-config"] = {{"path", "/xh"}};
    uint16_t port = 0;
    auto l = Start(tunnel, extra, &port);
    ASSERT_NE(l, nullptr);
    for (const char* mode : {"stream-one", "stream-up", "packet-up"}) {
      SCOPED_TRACE(std::string(carrier) + " " + mode);
      // Posts of the default megabyte: over HTTP/2 in TLS a post's last DATA frame often ends a
      // read of the server's.
      nlohmann::json map = {{"type", "vless"},
                            {"name", "c"},
                            {"server", "127.0.0.1"},
                            {"port", port},
                            {"uuid", kBob},
                            {"network", "xhttp"},
                            {"xhttp-opts", {{"path", "/xh"}, {"mode", mode}}}};
      if (h2c) {
        map["encryption"] = encryption;
      } else {
        map["tls"] = true;
        map["servername"] = "vless.test";
        map["skip-cert-verify"] = true;
        map["alpn"] = {carrier};
      }
      auto proxy = testing::MustParse(utils::Value::parse(map.dump()));
      ASSERT_NE(proxy, nullptr);
      const size_t before = tunnel->Connections().size();
      bool echoed = false;
      std::string failure;
      BlockOn(Workers::Default().Next(), [&]() -> Task<void> {
        auto conn = co_await proxy->DialContext(context::Background(),
                                                testing::Destination("192.0.2.36", 80));
        if (!conn) {
          failure = conn.error().Text();
          co_return;
        }
        (void)(*conn)->SetDeadline(net::DeadlineAfter(20s));
        auto data = testing::Pattern(kBytes, 7);
        auto got = co_await testing::EchoThrough(**conn, data);
        if (!got) failure = got.error().Text();
        echoed = got && *got == data;
        (void)(*conn)->Close();
      }());
      EXPECT_TRUE(echoed) << failure;
      ASSERT_TRUE(tunnel->WaitConnections(before + 1));
      EXPECT_EQ(tunnel->Connections().back()->InUser, "bob");
      (void)proxy->Close();
    }
    (void)l->Close();
  }
}

// One server with WebSocket, gRPC and XHTTP: each request goes to its carrier (XHTTP first,
// then gRPC, then the WebSocket route).
TEST_F(VlessServerTest, WsGrpcAndXhttpShareOneServer) {
  auto tunnel = std::make_shared<testing::RecordTunnel>();
  nlohmann::json extra = Tls();
  extra["ws-path"] = "/ws";
  extra["grpc-service-name"] = "gs";
  extra["xhttp-config"] = {{"path", "/xh"}};
  uint16_t port = 0;
  auto l = Start(tunnel, extra, &port);
  ASSERT_NE(l, nullptr);
  const nlohmann::json carriers[] = {
      {{"network", "ws"}, {"ws-opts", {{"path", "/ws"}}}},
      {{"network", "grpc"}, {"grpc-opts", {{"grpc-service-name", "gs"}}}},
      {{"network", "xhttp"}, {"xhttp-opts", {{"path", "/xh"}, {"mode", "stream-one"}}}},
      // The download on a second transport of its own, by "download-settings".
      {{"network", "xhttp"},
       {"xhttp-opts",
        {{"path", "/xh"},
         {"mode", "stream-up"},
         {"download-settings", {{"server", "127.0.0.1"}, {"port", port}, {"path", "/xh"}}}}}},
  };
  for (const auto& carrier : carriers) {
    SCOPED_TRACE(carrier.dump());
    nlohmann::json map = {
        {"type", "vless"}, {"name", "c"}, {"server", "127.0.0.1"},      {"port", port},
        {"uuid", kBob},    {"tls", true}, {"servername", "vless.test"}, {"skip-cert-verify", true}};
    map.update(carrier);
    auto proxy = testing::MustParse(utils::Value::parse(map.dump()));
    ASSERT_NE(proxy, nullptr);
    bool echoed = false;
    BlockOn(Workers::Default().Next(), [&]() -> Task<void> {
      auto conn = co_await proxy->DialContext(context::Background(),
                                              testing::Destination("192.0.2.36", 80));
      if (!conn) co_return;
      (void)(*conn)->SetDeadline(net::DeadlineAfter(20s));
      auto data = testing::Pattern(64 << 10, 5);
      auto got = co_await testing::EchoThrough(**conn, data);
      echoed = got && *got == data;
      (void)(*conn)->Close();
    }());
    EXPECT_TRUE(echoed);
    (void)proxy->Close();
  }
  (void)l->Close();
}

TEST_F(VlessServerTest, StartErrors) {
  struct Case {
    nlohmann::json extra;
    std::string error;
  } cases[] = {
      {nlohmann::json::object(),
       "disallow using Vless without any certificates/reality/decryption config"},
      {{{"xhttp-config", {{"mode", "Auto"}}}}, "unsupported xhttp mode"},
      {{{"certificate", "c"},
        {"private-key", "k"},
        {"xhttp-config", {{"path", "/x"}, {"sc-max-buffered-posts", "0"}}}},
       "invalid sc-max-buffered-posts: must be greater than zero"},
      {{{"decryption", "mlkem768x25519plus.native.600"}},
       "invaild vless decryption value: mlkem768x25519plus.native.600"},
  };
  testing::EngineTunnel tunnel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    uint16_t port = testing::FreeLoopbackPort();
    nlohmann::json entry = {{"type", "vless"},
                            {"name", "bad"},
                            {"listen", "127.0.0.1"},
                            {"port", port},
                            {"users", Users()}};
    entry.update(c.extra);
    auto l = ParseListener(utils::Value::parse(entry.dump()));
    ASSERT_TRUE(l) << l.error().Text();
    auto st = (*l)->Listen(tunnel.Ptr());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_TRUE((*l)->Address().empty());
    // Nothing is left listening on the port.
    testing::RawClient probe("127.0.0.1", port);
    EXPECT_FALSE(probe.Ok());
  }
  auto missing = ParseListener(
      utils::Value::parse(R"({"type":"vless","name":"m","listen":"127.0.0.1","port":1})"));
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace tessik::listener
