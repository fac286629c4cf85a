// A TCP forwarder through the whole tunnel, for measuring what the tunnel costs beside the
// bare `forward`:
//
//   tunnel_forward [--log-info] LISTEN_HOST:PORT TARGET_HOST:PORT
//
// The engine's own port forward (the forwarder of a `tunnels` entry) hands every accepted
// connection to the tunnel, which matches it with MATCH,DIRECT, dials it with the stand-in
// DIRECT adapter, lists it in the statistics and relays it. Connections are spread over the
// engine's default workers as `forward` spreads them over its own. Prints the listening
// address on a line of its own once it accepts (port 0 picks a free port). Runs until SIGTERM
// or SIGINT.
//
// With --proxy JSON the tunnel sends everything (MATCH) to the proxy parsed from that proxy
// map instead (for the adapters' throughput beside other clients of the same servers).
//
// The per-connection log line is off unless --log-info (the level is "warning"), so the
// figures show the tunnel and not the terminal. SIGUSR1 prints "relays=N" (connections the
// statistics list now).

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "accept_loop.h"
#include "adapter/parser.h"
#include "common/net/host_port.h"
#include "common/runtime.h"
#include "component/resolver/resolver.h"
#include "listener/tunnel/tunnel.h"
#include "log/log.h"
#include "rules/parser.h"
#include "testing/engine_tunnel.h"
#include "testing/tunnel_front.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/tunnel.h"

namespace {

namespace asio = boost::asio;

int Usage() {
  std::fprintf(
      stderr,
      "usage: tunnel_forward [--log-info] [--proxy JSON] LISTEN_HOST:PORT TARGET_HOST:PORT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool logInfo = false;
  std::string proxyMap;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--log-info") {
      logInfo = true;
    } else if (arg == "--proxy" && i + 1 < argc) {
      proxyMap = argv[++i];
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

  // MATCH,DIRECT with the stand-in DIRECT adapter.
  tessik::testing::EngineTunnel engine;
  if (!proxyMap.empty()) {
    auto parsed =
        tessik::adapter::ParseProxy(nlohmann::ordered_json::parse(proxyMap, nullptr, false));
    if (!parsed) {
      std::fprintf(stderr, "tunnel_forward: proxy: %s\n", parsed.error().Text().c_str());
      return 1;
    }
    const std::string name = (*parsed)->Name();
    auto proxies = tessik::testing::BuiltInProxies();
    proxies[name] = std::move(*parsed);
    tessik::tunnel::UpdateProxies(std::move(proxies), {});
    auto match = tessik::rules::ParseRule("MATCH", "", name, {}, nullptr);
    tessik::tunnel::UpdateRules({*match}, {}, {});
  }

  asio::io_context io(1);
  auto forwarder = tessik::listener::tunnel::Listener::New(positional[0], target, "", engine.Ptr());
  if (!forwarder) {
    std::fprintf(stderr, "tunnel_forward: listen on %s: %s\n", positional[0].c_str(),
                 forwarder.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", (*forwarder)->Address().c_str());
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM, SIGUSR1);
  std::function<void(const boost::system::error_code&, int)> onSignal =
      [&](const boost::system::error_code& error, int number) {
        if (error) return;
        if (number == SIGUSR1) {
          auto listed = tessik::statistic::DefaultManager().GetSnapshot().Connections.size();
          std::printf("relays=%zu\n", listed);
          std::fflush(stdout);
          signals.async_wait(onSignal);
          return;
        }
        boost::system::error_code ignored;
        (void)(*forwarder)->Close();
        signals.cancel(ignored);
      };
  signals.async_wait(onSignal);
  io.run();
  // The default workers live for the process; relays still running end with it.
  std::fflush(stdout);
  std::_Exit(0);
}
