// The trust-tunnel client over HTTP/2 against our service (in the clear, the dial standing in
// for the TLS one), its answers and time-out, and the pool's rules.

#include "transport/trusttunnel/client.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "common/httpserver/server.h"
#include "common/net/deadline/pipe.h"
#include "common/net/io.h"
#include "common/net/relay.h"
#include "common/net/socket_conn.h"
#include "testing/peer_process.h"
#include "testing/quic_pair.h"
#include "testing/run_bounded.h"
#include "testing/shadowsocks_peers.h"
#include "testing/wait.h"
#include "transport/trusttunnel/protocol.h"
#include "transport/trusttunnel/service.h"

namespace tessik::trusttunnel {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Serves every accepted connection with `serve` on the listener's worker.
struct LoopbackServer {
  using Serve = std::function<Task<void>(std::unique_ptr<net::Conn>)>;
  explicit LoopbackServer(Serve serve) {
    worker = Workers::Default().Next();
    auto l = net::TcpListener::Listen(worker, {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!l) return;
    listener = std::shared_ptr<net::TcpListener>(std::move(*l));
    port = listener->Addr().Port();
    Spawn(worker, Loop(listener, std::move(serve)));
  }
  ~LoopbackServer() {
    if (listener) {
      BlockOn(worker, [](std::shared_ptr<net::TcpListener> l) -> Task<void> {
        (void)l->Close();
        co_return;
      }(listener));
    }
  }
  static Task<void> Loop(std::shared_ptr<net::TcpListener> l, Serve serve) {
    for (;;) {
      auto conn = co_await l->Accept();
      if (!conn) co_return;
      Spawn(co_await asio::this_coro::executor, serve(std::move(*conn)));
    }
  }
  asio::any_io_executor worker;
  std::shared_ptr<net::TcpListener> listener;
  uint16_t port = 0;
};

ClientOptions Options(uint16_t port, std::string password = "pw") {
  ClientOptions o;
  o.DialTLS = [port](context::ContextPtr, std::string,
                     std::string) -> Task<Result<std::unique_ptr<net::Conn>>> {
    co_return co_await testing::DialTcp(port);
  };
  o.Server = "127.0.0.1:" + std::to_string(port);
  o.Username = "alice";
  o.Password = std::move(password);
  return o;
}

// One datagram to `ip` port 53 through the echo service, and its answer from there.
Task<Status> EchoPacket(net::PacketConn& pc, std::string ip) {
  const auto to = net::Addr::Udp(*net::IpAddr::Parse(ip), 53);
  if (!co_await pc.WriteTo(Bytes("query"), to)) co_return Fail("packet write failed");
  std::vector<uint8_t> buf(64);
  auto r = co_await pc.ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r->n), "query");
  EXPECT_EQ(r->from, to);
  co_return Status{};
}

// The addresses the service's last stream tunnel had.
struct SeenAddrs {
  std::mutex mu;
  std::string local, remote;
};

std::shared_ptr<Service> EchoService(std::shared_ptr<SeenAddrs> seen = nullptr) {
  auto service = std::make_shared<Service>(
      [seen](std::unique_ptr<net::Conn> conn, Metadata) -> Task<void> {
        if (seen) {
          std::lock_guard lock(seen->mu);
          seen->local = conn->LocalAddr().String();
          seen->remote = conn->RemoteAddr().String();
        }
        std::vector<uint8_t> buf(16384);
        for (;;) {
          auto n = co_await conn->Read(buf);
          if (!n) break;
          if (!co_await conn->Write(std::span(buf).first(*n))) break;
        }
      },
      [](std::unique_ptr<net::PacketConn> pc, Metadata) -> Task<void> {
        std::vector<uint8_t> buf(2048);
        for (;;) {
          auto r = co_await pc->ReadFrom(buf);
          if (!r) break;
          if (!co_await pc->WriteTo(std::span(buf).first(r->n), r->from)) break;
        }
      });
  service->UpdateUsers({{"alice", "pw"}});
  return service;
}

