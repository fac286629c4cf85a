#pragma once
// The inbound listeners of the running configuration, as the configuration actions switch them
// on and off. Callers hold the run-lock.

#include <string>
#include <vector>

#include "core/executor.h"
#include "listener/config/config.h"

namespace tessik::core {

// The LAN switch, the access lists and the bind address first (the listeners compute their
// addresses from them), then the configured named listeners, then the global listeners in
// order: HTTP, SOCKS, redirect, transparent proxy, mixed, Shadowsocks, VMess, TUIC and TUN.
// A listener whose address is unchanged keeps running; failures are logged. The listener
// settings come from the raw record (the actions patch it), the configured listeners and the
// TUN device's IPv4 address from the parse. A TUN that was asked for and could not start is
// the error ("Start TUN listening error: <cause>").
Status RecreateListeners(const executor::Config& cfg);
// Closes every global listener and the TUN device; the named listeners stay.
void CloseListeners();

// The executor's steps that hand state to the listener layer: the "authentication" users
// ("user:password"; none switches authentication off) and the tunnel as the handler of the
// engine's own inner connections.
void updateUsers(const std::vector<std::string>& authentication);
void initInnerTcp();
// The port forwards of "tunnels", with the tunnel as their handler.
void updateTunnels(const std::vector<listener::config::Tunnel>& tunnels);

}  // namespace tessik::core
