#pragma once
// `ParseProxyGroup`: one "proxy-groups" entry into a group adapter. Resolves the members and
// providers by name, makes the group's own provider (stored in `providers` under the group's
// name) and dispatches on "type". Called once per group, in an order in which every group
// comes after the groups it names.

#include <string>
#include <vector>

#include "common/error.h"
#include "common/utils/value.h"
#include "constant/adapters.h"
#include "tunnel/tunnel.h"

namespace tessik::outboundgroup {

// `proxies`: the built-ins, every configured proxy and the groups made so far.
// `proxyNames`, `providerNames`: all configured proxy and provider names, sorted.
Result<std::shared_ptr<constant::ProxyAdapter>> ParseProxyGroup(
    const utils::Value& entry, const tunnel::ProxyMap& proxies, tunnel::ProviderMap& providers,
    const std::vector<std::string>& proxyNames, const std::vector<std::string>& providerNames);

}  // namespace tessik::outboundgroup