// A stream tunnel of the service: the first `pieces` bytes of `*sent` written to it in turn,
// then `*sent` through a relay from a destination that sends it and ends.
Task<void> RelayDownload(std::unique_ptr<net::Conn> conn, std::vector<size_t> pieces,
                         const std::string* sent) {
  for (size_t n : pieces) {
    if (!co_await conn->Write(Bytes(sent->substr(0, n)))) co_return;
  }
  auto [near, far] = deadline::Pipe();
  std::shared_ptr<net::Conn> destination = std::move(far);
  // Named first: GCC 12 copies a temporary in an expression with co_await bitwise.
  auto executor = co_await asio::this_coro::executor;
  Spawn(executor, [destination, sent]() -> Task<void> {
    (void)co_await destination->Write(Bytes(*sent));
    (void)destination->Close();
  });
  co_await net::Relay(std::move(conn), std::move(near));
}

// A service whose stream tunnels run RelayDownload; `*sent` outlives it.
std::shared_ptr<Service> RelayingService(std::vector<size_t> pieces, const std::string* sent) {
  auto service = std::make_shared<Service>(
      [pieces, sent](std::unique_ptr<net::Conn> conn, Metadata) {
        return RelayDownload(std::move(conn), pieces, sent);
      },
      nullptr);
  service->UpdateUsers({{"alice", "pw"}});
  return service;
}

TEST(TrustTunnelClient, TunnelsThroughOurService) {
  auto service = EchoService();
  LoopbackServer server(
      [service](std::unique_ptr<net::Conn> c) { return service->ServeConn(std::move(c)); });
  ASSERT_NE(server.port, 0);
  auto client = Client::New(context::Background(), Options(server.port));
  ASSERT_TRUE(client) << client.error().Text();
  auto worker = Workers::Default().Next();
  auto done = BlockOn(worker, [&]() -> Task<Status> {
    // Written before the answer: the bytes go out with the request.
    auto conn = (*client)->Dial("example.com:80");
    EXPECT_EQ((*client)->Count(), 1);
    if (!co_await conn->Write(Bytes("ping"))) co_return Fail("write failed");
    std::vector<uint8_t> got(4);
    if (auto st = co_await net::ReadFull(*conn, got); !st) co_return Fail(st.error());
    EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
    EXPECT_EQ(conn->RemoteAddr().Port(), server.port);

    auto pc = (*client)->ListenPacket();
    if (auto st = co_await EchoPacket(*pc, "::1"); !st) co_return Fail(st.error());
    auto named = co_await pc->WriteTo(Bytes("x"), net::Addr::Domain("example.com", 53));
    EXPECT_FALSE(named);
    EXPECT_EQ((*client)->Count(), 2);
    (void)conn->Close();
    (void)conn->Close();
    (void)pc->Close();
    EXPECT_EQ((*client)->Count(), 0);
    EXPECT_TRUE(co_await (*client)->HealthCheck(context::Background()));
    co_return Status{};
  }());
  ASSERT_TRUE(done) << done.error().Text();
  (*client)->Close();
}

