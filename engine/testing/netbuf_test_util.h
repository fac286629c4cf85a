#pragma once
// Test helpers of the net-buffer layer: run a coroutine to completion on a private
// io_context, and loopback socket pairs bound to 127.0.0.1 port 0.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/net/socket_conn.h"
#include "testing/coro_assert.h"

namespace tessik::testing {

// Runs `task` on `io` until it and everything it started have finished; rethrows.
template <typename T>
T RunTask(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::exception_ptr failure;
  std::optional<T> value;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) value.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

inline void RunTask(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

inline boost::asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Lets the io_context run until `done` holds: for an event with no completion to await. Bounded
// (10 s), so a fault fails the check after it instead of hanging the test.
template <typename Done>
boost::asio::awaitable<void> Until(Done done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < until) {
    co_await Sleep(std::chrono::milliseconds(1));
  }
}

// What `conn` gives read by read until a read fails: the bytes of each, then the failure's
// text. A read still waiting at Until's bound is let go by closing `conn`, so a stream that
// never hears of its end shows as a closed one instead of hanging the test.
inline boost::asio::awaitable<std::vector<std::string>> ReadsUntilEnd(net::Conn& conn) {
  auto reads = std::make_shared<std::vector<std::string>>();
  auto done = std::make_shared<bool>(false);
  auto reader = [&conn, reads, done]() -> boost::asio::awaitable<void> {
    uint8_t b[8];
    for (;;) {
      auto n = co_await conn.Read(b);
      reads->push_back(n ? std::string(reinterpret_cast<char*>(b), *n) : n.error().Text());
      if (!n) break;
    }
    *done = true;
  };
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, reader, boost::asio::detached);
  co_await Until([&] { return *done; });
  if (!*done) (void)conn.Close();
  co_await Until([&] { return *done; });
  co_return *reads;
}

// A connected pair of TCP sockets on 127.0.0.1.
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> TcpSocketPair(
    boost::asio::io_context& io) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

inline std::pair<std::unique_ptr<net::TcpConn>, std::unique_ptr<net::TcpConn>> TcpConnPair(
    boost::asio::io_context& io) {
  auto [a, b] = TcpSocketPair(io);
  return {net::NewTcpConn(std::move(a)), net::NewTcpConn(std::move(b))};
}

inline boost::asio::ip::udp::socket UdpSocket(boost::asio::io_context& io) {
  using boost::asio::ip::udp;
  return udp::socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
}

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string Text(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace tessik::testing
