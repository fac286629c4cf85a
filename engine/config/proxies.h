#pragma once
// The proxies step: built-in adapters, configured proxies, groups in dependency order,
// providers, the reserved provider "default" and the built-in selector "GLOBAL", and the
// dialer-proxy chains checked to end.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/utils/value.h"
#include "config/raw_config.h"
#include "tunnel/tunnel.h"

namespace tessik::config {

struct ParsedProxies {
  tunnel::ProxyMap proxies;
  tunnel::ProviderMap providers;
};

// Replaces the proxy name list when it gets past the groups and providers.
Result<ParsedProxies> parseProxies(const RawConfig& raw);

// Reorders the group maps so that every group stands after the groups it lists; a loop fails
// naming the groups on it (and between loops).
Status proxyGroupsDagSort(std::vector<utils::Value>& groupsConfig);

// Every dialer-proxy names a proxy, and no chain of them comes back to where it started.
Status validateDialerProxies(const tunnel::ProxyMap& proxies);
// Whether the chain from `current` comes back to a name on `path`. `visited` holds the names
// whose chains are known to end: a walk that reaches one stops there.
bool validateDialerProxiesHasCycle(const std::string& current,
                                   const std::map<std::string, std::string>& graph,
                                   std::set<std::string>& visited, std::vector<std::string>& path);

}  // namespace tessik::config
