// The gun transport against real peers on loopback: python3-grpcio servers and clients on raw
// bytes, openssl s_server (no ALPN), curl, and nghttpd -v (health-check PINGs).

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <set>
#include <thread>

#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "component/ca/ca.h"
#include "component/tls/certificate.h"
#include "component/tls/tls_conn.h"
#include "testing/coro_assert.h"
#include "testing/netbuf_test_util.h"
#include "testing/netns.h"
#include "testing/nghttpd_peer.h"
#include "testing/peer_process.h"
#include "testing/shell.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"
#include "transport/gun/gun.h"
#include "transport/vmess/tls.h"

namespace tessik::gun {
namespace {

namespace asio = boost::asio;
using ConnPtr = std::unique_ptr<net::Conn>;

const std::string kPeerScript =
    std::string(TESSIK_ENGINE_DIR) + "/transport/gun/testdata/grpc_peer.py";
const std::string kPython = "/usr/bin/python3";

bool GrpcAvailable() {
  return testing::RunProgram({kPython, "-c", "import grpc"}) == 0;
}

struct Certificate {
  testing::PemPair pair;
  std::string certPath;
  std::string keyPath;
  std::string pin;
};

Certificate MakeCertificate(const testing::TempDir& dir) {
  testing::CertSpec spec;
  spec.commonName = "gun.test";
  spec.dnsNames = {"gun.test"};
  Certificate c;
  c.pair = testing::MakeCert(spec);
  c.certPath = dir.Write("gun.crt", c.pair.cert);
  c.keyPath = dir.Write("gun.key", c.pair.key);
  c.pin = ca::CalculateFingerprint(testing::CertDer(c.pair.cert));
  return c;
}

Result<std::unique_ptr<testing::PeerProcess>> StartGrpc(const testing::TempDir& dir,
                                                        std::vector<std::string> args,
                                                        const std::string& name, uint16_t& port) {
  std::vector<std::string> argv = {kPython, kPeerScript};
  argv.insert(argv.end(), args.begin(), args.end());
  auto peer = testing::PeerProcess::Start(argv, dir.path() + "/" + name + ".log");
  if (!peer) return peer;
  auto p = (*peer)->WaitForPortLine("port ");
  if (!p) return Fail(Error::New(p.error().Text() + "\n" + (*peer)->Log()));
  port = *p;
  return peer;
}

Task<Result<ConnPtr>> DialLoopbackPort(uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(Error::FromCode(ec));
  co_return ConnPtr(net::NewTcpConn(std::move(socket)));
}

httpclient::DialFunc DialTo(uint16_t port) {
  return [port](context::ContextPtr, std::string, std::string) { return DialLoopbackPort(port); };
}

std::shared_ptr<const vmess::TLSConfig> ClientTls(const std::string& pin) {
  auto tls = std::make_shared<vmess::TLSConfig>();
  tls->Host = "gun.test";
  tls->FingerPrint = pin;
  tls->ClientFingerprint = "none";
  tls->NextProtos = {"h2"};
  return tls;
}

std::string Pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 7 + (i >> 8));
  return out;
}

Task<Status> EchoSizes(net::Conn& conn, std::vector<size_t> sizes) {
  (void)conn.SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(30)));
  for (size_t size : sizes) {
    std::string payload = Pattern(size);
    auto written = co_await conn.Write(testing::Bytes(payload));
    if (!written) co_return Fail(Error::Wrap(written.error(), "write"));
    std::string back(size, '\0');
    auto st = co_await net::ReadFull(conn, {reinterpret_cast<uint8_t*>(back.data()), size});
    if (!st) co_return Fail(Error::Wrap(st.error(), fmt::format("read {}", size)));
    if (back != payload) co_return Fail(Errorf("echo of {} bytes differs", size));
  }
  co_return Status{};
}

