// The HTTP tunnels: our client against our server on loopback in every mode, with and without
// an auth key and a path root, byte-exact both ways; the server's answers to requests that are
// not its own client's; and the half pipe that joins a split session.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "common/net/io.h"
#include "common/net/socket_conn.h"
#include "component/ca/ca.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"
#include "transport/sudoku/obfs/httpmask/halfpipe.h"
#include "transport/sudoku/obfs/httpmask/tunnel_client.h"
#include "transport/sudoku/obfs/httpmask/tunnel_server.h"

namespace tessik::sudoku::httpmask {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Closes `acceptor` on its own worker and returns once it is closed.
void CloseOn(asio::io_context& io, asio::ip::tcp::acceptor& acceptor) {
  std::promise<void> closed;
  asio::post(io, [&acceptor, &closed] {
    boost::system::error_code ec;
    acceptor.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
}

// A tunnel server on a loopback port whose tunnelled streams are echoed back; connections it
// hands on are answered with "PASS" and what they replay is kept.
class TunnelPair {
 public:
  explicit TunnelPair(TunnelServerOptions options)
      : state_(std::make_shared<State>()),
        io_(Workers::Default().At(0)),
        acceptor_(std::make_shared<asio::ip::tcp::acceptor>(
            io_, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0})) {
    port_ = acceptor_->local_endpoint().port();
    state_->server = TunnelServer::New(std::move(options));
    auto accept = [state = state_, acceptor = acceptor_, &io = io_]() -> Task<void> {
      for (;;) {
        asio::ip::tcp::socket socket(io);
        auto [ec] = co_await acceptor->async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ++state->serving;
        auto serve = [state, conn = net::NewTcpConn(std::move(socket))]() mutable -> Task<void> {
          co_await Serve(state, std::move(conn));
          --state->serving;
        };
        Spawn(io.get_executor(), std::move(serve));
      }
    };
    Spawn(io_.get_executor(), std::move(accept));
  }
  // Every connection the server served ends once the client closed its tunnel (or, for a
  // session left open, once the server ends its sessions).
  ~TunnelPair() {
    // The client's close request comes after its last read: the port stays open for it.
    EXPECT_TRUE(testing::WaitUntil([this] { return state_->tunnels == 0; }, 10s))
        << state_->tunnels << " tunnels still open";
    CloseOn(io_, *acceptor_);
    EXPECT_TRUE(testing::WaitUntil([this] { return state_->serving == 0; }, 10s))
        << state_->serving << " still serving";
    state_->server->closeAllSessions();
  }
  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  TunnelServer& Server() { return *state_->server; }
  std::string LastPassed() {
    std::lock_guard lock(state_->mu);
    return state_->passed;
  }
  void EndSessions() { state_->server->closeAllSessions(); }
  // Tunnelled streams are kept instead of echoed.
  void Keep() { state_->echo = false; }
  std::string Received() {
    std::lock_guard lock(state_->mu);
    return state_->received;
  }

 private:
  struct State {
    std::shared_ptr<TunnelServer> server;
    std::atomic<int> serving{0};
    std::atomic<int> tunnels{0};
    bool echo = true;
    std::mutex mu;
    std::string received;
    std::string passed;
  };

  static Task<void> Serve(std::shared_ptr<State> state, std::unique_ptr<net::Conn> conn) {
    auto out = co_await state->server->HandleConn(std::move(conn));
    if (out.result == HandleResult::HandleStartTunnel) {
      ++state->tunnels;
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = co_await out.conn->Read(buf);
        if (!n) break;
        if (!state->echo) {
          std::lock_guard lock(state->mu);
          state->received.append(reinterpret_cast<const char*>(buf.data()), *n);
          continue;
        }
        if (!co_await out.conn->Write(std::span(buf).first(*n))) break;
      }
      (void)out.conn->Close();
      --state->tunnels;
    } else if (out.result == HandleResult::HandlePassThrough) {
      std::string got;
      std::vector<uint8_t> buf(4096);
      (void)out.conn->SetReadDeadline(net::DeadlineAfter(200ms));
      for (;;) {
        auto n = co_await out.conn->Read(buf);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      {
        std::lock_guard lock(state->mu);
        state->passed = (IsHTTPMaskRejected(out.conn.get()) ? "REJECTED " : "PASS ") + got;
      }
      (void)co_await out.conn->Write(bytesOf("PASS"));
      (void)out.conn->Close();
    } else if (out.conn) {
      (void)out.conn->Close();
    }
  }

  std::shared_ptr<State> state_;
  asio::io_context& io_;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
};

TunnelDialFunc LoopbackDial() {
  return [](context::ContextPtr ctx, std::string network, std::string address) {
    return httpclient::DirectDial(std::move(ctx), std::move(network), std::move(address));
  };
}

// Writes `data` in random pieces while reading the echo back; the bytes read.
Task<Result<std::vector<uint8_t>>> RoundTrip(net::Conn& conn, const std::vector<uint8_t>& data) {
  auto writer = [&conn, &data]() -> Task<void> {
    std::mt19937 rng(7);
    for (size_t at = 0; at < data.size();) {
      const size_t n = std::min<size_t>(data.size() - at, 1 + rng() % 70000);
      if (!co_await conn.Write(std::span(data).subspan(at, n))) co_return;
      at += n;
    }
  };
  Spawn(co_await asio::this_coro::executor, std::move(writer));
  std::vector<uint8_t> got(data.size());
  auto st = co_await net::ReadFull(conn, got);
  if (!st) co_return Fail(st.error());
  co_return got;
}

// Dials one tunnel, echoes `data` through it and closes it.
Result<std::vector<uint8_t>> DialAndEcho(
    const std::function<Task<Result<std::unique_ptr<net::Conn>>>()>& dial,
    const std::vector<uint8_t>& data) {
  auto run = [&]() -> Task<Result<std::vector<uint8_t>>> {
    auto conn = co_await dial();
    if (!conn) co_return Fail(conn.error());
    auto got = co_await RoundTrip(**conn, data);
    (void)(*conn)->Close();
    co_return got;
  };
  return BlockOn(Workers::Default().Next(), run());
}

struct PairCase {
  std::string clientMode, serverMode, key, root;
};

TEST(HttpMaskTunnel, EveryModeCarriesBytesBothWays) {
  const std::vector<PairCase> cases = {
      {"stream", "stream", "", ""}, {"stream", "auto", "k", "edge"},
      {"poll", "poll", "k", ""},    {"poll", "auto", "", "edge"},
      {"ws", "ws", "", ""},         {"ws", "auto", "k", "edge"},
      {"auto", "auto", "k", ""},    {"auto", "poll", "k", "edge"},
  };
  std::vector<uint8_t> data(3 << 20);
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clientMode + " -> " + c.serverMode + " key=" + c.key + " root=" + c.root);
    TunnelPair pair({.mode = c.serverMode, .pathRoot = c.root, .authKey = c.key});
    const TunnelDialOptions options{
        .Mode = c.clientMode, .PathRoot = c.root, .AuthKey = c.key, .DialContext = LoopbackDial()};
    auto got = DialAndEcho(
        [&] { return DialTunnel(context::Background(), pair.Address(), options); }, data);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == data);
  }
}

