#pragma once
// The SOCKS inbound: SOCKS4, SOCKS4a and SOCKS5 on one stream port (told apart by the first
// byte), and the SOCKS5 UDP relay on a UDP socket of the same address, which serves only
// clients holding a live association (a UDP ASSOCIATE control connection).

#include <memory>
#include <string>

#include "adapter/inbound/addition.h"
#include "adapter/inbound/listen.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "listener/auth/auth.h"
#include "listener/config/config.h"
#include "listener/stream/server.h"

namespace tessik::listener::socks {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

// One listening stream socket of the SOCKS server. Thread-safe.
class Listener {
 public:
  // Without additions the listener is a default one: in-name "DEFAULT-SOCKS", and every
  // connection goes through the LAN access check.
  static Result<std::unique_ptr<Listener>> NewWithConfig(const config::AuthServer& settings,
                                                         TunnelPtr tunnel,
                                                         tessik::inbound::Additions additions = {});
  const std::string& RawAddress() const { return server_->RawAddress(); }
  std::string Address() const { return server_->Address(); }
  Status Close() { return server_->Close(); }

 private:
  std::unique_ptr<stream::Server> server_;
};

// Serve a connection whose next unread byte is the version byte (4 or 5), in the connection's
// task; `conn` is normally a buffered connection on which that byte was only peeked. The
// connection is closed on every failure; on success the tunnel owns it.
Task<void> HandleSocks4(std::unique_ptr<net::Conn> conn, TunnelPtr tunnel, auth::AuthStorePtr store,
                        tessik::inbound::Additions additions);
Task<void> HandleSocks5(std::unique_ptr<net::Conn> conn, TunnelPtr tunnel, auth::AuthStorePtr store,
                        tessik::inbound::Additions additions);

// Peeks the first byte (under the connection's handshake deadline): 4 goes to HandleSocks4,
// 5 to HandleSocks5, anything else to `other`, or closes the connection when there is none.
Task<void> ServeByFirstByte(std::unique_ptr<net::Conn> conn, TunnelPtr tunnel,
                            auth::AuthStorePtr store, tessik::inbound::Additions additions,
                            stream::ProtocolHandler other);

// The UDP relay. Thread-safe.
class UDPListener {
 public:
  // Opens a UDP socket on `address` and relays the datagrams of associated clients. Without
  // additions: in-name "DEFAULT-SOCKS".
  static Result<std::unique_ptr<UDPListener>> NewUDP(const std::string& address, TunnelPtr tunnel,
                                                     tessik::inbound::Additions additions = {});
  const std::string& RawAddress() const { return rawAddress_; }
  std::string Address() const { return server_->Address(); }
  Status Close() { return server_->Close(); }

 private:
  std::unique_ptr<stream::PacketServer> server_;
  std::string rawAddress_;
};

// Live associations of (client IP, local port), for tests.
int AssociationCount(const net::IpAddr& client, uint16_t localPort);

}  // namespace tessik::listener::socks
