#pragma once
// The TUIC server of the listeners: one UDP socket and one TUIC server (both versions) per
// listen address, every proxied stream handed to the connection handler and every packet to
// the tunnel, with the inbound type Tuic.

#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.h"
#include "constant/listener.h"
#include "listener/config/config.h"
#include "transport/tuic/server.h"

namespace tessik::listener::tuic {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

// What a record makes of its sizes: the relay payload and the QUIC datagram frame.
struct Sizes {
  size_t maxUdpRelayPacketSize = 0;
  size_t maxDatagramFrameSize = 0;
};
Sizes SizesOf(const config::TuicServer& config);

class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections carry the in-name "DEFAULT-TUIC". A failure leaves no
  // socket bound.
  static Result<std::unique_ptr<Listener>> New(const config::TuicServer& config, TunnelPtr tunnel,
                                               tessik::inbound::Additions additions);
  ~Listener() override;

  std::vector<net::Addr> AddrList() const override { return addrs_; }
  Status Close() override;
  std::string Config() const override { return config_.String(); }

 private:
  Listener() = default;

  config::TuicServer config_;
  std::vector<net::Addr> addrs_;
  std::vector<std::unique_ptr<::tessik::tuic::Server>> servers_;
};

}  // namespace tessik::listener::tuic