// The connection reports its addresses on its own worker while the tunnels' owners read them
// from theirs: every look sees no address yet or the whole pair, never a torn one.
TEST(TrustTunnelClient, AddressesReadWhileTheConnectionReportsThem) {
  auto service = EchoService();
  LoopbackServer server(
      [service](std::unique_ptr<net::Conn> c) { return service->ServeConn(std::move(c)); });
  auto client = Client::New(context::Background(), Options(server.port));
  ASSERT_TRUE(client);
  const std::string serverAddr = "127.0.0.1:" + std::to_string(server.port);
  constexpr int kTunnels = 200;
  std::vector<std::unique_ptr<net::Conn>> conns;
  for (int i = 0; i < kTunnels; ++i) conns.push_back((*client)->Dial("example.com:80"));
  int reported = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (reported < kTunnels && std::chrono::steady_clock::now() < until) {
    reported = 0;
    for (const auto& c : conns) {
      const net::Addr remote = c->RemoteAddr();
      if (!remote.IsValid()) continue;
      ++reported;
      ASSERT_EQ(remote.String(), serverAddr);
      ASSERT_TRUE(c->LocalAddr().IsValid());
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(reported, kTunnels);
  for (auto& c : conns) (void)c->Close();
  (*client)->Close();
}

// The destination ends first (as iperf3's server does after a download): the service's relay
// closes the tunnel while its other direction waits on the request body, and the client reads
// the last bytes and then the end.
TEST(TrustTunnelClient, TheDestinationsEndReachesTheClient) {
  const std::string bye = "bye";
  auto service = RelayingService({}, &bye);
  LoopbackServer server(
      [service](std::unique_ptr<net::Conn> c) { return service->ServeConn(std::move(c)); });
  auto client = Client::New(context::Background(), Options(server.port));
  ASSERT_TRUE(client);
  auto done = BlockOn(Workers::Default().Next(), [&]() -> Task<Status> {
    auto conn = (*client)->Dial("example.com:80");
    // Bounds the test: a tunnel that never ends is closed, and its read fails otherwise.
    (void)conn->SetReadDeadline(net::DeadlineAfter(20s));
    std::vector<uint8_t> got(3);
    if (auto st = co_await net::ReadFull(*conn, got); !st) co_return Fail(st.error());
    EXPECT_EQ(std::string(got.begin(), got.end()), "bye");
    uint8_t b[8];
    auto end = co_await conn->Read(b);
    EXPECT_FALSE(end);
    if (!end) {
      EXPECT_TRUE(Is(end.error(), ErrEOF())) << end.error().Text();
    }
    co_return Status{};
  }());
  EXPECT_TRUE(done) << done.error().Text();
  (*client)->Close();
}

// A relay's upload into a tunnel: its blocks may still wait in the request's pipe when the
// user's program ends its side, yet every byte reaches the destination, and the destination's
// answer, sent only after that end, still comes back (the end half-closes the tunnel).
TEST(TrustTunnelClient, AnUploadArrivesWholeAndTheAnswerAfterItsEnd) {
  auto service = std::make_shared<Service>(
      [](std::unique_ptr<net::Conn> conn, Metadata) -> Task<void> {
        uint64_t sum = 0, count = 0;
        std::vector<uint8_t> buf(65536);
        for (;;) {
          auto n = co_await conn->Read(buf);
          if (!n) break;
          for (size_t i = 0; i < *n; ++i) sum = sum * 31 + buf[i];
          count += *n;
        }
        const std::string answer = std::to_string(count) + " " + std::to_string(sum);
        (void)co_await conn->Write(Bytes(answer));
      },
      nullptr);
  service->UpdateUsers({{"alice", "pw"}});
  LoopbackServer server(
      [service](std::unique_ptr<net::Conn> c) { return service->ServeConn(std::move(c)); });
  ASSERT_NE(server.port, 0);
  auto client = Client::New(context::Background(), Options(server.port));
  ASSERT_TRUE(client) << client.error().Text();
  LoopbackServer entry([&client](std::unique_ptr<net::Conn> local) -> Task<void> {
    co_await net::Relay(std::move(local), (*client)->Dial("example.com:80"));
  });
  ASSERT_NE(entry.port, 0);
  std::string upload(3 << 20, '\0');
  uint64_t sum = 0;
  for (size_t i = 0; i < upload.size(); ++i) {
    upload[i] = static_cast<char>(i * 7 + i / 4096);
    sum = sum * 31 + static_cast<uint8_t>(upload[i]);
  }
  auto done = BlockOn(Workers::Default().Next(), [&]() -> Task<Result<std::string>> {
    auto conn = co_await testing::DialTcp(entry.port);
    if (!conn) co_return Fail(conn.error());
    // Bounds the test: a tunnel that never answers fails the read.
    (void)(*conn)->SetDeadline(net::DeadlineAfter(20s));
    if (!co_await (*conn)->Write(Bytes(upload))) co_return Fail("upload failed");
    net::closeWrite(**conn);
    std::string answer;
    uint8_t b[256];
    for (;;) {
      auto n = co_await (*conn)->Read(b);
      if (!n) {
        if (!Is(n.error(), ErrEOF())) co_return Fail(n.error());
        break;
      }
      answer.append(reinterpret_cast<const char*>(b), *n);
    }
    co_return answer;
  }());
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(*done, std::to_string(upload.size()) + " " + std::to_string(sum));
  (*client)->Close();
}

// A relay's download out of a tunnel: the service's relay reads the destination into blocks
// with room for a frame header, which go out as whole DATA frames from where they lie, between
// frames of copied writes (the destination's odd-sized first pieces); every byte arrives, in
// order.
TEST(TrustTunnelClient, ADownloadArrivesWholeFromTheRelaysBlocks) {
  std::string download(3 << 20, '\0');
  for (size_t i = 0; i < download.size(); ++i) {
    download[i] = static_cast<char>(i * 7 + i / 4096);
  }
  // Small writes first: the relay has not started, so they are copied into frames.
  auto service = RelayingService({1, 9, 16383}, &download);
  LoopbackServer server(
      [service](std::unique_ptr<net::Conn> c) { return service->ServeConn(std::move(c)); });
  ASSERT_NE(server.port, 0);
  auto client = Client::New(context::Background(), Options(server.port));
  ASSERT_TRUE(client) << client.error().Text();
  std::string want = download.substr(0, 1) + download.substr(0, 9) + download.substr(0, 16383);
  want += download;
  auto done = BlockOn(Workers::Default().Next(), [&]() -> Task<Result<std::string>> {
    auto conn = (*client)->Dial("example.com:80");
    // Bounds the test: a tunnel that never ends fails the read.
    (void)conn->SetReadDeadline(net::DeadlineAfter(20s));
    std::string got;
    std::vector<uint8_t> b(50000);
    for (;;) {
      auto n = co_await conn->Read(b);
      if (!n) {
        if (!Is(n.error(), ErrEOF())) co_return Fail(n.error());
        break;
      }
      got.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    co_return got;
  }());
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->size(), want.size());
  EXPECT_TRUE(*done == want);
  (*client)->Close();
}

// A refused login fails the reads with the status and the writes with the closed pipe; a
// close before the answer fails a waiting read as a closed connection.
TEST(TrustTunnelClient, RefusedAndClosedTunnels) {
  auto service = EchoService();
  LoopbackServer server(
      [service](std::unique_ptr<net::Conn> c) { return service->ServeConn(std::move(c)); });
  auto client = Client::New(context::Background(), Options(server.port, "wrong"));
  ASSERT_TRUE(client);
  auto worker = Workers::Default().Next();
  BlockOn(worker, [&]() -> Task<void> {
    auto conn = (*client)->Dial("example.com:80");
    uint8_t b[8];
    auto r = co_await conn->Read(b);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "unexpected status code: 407");
    }
    auto w = co_await conn->Write(Bytes("late"));
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_TRUE(Is(w.error(), ErrClosedPipe())) << w.error().Text();
    }
    auto st = co_await (*client)->HealthCheck(context::Background());
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_EQ(st.error().Text(), "unexpected status code: 407");
    }
  }());

  // Nothing answers: the read waits until the tunnel is closed.
  LoopbackServer silent([](std::unique_ptr<net::Conn> c) -> Task<void> {
    std::vector<uint8_t> buf(4096);
    while (co_await c->Read(buf)) {
    }
  });
  auto quiet = Client::New(context::Background(), Options(silent.port));
  ASSERT_TRUE(quiet);
  auto conn = (*quiet)->Dial("example.com:80");
  auto* raw = conn.get();
  auto read = std::make_shared<std::optional<Result<size_t>>>();
  Spawn(worker, [raw, read]() -> Task<void> {
    uint8_t b[8];
    read->emplace(co_await raw->Read(b));
  });
  (void)conn->Close();
  ASSERT_TRUE(testing::WaitUntil([&] { return read->has_value(); }, 10s));
  ASSERT_FALSE(**read);
  EXPECT_EQ((**read).error().Text(), "use of closed network connection");
  conn.reset();
  (*client)->Close();
  (*quiet)->Close();
}

