// The HTTP/3 client and server: our pair on 127.0.0.1 (bodies both ways, many requests at
// once, cancellation, a taken stream), and each against Debian's ngtcp2 examples, whose
// HTTP/3 is nghttp3's own: our client fetches from gtlsserver, gtlsclient from our server.

#include "common/httpclient/http3.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <fstream>

#include "common/httpserver/http3.h"
#include "component/quic/wire.h"
#include "component/tls/engine/crypto.h"
#include "component/tls/engine/handshake.h"
#include "testing/ngtcp2_peers.h"
#include "testing/peer_process.h"
#include "testing/quic_pair.h"
#include "testing/run_bounded.h"
#include "testing/shadowsocks_peers.h"

namespace tessik::httpclient::http3_test {
namespace {

using testing::RunQuic;

std::vector<uint8_t> Sha256(std::span<const uint8_t> data) {
  return tls::engine::Digest(tls::engine::HashKind::SHA256, data);
}

std::string Text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Dials every destination on 127.0.0.1 at `port` from a fresh loopback socket.
QuicDialFunc LoopbackDial(boost::asio::io_context& io, uint16_t port, int* dials) {
  return [&io, port, dials](
             context::ContextPtr, std::string, std::shared_ptr<const tls::TlsSettings> tls,
             quic::Config config) -> Task<Result<std::shared_ptr<quic::Connection>>> {
    ++*dials;
    auto remote = net::Addr::Udp(net::IpAddr::V4Loopback(), port);
    co_return co_await quic::Dial(testing::LoopbackUdp(io), remote, tls, config);
  };
}

std::shared_ptr<tls::TlsSettings> ClientTls(const std::string& name) {
  return testing::QuicClientTls(std::vector<std::string>{"h3"}, name);
}

Task<Result<std::string>> Fetch(Http3Transport& transport, std::string url,
                                std::string method = "GET", std::string body = {},
                                int* status = nullptr) {
  auto req =
      NewRequest(context::Background(), method, url, body.empty() ? nullptr : StringReader(body));
  if (!req) co_return Fail(req.error());
  std::shared_ptr<Request> shared = std::move(*req);
  auto resp = co_await transport.RoundTrip(shared);
  if (!resp) co_return Fail(resp.error());
  if (status) *status = (*resp)->StatusCode;
  auto got = co_await ReadAll(*(*resp)->Body);
  (*resp)->Body->Close();
  co_return got;
}

// "/size/N" answers N pattern bytes; "/echo" the request body; "/hang" a byte every 10 ms
// until writing fails;
// "/headers" the request's X-Test field back in its response and a 201.
httpserver::Handler TestHandler(std::shared_ptr<std::atomic<int>> hangEnded) {
  return [hangEnded](httpserver::ResponseWriter& w, httpserver::Request& r) -> Task<void> {
    std::string path(r.Path());
    if (path.rfind("/size/", 0) == 0) {
      size_t n = std::stoul(path.substr(6));
      auto data = testing::Pattern(n, static_cast<uint32_t>(n));
      w.Header().Set("Content-Length", std::to_string(n));
      (void)co_await w.Write(data);
    } else if (path == "/echo") {
      std::vector<uint8_t> buf(16 * 1024);
      while (true) {
        auto n = co_await r.Body->Read(buf);
        if (!n) break;
        if (!co_await w.Write(std::span<const uint8_t>(buf.data(), *n))) break;
      }
    } else if (path == "/hang") {
      // A byte now and then until the client's cancellation makes a write fail.
      uint8_t byte = 'x';
      while (co_await w.Write(std::span(&byte, 1))) {
        (void)co_await w.Flush();
        (void)co_await SleepFor(std::chrono::milliseconds(10));
      }
      ++*hangEnded;
    } else if (path == "/headers") {
      w.Header().Set("X-Echo", r.Header.Get("X-Test") + "|" + r.Proto + "|" + r.Method);
      (void)co_await w.WriteHeader(201);
    } else {
      (void)co_await w.WriteHeader(404);
    }
  };
}

// Our server with `handler` on a free port, and a transport of ours that dials it.
struct Pair {
  std::shared_ptr<quic::Listener> listener;
  uint16_t port = 0;
  int dials = 0;
  std::shared_ptr<Http3Transport> transport;
  std::string base;  // "https://quic.test:<port>"
  asio::any_io_executor executor;
  boost::asio::io_context* io = nullptr;
  // Handlers of "/hang" that saw their client go.
  std::shared_ptr<std::atomic<int>> hangs = std::make_shared<std::atomic<int>>(0);