TEST(GunPeers, ClientToGrpcioEchoByServiceNameOverTlsAndH2c) {
  if (!GrpcAvailable()) GTEST_SKIP() << "python3-grpcio missing";
  testing::TempDir dir;
  auto cert = MakeCertificate(dir);
  for (bool tls : {false, true}) {
    uint16_t port = 0;
    std::vector<std::string> args = {"echo"};
    if (tls) args.insert(args.end(), {"--tls", cert.certPath, cert.keyPath});
    auto peer = StartGrpc(dir, args, tls ? "echo-tls" : "echo", port);
    ASSERT_TRUE(peer) << peer.error().Text();
    for (std::string name : {"", "my.svc", "/custom/path"}) {
      Config config;
      config.ServiceName = name;
      config.Host = tls ? "gun.test" : "127.0.0.1:" + std::to_string(port);
      auto transport = Transport::New(DialTo(port), tls ? ClientTls(cert.pin) : nullptr, config);
      asio::io_context io;
      auto st = testing::RunTask(io, [&]() -> Task<Status> {
        auto conn = co_await transport->Dial();
        if (!conn) co_return Fail(conn.error());
        std::vector<size_t> sizes{1, 100, 16383, 16384, 65536, 100000, 1 << 20};
        auto echoed = co_await EchoSizes(**conn, std::move(sizes));
        (void)(*conn)->Close();
        (void)transport->Close();
        co_return echoed;
      }());
      EXPECT_TRUE(st) << (tls ? "tls " : "h2c ") << "'" << name << "': " << st.error().Text()
                      << "\n"
                      << (*peer)->Log();
    }
    std::string log = (*peer)->Log();
    EXPECT_NE(log.find("call /GunService/Tun ua=grpc-go/1.36.0"), std::string::npos) << log;
    EXPECT_NE(log.find("call /my.svc/Tun"), std::string::npos) << log;
    EXPECT_NE(log.find("call /custom/path"), std::string::npos) << log;
  }
}

TEST(GunPeers, ServerWithoutAlpnFailsEveryStream) {
  if (!testing::OpensslServer::Available()) GTEST_SKIP() << "openssl missing";
  testing::TempDir dir;
  auto cert = MakeCertificate(dir);
  auto server =
      testing::OpensslServer::Start({"-cert", cert.certPath, "-key", cert.keyPath}, dir.path());
  ASSERT_TRUE(server) << server.error().Text();
  Config config;
  config.Host = "gun.test";
  auto transport = Transport::New(DialTo((*server)->port()), ClientTls(cert.pin), config);
  asio::io_context io;
  testing::RunTask(io, [&]() -> Task<void> {
    auto conn = co_await transport->Dial();
    CO_ASSERT_TRUE(conn);
    uint8_t buffer[8];
    auto n = co_await (*conn)->Read(buffer);
    CO_ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), "http2: unexpected ALPN protocol , want h2");
    (void)(*conn)->Close();
    (void)transport->Close();
  }());
}

// Distinct client connections the echo server saw, by the peer it logged.
size_t Peers(const std::string& log) {
  std::set<std::string> peers;
  size_t at = 0;
  while ((at = log.find("peer=", at)) != std::string::npos) {
    size_t end = log.find('\n', at);
    peers.insert(log.substr(at, end - at));
    at = end;
  }
  return peers.size();
}

TEST(GunPeers, PoolLimitsDecideTheConnections) {
  if (!GrpcAvailable()) GTEST_SKIP() << "python3-grpcio missing";
  testing::TempDir dir;
  struct Case {
    int maxConnections, minStreams, maxStreams, streams;
    size_t connections;
  };
  for (const Case& c : {Case{2, 0, 0, 3, 2}, Case{0, 0, 8, 9, 2}, Case{0, 0, 8, 8, 1}}) {
    uint16_t port = 0;
    auto peer = StartGrpc(dir, {"echo"}, "pool" + std::to_string(c.streams), port);
    ASSERT_TRUE(peer) << peer.error().Text();
    Config config;
    config.Host = "127.0.0.1:" + std::to_string(port);
    Client client([&] { return Transport::New(DialTo(port), nullptr, config); }, c.maxConnections,
                  c.minStreams, c.maxStreams);
    asio::io_context io;
    testing::RunTask(io, [&]() -> Task<void> {
      std::vector<ConnPtr> streams;
      for (int i = 0; i < c.streams; ++i) {
        auto conn = co_await client.Dial();
        CO_ASSERT_TRUE(conn);
        streams.push_back(std::move(*conn));
      }
      // Every stream carries a message, so that every call reaches the server.
      for (auto& s : streams) {
        std::vector<size_t> sizes{3};
        CO_ASSERT_TRUE(co_await EchoSizes(*s, std::move(sizes)));
      }
      for (auto& s : streams) (void)s->Close();
      (void)client.Close();
    }());
    EXPECT_EQ(Peers((*peer)->Log()), c.connections) << (*peer)->Log();
  }
}

