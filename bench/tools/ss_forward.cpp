// A Shadowsocks forwarder on the engine's client, for measurements against ss-tunnel:
//
//   ss_forward LISTEN_HOST:PORT SERVER_HOST:PORT METHOD PASSWORD DESTINATION_HOST:PORT
//              [v2ray-plugin HOST PATH]
//
// Listens on the first address; for every accepted connection opens a Shadowsocks stream to
// the server with the fixed destination (the request header written at once, as ss-tunnel
// does) and relays both directions through it on the engine's workers. With "v2ray-plugin",
// the stream travels through the v2ray-plugin client with its multiplexing, over WebSocket
// (no TLS) to HOST and PATH, as ss-v2ray-plugin's client does by default. Prints the listening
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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accept_loop.h"
#include "common/net/host_port.h"
#include "common/net/relay.h"
#include "common/net/socket_conn.h"
#include "common/pool/alloc.h"
#include "common/runtime.h"
#include "context/context.h"
#include "transport/shadowsocks/client/method.h"
#include "transport/v2ray-plugin/v2ray_plugin.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tessik::Task;

std::atomic<int64_t> g_relays{0};

struct Route {
  std::vector<tcp::endpoint> server;
  std::shared_ptr<const tessik::shadowsocks::Method> method;
  tessik::socks5::Addr destination;
  std::unique_ptr<tessik::v2rayplugin::V2rayObfs> plugin;  // null: straight to the server
};

Task<void> Serve(tcp::socket inbound, const Route& route) {
  tcp::socket outbound(inbound.get_executor());
  auto [ec, endpoint] =
      co_await asio::async_connect(outbound, route.server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  (void)endpoint;
  outbound.set_option(tcp::no_delay(true), ec);
  std::unique_ptr<tessik::net::Conn> carrier = tessik::net::NewTcpConn(std::move(outbound));
  if (route.plugin) {
    auto wrapped =
        co_await route.plugin->NewV2rayObfs(tessik::context::Background(), std::move(carrier));
    if (!wrapped) co_return;
    carrier = std::move(*wrapped);
  }
  auto remote = co_await route.method->DialConn(std::move(carrier), route.destination);
  if (!remote) co_return;
  g_relays.fetch_add(1, std::memory_order_relaxed);
  co_await tessik::net::Relay(tessik::net::NewTcpConn(std::move(inbound)), std::move(*remote));
  g_relays.fetch_sub(1, std::memory_order_relaxed);
}

int Usage() {
  std::fprintf(stderr,
               "usage: ss_forward LISTEN_HOST:PORT SERVER_HOST:PORT METHOD PASSWORD "
               "DESTINATION_HOST:PORT [v2ray-plugin HOST PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && !(argc == 9 && std::string_view(argv[6]) == "v2ray-plugin")) return Usage();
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
  if (argc == 9) {
    tessik::v2rayplugin::Option option;
    option.Host = argv[7];
    option.Port = std::to_string(route.server.front().port());
    option.Path = argv[8];
    option.Mux = true;
    route.plugin = std::make_unique<tessik::v2rayplugin::V2rayObfs>(std::move(option));
  }

  tcp::acceptor acceptor(io);
  if (!bench::ListenAndAnnounce(acceptor, listenAt.front(), "ss_forward")) return 1;

  tessik::Workers workers(tessik::UsableCores());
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
