#pragma once
// What the proxies step asks of the adapter, group and provider packages: one proxy from its
// map, the built-in adapters, one group, one provider, the reserved "default" provider and the
// built-in "GLOBAL" selector, and the common group options the group sort reads.
//
// Proxies and the built-in adapters are the adapter package's; groups are the outboundgroup
// package's and providers the provider package's. A group's own provider joins `providers`.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/structure/structure.h"
#include "common/utils/value.h"
#include "constant/adapters.h"
#include "constant/provider/provider.h"
#include "tunnel/tunnel.h"

namespace tessik::config {

// The group options the group sort reads, decoded with the tag "group" and weak typing.
struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;

  static constexpr auto Fields() {
    using S = GroupCommonOption;
    using structure::Field;
    return structure::Fields(Field<&S::Name>("name"), Field<&S::Type>("type"),
                             Field<&S::Proxies>("proxies,omitempty"));
  }
};

// "missing type" when the map has no text "type"; else the kind's adapter or its error.
Result<constant::ProxyPtr> ParseProxy(const utils::Value& mapping);

// A benchmark or test may put builders of its own behind ParseProxy and ParseProxyGroup to measure
// or exercise the rest of the parse with real-sized profiles; null puts the refusing stand-ins
// back. Set before parsing, not during one.
using ProxyBuilder = Result<constant::ProxyPtr> (*)(const utils::Value& mapping);
using GroupBuilder = Result<constant::ProxyPtr> (*)(const utils::Value& mapping,
                                                    const tunnel::ProxyMap& proxies);
void SetProxyBuilders(ProxyBuilder proxy, GroupBuilder group);
// A named proxy that takes part in a parse (name, type, members) but carries no traffic, as the
// built-in stand-ins do.
constant::ProxyPtr NewStandInProxy(std::string name, constant::AdapterType type,
                                   std::vector<constant::ProxyPtr> members = {});

// DIRECT, REJECT, REJECT-DROP, COMPATIBLE and PASS, in that order.
std::vector<constant::ProxyPtr> BuiltinProxies();

Result<constant::ProxyPtr> ParseProxyGroup(const utils::Value& mapping,
                                           const tunnel::ProxyMap& proxies,
                                           tunnel::ProviderMap& providers,
                                           const std::vector<std::string>& proxyNames,
                                           const std::vector<std::string>& providerNames);

Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(std::string_view name,
                                                                const utils::Value& mapping);

// The compatible provider "default" over `proxies`, with a lazy health check that has no test
// URL, no interval and a 5000 ms time-out.
Result<constant::provider::ProxyProviderPtr> NewDefaultProvider(
    std::vector<constant::ProxyPtr> proxies);

// The selector "GLOBAL" over the default provider.
Result<constant::ProxyPtr> NewGlobalSelector(constant::provider::ProxyProviderPtr provider);

}  // namespace tessik::config
