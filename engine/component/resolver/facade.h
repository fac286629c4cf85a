#pragma once
// The rest of the resolver facade: the process-wide hosts table, enhancer and DNS service,
// single-address resolution, the enhancer's answers (none installed: no fake IPs, no
// mapping), cache and connection resets of the installed resolvers, and the relay that
// answers DNS messages arriving on a stream or as single packets (DNS hijack).
// Thread-safe: the values are swapped atomically and read once per call.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "component/resolver/resolver.h"
#include "context/context.h"

namespace tessik::resolver {

class Hosts;
class Enhancer;
class Service;

// The configured hosts table (an empty table until one is installed).
void SetConfiguredHosts(std::shared_ptr<const Hosts> hosts);
std::shared_ptr<const Hosts> ConfiguredHosts();

void SetConfiguredEnhancer(std::shared_ptr<Enhancer> enhancer);
std::shared_ptr<Enhancer> ConfiguredEnhancer();

void SetConfiguredService(std::shared_ptr<Service> service);
std::shared_ptr<Service> ConfiguredService();

// Forwarders to the configured enhancer; without one: not found, false, no error, nothing.
std::optional<std::string> FindHostByIP(const net::IpAddr& ip);
bool IsFakeIP(const net::IpAddr& ip);
bool IsFakeBroadcastIP(const net::IpAddr& ip);
bool MappingEnabled();
bool FakeIPEnabled();
Status FlushFakeIP();
void StoreFakePoolState();

// The configured service's answer to `msg`; without a service, ErrCouldntFindIP(). `msg`
// must stay valid until the awaited call returns.
Task<Result<dnsmsg::Msg>> ServeMsg(context::ContextPtr ctx, const dnsmsg::Msg& msg);

// Start ClearCache (ResetConnection) of the configured resolver, when set, and of the system
// resolver, each in a task of its own on the engine's workers, and return without waiting.
// ResetConnection is called when a configuration is applied, when listeners start or stop,
// when the TUN device changes, and on the control command that resets connections.
void ClearCache();
void ResetConnection();

// IPv4 members (IPv4-mapped ones unmapped) and IPv6 members, each in input order.
std::pair<IpList, IpList> SortationAddr(const IpList& ips);

// One address of the name: a uniformly random IPv4 address when there is one, else a random
// IPv6 address. Look-up errors are returned unchanged; no address fails with
// "couldn't find ip: <host>", which still tests as ErrCouldntFindIP().
Task<Result<net::IpAddr>> ResolveIPWithResolver(context::ContextPtr ctx, std::string host,
                                                ResolverPtr resolver);
// The same with IPv6 first.
Task<Result<net::IpAddr>> ResolveIPPrefer6WithResolver(context::ContextPtr ctx, std::string host,
                                                       ResolverPtr resolver);
// A random member of the family look-up.
Task<Result<net::IpAddr>> ResolveIPv4WithResolver(context::ContextPtr ctx, std::string host,
                                                  ResolverPtr resolver);
Task<Result<net::IpAddr>> ResolveIPv6WithResolver(context::ContextPtr ctx, std::string host,
                                                  ResolverPtr resolver);
// ResolveIPWithResolver with ConfiguredResolver().
Task<Result<net::IpAddr>> ResolveIP(context::ContextPtr ctx, std::string host);

// --- DNS hijack relay ---

// Largest DNS message the stream relay accepts (and its buffer size).
inline constexpr size_t kRelayBufferSize = 16384;

// Answers DNS-over-TCP framed messages on `conn` one at a time until the stream ends (a read
// error, or a length above kRelayBufferSize, ends it without an error); a query that does not
// decode, a reply that does not encode, or a failed write ends it with that error. With
// `readTimeout` above zero, each message must arrive within it. `conn` is closed on return.
Task<Status> RelayDnsConn(context::ContextPtr ctx, net::Conn& conn,
                          std::chrono::nanoseconds readTimeout);

// The reply to one DNS message given as bytes: the service's answer made a reply to the query
// (its id, flags and first question, the answer's RCODE), or a server failure when the
// service fails; truncated to `maxSize` when above zero, compressed. Packed into `buffer`
// when it fits (the result then views it), else into new storage. A query that does not
// decode gives its error.
struct RelayReply {
  std::vector<uint8_t> owned;  // used when the reply did not fit into the buffer
  std::span<const uint8_t> bytes;
  bool inBuffer = false;
};
Task<Result<RelayReply>> RelayDnsPacket(context::ContextPtr ctx, std::span<const uint8_t> query,
                                        std::span<uint8_t> buffer, size_t maxSize);

// The packet size callers pass for packet transports and the DNS-over-HTTPS endpoint.
inline constexpr size_t kRelayPacketSize = 2048;

}  // namespace tessik::resolver
