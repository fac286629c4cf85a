#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/httpclient/transport.h"
#include "common/net/socket_conn.h"

namespace tessik::httpclient {

namespace {

using boost::asio::ip::tcp;

struct HostPort {
  std::string host;
  std::string port;
};

std::optional<HostPort> Split(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort out{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
  if (out.host.starts_with('[') && out.host.ends_with(']')) {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

Task<Result<tcp::resolver::results_type>> Resolve(std::string host, std::string port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [ec, results] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(Error::FromCode(ec));
  co_return results;
}

Task<Result<std::unique_ptr<net::Conn>>> Connect(tcp::endpoint endpoint) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(Error::FromCode(ec));
  // Requests are written in pieces (head, body, chunk ends); none should wait for an ACK.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::unique_ptr<net::Conn>(net::NewTcpConn(std::move(socket)));
}

}  // namespace

Task<Result<std::unique_ptr<net::Conn>>> DirectDial(context::ContextPtr ctx, std::string network,
                                                    std::string address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return Fail(Errorf("dial {} {}: unknown network {}", network, address, network));
  }
  auto split = Split(address);
  if (!split) co_return Fail(Errorf("dial {} {}: missing port in address", network, address));
  auto resolved = co_await context::RunWithContext(ctx, Resolve(split->host, split->port));
  if (!resolved)
    co_return Fail(Error::Wrap(resolved.error(), fmt::format("dial {} {}", network, address)));
  std::optional<Error> last;
  for (const auto& entry : *resolved) {
    tcp::endpoint endpoint = entry.endpoint();
    if (network == "tcp4" && !endpoint.address().is_v4()) continue;
    if (network == "tcp6" && !endpoint.address().is_v6()) continue;
    auto conn = co_await context::RunWithContext(ctx, Connect(endpoint));
    if (conn) co_return conn;
    last = conn.error();
    if (ctx->IsDone()) break;
  }
  if (!last) last = Error::New("no suitable address found");
  co_return Fail(Error::Wrap(*last, fmt::format("dial {} {}", network, address)));
}

}  // namespace tessik::httpclient
