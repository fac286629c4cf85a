#pragma once
// The transparent-proxy inbound: connections and datagrams that the packet filter diverted to
// this port with TPROXY keep their original destination as the socket's own address
// (IP_TRANSPARENT). Datagram replies leave from a transparent socket bound to the reply's
// source, so the client sees them come from the address it sent to.

#include <memory>
#include <string>

#include "adapter/inbound/addition.h"
#include "adapter/inbound/listen.h"
#include "common/error.h"
#include "listener/stream/server.h"

namespace tessik::listener::tproxy {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

class Listener {
 public:
  // A transparent TCP listener on `address` (multipath off). Without additions: in-name
  // "DEFAULT-TPROXY". Fails with the system's error without the privilege (the port is then
  // free again).
  static Result<std::unique_ptr<Listener>> New(const std::string& address, TunnelPtr tunnel,
                                               tessik::inbound::Additions additions = {});
  const std::string& RawAddress() const { return rawAddress_; }
  std::string Address() const { return acceptor_->Address(); }
  Status Close() { return acceptor_->Close(); }

 private:
  std::unique_ptr<stream::Acceptor> acceptor_;
  std::string rawAddress_;
};

class UDPListener {
 public:
  static Result<std::unique_ptr<UDPListener>> NewUDP(const std::string& address, TunnelPtr tunnel,
                                                     tessik::inbound::Additions additions = {});
  const std::string& RawAddress() const { return rawAddress_; }
  std::string Address() const { return server_->Address(); }
  Status Close() { return server_->Close(); }

 private:
  std::unique_ptr<stream::PacketServer> server_;
  std::string rawAddress_;
};

}  // namespace tessik::listener::tproxy