// One deadline for reads and writes, which closes the tunnel when it passes; a zero time drops
// it, a past one closes at once and a zero time afterwards does not reopen.
TEST(TrustTunnelClient, DeadlineClosesTheTunnel) {
  auto service = EchoService();
  LoopbackServer server(
      [service](std::unique_ptr<net::Conn> c) { return service->ServeConn(std::move(c)); });
  auto client = Client::New(context::Background(), Options(server.port));
  ASSERT_TRUE(client);
  auto done = BlockOn(Workers::Default().Next(), [&]() -> Task<Status> {
    auto echo = [](net::Conn& conn) -> Task<Status> {
      if (!co_await conn.Write(Bytes("ping"))) co_return Fail("write failed");
      std::vector<uint8_t> got(4);
      co_return co_await net::ReadFull(conn, got);
    };
    auto conn = (*client)->Dial("example.com:80");
    if (auto st = co_await echo(*conn); !st) co_return Fail(st.error());
    // Dropped before it passed: the tunnel outlives it.
    (void)conn->SetReadDeadline(net::DeadlineAfter(100ms));
    (void)conn->SetDeadline(net::kNoDeadline);
    asio::steady_timer pause(co_await asio::this_coro::executor, 300ms);
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (auto st = co_await echo(*conn); !st) co_return Fail(st.error());
    EXPECT_EQ((*client)->Count(), 1);

    // A blocked read ends when the deadline passes, as a closed tunnel's read does.
    const auto start = std::chrono::steady_clock::now();
    (void)conn->SetWriteDeadline(net::DeadlineAfter(200ms));
    uint8_t b[8];
    auto r = co_await conn->Read(b);
    EXPECT_FALSE(r);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    auto w = co_await conn->Write(Bytes("late"));
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_TRUE(Is(w.error(), ErrClosedPipe())) << w.error().Text();
    }
    EXPECT_EQ((*client)->Count(), 0);

    auto second = (*client)->Dial("example.com:80");
    (void)second->SetReadDeadline(net::Clock::now() - 1s);
    (void)second->SetReadDeadline(net::kNoDeadline);
    EXPECT_FALSE(co_await second->Read(b));
    EXPECT_EQ((*client)->Count(), 0);
    co_return Status{};
  }());
  EXPECT_TRUE(done) << done.error().Text();
  (*client)->Close();
}

