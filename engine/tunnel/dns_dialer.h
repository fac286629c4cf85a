#pragma once
// The dialer of the DNS upstream clients: every connection a nameserver client opens goes
// through one of these. It reaches the nameserver directly (bound to an interface when the
// proxy name names one), through a fixed adapter, through a named proxy or group, or through
// whatever the rules pick ("RULES"), and resolves a nameserver given by name with the
// resolver that owns the client.
//
// What it needs of the tunnel (the proxy table, the rule walk, the connection log lines and
// the statistics trackers) comes through `DNSDialerTunnel`, which the tunnel installs when
// it starts. Without one installed, proxy names are taken as interface names and "RULES"
// dials directly.
// Thread-safe: a dialer is immutable; dials may run at once from any worker.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "component/resolver/resolver.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "constant/rule.h"
#include "context/context.h"

namespace tessik::tunnel {

// The tunnel's side of the DNS dialer. Implementations must be thread-safe.
class DNSDialerTunnel {
 public:
  virtual ~DNSDialerTunnel() = default;

  // The proxy or group of that name in the proxy table, or null.
  virtual constant::ProxyPtr Proxy(std::string_view name) = 0;

  // The tunnel's choice for a connection: special proxy, mode, then rules (the rule is null
  // when none decided).
  struct Choice {
    constant::ProxyPtr proxy;
    constant::RulePtr rule;
  };
  virtual Task<Result<Choice>> ResolveMetadata(constant::MetadataPtr metadata) = 0;

  // The tunnel's connection log lines: the successful dial, and the failed one (a warning).
  virtual void LogMetadata(const constant::Metadata& metadata, const constant::RulePtr& rule,
                           const constant::Connection& conn) = 0;
  virtual void LogMetadataErr(const constant::Metadata& metadata, const constant::RulePtr& rule,
                              const constant::ProxyAdapter& proxy, const Error& err) = 0;

  // Statistics trackers that list the connection but add nothing to the traffic totals.
  virtual std::unique_ptr<constant::Conn> TrackTCP(std::unique_ptr<constant::Conn> conn,
                                                   constant::MetadataPtr metadata,
                                                   constant::RulePtr rule) = 0;
  virtual std::unique_ptr<constant::PacketConn> TrackUDP(std::unique_ptr<constant::PacketConn> conn,
                                                         constant::MetadataPtr metadata,
                                                         constant::RulePtr rule) = 0;
};

// Installs (or with null, removes) the tunnel's side.
void SetDNSDialerTunnel(std::shared_ptr<DNSDialerTunnel> tunnel);
std::shared_ptr<DNSDialerTunnel> GetDNSDialerTunnel();

class DNSDialer {
 public:
  // `proxyAdapter` is held weakly: adapters that resolve names through their own nameservers
  // hand themselves in, and the dialer must not keep them alive.
  DNSDialer(resolver::ResolverPtr r, std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
            std::string proxyName);

  // A stream-like connection to "host:port": a TCP stream, or for a `network` without "tcp"
  // a connected datagram socket whose reads and writes are single datagrams.
  Task<Result<std::unique_ptr<net::Conn>>> DialContext(context::ContextPtr ctx, std::string network,
                                                       std::string address) const;
  // A packet socket for sending to "host:port".
  Task<Result<std::unique_ptr<net::PacketConn>>> ListenPacket(context::ContextPtr ctx,
                                                              std::string network,
                                                              std::string address) const;

  const std::string& ProxyName() const { return proxyName_; }

 private:
  struct Choice;
  Task<Result<Choice>> Choose(const context::ContextPtr& ctx,
                              const constant::MetadataPtr& metadata) const;
  Task<Status> ResolveDestination(const context::ContextPtr& ctx,
                                  const constant::MetadataPtr& metadata) const;

  resolver::ResolverPtr r_;
  std::weak_ptr<constant::ProxyAdapter> proxyAdapter_;
  bool hasProxyAdapter_ = false;
  std::string proxyName_;
};
using DNSDialerPtr = std::shared_ptr<const DNSDialer>;

DNSDialerPtr NewDNSDialer(resolver::ResolverPtr r,
                          std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                          std::string proxyName);

// "proxy adapter [%s] UDP is not supported"
Error ErrUDPNotSupported(std::string_view adapterName);

}  // namespace tessik::tunnel
