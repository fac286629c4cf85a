#pragma once
// The configured kinds "tunnel" (fixed-target forwarders), "redir" and "tproxy" (traffic the
// system's packet filter diverts).

#include <memory>
#include <vector>

#include "listener/inbound/kind.h"
#include "listener/redir/redir.h"
#include "listener/tproxy/tproxy.h"
#include "listener/tunnel/tunnel.h"

namespace tessik::listener::inbound {

struct TunnelOption {
  BaseOption Base;
  std::vector<std::string> Network;  // "tcp" and/or "udp"
  std::string Target;
  static constexpr auto Fields() {
    using S = TunnelOption;
    return structure::Fields(structure::Embed<&S::Base>("Base"),
                             structure::Field<&S::Network>("network,omitempty"),
                             structure::Field<&S::Target>("target,omitempty"));
  }
};

struct RedirOption {
  BaseOption Base;
  static constexpr auto Fields() {
    using S = RedirOption;
    return structure::Fields(structure::Embed<&S::Base>("Base"));
  }
};

struct TProxyOption {
  BaseOption Base;
  bool UDP = true;
  static constexpr auto Fields() {
    using S = TProxyOption;
    return structure::Fields(structure::Embed<&S::Base>("Base"),
                             structure::Field<&S::UDP>("udp,omitempty"));
  }
};

class Tunnel final : public Kind<TunnelOption> {
 public:
  using Kind::Kind;
  Status Listen(TunnelPtr tunnel) override;
  Status Close() override;
  // "tcp://<address>" for each TCP forwarder, then "udp://<address>" for each UDP one.
  std::string Address() const override;

 private:
  std::vector<std::unique_ptr<tunnel::Listener>> ttl_;
  std::vector<std::unique_ptr<tunnel::PacketConn>> tul_;
};

class Redir final : public Kind<RedirOption> {
 public:
  using Kind::Kind;
  Status Listen(TunnelPtr tunnel) override;
  Status Close() override;
  std::string Address() const override;

 private:
  std::vector<std::unique_ptr<redir::Listener>> l_;
};

class TProxy final : public Kind<TProxyOption> {
 public:
  using Kind::Kind;
  Status Listen(TunnelPtr tunnel) override;
  Status Close() override;
  std::string Address() const override;

 private:
  std::vector<std::unique_ptr<tproxy::Listener>> lTCP_;
  std::vector<std::unique_ptr<tproxy::UDPListener>> lUDP_;
};

Result<std::shared_ptr<Tunnel>> NewTunnel(TunnelOption option);
Result<std::shared_ptr<Redir>> NewRedir(RedirOption option);
Result<std::shared_ptr<TProxy>> NewTProxy(TProxyOption option);

}  // namespace tessik::listener::inbound
