// A Shadowsocks forwarder on the engine's client, for measurements against ss-tunnel:
//
//   ss_forward LISTEN_HOST:PORT SERVER_HOST:PORT METHOD PASSWORD DESTINATION_HOST:PORT
//
// Listens on the first address; for every accepted connection opens a Shadowsocks stream to
// the server with the fixed destination (the request header written at once, as ss-tunnel
// does) and relays both directions through it on the engine's workers. Prints the listening
// address on a line of its own once it accepts (port 0 picks a free port). Runs until SIGTERM
// or SIGINT. SIGUSR1 prints "fresh-allocations=N relays=N" (blocks the allocator had to make
// since start, relays running now).

#include <signal.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "accept_loop.h"
#include "common/net/host_port.h"
#include "common/net/relay.h"
#include "common/net/socket_conn.h"
#include "common/pool/alloc.h"
#include "common/runtime.h"
#include "transport/shadowsocks/client/method.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tessik::Task;

std::atomic<int64_t> g_relays{0};

struct Route {
  std::vector<tcp::endpoint> server;
  std::shared_ptr<const tessik::shadowsocks::Method> method;
  tessik::socks5::Addr destination;
};

Task<void> Serve(tcp::socket inbound, const Route& route) {
  tcp::socket outbound(inbound.get_executor());
  auto [ec, endpoint] =
      co_await asio::async_connect(outbound, route.server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  (void)endpoint;
  outbound.set_option(tcp::no_delay(true), ec);
  auto remote = co_await route.method->DialConn(tessik::net::NewTcpConn(std::move(outbound)),
                                                route.destination);
  if (!remote) co_return;
  g_relays.fetch_add(1, std::memory_order_relaxed);
  co_await tessik::net::Relay(tessik::net::NewTcpConn(std::move(inbound)), std::move(*remote));
  g_relays.fetch_sub(1, std::memory_order_relaxed);
}

int Usage() {
  std::fprintf(stderr,
               "usage: ss_forward LISTEN_HOST:PORT SERVER_HOST:PORT METHOD PASSWORD "
               "DESTINATION_HOST:PORT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return Usage();
  ::signal(SIGPIPE, SIG_IGN);
  bench::RaiseDescriptorLimit();

  asio::io_context io(1);
  std::vector<tcp::endpoint> listenAt;
  Route route;
  if (!bench::Resolve(io, argv[1], listenAt, "ss_forward") ||
      !bench::Resolve(io, argv[2], route.server, "ss_forward")) {
    return Usage();
  }
  auto method = tessik::shadowsocks::Method::New(argv[3], argv[4]);
  if (!method) {
    std::fprintf(stderr, "ss_forward: %s\n", method.error().Text().c_str());
    return 2;
  }
  route.method = *method;
  route.destination = tessik::socks5::ParseAddr(argv[5]);
  if (route.destination.empty()) return Usage();

  tcp::acceptor acceptor(io);
  if (!bench::ListenAndAnnounce(acceptor, listenAt.front(), "ss_forward")) return 1;

  tessik::Workers workers(std::max(1u, std::thread::hardware_concurrency()));
  bench::SignalStop signals(io, acceptor, [&] {
    std::printf("fresh-allocations=%llu relays=%lld\n",
                static_cast<unsigned long long>(tessik::pool::FreshAllocations()),
                static_cast<long long>(g_relays.load()));
    std::fflush(stdout);
  });

  auto serve = [&route](tcp::socket socket) { return Serve(std::move(socket), route); };
  asio::co_spawn(io, bench::AcceptLoop(acceptor, workers, "ss_forward", serve), asio::detached);
  io.run();
  workers.Stop();
  return 0;
}
