#pragma once
// What the layer-3 adapters (WireGuard, MASQUE) share around the user-space TCP/IP stack whose
// packets their tunnel carries: the local prefixes of "ip" and "ipv6", TCP dials inside the
// stack from the tunnel's own ports, the UDP flows by local port, and destination names through
// the adapter's own resolver.
//
// Threads: `StackFlows` is shared by the stack's UDP handler and the flows; it locks itself.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "common/net/prefix.h"
#include "common/runtime.h"
#include "constant/dns.h"
#include "constant/metadata.h"
#include "context/context.h"

namespace tessik::listener::netstack {
class Netstack;
struct Endpoint;
}  // namespace tessik::listener::netstack
namespace tessik::resolver {
class Resolver;
}
namespace tessik::sync {
template <typename T>
class Channel;
}

namespace tessik::outbound {

// "ip" with "/32" added when it has no "/", "ipv6" with "/128", in this order: "ip address
// parse error: %w", "ipv6 address parse error: %w", "missing local address".
Result<std::vector<net::Prefix>> LocalPrefixes(const std::string& ip, const std::string& ipv6);

// The tunnel's addresses and local ports (32768 on, in turn).
class StackAddrs {
 public:
  explicit StackAddrs(std::vector<net::Prefix> prefixes = {}) : prefixes_(std::move(prefixes)) {}
  // Set once, before the adapter is shared.
  void SetPrefixes(std::vector<net::Prefix> prefixes) { prefixes_ = std::move(prefixes); }
  const std::vector<net::Prefix>& Prefixes() const { return prefixes_; }
  // The first local address of the family (IPv4-mapped ones count as IPv4).
  std::optional<net::IpAddr> Local(bool v6) const;
  uint16_t NextPort();
  static constexpr uint32_t kPorts = 28232;

 private:
  std::vector<net::Prefix> prefixes_;
  std::atomic<uint32_t> next_{0};
};

// A TCP connection inside `stack` to `ip`:`port` from a local port of the tunnel; a port still
// held by an earlier connection is skipped.
Task<Result<std::unique_ptr<net::Conn>>> DialInStack(listener::netstack::Netstack& stack,
                                                     StackAddrs& addrs, const net::IpAddr& ip,
                                                     uint16_t port);

// A TCP connection inside `stack` to the metadata's destination: its host through `own` when
// the adapter has its own resolver, else its IP, else its host through the engine's resolver
// (by `prefer`); "conn is nil" when the stack gives neither connection nor error.
Task<Result<std::unique_ptr<net::Conn>>> DialDestinationInStack(
    context::ContextPtr ctx, constant::MetadataPtr metadata, listener::netstack::Netstack& stack,
    StackAddrs& addrs, std::shared_ptr<resolver::Resolver> own, constant::DNSPrefer prefer);

// The UDP flows inside the stack, by local port.
class StackFlows : public std::enable_shared_from_this<StackFlows> {
 public:
  using Queue = sync::Channel<std::pair<std::vector<uint8_t>, net::Addr>>;
  // The stack's UDP handler: a datagram to a flow's port is queued for it (dropped when none).
  void Deliver(const listener::netstack::Endpoint& source,
               const listener::netstack::Endpoint& destination, std::span<const uint8_t> payload);
  // A new flow from a free local port; "no free local port in the tunnel".
  Result<std::unique_ptr<net::EnhancePacketConn>> Open(
      std::shared_ptr<listener::netstack::Netstack> stack, StackAddrs& addrs);

 private:
  std::mutex mu_;  // guards flows_
  std::map<uint16_t, std::shared_ptr<Queue>> flows_;
};

// A destination name through the adapter's own resolver, by the IP-version preference.
Task<Result<net::IpAddr>> ResolveWithOwn(context::ContextPtr ctx, const std::string& host,
                                         constant::DNSPrefer prefer,
                                         std::shared_ptr<resolver::Resolver> own);
// The metadata's host resolved (with `own`, else the engine's resolver) when it has no IP or
// when `own` is set: "can't resolve ip: %w".
Task<Status> ResolveUDPWith(context::ContextPtr ctx, constant::MetadataPtr metadata,
                            std::shared_ptr<resolver::Resolver> own);

}  // namespace tessik::outbound