// nginx terminating TLS with HTTP/2 before the tunnel server (HTTP/1.1 behind it, nothing
// buffered); its access log gives each request's protocol and connection number.
class Http2Front {
 public:
  static Result<std::unique_ptr<Http2Front>> Start(uint16_t backend, const testing::PemPair& cert) {
    auto nginx = testing::FindProgram("nginx");
    if (!nginx) return Fail("nginx is not installed");
    auto front = std::make_unique<Http2Front>();
    const std::string& dir = front->dir_.path();
    front->port = testing::FreeLoopbackPort();
    front->log_ = dir + "/access.log";
    const std::string conf = fmt::format(
        "daemon off;\nworker_processes 1;\nuser root;\npid {0}/nginx.pid;\n"
        "error_log {0}/error.log;\nevents {{ worker_connections 1024; }}\n"
        "http {{\n  log_format h2 '$server_protocol $connection $request_method $request_uri "
        "$status';\n"
        "  access_log {1} h2;\n  client_body_temp_path {0}/body;\n"
        "  proxy_temp_path {0}/proxy;\n  fastcgi_temp_path {0}/fastcgi;\n"
        "  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
        "  server {{\n    listen 127.0.0.1:{2} ssl http2;\n"
        "    ssl_certificate {3};\n    ssl_certificate_key {4};\n"
        "    location / {{\n      proxy_pass http://127.0.0.1:{5};\n"
        "      proxy_http_version 1.1;\n      proxy_buffering off;\n"
        "      proxy_request_buffering off;\n      proxy_read_timeout 130s;\n    }}\n"
        "  }}\n}}\n",
        dir, front->log_, front->port, front->dir_.Write("cert.pem", cert.cert),
        front->dir_.Write("key.pem", cert.key), backend);
    const std::string confPath = front->dir_.Write("nginx.conf", conf);
    auto process = testing::PeerProcess::Start({*nginx, "-c", confPath, "-p", dir}, dir + "/out");
    if (!process) return Fail(process.error());
    if (auto st = (*process)->WaitAccepting(front->port); !st)
      return Fail(Errorf("nginx did not come up: {}", (*process)->Log()));
    front->process_ = std::move(*process);
    return front;
  }
  // The logged requests, one "protocol connection method target" each.
  std::vector<std::string> Requests() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  uint16_t port = 0;

