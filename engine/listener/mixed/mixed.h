#pragma once
// The mixed inbound: HTTP proxy, SOCKS4 and SOCKS5 clients on one stream port, told apart by
// the first byte (4: SOCKS4, 5: SOCKS5, anything else: HTTP).

#include <memory>
#include <string>

#include "adapter/inbound/addition.h"
#include "common/error.h"
#include "listener/config/config.h"
#include "listener/stream/server.h"

namespace tessik::listener::mixed {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

class Listener {
 public:
  // Without additions the listener is a default one: in-name "DEFAULT-MIXED", and every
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

}  // namespace tessik::listener::mixed
