#pragma once
// A TCP connection to a peer on 127.0.0.1, made synchronously by a test for coroutines that
// then run on the same io_context.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "common/net/socket_conn.h"

namespace tessik::testing {

// Null when nothing accepts on the port.
inline std::unique_ptr<net::Conn> DialLoopback(boost::asio::io_context& io, uint16_t port) {
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return nullptr;
  return net::NewTcpConn(std::move(socket));
}

}  // namespace tessik::testing
