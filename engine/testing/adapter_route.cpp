#include "testing/adapter_route.h"

#include <signal.h>

#include "rules/parser.h"
#include "testing/peer_process.h"

namespace tessik::testing {

AdapterRoute::AdapterRoute(constant::ProxyPtr target, std::vector<constant::ProxyPtr> others) {
  // Relays between two sockets splice, and splice into a socket whose peer has gone raises
  // SIGPIPE; the engine's processes ignore the signal.
  ::signal(SIGPIPE, SIG_IGN);
  auto proxies = BuiltInProxies();
  const std::string name = target->Name();
  proxies[name] = std::move(target);
  for (auto& p : others) proxies[p->Name()] = std::move(p);
  tunnel::UpdateProxies(std::move(proxies), {});
  auto match = rules::ParseRule("MATCH", "", name, {}, nullptr);
  tunnel::UpdateRules({*match}, {}, {});
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::OnRunning();
  socks_ = std::make_unique<TunnelFront>(TunnelFront::Mode::Socks5);
}

AdapterRoute::~AdapterRoute() {
  socks_.reset();
  tunnel::OnSuspend();
  tunnel::UpdateProxies(BuiltInProxies(), {});
}

Ran AdapterRoute::Curl(const std::vector<std::string>& args,
                       std::chrono::milliseconds limit) const {
  auto curl = FindProgram("curl");
  if (!curl) return {};
  std::vector<std::string> argv = {*curl, "-s", "--socks5-hostname",
                                   "127.0.0.1:" + std::to_string(SocksPort())};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunBounded(argv, "", limit);
}

std::unique_ptr<TunnelFront> AdapterRoute::UdpFront(const std::string& host, uint16_t port) const {
  return std::make_unique<TunnelFront>(TunnelFront::Mode::UdpForward, host, port);
}

}  // namespace tessik::testing
