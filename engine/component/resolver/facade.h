#pragma once
// The rest of the resolver front that the tunnel calls: the process-wide hosts table and
// enhancer, single-address resolution, and the enhancer's answers (none installed: no fake
// IPs, no mapping). Installing a hosts table also makes the look-ups of resolver.h consult it.
// Thread-safe: the values are swapped atomically and read once per call.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/runtime.h"
#include "component/resolver/resolver.h"
#include "context/context.h"

namespace tessik::resolver {

class Hosts;
class Enhancer;

// "couldn't find ip"
const Error& ErrCouldntFindIP();

// The configured hosts table (an empty table until one is installed).
void SetConfiguredHosts(std::shared_ptr<const Hosts> hosts);
std::shared_ptr<const Hosts> ConfiguredHosts();

void SetConfiguredEnhancer(std::shared_ptr<Enhancer> enhancer);
std::shared_ptr<Enhancer> ConfiguredEnhancer();

std::optional<std::string> FindHostByIP(const net::IpAddr& ip);
bool IsFakeIP(const net::IpAddr& ip);
bool IsFakeBroadcastIP(const net::IpAddr& ip);
bool MappingEnabled();
bool FakeIPEnabled();

// IPv4 members and IPv6 members (IPv4-mapped counts as IPv4), each in input order.
std::pair<IpList, IpList> SortationAddr(const IpList& ips);

// One address of the name: a random IPv4 address when there is one, else a random IPv6
// address. No address fails with "couldn't find ip: <host>".
Task<Result<net::IpAddr>> ResolveIPWithResolver(context::ContextPtr ctx, std::string host,
                                                ResolverPtr resolver);
Task<Result<net::IpAddr>> ResolveIPPrefer6WithResolver(context::ContextPtr ctx, std::string host,
                                                       ResolverPtr resolver);
Task<Result<net::IpAddr>> ResolveIPv4WithResolver(context::ContextPtr ctx, std::string host,
                                                  ResolverPtr resolver);
Task<Result<net::IpAddr>> ResolveIPv6WithResolver(context::ContextPtr ctx, std::string host,
                                                  ResolverPtr resolver);
// With the configured (default) resolver.
Task<Result<net::IpAddr>> ResolveIP(context::ContextPtr ctx, std::string host);

}  // namespace tessik::resolver