// A CONNECT answered only after 6 s fails with the cancellation of its 5-second bound.
TEST(TrustTunnelClient, ConnectAnsweredTooLate) {
  LoopbackServer slow([](std::unique_ptr<net::Conn> c) -> Task<void> {
    // Named first: a temporary inside the awaited call would be copied bitwise (GCC 12).
    httpserver::Handler late = [](httpserver::ResponseWriter& w,
                                  httpserver::Request&) -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 6s);
      (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)co_await w.WriteHeader(200);
    };
    co_await httpserver::ServeConn(std::move(c), late);
  });
  auto client = Client::New(context::Background(), Options(slow.port));
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  auto r = BlockOn(Workers::Default().Next(), [&]() -> Task<Result<size_t>> {
    auto conn = (*client)->Dial("example.com:80");
    uint8_t b[8];
    co_return co_await conn->Read(b);
  }());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), context::ErrCanceled())) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  (*client)->Close();
}

Task<void> AnswerCheck(std::shared_ptr<std::atomic<int>> checks, httpserver::ResponseWriter& w,
                       httpserver::Request& r) {
  const bool check = r.Host == kHealthCheckHost;
  if (check && r.Header.Get("User-Agent") == kHealthCheckUserAgent) checks->fetch_add(1);
  (void)co_await w.WriteHeader(check ? 200 : 407);
}

// A QUIC listener of the service on a free port, on one worker.
struct QuicServer {
  explicit QuicServer(std::shared_ptr<Service> service) {
    worker = Workers::Default().Next();
    boost::asio::ip::udp::socket socket(worker, {boost::asio::ip::address_v4::loopback(), 0});
    auto l = quic::Listener::Listen(worker, net::NewUdpConn(std::move(socket)),
                                    testing::QuicServerTls(std::vector<std::string>{"h3"}),
                                    QuicServerConfig());
    if (!l) return;
    listener = std::shared_ptr<quic::Listener>(std::move(*l));
    port = listener->Addr().Port();
    Spawn(worker, Service::ServeQuic(service, listener, {}));
  }
  ~QuicServer() {
    if (listener) {
      BlockOn(worker, [](std::shared_ptr<quic::Listener> l) -> Task<void> {
        (void)l->Close();
        co_return;
      }(listener));
    }
  }
  asio::any_io_executor worker;
  std::shared_ptr<quic::Listener> listener;
  uint16_t port = 0;
};

ClientOptions QuicOptions(uint16_t port, std::string password = "pw") {
  ClientOptions o;
  o.Quic = true;
  o.QuicTLS = testing::QuicClientTls(std::vector<std::string>{"h3"}, "quic.test");
  o.DialQUIC = [port](context::ContextPtr, std::string, std::shared_ptr<const tls::TlsSettings> tls,
                      quic::Config config) -> Task<Result<std::shared_ptr<quic::Connection>>> {
    auto executor = co_await asio::this_coro::executor;
    boost::asio::ip::udp::socket socket(executor, {boost::asio::ip::address_v4::loopback(), 0});
    co_return co_await quic::Dial(net::NewUdpConn(std::move(socket)),
                                  net::Addr::Udp(net::IpAddr::V4Loopback(), port), tls, config);
  };
  o.Server = "127.0.0.1:" + std::to_string(port);
  o.Username = "alice";
  o.Password = std::move(password);
  return o;
}

