#pragma once
// The configured "tun" listener: a TUN inbound of its own, with the listener's name, rule and
// proxy as its connections' additions.

#include <memory>

#include "listener/config/config.h"
#include "listener/inbound/kind.h"
#include "listener/sing_tun/server.h"

namespace tessik::listener::inbound {

// Every key of the "tun" section (and "inet4-address") beside the base keys; none is preset
// but "dns-hijack", to the one entry "0.0.0.0:53".
struct TunOption {
  BaseOption Base;
  config::TunSection Tun = Unset();
  std::vector<net::Prefix> Inet4Address;

  static config::TunSection Unset() {
    config::TunSection t;
    t.DNSHijack = {"0.0.0.0:53"};
    t.AutoRoute = false;
    t.AutoDetectInterface = false;
    t.Inet6Address.clear();
    t.RecvMsgX = false;
    return t;
  }
  static constexpr auto Fields() {
    using S = TunOption;
    return structure::Fields(structure::Embed<&S::Base>("Base"), structure::Embed<&S::Tun>("Tun"),
                             structure::Field<&S::Inet4Address>("inet4-address,omitempty"));
  }
};

class Tun final : public Kind<TunOption> {
 public:
  using Kind::Kind;
  Status Listen(TunnelPtr tunnel) override;
  Status Close() override;
  std::string Address() const override { return l_ ? l_->Address() : std::string(); }
  // The TUN settings the listener starts with: "enable" on, the rest as configured.
  const config::Tun& tun() const { return tun_; }

 private:
  config::Tun tun_;
  std::unique_ptr<sing_tun::Listener> l_;
  friend Result<std::shared_ptr<Tun>> NewTun(TunOption option);
};

Result<std::shared_ptr<Tun>> NewTun(TunOption option);

}  // namespace tessik::listener::inbound
