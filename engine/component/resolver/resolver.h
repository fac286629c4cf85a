#pragma once
// The front of the engine's DNS: what the dialer and the ECH settings ask to turn a host name
// into addresses. The DNS subsystem plugs its hosts table and resolvers in here; until it does,
// names go to the operating system's resolver (getaddrinfo on helper threads) and literals
// answer for themselves.
// Thread-safe: the process-wide values are swapped atomically and read once per lookup.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/runtime.h"
#include "context/context.h"

namespace tessik::resolver {

using IpList = std::vector<net::IpAddr>;

// A DNS resolver. Lookups return a non-empty list or an error; addresses keep the order the
// resolver chose. Implementations are shared between workers and must be thread-safe.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // A resolver without nameservers is not usable; the front then falls back as described
  // below.
  virtual bool Usable() const { return true; }
  virtual Task<Result<IpList>> LookupIP(context::ContextPtr ctx, std::string host) = 0;
  virtual Task<Result<IpList>> LookupIPv4(context::ContextPtr ctx, std::string host) = 0;
  virtual Task<Result<IpList>> LookupIPv6(context::ContextPtr ctx, std::string host) = 0;
  // The ECH config list of the name's HTTPS record.
  virtual Task<Result<std::vector<uint8_t>>> ResolveECH(context::ContextPtr ctx, std::string host);
};
using ResolverPtr = std::shared_ptr<Resolver>;

// What the front asks of the hosts table of the DNS subsystem.
class HostsLookup {
 public:
  virtual ~HostsLookup() = default;
  // The entry of `host`, if the table has one.
  virtual std::optional<IpList> Lookup(std::string_view host) const = 0;
};

// "ip version error"
const Error& ErrIPVersion();
// "ipv6 disabled"
const Error& ErrIPv6Disabled();

// Process-wide values (set by the DNS subsystem; read at every lookup).
void SetHosts(std::shared_ptr<const HostsLookup> hosts);
void SetDisableIPv6(bool disabled);
bool DisableIPv6();
void SetIP4PEnabled(bool enabled);
bool IP4PEnabled();
// The resolver that asks the operating system; made at first use.
ResolverPtr SystemDnsResolver();
void SetSystemDnsResolver(ResolverPtr resolver);
// The resolver for proxy server names; none while DNS is off.
ResolverPtr ServerNameResolver();
void SetServerNameResolver(ResolverPtr resolver);
// The resolver for direct connections; none while DNS is off.
ResolverPtr DirectDialResolver();
void SetDirectDialResolver(ResolverPtr resolver);
// The main resolver, asked for HTTPS records when the caller gives none; none while DNS is off.
ResolverPtr DefaultResolver();
void SetDefaultResolver(ResolverPtr resolver);

// Hosts entry first; else the given usable resolver (IPv4 only while IPv6 is disabled); else a
// literal as the only address (IPv4-mapped unmapped), any other name to SystemDnsResolver.
Task<Result<IpList>> LookupIPWithResolver(context::ContextPtr ctx, std::string host,
                                          ResolverPtr resolver);
// The hosts entry's IPv4 addresses; a literal IPv4 address; a literal IPv6 address fails with
// ErrIPVersion(); else the usable resolver's (or the system resolver's) IPv4 lookup.
Task<Result<IpList>> LookupIPv4WithResolver(context::ContextPtr ctx, std::string host,
                                            ResolverPtr resolver);
// ErrIPv6Disabled() while IPv6 is disabled; otherwise the IPv6 form of the above.
Task<Result<IpList>> LookupIPv6WithResolver(context::ContextPtr ctx, std::string host,
                                            ResolverPtr resolver);
// The ECH config list of `name`, from the given usable resolver, else from DefaultResolver().
Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(context::ContextPtr ctx, std::string name,
                                                          ResolverPtr resolver);

// With the conversion enabled, an IPv6 address 2001:0000:... that carries an IPv4 address
// (last four bytes) and a port (bytes 10-11, big-endian) becomes that address and port; every
// other address is returned unchanged with its port.
std::pair<net::IpAddr, std::string> LookupIP4P(const net::IpAddr& ip, std::string port);

// A resolver that asks the operating system (getaddrinfo) on helper threads, so a slow
// lookup never blocks a worker; a lookup abandoned by its context leaves the helper to finish
// on its own.
ResolverPtr NewSystemResolver();

}  // namespace tessik::resolver