 private:
  testing::TempDir dir_;
  std::string log_;
  std::unique_ptr<testing::PeerProcess> process_;
};

// The split modes to an "https" front that picks HTTP/2 by ALPN: every request goes as
// HTTP/2, and the tunnels of one client share its connection.
TEST(HttpMaskTunnel, SplitModesSpeakHttp2ToAnHttpsFront) {
  const auto ca = testing::MakeCert({.commonName = "front ca", .isCA = true, .serial = 1});
  const auto cert = testing::MakeCert(
      {.commonName = "front", .ipAddresses = {"127.0.0.1"}, .issuer = &ca, .serial = 7});
  ASSERT_TRUE(ca::AddCertificate(ca.cert));
  struct Reset {
    ~Reset() { ca::ResetCertificate(); }
  } reset;
  TunnelPair pair({.mode = "auto", .authKey = "h2"});
  auto front = Http2Front::Start(pair.Port(), cert);
  if (!front) GTEST_SKIP() << front.error().Text();
  auto dials = std::make_shared<std::atomic<int>>(0);
  TunnelDialFunc dial = [dials](context::ContextPtr ctx, std::string network, std::string address) {
    ++*dials;
    return httpclient::DirectDial(std::move(ctx), std::move(network), std::move(address));
  };
  auto client = TunnelClient::New("127.0.0.1:" + std::to_string((*front)->port), true, "", dial, 0);
  ASSERT_TRUE(client) << client.error().Text();
  std::vector<uint8_t> data(1 << 20);
  std::mt19937 rng(3);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (const std::string mode : {"stream", "poll", "stream"}) {
    SCOPED_TRACE(mode);
    TunnelDialOptions options;  // named: GCC 12 copies a braced temporary here bitwise
    options.Mode = mode;
    options.AuthKey = "h2";
    auto got =
        DialAndEcho([&] { return (*client)->DialTunnel(context::Background(), options); }, data);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == data);
  }
  // Each tunnel's close request is logged once it is answered.
  std::vector<std::string> logged;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        logged = (*front)->Requests();
        return std::count_if(logged.begin(), logged.end(), [](const std::string& l) {
                 return l.find("&close=1") != std::string::npos;
               }) == 3;
      },
      10s))
      << fmt::format("{}", fmt::join(logged, "\n"));
  std::set<std::string> connections;
  for (const auto& line : logged) {
    EXPECT_TRUE(line.starts_with("HTTP/2.0 ")) << line;
    std::istringstream fields(line);
    std::string protocol, connection;
    fields >> protocol >> connection;
    connections.insert(connection);
  }
  EXPECT_GE(logged.size(), 9u);  // three tunnels: authorize, pull, pushes, close
  EXPECT_LT(connections.size(), logged.size());
  EXPECT_LT(*dials, 3);
  (*client)->CloseIdleConnections();
}

// One raw request to the server and its whole answer.
std::string Ask(uint16_t port, const std::string& request) {
  auto run = [port, request]() -> Task<std::string> {
    auto conn = co_await httpclient::DirectDial(context::Background(), "tcp",
                                                "127.0.0.1:" + std::to_string(port));
    if (!conn) co_return "dial failed";
    (void)co_await (*conn)->Write(bytesOf(request));
    (void)(*conn)->SetReadDeadline(net::DeadlineAfter(5s));
    std::string got;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return got;
  };
  return BlockOn(Workers::Default().Next(), run());
}

