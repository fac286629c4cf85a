// A TCP forwarder through the whole tunnel, for measuring what the tunnel costs beside the
// bare `forward`:
//
//   tunnel_forward [--log-info] LISTEN_HOST:PORT TARGET_HOST:PORT
//
// Every accepted connection gets the metadata an inbound listener would build (destination
// the fixed target) and goes to the tunnel, which matches it with MATCH,DIRECT, dials it with
// the engine's DIRECT adapter, lists it in the statistics and relays it. Connections are
// spread over the engine's default workers as `forward` spreads them over its own. Prints the
// listening address on a line of its own once it accepts (port 0 picks a free port). Runs
// until SIGTERM or SIGINT.
//
// The per-connection log line is off unless --log-info (the level is "warning"), so the
// figures show the tunnel and not the terminal. SIGUSR1 prints "relays=N" (connections the
// statistics list now).

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "accept_loop.h"
#include "common/net/host_port.h"
#include "common/net/socket_conn.h"
#include "common/runtime.h"
#include "component/resolver/resolver.h"
#include "log/log.h"
#include "rules/parser.h"
#include "testing/tunnel_front.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/tunnel.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tessik::Task;

Task<void> Serve(tcp::socket socket, std::string target, uint16_t inPort) {
  // The connection has read its peer's address already: no second look-up.
  auto conn = tessik::net::NewTcpConn(std::move(socket));
  auto remote = conn->RemoteAddr();
  if (!remote.IsIp()) co_return;
  auto m = std::make_shared<tessik::constant::Metadata>();
  m->NetWork = tessik::constant::NetWork::TCP;
  m->Type = tessik::constant::Type::SOCKS5;
  m->SrcIP = remote.Ip().Unmap();
  m->SrcPort = remote.Port();
  m->InPort = inPort;
  (void)m->SetRemoteAddress(target);
  co_await tessik::tunnel::HandleTCPConn(std::move(conn), m);
}

int Usage() {
  std::fprintf(stderr, "usage: tunnel_forward [--log-info] LISTEN_HOST:PORT TARGET_HOST:PORT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool logInfo = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--log-info") {
      logInfo = true;
    } else if (arg.starts_with("-")) {
      return Usage();
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2) return Usage();
  const std::string target = positional[1];
  auto listen = tessik::net::SplitHostPort(positional[0]);
  if (!listen || !tessik::net::SplitHostPort(target)) return Usage();

  // A write into a socket whose peer has gone must fail with EPIPE, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  bench::RaiseDescriptorLimit();
  tessik::log::SetLevel(logInfo ? tessik::log::LogLevel::INFO : tessik::log::LogLevel::WARNING);
  // Targets may be IPv6 literals (the benchmark serves on ::1).
  tessik::resolver::SetIPv6Disabled(false);

  tessik::tunnel::UpdateProxies(tessik::testing::BuiltInProxies(), {});
  auto match = tessik::rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr);
  if (!match) return 1;
  tessik::tunnel::UpdateRules({*match}, {}, {});
  tessik::tunnel::SetMode(tessik::tunnel::TunnelMode::Rule);
  (void)tessik::tunnel::Default();
  tessik::tunnel::OnRunning();

  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::make_address(listen->host, ec),
                   static_cast<uint16_t>(std::stoi(std::string(listen->port))));
  if (ec) {
    std::fprintf(stderr, "tunnel_forward: listen on %s: %s\n", positional[0].c_str(),
                 ec.message().c_str());
    return 1;
  }
  if (!bench::ListenAndAnnounce(acceptor, at, "tunnel_forward")) return 1;

  bench::SignalStop signals(io, acceptor, [&] {
    auto listed = tessik::statistic::DefaultManager().GetSnapshot().Connections.size();
    std::printf("relays=%zu\n", listed);
    std::fflush(stdout);
  });
  uint16_t inPort = acceptor.local_endpoint().port();
  auto serve = [&target, inPort](tcp::socket socket) {
    return Serve(std::move(socket), target, inPort);
  };
  asio::co_spawn(io,
                 bench::AcceptLoop(acceptor, tessik::Workers::Default(), "tunnel_forward", serve),
                 asio::detached);
  io.run();
  tessik::tunnel::OnSuspend();
  // The default workers live for the process; relays still running end with it.
  std::fflush(stdout);
  std::_Exit(0);
}
