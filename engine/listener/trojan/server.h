#pragma once
// The Trojan server: on each listen address a TLS socket (or a plain one carrying the inner
// Shadowsocks layer) whose clients name a user by the key of its password and then ask for a
// stream to a destination, a UDP association, or a multiplexed session of such requests.
// Unknown keys and malformed requests get no byte back: the connection is closed.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.h"
#include "common/error.h"
#include "constant/listener.h"
#include "listener/config/config.h"
#include "listener/sing/handler.h"
#include "listener/stream/server.h"
#include "transport/shadowsocks/core/cipher.h"

namespace tessik::listener::trojan {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

// A running server. Thread-safe.
class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections carry the in-name "DEFAULT-TROJAN".
  static Result<std::unique_ptr<Listener>> New(const config::TrojanServer& config, TunnelPtr tunnel,
                                               tessik::inbound::Additions additions);
  ~Listener() override;

  std::vector<net::Addr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return config_.String(); }

  // What every connection of the server reads: the users by key, the inner cipher and the
  // handler. Only read once the server runs.
  struct Shared {
    std::map<std::string, std::string, std::less<>> keys;  // key -> user name
    std::shared_ptr<const tessik::shadowsocks::core::Cipher> cipher;
    sing::ListenerHandlerPtr handler;
  };

 private:
  Listener() = default;

  config::TrojanServer config_;
  std::vector<std::unique_ptr<stream::Server>> listeners_;
};

// Serves one client connection (after TLS) to its end.
Task<void> HandleConn(std::shared_ptr<const Listener::Shared> shared,
                      std::unique_ptr<net::Conn> conn);

}  // namespace tessik::listener::trojan
