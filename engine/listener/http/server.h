#pragma once
// The HTTP proxy inbound: CONNECT tunnels, upgrades (WebSocket and the like) and absolute-form
// requests forwarded with a per-connection client whose connections run through the tunnel,
// with Basic proxy authentication.

#include <memory>
#include <string>

#include "adapter/inbound/addition.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "listener/auth/auth.h"
#include "listener/config/config.h"
#include "listener/stream/server.h"

namespace tessik::listener::http {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

// One listening socket of the HTTP proxy. Thread-safe.
class Listener {
 public:
  // Opens `settings.Listen` and starts accepting. Without additions the listener is a default
  // one: in-name "DEFAULT-HTTP", and every connection goes through the LAN access check.
  static Result<std::unique_ptr<Listener>> NewWithConfig(const config::AuthServer& settings,
                                                         TunnelPtr tunnel,
                                                         tessik::inbound::Additions additions = {});
  // The address as configured.
  const std::string& RawAddress() const { return server_->RawAddress(); }
  // The address the socket listens on.
  std::string Address() const { return server_->Address(); }
  // Marks the listener closed and closes its socket; accepted connections go on.
  Status Close() { return server_->Close(); }

 private:
  std::unique_ptr<stream::Server> server_;
};

// Serves one client connection until it ends: its own task, on its worker. The mixed listener
// hands over connections whose first byte it peeked (through a buffered connection).
Task<void> HandleConn(std::unique_ptr<net::Conn> conn, TunnelPtr tunnel, auth::AuthStorePtr store,
                      tessik::inbound::Additions additions);

}  // namespace tessik::listener::http
