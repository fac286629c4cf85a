#pragma once
// The VLESS server: on each listen address a TLS or REALITY socket (or, with the encryption
// layer, a plain one), optionally with a WebSocket or gRPC carrier, whose clients send the
// VLESS request header (a user id, the addons with the flow, a command and a target). A
// stream, a UDP flow (2-byte lengths) or a multiplexed connection then goes to the common
// handler with the user's name; a user of the Vision flow gets the flow on its stream. Unknown
// ids and malformed or refused requests get no byte back: the connection is closed.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "constant/listener.h"
#include "listener/config/config.h"
#include "listener/sing/handler.h"
#include "listener/stream/server.h"

namespace tessik::vless::encryption {
class ServerInstance;
}

namespace tessik::listener::sing_vless {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

// The users as the server looks them up. A user's flow is kept by its id: two users without a
// name keep a flow each.
struct Service {
  struct User {
    std::string name;
    std::string flow;
  };
  std::map<std::array<uint8_t, 16>, User> users;
  sing::ListenerHandlerPtr handler;
  // The "decryption" layer every connection passes before its request; none for "none".
  std::shared_ptr<vless::encryption::ServerInstance> decryption;

  // Ids in any UUID text form; any other text stands for its name-based UUID. A later entry
  // with the same id replaces an earlier one.
  void UpdateUsers(const std::vector<config::VlessUser>& list);
};

class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections carry the in-name "DEFAULT-VLESS".
  static Result<std::unique_ptr<Listener>> New(const config::VlessServer& config, TunnelPtr tunnel,
                                               tessik::inbound::Additions additions);
  ~Listener() override;

  std::vector<net::Addr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return config_.String(); }

 private:
  Listener() = default;
  config::VlessServer config_;
  std::shared_ptr<vless::encryption::ServerInstance> decryption_;
  std::vector<std::unique_ptr<stream::Server>> listeners_;
};

// Reads the request header from `conn` and serves it; the refusal's error, or the handler's
// result. The caller closes `conn` on a refusal (it is left untouched then, but for a failed
// "decryption" handshake, which has dropped it: `conn` is empty).
Task<Status> NewConnection(std::shared_ptr<const Service> service,
                           std::unique_ptr<net::Conn>& conn);

// Serves one client connection (after TLS and the carrier) to its end.
Task<void> HandleConn(std::shared_ptr<const Service> service, std::unique_ptr<net::Conn> conn);

}  // namespace tessik::listener::sing_vless
