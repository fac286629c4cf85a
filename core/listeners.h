#pragma once
// The inbound listeners of the running configuration, as the configuration actions switch them
// on and off. Callers hold the run-lock.

#include <string>
#include <vector>

#include "config/raw_config.h"

namespace tessik::core {

// The LAN switch, the access lists and the bind address first (the listeners compute their
// addresses from them), then the configured named listeners, then the global listeners in
// order: HTTP, SOCKS, redirect, transparent proxy, mixed, Shadowsocks, VMess, TUIC and TUN.
// A listener whose address is unchanged keeps running; failures are logged.
void RecreateListeners(const config::RawConfig& raw);
// Closes every global listener and the TUN device; the named listeners stay.
void CloseListeners();

// The executor's steps that hand state to the listener layer: the "authentication" users
// ("user:password"; none switches authentication off) and the tunnel as the handler of the
// engine's own inner connections.
void updateUsers(const std::vector<std::string>& authentication);
void initInnerTcp();

}  // namespace tessik::core
