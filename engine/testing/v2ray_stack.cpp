#include "testing/v2ray_stack.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/socket_conn.h"
#include "component/ca/ca.h"
#include "context/context.h"
#include "transport/vmess/h2.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/websocket.h"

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