std::string Body(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

TEST(HttpMaskTunnel, ServerAnswersForeignRequests) {
  const WallClock::time_point start = WallClock::now();
  std::atomic<int64_t> offset{0};
  TunnelServerOptions options{.mode = "auto", .authKey = "k"};
  options.now = [&] { return start + std::chrono::seconds(offset.load()); };
  TunnelPair pair(options);
  auto auth = newTunnelAuth("k");

  // Not a tunnel request: handed on whole, unmarked.
  const std::string plain = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(Ask(pair.Port(), plain), "PASS");
  EXPECT_EQ(pair.LastPassed(), "PASS " + plain);
  EXPECT_EQ(Ask(pair.Port(), "\x16\x03\x01zz"), "PASS");
  EXPECT_EQ(pair.LastPassed(), "PASS \x16\x03\x01zz");

  struct Case {
    std::string name, request;
    std::string wantStart, wantBody;
  };
  const std::string good = auth->token("poll", "GET", "/session", start);
  const std::string old = auth->token("poll", "GET", "/session", start - 61s);
  const std::string wsTok = auth->token("ws", "GET", "/ws", start);
  const std::vector<Case> cases = {
      {"bad token",
       "GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\nAuthorization: Bearer x\r\n\r\n",
       "HTTP/1.1 404 Not Found", "not found"},
      {"61 s old token",
       "GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\nAuthorization: Bearer " + old +
           "\r\n\r\n",
       "HTTP/1.1 404 Not Found", "not found"},
      {"token without tunnel header", "GET /session?auth=" + good + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK", "token="},
      {"ws without upgrade",
       "GET /ws HTTP/1.1\r\nX-Sudoku-Tunnel: ws\r\nAuthorization: Bearer " + wsTok + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "bad request"},
      {"unknown session",
       "GET /stream?token=nope HTTP/1.1\r\nX-Sudoku-Tunnel: poll\r\n"
       "Authorization: Bearer " +
           auth->token("poll", "GET", "/stream", start) + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "forbidden"},
      {"path outside the list", "GET /other HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n",
       "HTTP/1.1 404 Not Found", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Ask(pair.Port(), c.request);
    EXPECT_TRUE(answer.starts_with(c.wantStart)) << answer;
    EXPECT_TRUE(Body(answer).starts_with(c.wantBody)) << answer;
  }
  // The clock moved 60 s: a token issued at the start still opens a session; at 61 s it does not.
  offset = 60;
  EXPECT_TRUE(Ask(pair.Port(), "GET /session?auth=" + good + " HTTP/1.1\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK"));
  offset = 61;
  EXPECT_EQ(Ask(pair.Port(), "GET /session?auth=" + good + " HTTP/1.1\r\n\r\n"), "PASS");
  pair.EndSessions();
}

// A full-duplex POST: the echo comes back in chunks, and once the server's end closes the
// answer ends with its terminal chunk, so the client sees it complete rather than cut.
TEST(HttpMaskTunnel, FullDuplexAnswerEndsWithTerminalChunk) {
  TunnelPair pair({.mode = "stream"});
  const std::string answer =
      Ask(pair.Port(),
          "POST /api/v1/upload HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\nContent-Length: 5\r\n\r\n"
          "hello");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n5\r\nhello\r\n0\r\n\r\n")) << answer;
}

TEST(HttpMaskTunnel, PassThroughOnRejectReplaysTheRequest) {
  TunnelPair pair({.mode = "stream", .authKey = "k", .passThroughOnReject = true});
  const std::string request =
      "GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\nAuthorization: Bearer bad\r\n\r\nextra";
  EXPECT_EQ(Ask(pair.Port(), request), "PASS");
  EXPECT_EQ(pair.LastPassed(), "REJECTED " + request);
}

TEST(HttpMaskTunnel, PushLimitsAndPollLines) {
  TunnelPair pair({.mode = "auto"});
  pair.Keep();
  auto session = [&](std::string_view mode) {
    const std::string answer = Ask(pair.Port(), fmt::format("GET /session HTTP/1.1\r\n"
                                                            "X-Sudoku-Tunnel: {}\r\n\r\n",
                                                            mode));
    const size_t at = answer.find("token=");
    return at == std::string::npos ? std::string() : answer.substr(at + 6);
  };
  auto pushHead = [](std::string_view mode, const std::string& token, size_t length) {
    return fmt::format(
        "POST /api/v1/upload?token={} HTTP/1.1\r\nX-Sudoku-Tunnel: {}\r\n"
        "Content-Length: {}\r\n\r\n",
        token, mode, length);
  };
  // The session's tunnel end is echoed: what a push delivers comes back on a pull.
  const std::string token = session("stream");
  ASSERT_FALSE(token.empty());
  EXPECT_TRUE(Body(Ask(pair.Port(),
                       pushHead("stream", token, (1 << 20) + 1) + std::string((1 << 20) + 1, 'a')))
                  .starts_with("too large"));
  EXPECT_TRUE(Body(Ask(pair.Port(), pushHead("stream", token, 5) + "hello")).starts_with("OK"));

  const std::string pollToken = session("poll");
  ASSERT_FALSE(pollToken.empty());
  const std::string lines = "aGk=\nYWdhaW4=\n!!!\nbW9yZQ==\n";
  EXPECT_TRUE(Body(Ask(pair.Port(), pushHead("poll", pollToken, lines.size()) + lines))
                  .starts_with("bad request"));
  EXPECT_TRUE(testing::WaitUntil([&] { return pair.Received() == "hellohiagain"; }))
      << pair.Received();
  pair.EndSessions();
}

// A pull whose client is gone took a piece of the stream it could not hand over: the session
// ends, so the next pull is refused rather than carrying the stream on with a hole in it.
TEST(HttpMaskTunnel, PullThatCannotDeliverEndsItsSession) {
  TunnelPair pair({.mode = "stream"});
  const std::string answer =
      Ask(pair.Port(), "GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
  const size_t at = answer.find("token=");
  ASSERT_NE(at, std::string::npos) << answer;
  const std::string token = answer.substr(at + 6);

  asio::io_context io;
  asio::ip::tcp::socket pull(io);
  pull.connect({asio::ip::make_address("127.0.0.1"), pair.Port()});
  asio::write(pull,
              asio::buffer(fmt::format(
                  "GET /stream?token={} HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n", token)));
  std::string head;
  asio::read_until(pull, asio::dynamic_buffer(head), "\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
  // The pull now waits on the session; the client resets its connection under it.
  pull.set_option(asio::socket_base::linger(true, 0));
  pull.close();

  // The echo of this push is the piece the gone pull takes and cannot write.
  const std::string push = fmt::format(
      "POST /api/v1/upload?token={} HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n"
      "Content-Length: 5\r\n\r\nhello",
      token);
  EXPECT_TRUE(Body(Ask(pair.Port(), push)).starts_with("OK"));
  EXPECT_TRUE(testing::WaitUntil([&] { return pair.Server().sessionCount() == 0; }, 5s));
  const std::string again =
      Ask(pair.Port(),
          fmt::format("GET /stream?token={} HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n", token));
  EXPECT_TRUE(again.starts_with("HTTP/1.1 403 Forbidden")) << again;
}

TEST(HttpMaskHalfPipe, ChunksHalfCloseAndDeadlines) {
  auto run = []() -> Task<std::string> {
    auto [a, b] = newHalfPipe();
    std::string log;
    auto writer = [&a]() -> Task<void> {
      (void)co_await a->Write(bytesOf("0123456789"));
      (void)a->CloseWrite();
    };
    Spawn(co_await asio::this_coro::executor, std::move(writer));
    uint8_t buf[4];
    for (;;) {
      auto n = co_await b->Read(buf);
      if (!n) {
        log += n.error().Same(ErrEOF()) ? "EOF" : n.error().Text();
        break;
      }
      log += std::to_string(*n) + " ";
    }
    // B still writes to A after A's write side shut.
    auto reader = [&a, &log]() -> Task<void> {
      uint8_t got[8];
      auto n = co_await a->Read(got);
      if (n) log += " back=" + std::string(reinterpret_cast<char*>(got), *n);
    };
    Spawn(co_await asio::this_coro::executor, std::move(reader));
    (void)co_await b->Write(bytesOf("ok"));
    (void)co_await SleepFor(20ms);
    (void)a->SetReadDeadline(net::Clock::now() - 1s);
    auto timedOut = co_await a->Read(buf);
    log += timedOut ? " read" : (timedOut.error().IsTimeout() ? " timeout" : " other");
    co_return log;
  };
  EXPECT_EQ(BlockOn(Workers::Default().Next(), run()), "4 4 2 EOF back=ok timeout");
}

// A server that answers each connection's request with the next scripted answer (the last
// one again once they run out), or with what `answerFor` makes of the request head; the bodies
// of requests that carry a length are kept.
class ScriptedServer {
 public:
  using Answerer = std::function<std::string(const std::string& head)>;
  explicit ScriptedServer(std::vector<std::string> answers) : ScriptedServer(Answerer{}) {
    state_->answers = std::move(answers);
  }
  explicit ScriptedServer(Answerer answerFor)
      : state_(std::make_shared<State>()),
        io_(Workers::Default().At(0)),
        acceptor_(std::make_shared<asio::ip::tcp::acceptor>(
            io_, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0})) {
    state_->answerFor = std::move(answerFor);
    port_ = acceptor_->local_endpoint().port();
    auto accept = [state = state_, acceptor = acceptor_, &io = io_]() -> Task<void> {
      for (;;) {
        asio::ip::tcp::socket socket(io);
        auto [ec] = co_await acceptor->async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto serve = [state, conn = net::NewTcpConn(std::move(socket))]() -> Task<void> {
          std::string head;
          uint8_t b[1];
          while (head.find("\r\n\r\n") == std::string::npos) {
            auto n = co_await conn->Read(b);
            if (!n) co_return;
            head.push_back(static_cast<char>(b[0]));
          }
          const size_t at = head.find("Content-Length: ");
          if (at != std::string::npos) {
            std::string body(std::stoul(head.substr(at + 16)), '\0');
            auto read = co_await net::ReadFull(
                *conn, std::span(reinterpret_cast<uint8_t*>(body.data()), body.size()));
            if (!read) co_return;
            if (!body.empty()) {
              std::lock_guard lock(state->mu);
              state->bodies.push_back(std::move(body));
            }
          }
          const size_t i = state->requests++;
          const std::string answer = state->answerFor
                                         ? state->answerFor(head)
                                         : state->answers[std::min(i, state->answers.size() - 1)];
          (void)co_await conn->Write(bytesOf(answer));
          (void)conn->Close();
        };
        Spawn(io.get_executor(), std::move(serve));
      }
    };
    Spawn(io_.get_executor(), std::move(accept));
  }
  ~ScriptedServer() { CloseOn(io_, *acceptor_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t Requests() const { return state_->requests; }
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(state_->mu);
    return state_->bodies;
  }

 private:
  struct State {
    std::vector<std::string> answers;
    Answerer answerFor;
    std::atomic<size_t> requests{0};
    std::mutex mu;
    std::vector<std::string> bodies;
  };
  std::shared_ptr<State> state_;
  asio::io_context& io_;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
};

TEST(HttpMaskTunnel, AuthorizeRetriesOnlyServerErrors) {
  const std::string busy = simpleHTTPResponse(503, "busy");
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\ntoken=abcde";
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    std::string wantErr;  // empty: the session opens
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"503, 503, then 200", {busy, busy, ok}, "", 3},
      {"three 503s",
       {busy, busy, busy},
       "stream authorize bad status: 503 Service Unavailable (busy)",
       3},
      {"404 at once",
       {simpleHTTPResponse(404, "")},
       "stream authorize bad status: 404 Not Found (Not Found)",
       1},
      {"200 without a token",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
       "stream authorize failed: \"hello\"",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.answers);
    auto run = [&]() -> Task<std::string> {
      TunnelDialOptions options{.Mode = "stream", .DialContext = LoopbackDial()};
      auto conn = co_await DialTunnel(context::Background(), server.Address(), options);
      if (!conn) co_return conn.error().Text();
      (void)(*conn)->Close();
      co_return "";
    };
    EXPECT_EQ(BlockOn(Workers::Default().Next(), run()), c.wantErr);
    if (c.wantErr.empty()) {
      EXPECT_GE(server.Requests(), c.requests);  // and the session's own requests after
    } else {
      EXPECT_EQ(server.Requests(), c.requests);
    }
  }
}

TEST(HttpMaskTunnel, PullsRetryTooManyRequestsWithoutEnd) {
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\ntoken=abcde";
  ScriptedServer server({ok,
                         "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\n"
                         "Connection: close\r\n\r\n"});
  auto run = [&]() -> Task<std::string> {
    TunnelDialOptions options{.Mode = "stream", .DialContext = LoopbackDial()};
    auto conn = co_await DialTunnel(context::Background(), server.Address(), options);
    if (!conn) co_return conn.error().Text();
    (void)co_await SleepFor(400ms);
    // Still open: a write is taken (nothing was pushed meanwhile).
    auto w = co_await (*conn)->Write(bytesOf("x"));
    (void)(*conn)->Close();
    co_return w ? "open" : w.error().Text();
  };
  EXPECT_EQ(BlockOn(Workers::Default().Next(), run()), "open");
  EXPECT_GT(server.Requests(), 10u);
}

// A push refused for a while is sent again whole: the request did not take the batch away.
TEST(HttpMaskTunnel, RefusedPushIsSentAgainWhole) {
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\ntoken=abcde";
  std::atomic<int> pushes{0};
  ScriptedServer server([&](const std::string& head) -> std::string {
    if (head.starts_with("GET /session")) return ok;
    if (head.starts_with("GET ")) {
      return "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    return simpleHTTPResponse(pushes++ == 0 ? 503 : 200, "");
  });
  std::string block(100000, 'b');
  for (size_t i = 0; i < block.size(); i += 13) block[i] = static_cast<char>(i);
  auto worker = Workers::Default().Next();
  auto dialed = BlockOn(worker, [&]() -> Task<Result<std::unique_ptr<net::Conn>>> {
    TunnelDialOptions options{.Mode = "stream", .DialContext = LoopbackDial()};
    auto conn = co_await DialTunnel(context::Background(), server.Address(), options);
    if (!conn) co_return Fail(conn.error());
    auto w = co_await (*conn)->Write(bytesOf(block));
    if (!w) co_return Fail(w.error());
    co_return std::move(*conn);
  }());
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Text();
  EXPECT_TRUE(testing::WaitUntil([&] { return server.Bodies().size() >= 2; }));
  BlockOn(worker, [&]() -> Task<int> {
    (void)(*dialed)->Close();
    co_return 0;
  }());
  const auto bodies = server.Bodies();
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_TRUE(bodies[0] == block);
  EXPECT_TRUE(bodies[1] == block);
}

TEST(HttpMaskTunnel, DialErrors) {
  auto run = []() -> Task<std::string> {
    std::string out;
    TunnelDialOptions legacy{.Mode = "legacy", .DialContext = LoopbackDial()};
    auto a = co_await DialTunnel(context::Background(), "127.0.0.1:1", legacy);
    out += a ? "ok" : a.error().Text();
    auto client = TunnelClient::New("127.0.0.1:1", false, "", LoopbackDial(), 0);
    if (!client) co_return "client: " + client.error().Text();
    TunnelDialOptions ws{.Mode = "ws", .DialContext = LoopbackDial()};
    auto b = co_await (*client)->DialTunnel(context::Background(), ws);
    out += "|" + (b ? std::string("ok") : b.error().Text());
    co_return out;
  };
  EXPECT_EQ(BlockOn(Workers::Default().Next(), run()),
            "legacy mode does not use http tunnel|ws mode does not support TunnelClient reuse");
}

TEST(HttpMaskTunnel, Targets) {
  auto t = normalizeHTTPDialTarget("example.test:443", true, "front.test:8443");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->urlHost, "front.test:8443");
  EXPECT_EQ(t->headerHost, "front.test:8443");
  EXPECT_EQ(t->dialAddress, "example.test:443");
  auto v6 = normalizeHTTPDialTarget("[2001:db8::1]:443", true, "");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->headerHost, "[2001:db8::1]");
  auto v6b = normalizeHTTPDialTarget("[2001:db8::1]:8443", true, "");
  ASSERT_TRUE(v6b);
  EXPECT_EQ(v6b->headerHost, "[2001:db8::1]:8443");
  auto plain = normalizeHTTPDialTarget("h.test:80", false, "cdn.test");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->urlHost, "cdn.test:80");
  EXPECT_EQ(plain->headerHost, "cdn.test");
  EXPECT_FALSE(normalizeHTTPDialTarget("nohost", false, ""));
}

}  // namespace
}  // namespace tessik::sudoku::httpmask