// HTTP/3 carries the same tunnels, pseudo-hosts without a port included, and the same refusal;
// both ends of a tunnel have the QUIC connection's addresses.
TEST(TrustTunnelClient, TunnelsOverHttp3) {
  auto seen = std::make_shared<SeenAddrs>();
  auto service = EchoService(seen);
  QuicServer server(service);
  ASSERT_NE(server.port, 0);
  auto client = Client::New(context::Background(), QuicOptions(server.port));
  ASSERT_TRUE(client) << client.error().Text();
  auto refused = Client::New(context::Background(), QuicOptions(server.port, "wrong"));
  ASSERT_TRUE(refused);
  auto done = BlockOn(Workers::Default().Next(), [&]() -> Task<Status> {
    auto conn = (*client)->Dial("example.com:80");
    const auto payload = testing::Pattern(300'000, 7);
    if (!co_await conn->Write(payload)) co_return Fail("write failed");
    std::vector<uint8_t> got(payload.size());
    if (auto st = co_await net::ReadFull(*conn, got); !st) co_return Fail(st.error());
    EXPECT_TRUE(got == payload);
    const std::string serverAddr = "127.0.0.1:" + std::to_string(server.port);
    EXPECT_EQ(conn->RemoteAddr().String(), serverAddr);
    EXPECT_EQ(conn->LocalAddr().Ip().String(), "127.0.0.1");
    EXPECT_NE(conn->LocalAddr().Port(), 0);
    {
      std::lock_guard lock(seen->mu);
      EXPECT_EQ(seen->local, serverAddr);
      EXPECT_EQ(seen->remote, conn->LocalAddr().String());
    }

    auto pc = (*client)->ListenPacket();
    if (auto st = co_await EchoPacket(*pc, "127.0.0.1"); !st) co_return Fail(st.error());
    EXPECT_EQ(pc->LocalAddr(), conn->LocalAddr());
    (void)conn->Close();
    (void)pc->Close();
    if (auto st = co_await (*client)->HealthCheck(context::Background()); !st) {
      co_return Fail(st.error());
    }
    auto bad = (*refused)->Dial("example.com:80");
    uint8_t b[8];
    auto denied = co_await bad->Read(b);
    EXPECT_FALSE(denied);
    if (!denied) {
      EXPECT_EQ(denied.error().Text(), "unexpected status code: 407");
    }
    co_return Status{};
  }());
  EXPECT_TRUE(done) << done.error().Text();
  (*client)->Close();
  (*refused)->Close();
}

// Debian's gtlsclient (nghttp3's HTTP/3) against the service's QUIC listener: a GET without
// credentials is refused with 407.
TEST(TrustTunnelService, GtlsclientIsRefusedOverHttp3) {
  auto gtlsclient = testing::FindProgram("gtlsclient");
  if (!gtlsclient) GTEST_SKIP() << "gtlsclient missing";
  auto service = EchoService();
  QuicServer server(service);
  ASSERT_NE(server.port, 0);
  const std::string port = std::to_string(server.port);
  auto ran = testing::RunBounded({*gtlsclient, "--exit-on-all-streams-close", "127.0.0.1", port,
                                  "https://localhost:" + port + "/"},
                                 "", 20s, true);
  EXPECT_TRUE(testing::ExitedWith(ran, 0)) << ran.out.substr(0, 4000);
  EXPECT_NE(ran.out.find(":status: 407"), std::string::npos) << ran.out.substr(0, 4000);
}

// Answers "_check" with 200 and counts it, anything else with 407. The handler is a named value
// before it goes into the awaited call: GCC 12 copies a temporary made inside an awaited call's
// arguments bitwise, so the std::function's stored closure (and its shared count) was released
// twice. The closure is no coroutine itself: requests outlive no capture they read.
Task<void> ServeChecks(std::shared_ptr<std::atomic<int>> checks, std::unique_ptr<net::Conn> c) {
  httpserver::Handler handler = [checks](httpserver::ResponseWriter& w, httpserver::Request& r) {
    return AnswerCheck(checks, w, r);
  };
  co_await httpserver::ServeConn(std::move(c), handler);
}

// With health checks on, a "_check" goes out each interval once a tunnel has started them, and
// none after the client is closed.
TEST(TrustTunnelClient, HealthChecksEndWithTheClient) {
  auto checks = std::make_shared<std::atomic<int>>(0);
  LoopbackServer server(
      [checks](std::unique_ptr<net::Conn> c) { return ServeChecks(checks, std::move(c)); });
  auto o = Options(server.port);
  o.HealthCheck = true;
  o.HealthCheckInterval = 100ms;
  auto client = Client::New(context::Background(), o);
  ASSERT_TRUE(client);
  EXPECT_EQ(checks->load(), 0);
  auto conn = (*client)->Dial("example.com:80");
  ASSERT_TRUE(testing::WaitUntil([&] { return checks->load() >= 3; }, 20s)) << checks->load();
  conn.reset();
  (*client)->Close();
  // One check may have been under way at the close; ten intervals later no other came.
  const int atClose = checks->load();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(checks->load(), atClose + 1);
}

TEST(TrustTunnelClient, AlpnAndPoolRules) {
  struct Alpn {
    bool quic;
    std::vector<std::string> list;
    bool ok;
  } alpns[] = {{false, {}, true},
               {false, {"h2", "http/1.1"}, true},
               {false, {"http/1.1"}, false},
               {false, {"h3"}, false},
               {true, {}, true},
               {true, {"h2", "h3"}, true},
               {true, {"h2"}, false}};
  for (const auto& a : alpns) {
    auto o = Options(1);
    o.Quic = a.quic;
    o.ALPN = a.list;
    auto c = Client::New(context::Background(), o);
    const std::string wanted = a.quic ? "h3" : "h2";
    EXPECT_EQ(static_cast<bool>(c), a.ok) << wanted;
    if (c) {
      EXPECT_NE(std::find((*c)->Options().ALPN.begin(), (*c)->Options().ALPN.end(), wanted),
                (*c)->Options().ALPN.end());
    } else {
      EXPECT_EQ(c.error().Text(), "require alpn " + wanted);
      EXPECT_FALSE(PoolClient::New(context::Background(), o));
    }
  }

  // Every dial fails at once: the tunnels fail but count until closed.
  auto failing = Options(1);
  failing.DialTLS = [](context::ContextPtr, std::string,
                       std::string) -> Task<Result<std::unique_ptr<net::Conn>>> {
    co_return Fail(Error::New("no server here"));
  };
  struct Case {
    int maxConnections, minStreams, maxStreams, tunnels;
    size_t clients;
  } cases[] = {
      {0, 0, 0, 60, 8},  // defaults: 8 connections, a new one once all carry 5
      {0, 0, 0, 40, 8}, {0, 0, 0, 36, 8},
      {0, 0, 0, 35, 7}, {0, 0, 2, 2, 1},  // "max-streams" 2: the third makes a second client
      {0, 0, 2, 3, 2},  {0, 3, 0, 4, 4},  // only "min-streams": every busy pick makes a client
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.maxConnections << "/" << c.minStreams << "/"
                                      << c.maxStreams << " x" << c.tunnels);
    auto o = failing;
    o.MaxConnections = c.maxConnections;
    o.MinStreams = c.minStreams;
    o.MaxStreams = c.maxStreams;
    auto pool = PoolClient::New(context::Background(), o);
    ASSERT_TRUE(pool);
    std::vector<std::unique_ptr<net::Conn>> open;
    for (int i = 0; i < c.tunnels; ++i) {
      auto conn = (*pool)->Dial("example.com:80");
      ASSERT_TRUE(conn);
      open.push_back(std::move(*conn));
    }
    EXPECT_EQ((*pool)->NumClients(), c.clients);
    open.clear();
    (*pool)->Close();
    EXPECT_EQ((*pool)->NumClients(), 0u);
    EXPECT_TRUE((*pool)->Dial("example.com:80"));
    EXPECT_EQ((*pool)->NumClients(), 1u);
  }
}

}  // namespace
}  // namespace tessik::trusttunnel