// Streams opened at the same moment from several workers still share the one connection of a
// transport: a stream that finds none while another worker's dial is ending must take that
// dial's connection, not make its own.
TEST(GunPeers, StreamsFromManyWorkersShareOneConnection) {
  if (!GrpcAvailable()) GTEST_SKIP() << "python3-grpcio missing";
  testing::TempDir dir;
  uint16_t port = 0;
  auto peer = StartGrpc(dir, {"echo"}, "workers", port);
  ASSERT_TRUE(peer) << peer.error().Text();
  // The process-wide workers: they outlive the connections' own tasks.
  Workers& workers = Workers::Default();
  for (int round = 0; round < 10; ++round) {
    Config config;
    config.Host = "127.0.0.1:" + std::to_string(port);
    auto transport = Transport::New(DialTo(port), nullptr, config);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (size_t w = 0; w < workers.Size(); ++w) {
      threads.emplace_back([&, w] {
        auto executor = workers.At(w).get_executor();
        auto st = BlockOn(executor, [](std::shared_ptr<Transport> t) -> Task<Status> {
          auto conn = co_await t->Dial();
          if (!conn) co_return Fail(conn.error());
          std::vector<size_t> sizes{3};
          auto echoed = co_await EchoSizes(**conn, std::move(sizes));
          (void)(*conn)->Close();
          co_return echoed;
        }(transport));
        if (!st) failures.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    (void)transport->Close();
  }
  // One connection per round.
  EXPECT_EQ(Peers((*peer)->Log()), 10u) << (*peer)->Log();
}

TEST(GunPeers, PingIntervalProbesAnIdleConnection) {
  testing::TempDir dir;
  auto nghttpd = testing::NghttpdPeer::Start(dir, nullptr, {"-v"});
  if (!nghttpd) GTEST_SKIP() << nghttpd.error().Text();
  Config config;
  config.Host = "127.0.0.1:" + std::to_string((*nghttpd)->port);
  config.PingInterval = 1;
  auto transport = Transport::New(DialTo((*nghttpd)->port), nullptr, config);
  asio::io_context io;
  testing::RunTask(io, [&]() -> Task<void> {
    auto conn = co_await transport->Dial();
    CO_ASSERT_TRUE(conn);
    // The request is open and nothing else happens: the client probes after a second.
    for (int i = 0; i < 100; ++i) {
      if ((*nghttpd)->process->Log().find("recv PING frame") != std::string::npos) break;
      co_await testing::Sleep(std::chrono::milliseconds(100));
    }
    (void)(*conn)->Close();
    (void)transport->Close();
  }());
  EXPECT_NE((*nghttpd)->process->Log().find("recv PING frame"), std::string::npos)
      << (*nghttpd)->process->Log();
}

// Our gun server on a loopback port, served from a thread of its own, echoing every stream.
class EchoServer {
 public:
  EchoServer(const Certificate* cert, bool withFallback) : acceptor_(io_) {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    if (cert != nullptr) {
      auto settings = std::make_shared<tls::TlsSettings>();
      auto pair = tls::X509KeyPair(cert->pair.cert, cert->pair.key);
      settings->Certificates = {std::make_shared<const tls::KeyPair>(std::move(*pair))};
      settings->NextProtos = {"h2", "http/1.1"};
      tlsContext_ = *tls::TlsContext::NewServer(settings);
    }
    httpserver::Handler fallback;
    if (withFallback) {
      fallback = [](httpserver::ResponseWriter& w, httpserver::Request& r) -> Task<void> {
        std::string body = "fallback " + r.Method + " " + r.RequestURI;
        (void)co_await w.Write(testing::Bytes(body));
      };
    }
    handler_ = NewServerHandler(
        "GunService",
        [](ConnPtr stream) -> Task<void> {
          uint8_t buffer[32 * 1024];
          for (;;) {
            auto n = co_await stream->Read(buffer);
            if (!n) break;
            if (!co_await stream->Write(std::span(buffer).first(*n))) break;
          }
          (void)stream->Close();
        },
        fallback);
    live_ = 1;  // the accept loop
    Spawn(io_.get_executor(), Accept());
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stops accepting, then lets every connection the clients left end on its own before the
  // thread stops: a connection still being served at that point would never end (its frames
  // leak), which only a fault of the server explains.
  ~EchoServer() {
    asio::post(io_, [this] { acceptor_.close(); });
    bool drained =
        testing::WaitUntil([this] { return live_.load() == 0; }, std::chrono::seconds(20));
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
    EXPECT_TRUE(drained) << live_.load() << " connections still served after their clients left";
  }
  uint16_t Port() const { return port_; }

 private:
  Task<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      ConnPtr conn = net::NewTcpConn(std::move(socket));
      if (tlsContext_) conn = std::move(*tls::TlsConn::Server(std::move(conn), tlsContext_));
      live_.fetch_add(1);
      Spawn(io_.get_executor(), Serve(std::move(conn)));
    }
    live_.fetch_sub(1);
  }

  Task<void> Serve(ConnPtr conn) {
    co_await handler_(std::move(conn));
    live_.fetch_sub(1);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::shared_ptr<const tls::TlsContext> tlsContext_;
  ConnHandler handler_;
  std::atomic<int> live_{0};  // the accept loop and the connections being served
  std::thread thread_;
};

// The payloads of the "echo <hex message>" lines the peer client prints, joined (hex).
std::string EchoedPayloads(const std::string& output) {
  std::string joined;
  size_t at = 0;
  while ((at = output.find("echo 0a", at)) != std::string::npos) {
    size_t end = output.find('\n', at);
    std::string hex = output.substr(at + 7, end - at - 7);
    // Skip the varint length: bytes with the high bit set, then one without.
    size_t skip = 0;
    while (skip + 2 <= hex.size() && std::stoi(hex.substr(skip, 2), nullptr, 16) >= 0x80) {
      skip += 2;
    }
    joined += hex.substr(std::min(hex.size(), skip + 2));
    at = end;
  }
  return joined;
}

TEST(GunPeers, GrpcioClientInLockstepGetsEveryEcho) {
  if (!GrpcAvailable()) GTEST_SKIP() << "python3-grpcio missing";
  testing::TempDir dir;
  auto cert = MakeCertificate(dir);
  for (bool tls : {false, true}) {
    EchoServer server(tls ? &cert : nullptr, false);
    std::vector<std::string> argv = {kPython, kPeerScript, "client", std::to_string(server.Port()),
                                     "/GunService/Tun", "gun.test",
                                     // "abc", an empty message, 300 bytes, "xyz"
                                     "0a03616263", "-", "0aac02" + std::string(600, 'a'),
                                     "0a0378797a"};
    if (tls) argv.insert(argv.end(), {"--tls", cert.certPath});
    std::string output;
    int rc = testing::RunProgram(argv, &output);
    EXPECT_EQ(rc, 0) << output;
    // The tunnel is a byte stream: a message may come back cut into several, in order.
    EXPECT_EQ(EchoedPayloads(output), "616263" + std::string(600, 'a') + "78797a") << output;
    // The handler ends the response without trailers.
    EXPECT_NE(output.find("status UNKNOWN Stream removed"), std::string::npos) << output;
  }
}

TEST(GunPeers, CurlSeesTheTunnelAnswerAndTheFallback) {
  auto curl = testing::FindProgram("curl");
  if (!curl) GTEST_SKIP() << "curl missing";
  testing::TempDir dir;
  auto cert = MakeCertificate(dir);
  EchoServer plain(nullptr, true);
  EchoServer secured(&cert, true);
  EchoServer bare(nullptr, false);
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {*curl, "-sS", "-i", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    testing::RunProgram(argv, &output);
    return output;
  };
  std::string base = "http://127.0.0.1:" + std::to_string(plain.Port());
  std::string tunnel = run({"--http2-prior-knowledge", "-X", "POST", "-H",
                            "content-type: application/grpc+proto", base + "/GunService/Tun"});
  EXPECT_NE(tunnel.find("HTTP/2 200"), std::string::npos) << tunnel;
  EXPECT_NE(tunnel.find("content-type: application/grpc"), std::string::npos) << tunnel;
  EXPECT_NE(tunnel.find("te: trailers"), std::string::npos) << tunnel;

  std::string overTls =
      run({"--http2", "--cacert", cert.certPath, "--resolve",
           "gun.test:" + std::to_string(secured.Port()) + ":127.0.0.1", "-X", "POST", "-H",
           "content-type: application/grpc",
           "https://gun.test:" + std::to_string(secured.Port()) + "/GunService/Tun"});
  EXPECT_NE(overTls.find("HTTP/2 200"), std::string::npos) << overTls;
  EXPECT_NE(overTls.find("te: trailers"), std::string::npos) << overTls;

  std::string get = run({"--http2-prior-knowledge", base + "/GunService/Tun"});
  EXPECT_NE(get.find("fallback GET /GunService/Tun"), std::string::npos) << get;
  std::string slash = run({"--http2-prior-knowledge", "-X", "POST", "-H",
                           "content-type: application/grpc", base + "/GunService/Tun/"});
  EXPECT_NE(slash.find("fallback POST /GunService/Tun/"), std::string::npos) << slash;
  // HTTP/1.1 and the h2c upgrade reach the same handler.
  std::string h1 = run({base + "/other"});
  EXPECT_NE(h1.find("HTTP/1.1 200"), std::string::npos) << h1;
  EXPECT_NE(h1.find("fallback GET /other"), std::string::npos) << h1;
  std::string upgraded = run({"--http2", base + "/upgraded"});
  EXPECT_NE(upgraded.find("HTTP/1.1 101"), std::string::npos) << upgraded;
  EXPECT_NE(upgraded.find("HTTP/2 200"), std::string::npos) << upgraded;
  EXPECT_NE(upgraded.find("fallback GET /upgraded"), std::string::npos) << upgraded;

  std::string missing =
      run({"--http2-prior-knowledge", "http://127.0.0.1:" + std::to_string(bare.Port()) + "/x"});
  EXPECT_NE(missing.find("HTTP/2 404"), std::string::npos) << missing;
  EXPECT_NE(missing.find("404 page not found"), std::string::npos) << missing;
}

TEST(GunPeers, OurClientToOurServerOverTls) {
  testing::TempDir dir;
  auto cert = MakeCertificate(dir);
  EchoServer server(&cert, false);
  Config config;
  config.Host = "gun.test";
  auto transport = Transport::New(DialTo(server.Port()), ClientTls(cert.pin), config);
  asio::io_context io;
  auto st = testing::RunTask(io, [&]() -> Task<Status> {
    auto first = co_await transport->Dial();
    auto second = co_await transport->Dial();
    if (!first || !second) co_return Fail("dial");
    std::vector<size_t> firstSizes{0, 1, 70000};
    std::vector<size_t> secondSizes{5, 1 << 20};
    if (auto e = co_await EchoSizes(**first, std::move(firstSizes)); !e) co_return e;
    if (auto e = co_await EchoSizes(**second, std::move(secondSizes)); !e) co_return e;
    (void)(*first)->Close();
    (void)(*second)->Close();
    (void)transport->Close();
    co_return Status{};
  }());
  EXPECT_TRUE(st) << st.error().Text();
}

}  // namespace
}  // namespace tessik::gun
