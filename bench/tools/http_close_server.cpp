// A minimal HTTP server for connection-rate benchmarks: every connection gets one short reply
// to its first request and is closed by the server, whatever the client asked for.
//
//   http_close_server [THREADS] LISTEN_HOST:PORT
//
// Prints the listening address on a line of its own once it accepts (port 0 picks a free
// port). Runs until SIGTERM or SIGINT. Fast enough that the proxy in front of it, not the
// server, limits the rate.

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n"
    "\r\nok";

asio::awaitable<void> Serve(tcp::socket socket) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    request.append(buf, n);
  }
  co_await asio::async_write(socket, asio::buffer(kReply), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!acceptor.is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 2;
  std::string listen;
  if (argc == 3) {
    threads = static_cast<unsigned>(std::max(1, std::atoi(argv[1])));
    listen = argv[2];
  } else if (argc == 2) {
    listen = argv[1];
  } else {
    std::fprintf(stderr, "usage: http_close_server [THREADS] LISTEN_HOST:PORT\n");
    return 2;
  }
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return 2;
  ::signal(SIGPIPE, SIG_IGN);

  asio::io_context io(static_cast<int>(threads));
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::make_address(listen.substr(0, colon), ec),
                   static_cast<uint16_t>(std::atoi(listen.c_str() + colon + 1)));
  tcp::acceptor acceptor(io);
  if (!ec) acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "http_close_server: listen on %s: %s\n", listen.c_str(),
                 ec.message().c_str());
    return 1;
  }
  auto local = acceptor.local_endpoint();
  std::printf("%s:%u\n", local.address().to_string().c_str(), local.port());
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    io.stop();
  });
  // Several accept loops on the shared context, so every thread takes connections.
  for (unsigned i = 0; i < threads; ++i) asio::co_spawn(io, AcceptLoop(acceptor), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