  void Stop() {
    (void)transport->CloseTransport();
    (void)listener->Close();
  }
};

std::unique_ptr<Pair> StartPair(boost::asio::io_context& io, asio::any_io_executor executor,
                                httpserver::Handler handler,
                                httpserver::Http3ServerOptions options) {
  auto p = std::make_unique<Pair>();
  auto listener = quic::Listener::Listen(executor, testing::LoopbackUdp(io),
                                         testing::QuicServerTls(std::vector<std::string>{"h3"}),
                                         quic::Config{});
  EXPECT_TRUE(listener.has_value());
  if (!listener) return nullptr;
  p->listener = std::move(*listener);
  p->port = p->listener->Addr().Port();
  p->base = "https://quic.test:" + std::to_string(p->port);
  p->transport = std::make_shared<Http3Transport>(
      Http3TransportOptions{LoopbackDial(io, p->port, &p->dials), ClientTls("quic.test"), {}});
  p->executor = executor;
  p->io = &io;
  Spawn(executor,
        httpserver::ServeHttp3Listener(p->listener, std::move(handler), std::move(options)));
  return p;
}

// Runs `body` against a fresh pair whose server answers with TestHandler.
void RunPair(std::function<Task<void>(Pair&)> body, httpserver::Http3ServerOptions options = {}) {
  RunQuic([&body, &options](boost::asio::io_context& io) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    auto hangs = std::make_shared<std::atomic<int>>(0);
    auto p = StartPair(io, executor, TestHandler(hangs), std::move(options));
    if (!p) co_return;
    p->hangs = hangs;
    co_await body(*p);
    p->Stop();
  });
}

TEST(Http3Pair, BodiesBothWaysAreByteExactAndRequestsShareOneConnection) {
  RunPair([](Pair& pair) -> Task<void> {
    auto* p = &pair;
    auto& transport = *p->transport;
    const std::string& base = p->base;
    for (size_t size : {size_t{0}, size_t{1}, size_t{100'000}, size_t{8} << 20}) {
      auto got = co_await Fetch(transport, base + "/size/" + std::to_string(size));
      EXPECT_TRUE(got.has_value()) << size << (got ? "" : got.error().Text());
      if (!got) continue;
      auto data = testing::Pattern(size, static_cast<uint32_t>(size));
      EXPECT_EQ(got->size(), size);
      EXPECT_TRUE(*got == Text(data)) << size;
    }
    std::string upload = Text(testing::Pattern(3 << 20, 3));
    auto echoed = co_await Fetch(transport, base + "/echo", "POST", upload);
    EXPECT_TRUE(echoed && *echoed == upload);

    auto req = NewRequest(context::Background(), "GET", base + "/headers");
    EXPECT_TRUE(req.has_value());
    (*req)->Header.Set("X-Test", "value");
    auto resp = co_await transport.RoundTrip(std::move(*req));
    EXPECT_TRUE(resp.has_value());
    if (resp) {
      EXPECT_EQ((*resp)->StatusCode, 201);
      EXPECT_EQ((*resp)->Proto, "HTTP/3.0");
      EXPECT_EQ((*resp)->Header.Get("X-Echo"), "value|HTTP/3.0|GET");
      (*resp)->Body->Close();
    }
    EXPECT_EQ(p->dials, 1);
  });
}

// Each request's trace hears the QUIC connection that took it: its addresses, and whether it
// served before; a request after the connection was let go hears the new one.
TEST(Http3Pair, ATraceHearsTheConnectionOfItsRequest) {
  RunPair([](Pair& pair) -> Task<void> {
    auto* p = &pair;
    std::vector<GotConnInfo> heard;
    auto traced = [&]() -> Task<void> {
      auto req = NewRequest(context::Background(), "GET", p->base + "/size/10");
      EXPECT_TRUE(req.has_value());
      if (!req) co_return;
      auto trace = std::make_shared<ClientTrace>();
      trace->GotConn = [&heard](const GotConnInfo& info) { heard.push_back(info); };
      (*req)->Trace = trace;
      auto resp = co_await p->transport->RoundTrip(std::move(*req));
      EXPECT_TRUE(resp.has_value());
      if (resp) (*resp)->Body->Close();
    };
    co_await traced();
    co_await traced();
    p->transport->CloseIdleConnections();
    co_await traced();
    EXPECT_EQ(p->dials, 2);
    EXPECT_EQ(heard.size(), 3u);
    if (heard.size() != 3) co_return;
    for (const auto& info : heard) {
      EXPECT_EQ(info.Conn, nullptr);
      EXPECT_EQ(info.RemoteAddr, net::Addr::Udp(net::IpAddr::V4Loopback(), p->port));
      EXPECT_TRUE(info.LocalAddr.Ip().IsLoopback());
      EXPECT_NE(info.LocalAddr.Port(), 0);
    }
    EXPECT_FALSE(heard[0].Reused);
    EXPECT_TRUE(heard[1].Reused);
    EXPECT_EQ(heard[1].LocalAddr, heard[0].LocalAddr);
    EXPECT_FALSE(heard[2].Reused);
    EXPECT_NE(heard[2].LocalAddr, heard[0].LocalAddr);
  });
}

TEST(Http3Pair, ThreeHundredRequestsAtOnceAllComplete) {
  RunPair([](Pair& pair) -> Task<void> {
    auto* p = &pair;
    auto transport = p->transport;
    // The first request opens the connection; then 300 share it (beyond the 100 streams the
    // server allows at once, so some wait for stream credit).
    std::string base = p->base;
    auto first = co_await Fetch(*transport, base + "/size/10");
    EXPECT_TRUE(first.has_value());
    auto ok = std::make_shared<int>(0);
    auto left = std::make_shared<int>(300);
    for (int i = 0; i < 300; ++i) {
      size_t size = 1000 + static_cast<size_t>(i) * 37;
      Spawn(p->executor, [transport, base, size, ok, left]() -> Task<void> {
        auto got = co_await Fetch(*transport, base + "/size/" + std::to_string(size));
        if (got && *got == Text(testing::Pattern(size, static_cast<uint32_t>(size)))) ++*ok;
        --*left;
      });
    }
    while (*left > 0) (void)co_await SleepFor(std::chrono::milliseconds(5));
    EXPECT_EQ(*ok, 300);
    EXPECT_EQ(p->dials, 1);
  });
}

TEST(Http3Pair, ACancelledRequestEndsItsStreamAndTheConnectionGoesOn) {
  RunPair([](Pair& pair) -> Task<void> {
    auto* p = &pair;
    auto& transport = *p->transport;
    const std::string& base = p->base;

    // Only an open connection may carry it, and there is none yet.
    auto req = NewRequest(context::Background(), "GET", base + "/size/5");
    auto cachedOnly = co_await transport.RoundTripOpt(std::move(*req), {.OnlyCachedConn = true});
    EXPECT_FALSE(cachedOnly.has_value());
    if (!cachedOnly) {
      EXPECT_TRUE(Is(cachedOnly.error(), ErrNoCachedConn()));
    }

    // The server sends its header at once, then nothing: the body read waits until the
    // request's context ends, and the server's handler learns of the cancellation.
    auto [ctx, cancel] =
        context::WithTimeout(context::Background(), std::chrono::milliseconds(200));
    auto hang = NewRequest(ctx, "GET", base + "/hang");
    auto resp = co_await transport.RoundTrip(std::move(*hang));
    EXPECT_TRUE(resp.has_value());
    if (resp) {
      auto body = co_await ReadAll(*(*resp)->Body);
      EXPECT_FALSE(body.has_value());
      if (!body) {
        EXPECT_TRUE(Is(body.error(), context::ErrDeadlineExceeded())) << body.error().Text();
      }
    }
    cancel();
    for (int i = 0; i < 400 && *p->hangs == 0; ++i)
      (void)co_await SleepFor(std::chrono::milliseconds(5));
    EXPECT_EQ(*p->hangs, 1);

    auto after = co_await Fetch(transport, base + "/size/5");
    EXPECT_TRUE(after && after->size() == 5);
    auto req2 = NewRequest(context::Background(), "GET", base + "/size/6");
    auto cached = co_await transport.RoundTripOpt(std::move(*req2), {.OnlyCachedConn = true});
    EXPECT_TRUE(cached.has_value());
    if (cached) (*cached)->Body->Close();
    EXPECT_EQ(p->dials, 1);
  });
}

// The last owner lets go of a connection while a response body is still coming: the body
// arrives whole, then the connection closes.
TEST(Http3Pair, AConnectionLetGoFinishesItsOpenResponseFirst) {
  RunPair([](Pair& p) -> Task<void> {
    auto remote = net::Addr::Udp(net::IpAddr::V4Loopback(), p.port);
    auto quicConn = co_await quic::Dial(testing::LoopbackUdp(*p.io), remote, ClientTls("quic.test"),
                                        quic::Config{});
    EXPECT_TRUE(quicConn.has_value());
    if (!quicConn) co_return;
    auto conn = co_await Http3ClientConn::New(*quicConn);
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    auto req = NewRequest(context::Background(), "GET", p.base + "/size/3000000");
    auto resp = co_await (*conn)->RoundTrip(std::move(*req));
    EXPECT_TRUE(resp.has_value());
    conn->reset();
    if (resp) {
      auto body = co_await ReadAll(*(*resp)->Body);
      EXPECT_TRUE(body && body->size() == 3'000'000);
    }
    quic::CloseInfo info = co_await (*quicConn)->Done();
    EXPECT_EQ(info.code, 0x100u);
  });
}

// A hostile client's framing closes the connection with the HTTP/3 error code it earns; the
// server keeps serving others.
TEST(Http3Pair, MalformedFramingClosesWithItsErrorCode) {
  struct Case {
    const char* name;
    bool uni;                    // the bytes go on a unidirectional stream
    std::vector<uint8_t> bytes;  // then FIN when `fin`
    bool fin;
    uint64_t code;
  };
  const std::vector<Case> cases = {
      {"DATA before HEADERS", false, {0x00, 0x01, 'x'}, true, 0x105},
      {"DATA on the control stream", true, {0x00, 0x04, 0x00, 0x00, 0x01, 'x'}, false, 0x105},
      {"SETTINGS first, twice", true, {0x00, 0x04, 0x00, 0x04, 0x00}, false, 0x105},
      {"the control stream ends", true, {0x00, 0x04, 0x00}, true, 0x104},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunPair([&c](Pair& p) -> Task<void> {
      auto remote = net::Addr::Udp(net::IpAddr::V4Loopback(), p.port);
      auto conn = co_await quic::Dial(testing::LoopbackUdp(*p.io), remote, ClientTls("quic.test"),
                                      quic::Config{});
      EXPECT_TRUE(conn.has_value());
      if (!conn) co_return;
      auto s = c.uni ? (*conn)->OpenUniStream() : (*conn)->OpenStream();
      EXPECT_TRUE(s.has_value());
      if (!s) co_return;
      (void)co_await (*s)->Write(c.bytes);
      if (c.fin) (void)(*s)->CloseWrite();
      quic::CloseInfo info = co_await (*conn)->Done();
      EXPECT_TRUE(info.remote);
      EXPECT_TRUE(info.application);
      EXPECT_EQ(info.code, c.code);
      // Another client is served as before.
      auto ok = co_await Fetch(*p.transport, p.base + "/size/9");
      EXPECT_TRUE(ok && ok->size() == 9);
    });
  }
}

// A stream that opens with a type of another protocol is handed over before HTTP/3 reads it;
// requests on the same connection still work.
// On a resumed early connection a GET without a body leaves at once as 0-RTT, while a POST
// waits for the handshake. The server's packets to the client are held back until the server
// has seen the GET: the GET must overtake the POST sent before it, and the handshake completes
// only then.
TEST(Http3Pair, OnAResumedConnectionOnlySafeRequestsGoAsZeroRtt) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    quic::Config serverConfig;
    serverConfig.allow0Rtt = true;
    auto listener = quic::Listener::Listen(executor, testing::LoopbackUdp(io),
                                           testing::QuicServerTls(std::vector<std::string>{"h3"}),
                                           serverConfig, /*early=*/true);
    if (!listener) co_return;
    std::shared_ptr<quic::Listener> shared = std::move(*listener);
    struct Gate {
      bool open = true;
      std::vector<std::string> seen;  // the requests in the order they arrived
    };
    auto gate = std::make_shared<Gate>();
    httpserver::Handler handler = [gate](httpserver::ResponseWriter& w,
                                         httpserver::Request& r) -> Task<void> {
      gate->seen.push_back(r.Method);
      if (r.Method == "GET") gate->open = true;
      (void)co_await w.WriteHeader(204);
    };
    Spawn(executor, httpserver::ServeHttp3Listener(shared, handler, {}));
    // Every dial goes through a relay whose server-to-client direction the gate holds.
    std::shared_ptr<net::PacketConn> relay = testing::LoopbackUdp(io);
    std::shared_ptr<net::PacketConn> toServer = testing::LoopbackUdp(io);
    net::Addr server = shared->Addr();
    testing::RelayQuic(executor, relay, toServer, server, [gate] { return !gate->open; });
    const net::Addr via = relay->LocalAddr();
    Http3TransportOptions options;
    options.TLSClientConfig = ClientTls("quic.test");
    options.QuicConfig.sessionCache = tls::engine::NewLRUClientSessionCache(4);
    options.Dial =
        [&io, via](context::ContextPtr, std::string, std::shared_ptr<const tls::TlsSettings> tls,
                   quic::Config config) -> Task<Result<std::shared_ptr<quic::Connection>>> {
      co_return co_await quic::Dial(testing::LoopbackUdp(io), via, tls, config, /*early=*/true);
    };
    auto cache = options.QuicConfig.sessionCache;
    Http3Transport transport(std::move(options));
    const std::string base = "https://quic.test:" + std::to_string(server.Port());

    // A first connection: a full handshake, and a ticket for the next.
    EXPECT_TRUE(co_await Fetch(transport, base + "/first"));
    for (int i = 0; i < 1000 && !cache->Get("quic.test"); ++i) {
      (void)co_await SleepFor(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(cache->Get("quic.test") != nullptr);
    transport.CloseIdleConnections();
    gate->seen.clear();

    gate->open = false;
    auto post = std::make_shared<std::optional<Result<std::string>>>();
    Spawn(executor, [&transport, base, post]() -> Task<void> {
      *post = co_await Fetch(transport, base + "/post", "POST", "not to be replayed");
    });
    auto got = co_await Fetch(transport, base + "/get");
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text());
    for (int i = 0; i < 1000 && !*post; ++i) (void)co_await SleepFor(std::chrono::milliseconds(5));
    EXPECT_TRUE(*post && **post);
    EXPECT_EQ(gate->seen, (std::vector<std::string>{"GET", "POST"}));
    (void)transport.CloseTransport();
    (void)shared->Close();
    (void)relay->Close();
    (void)toServer->Close();
  });
}

TEST(Http3Pair, TheHijackerTakesAStreamByItsFirstVarint) {
  RunQuic([](boost::asio::io_context& io) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    auto hangs = std::make_shared<std::atomic<int>>(0);
    httpserver::Http3ServerOptions options;
    options.StreamHijacker = [executor](uint64_t type, std::shared_ptr<quic::Stream>& stream,
                                        std::span<const uint8_t> rest) {
      if (type != 0x401) return false;
      std::vector<uint8_t> head(rest.begin(), rest.end());
      auto s = stream;
      Spawn(executor, [s, head]() -> Task<void> {
        auto more = co_await testing::ReadToEnd(*s);
        std::vector<uint8_t> all = head;
        if (more) all.insert(all.end(), more->begin(), more->end());
        std::string reply = "taken:" + Text(all);
        (void)co_await s->Write(
            std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
        (void)s->CloseWrite();
      });
      return true;
    };
    auto p = StartPair(io, executor, TestHandler(hangs), std::move(options));
    if (!p) co_return;
    auto remote = net::Addr::Udp(net::IpAddr::V4Loopback(), p->port);
    auto conn = co_await quic::Dial(testing::LoopbackUdp(io), remote, ClientTls("quic.test"),
                                    quic::Config{});
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    auto h3 = co_await Http3ClientConn::New(*conn);
    EXPECT_TRUE(h3.has_value());
    if (!h3) co_return;
    auto raw = (*conn)->OpenStream();
    EXPECT_TRUE(raw.has_value());
    std::vector<uint8_t> out;
    quic::AppendVarint(out, 0x401);
    for (char c : std::string("hello")) out.push_back(static_cast<uint8_t>(c));
    (void)co_await (*raw)->Write(out);
    (void)(*raw)->CloseWrite();
    auto reply = co_await testing::ReadToEnd(**raw);
    EXPECT_TRUE(reply && Text(*reply) == "taken:hello");

    auto req = NewRequest(context::Background(), "GET", p->base + "/size/7");
    auto resp = co_await (*h3)->RoundTrip(std::move(*req));
    EXPECT_TRUE(resp.has_value());
    if (resp) {
      auto body = co_await ReadAll(*(*resp)->Body);
      EXPECT_TRUE(body && body->size() == 7);
    }
    (*h3)->Close();
    quic::CloseInfo info = co_await (*conn)->Done();
    EXPECT_EQ(info.code, 0x100u);
    p->Stop();
  });
}

using Http3Interop = testing::Ngtcp2PeerTest;

TEST_F(Http3Interop, OurClientFetchesFromGtlsserver) {
  auto blob = testing::Pattern(16 << 20, 5);
  uint16_t port = testing::FreeLoopbackPort();
  auto server = StartGtlsserver(blob, port);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  RunQuic([&](boost::asio::io_context& io) -> Task<void> {
    int dials = 0;
    Http3Transport transport({LoopbackDial(io, port, &dials), ClientTls("localhost"), {}});
    std::string base = "https://localhost:" + std::to_string(port);
    int status = 0;
    auto got = co_await Fetch(transport, base + "/blob", "GET", {}, &status);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text()) << (*server)->Log();
    EXPECT_EQ(status, 200);
    if (got) {
      EXPECT_EQ(got->size(), blob.size());
      EXPECT_TRUE(Sha256(std::span(reinterpret_cast<const uint8_t*>(got->data()), got->size())) ==
                  Sha256(blob));
    }
    auto missing = co_await Fetch(transport, base + "/none", "GET", {}, &status);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(dials, 1);
    (void)transport.CloseTransport();
    co_await SleepFor(std::chrono::milliseconds(50));
  });
}

