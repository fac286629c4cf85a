#pragma once
// Fixed-target forwarders: every connection accepted on a TCP forwarder, and every datagram of
// a UDP forwarder, goes through the tunnel to one configured target (optionally through one
// named proxy). No handshake, no authentication, no LAN check.

#include <memory>
#include <string>

#include "adapter/inbound/addition.h"
#include "adapter/inbound/listen.h"
#include "common/error.h"
#include "listener/stream/server.h"

namespace tessik::listener::tunnel {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

class Listener {
 public:
  // Opens `address` with the shared listen configuration. `target` must be host:port ("invalid
  // target address %s", after which no socket stays open). A proxy name becomes the special
  // proxy of every connection, ahead of the given additions.
  static Result<std::unique_ptr<Listener>> New(const std::string& address,
                                               const std::string& target, const std::string& proxy,
                                               TunnelPtr tunnel,
                                               tessik::inbound::Additions additions = {});
  const std::string& RawAddress() const { return rawAddress_; }
  std::string Address() const { return acceptor_->Address(); }
  Status Close() { return acceptor_->Close(); }

 private:
  std::unique_ptr<stream::Acceptor> acceptor_;
  std::string rawAddress_;
};

class PacketConn {
 public:
  // Opens plain UDP sockets on `address`, one per worker that reads (ListenPlainUDPShared), so
  // many clients' datagrams are read, and their flows run, on several cores; a client's
  // replies leave from the socket that reads its datagrams, carrying the bare payload.
  static Result<std::unique_ptr<PacketConn>> NewUDP(const std::string& address,
                                                    const std::string& target,
                                                    const std::string& proxy, TunnelPtr tunnel,
                                                    tessik::inbound::Additions additions = {});
  const std::string& RawAddress() const { return rawAddress_; }
  std::string Address() const { return server_->Address(); }
  // Closes every socket, so the port is free again once it returns.
  Status Close() { return server_->Close(); }

 private:
  std::unique_ptr<stream::PacketServer> server_;
  std::string rawAddress_;
};

}  // namespace tessik::listener::tunnel
