#pragma once
// The Hysteria 2 server of the listeners: one UDP socket and one Hysteria 2 service per listen
// address, every proxied stream handed to the connection handler and every packet to the
// tunnel, with the inbound type Hysteria2.

#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.h"
#include "constant/listener.h"
#include "listener/config/config.h"
#include "transport/hysteria2/server.h"

namespace tessik::listener::sing_hysteria2 {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections carry the in-name "DEFAULT-HYSTERIA2". A failure leaves
  // no socket bound.
  static Result<std::unique_ptr<Listener>> New(const config::Hysteria2Server& config,
                                               TunnelPtr tunnel,
                                               tessik::inbound::Additions additions);
  ~Listener() override;

  std::vector<net::Addr> AddrList() const override { return addrs_; }
  Status Close() override;
  std::string Config() const override { return config_.String(); }

 private:
  Listener() = default;

  config::Hysteria2Server config_;
  std::vector<net::Addr> addrs_;
  std::vector<std::unique_ptr<transport::hysteria2::Server>> servers_;
};

}  // namespace tessik::listener::sing_hysteria2