TEST_F(Http3Interop, GtlsclientFetchesFromOurServer) {
  std::string downloads = dir_.path() + "/downloads";
  ::mkdir(downloads.c_str(), 0755);
  auto blob = std::make_shared<const std::vector<uint8_t>>(testing::Pattern(8 << 20, 11));
  RunQuic([&](boost::asio::io_context& io) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    auto handler = [blob](httpserver::ResponseWriter& w, httpserver::Request& r) -> Task<void> {
      if (r.Path() != "/blob") {
        (void)co_await w.WriteHeader(404);
        co_return;
      }
      w.Header().Set("Content-Length", std::to_string(blob->size()));
      for (size_t off = 0; off < blob->size(); off += 256 * 1024) {
        size_t n = std::min(blob->size() - off, size_t{256 * 1024});
        if (!co_await w.Write(std::span(*blob).subspan(off, n))) co_return;
      }
    };
    auto p = StartPair(io, executor, handler, {});
    if (!p) co_return;
    std::vector<std::string> argv = {*testing::FindProgram("gtlsclient"),
                                     "-q",
                                     "--exit-on-all-streams-close",
                                     "--download",
                                     downloads,
                                     "127.0.0.1",
                                     std::to_string(p->port),
                                     "https://localhost:" + std::to_string(p->port) + "/blob"};
    auto ran = std::make_shared<testing::Ran>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread client([ran, done, argv] {
      *ran = testing::RunBounded(argv, "", std::chrono::seconds(15), true);
      *done = true;
    });
    while (!*done) (void)co_await SleepFor(std::chrono::milliseconds(5));
    client.join();
    EXPECT_FALSE(ran->timedOut) << ran->out.substr(0, 4000);
    EXPECT_TRUE(testing::ExitedWith(*ran, 0)) << ran->out;
    std::ifstream f(downloads + "/blob", std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), blob->size());
    EXPECT_TRUE(Sha256(got) == Sha256(*blob));
    p->Stop();
  });
}

}  // namespace
}  // namespace tessik::httpclient::http3_test
