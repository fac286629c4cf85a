#pragma once
// Dialing through another proxy instead of directly: each dialer here is an engine Dialer, so
// it can stand wherever the plain dialer stands ("dialer-proxy", the NTP service, multiplexing
// over an adapter, WireGuard), plus one adapter of an engine Dialer to destinations given as
// address records.
// The dialers are immutable after creation and shared freely between workers.

#include <memory>
#include <string>

#include "common/net/addr.h"
#include "component/slowdown/slowdown.h"
#include "constant/adapters.h"

namespace tessik::proxydialer {

// "proxyName[<name>] not found"
Error ErrProxyNotFound(const std::string& name);

// Dials through `proxy`; with `statistic` its connections are listed among the engine's
// connections (their bytes not counted in the engine's totals).
std::shared_ptr<constant::Dialer> New(std::shared_ptr<constant::ProxyAdapter> proxy,
                                      bool statistic);
// Dials through the proxy of that name in the tunnel's table, looked up at every call, with
// statistics on.
std::shared_ptr<constant::Dialer> NewByName(std::string proxyName);

// Any dialer with a back-off after repeated failures.
class SlowDownDialer final : public constant::Dialer {
 public:
  SlowDownDialer(std::shared_ptr<constant::Dialer> dialer,
                 std::shared_ptr<slowdown::SlowDown> slowDown)
      : Dialer(std::move(dialer)), Slowdown(std::move(slowDown)) {}

  Task<Result<std::unique_ptr<net::Conn>>> DialContext(context::ContextPtr ctx, std::string network,
                                                       std::string address) override;
  Task<Result<std::unique_ptr<net::PacketConn>>> ListenPacket(
      context::ContextPtr ctx, std::string network, std::string address,
      net::SocksAddress destination) override;

  const std::shared_ptr<constant::Dialer> Dialer;
  const std::shared_ptr<slowdown::SlowDown> Slowdown;
};
std::shared_ptr<SlowDownDialer> NewSlowDownDialer(std::shared_ptr<constant::Dialer> dialer,
                                                  std::shared_ptr<slowdown::SlowDown> slowDown);

// An engine Dialer seen through destinations given as address records.
class AddrDialer {
 public:
  virtual ~AddrDialer() = default;
  // Dials `destination` (an IP address or a name, with its port).
  virtual Task<Result<std::unique_ptr<net::Conn>>> DialContext(context::ContextPtr ctx,
                                                               std::string network,
                                                               net::SocksAddress destination) = 0;
  // A UDP socket for packets to `destination`; a name passes no address to the dialer.
  virtual Task<Result<std::unique_ptr<net::PacketConn>>> ListenPacket(
      context::ContextPtr ctx, net::SocksAddress destination) = 0;
};
std::shared_ptr<AddrDialer> NewAddrDialer(std::shared_ptr<constant::Dialer> dialer);

}  // namespace tessik::proxydialer
