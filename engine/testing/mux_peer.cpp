#include "testing/mux_peer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/io.h"
#include "common/net/relay.h"
#include "common/net/socket_conn.h"

namespace tessik::testing {

namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

// Datagrams of the stream out of the socket, and the socket's answers back with their sources.
Task<void> RelayDatagrams(std::shared_ptr<net::Conn> stream) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor, udp::endpoint(udp::v4(), 0));
  std::shared_ptr<net::PacketConn> pc = net::NewUdpConn(std::move(socket));
  auto back = [stream, pc]() -> Task<void> {
    std::vector<uint8_t> buffer(65535);
    for (;;) {
      auto got = co_await pc->ReadFrom(buffer);
      if (!got) co_return;
      socks5::Addr from = socks5::ParseAddrToSocksAddr(got->from);
      std::vector<uint8_t> frame(from.Bytes().begin(), from.Bytes().end());
      frame.push_back(static_cast<uint8_t>(got->n >> 8));
      frame.push_back(static_cast<uint8_t>(got->n));
      frame.insert(frame.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(got->n));
      if (!co_await stream->Write(frame)) co_return;
    }
  };
  Spawn(executor, std::move(back));
  std::vector<uint8_t> payload(65535);
  for (;;) {
    auto to = co_await socks5::ReadAddr(*stream);
    if (!to) break;
    uint8_t len[2];
    if (!co_await net::ReadFull(*stream, len)) break;
    const size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
    if (!co_await net::ReadFull(*stream, std::span(payload).first(n))) break;
    (void)co_await pc->WriteTo(std::span(payload).first(n), to->UDPAddr());
  }
  (void)pc->Close();
  (void)stream->Close();
}

Task<void> ServeStream(std::shared_ptr<MuxServer> server, std::unique_ptr<net::Conn> stream) {
  auto request = co_await mux::ReadStreamRequest(*stream);
  if (!request) co_return;
  ++server->streams;
  {
    std::lock_guard lock(server->mu);
    server->destinations.push_back((request->udp ? "udp " : "") + request->destination.String());
  }
  if (request->udp) {
    if (!co_await stream->Write(mux::EncodeStreamResponse({}))) co_return;
    co_await RelayDatagrams(std::shared_ptr<net::Conn>(std::move(stream)));
    co_return;
  }
  // Every destination is served on loopback, whatever its name.
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [ec] = co_await socket.async_connect(
      tcp::endpoint(boost::asio::ip::address_v4::loopback(), request->destination.Port()),
      boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) {
    (void)co_await stream->Write(mux::EncodeStreamResponse(Fail("dial: " + ec.message())));
    (void)stream->Close();
    co_return;
  }
  if (!co_await stream->Write(mux::EncodeStreamResponse({}))) co_return;
  co_await net::Relay(std::move(stream), net::NewTcpConn(std::move(socket)));
}

}  // namespace

Task<void> ServeMux(std::shared_ptr<MuxServer> server, std::unique_ptr<net::Conn> conn) {
  auto request = co_await mux::ReadSessionRequest(*conn);
  if (!request) co_return;
  ++server->sessions;
  {
    std::lock_guard lock(server->mu);
    server->requests.push_back(*request);
  }
  if (request->padding) conn = mux::NewPaddingConn(std::move(conn));
  auto session = co_await mux::NewServerSession(std::move(conn), request->protocol);
  if (!session) co_return;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await (*session)->AcceptStream();
    if (!stream) break;
    Spawn(executor, ServeStream(server, std::move(*stream)));
  }
}

}  // namespace tessik::testing
