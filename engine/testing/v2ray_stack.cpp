#include "testing/v2ray_stack.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "common/base64/base64.h"
#include "common/httpserver/server.h"
#include "common/net/relay.h"
#include "common/net/socket_conn.h"
#include "component/ca/ca.h"
#include "context/context.h"
#include "testing/wait.h"
#include "transport/vmess/h2.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/websocket.h"
#include "transport/vmess/websocket_server.h"

namespace tessik::testing {

Task<Result<std::unique_ptr<net::Conn>>> DialV2rayStack(uint16_t port, const std::string& network,
                                                        const std::string& pin,
                                                        const std::string& wsPath) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(Error::FromCode(ec));
  std::unique_ptr<net::Conn> conn = net::NewTcpConn(std::move(socket));
  const bool tls = network.ends_with("+tls");
  const std::string kind = network.substr(0, network.find('+'));
  auto ctx = context::Background();
  if (kind == "ws") {
    vmess::WebsocketConfig config;
    config.Host = "v2ray.test";
    config.Port = std::to_string(port);
    config.Path = wsPath;
    if (tls) {
      config.TLS = true;
      auto settings = std::make_shared<tls::TlsSettings>();
      settings->ServerName = "v2ray.test";
      settings->NextProtos = {"http/1.1"};
      auto completed =
          ca::GetTLSConfig(ca::Option{.TLSConfig = settings, .Fingerprint = pin}, ca::PathPolicy{});
      if (!completed) co_return Fail(completed.error());
      config.TLSConfig = *completed;
    }
    co_return co_await vmess::StreamWebsocketConn(ctx, std::move(conn), config);
  }
  if (tls) {
    vmess::TLSConfig config;
    config.Host = "v2ray.test";
    config.FingerPrint = pin;
    config.ClientFingerprint = "none";
    if (kind == "h2") config.NextProtos = {"h2"};
    auto secured = co_await vmess::StreamTLSConn(ctx, std::move(conn), config);
    if (!secured) co_return Fail(secured.error());
    conn = std::move(*secured);
  }
  if (kind == "h2") {
    vmess::H2Config config;
    config.Hosts = {"v2ray.test"};
    config.Path = "/h2";
    co_return co_await vmess::StreamH2Conn(ctx, std::move(conn), config);
  }
  if (kind == "http") {
    vmess::HTTPConfig config;
    config.Host = "v2ray.test";
    co_return vmess::StreamHTTPConn(std::move(conn), config);
  }
  co_return conn;
}

}  // namespace tessik::testing

namespace tessik::testing {

namespace asio = boost::asio;

struct EarlyDataRelay::State {
  explicit State(uint16_t target) : acceptor(io), target(target) {}

  Task<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      live.fetch_add(1);
      Spawn(io.get_executor(), ServeOne(net::NewTcpConn(std::move(socket))));
    }
    live.fetch_sub(1);
  }

  Task<void> ServeOne(std::unique_ptr<net::Conn> conn) {
    httpserver::Handler handler = [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
      return Serve(w, r);
    };
    co_await httpserver::ServeConn(std::move(conn), std::move(handler));
    live.fetch_sub(1);
  }

  Task<void> Serve(httpserver::ResponseWriter& w, httpserver::Request& r) {
    ++requests;
    std::string protocol = r.Header.Get("Sec-WebSocket-Protocol");
    auto early = base64::Decode(protocol, base64::RawURLEncoding);
    if (!early || !vmess::IsWebSocketUpgrade(r.Header)) co_return;
    earlyBytes += early->size();
    // The early data comes first from the upgraded stream and so reaches the target first.
    auto conn = co_await vmess::StreamUpgradedWebsocketConn(w, r);
    if (!conn) co_return;
    asio::ip::tcp::socket upstream(io);
    auto [ec] = co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), target},
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await net::Relay(std::move(*conn), net::NewTcpConn(std::move(upstream)));
  }

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  uint16_t target;
  uint16_t port = 0;
  std::atomic<int> requests{0};
  std::atomic<size_t> earlyBytes{0};
  std::atomic<int> live{1};  // the accept loop and the connections being served
  std::thread thread;
};

EarlyDataRelay::EarlyDataRelay(uint16_t target) : state_(std::make_unique<State>(target)) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  Spawn(state_->io.get_executor(), state_->Accept());
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

// Connections end once their clients leave; the thread stops after that, so that no
// connection's tasks are cut off half-way (their frames would never be freed).
EarlyDataRelay::~EarlyDataRelay() {
  asio::post(state_->io, [s = state_.get()] { s->acceptor.close(); });
  (void)WaitUntil([s = state_.get()] { return s->live.load() == 0; }, std::chrono::seconds(20));
  asio::post(state_->io, [s = state_.get()] { s->io.stop(); });
  state_->thread.join();
}

uint16_t EarlyDataRelay::Port() const {
  return state_->port;
}

int EarlyDataRelay::Requests() const {
  return state_->requests.load();
}

size_t EarlyDataRelay::EarlyBytes() const {
  return state_->earlyBytes.load();
}

}  // namespace tessik::testing
