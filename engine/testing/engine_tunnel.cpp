#include "testing/engine_tunnel.h"

#include <signal.h>

#include "rules/parser.h"
#include "testing/tunnel_front.h"
#include "tunnel/tunnel.h"

namespace tessik::testing {

EngineTunnel::EngineTunnel(const std::vector<Rule>& rules) {
  // Relays splice, and splice into a socket whose peer has gone raises SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  tunnel::UpdateProxies(StandInProxies(), {});
  tunnel::RuleList list;
  for (const auto& r : rules) {
    if (auto rule = rules::ParseRule(r.type, r.payload, r.target, {}, nullptr)) {
      list.push_back(*rule);
    }
  }
  list.push_back(*rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr));
  tunnel::UpdateRules(std::move(list), {}, {});
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::OnRunning();
}

EngineTunnel::~EngineTunnel() {
  tunnel::OnSuspend();
}

std::shared_ptr<constant::Tunnel> DefaultTunnel() {
  // The engine's tunnel lives for the process: nothing to release.
  return std::shared_ptr<constant::Tunnel>(&tunnel::Default(), [](constant::Tunnel*) {});
}

std::shared_ptr<constant::Tunnel> EngineTunnel::Ptr() const {
  return DefaultTunnel();
}

}  // namespace tessik::testing
