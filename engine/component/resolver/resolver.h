#pragma once
// The engine's single entry to name resolution: the resolver interface that the DNS package
// implements, the process-wide resolvers and switches that a configuration replaces whole,
// and the address look-ups that the tunnel, the dialer and the adapters call. Look-ups
// consult the hosts table and literal addresses before any resolver, and fall back to the
// system resolver when they are given no usable one.
//
// Thread-safe: the process-wide values are swapped atomically and each call reads them once.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/runtime.h"
#include "context/context.h"
#include "dns/msg/msg.h"

namespace tessik::resolver {

using IpList = std::vector<net::IpAddr>;

// A DNS resolver. Implementations are shared by every task of the engine and are thread-safe.
// Address look-ups give the addresses in the resolver's order, or an error.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Drops the cached answers. A resolver without a cache has nothing to drop.
  virtual void ClearCache() {}
  // Answers one whole DNS message; the answer belongs to the caller. `msg` must stay valid
  // until the awaited call returns. A resolver that only looks up addresses fails.
  virtual Task<Result<dnsmsg::Msg>> ExchangeContext(context::ContextPtr ctx,
                                                    const dnsmsg::Msg& msg);
  // Despite its name, true means USABLE: the resolver has at least one main upstream. Every
  // look-up below uses a given resolver only when this is true, and falls back otherwise.
  virtual bool Invalid() const { return true; }
  virtual Task<Result<IpList>> LookupIP(context::ContextPtr ctx, std::string host) = 0;
  virtual Task<Result<IpList>> LookupIPv4(context::ContextPtr ctx, std::string host) = 0;
  virtual Task<Result<IpList>> LookupIPv6(context::ContextPtr ctx, std::string host) = 0;
  // Drops the upstream connections so that later queries reconnect.
  virtual void ResetConnection() {}
  // The ECH configuration list of the host's HTTPS record.
  virtual Task<Result<std::vector<uint8_t>>> ResolveECH(context::ContextPtr ctx, std::string host);
};
using ResolverPtr = std::shared_ptr<Resolver>;

// "ip version error": a literal address of the other family.
const Error& ErrIPVersion();
// "ipv6 disabled": an IPv6 look-up while IPv6Disabled().
const Error& ErrIPv6Disabled();
// "couldn't find ip": no address for a name, or no DNS service to answer a message.
const Error& ErrCouldntFindIP();

// --- process-wide values ---

// The resolver built from the DNS settings; none while DNS is off.
ResolverPtr ConfiguredResolver();
void SetConfiguredResolver(ResolverPtr resolver);
// The resolver for the host names of outbound proxy servers; none while DNS is off.
ResolverPtr ProxyServerResolver();
void SetProxyServerResolver(ResolverPtr resolver);
// The resolver for DIRECT connections; none while DNS is off.
ResolverPtr DirectDialResolver();
void SetDirectDialResolver(ResolverPtr resolver);
// The fallback of every look-up that is given no usable resolver: the system nameservers.
// The DNS package registers how to build it when the process starts (the facade cannot
// depend on that package); it is built once, at first use. Tests may install their own.
ResolverPtr SystemDnsResolver();
void SetSystemDnsResolver(ResolverPtr resolver);
using SystemResolverFactory = ResolverPtr (*)();
void RegisterSystemDnsResolver(SystemResolverFactory factory);

// IPv6 look-ups are refused; true until a configuration says otherwise.
bool IPv6Disabled();
void SetIPv6Disabled(bool disabled);
// The operating system's hosts file may be consulted (the DNS setting use-system-hosts).
bool SystemHostsEnabled();
void SetSystemHostsEnabled(bool enabled);
// The environment variable DISABLE_SYSTEM_HOSTS, read once: "1", "t", "T", "TRUE", "true"
// and "True" are true; anything else, and an unset variable, false.
bool SystemHostsDisabled();
// The boolean reading of such a value (exposed for tests).
bool ParseBoolEnv(const char* value);

bool IP4PEnabled();
void SetIP4PEnable(bool enabled);

// --- look-ups (ctx carries the caller's deadline; resolver may be none) ---

// The hosts entry whole (both families, whatever IPv6Disabled() says); else a usable
// resolver (IPv4 only while IPv6 is disabled; literals go to it too); else, with IPv6
// disabled, LookupIPv4WithResolver; else a literal as its unmapped form; else the system
// resolver.
Task<Result<IpList>> LookupIPWithResolver(context::ContextPtr ctx, std::string host,
                                          ResolverPtr resolver);
// The hosts entry's IPv4 members when it has some; a literal IPv4 (or IPv4-mapped) address;
// another literal fails with ErrIPVersion(); else the usable resolver, else the system one.
Task<Result<IpList>> LookupIPv4WithResolver(context::ContextPtr ctx, std::string host,
                                            ResolverPtr resolver);
// ErrIPv6Disabled() while IPv6 is disabled; otherwise the IPv6 form of the above.
Task<Result<IpList>> LookupIPv6WithResolver(context::ContextPtr ctx, std::string host,
                                            ResolverPtr resolver);
// The usable resolver's ResolveECH, else the system resolver's; hosts are not consulted.
Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(context::ContextPtr ctx, std::string host,
                                                          ResolverPtr resolver);

// With IP4PEnabled(), an IPv6 address in 2001:0000::/32 becomes the IPv4 address of its last
// four bytes and the port of bytes 10-11 (big-endian, as decimal text); every other address
// is returned unchanged with `port`.
std::pair<net::IpAddr, std::string> LookupIP4P(const net::IpAddr& ip, std::string port);

}  // namespace tessik::resolver
