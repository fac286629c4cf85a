#pragma once
// The mieru server: on each port of the entry (on the entry's own "listen" address) it opens a
// session for a configured user, reads the client's request in SOCKS5 request form within 10
// seconds and serves it with `Handle`.

#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.h"
#include "adapter/inbound/listen.h"
#include "common/error.h"
#include "constant/listener.h"
#include "listener/sing/handler.h"
#include "listener/stream/server.h"
#include "transport/mieru/packet.h"
#include "transport/mieru/session.h"

namespace tessik::listener::mieru {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

struct PortBinding {
  std::string port;      // "2020" or "2000-2010"
  std::string protocol;  // "TCP" or "UDP"
  friend bool operator==(const PortBinding&, const PortBinding&) = default;
};

struct ServerConfig {
  std::vector<PortBinding> bindings;
  std::vector<std::pair<std::string, std::string>> users;  // name, password
  std::string trafficPattern;
  // Present only when hints are mandatory.
  std::optional<bool> userHintIsMandatory;
};

// A running server. Thread-safe.
class Listener final : public constant::MultiAddrListener {
 public:
  // `listen` holds one host:port per port of the bindings, joined by ","; the bindings' protocol
  // (all alike) says whether each is a TCP listener or a UDP socket. Fails with a listen error.
  static Result<std::unique_ptr<Listener>> New(const ServerConfig& config, std::string_view listen,
                                               TunnelPtr tunnel,
                                               tessik::inbound::Additions additions);
  ~Listener() override;

  std::vector<net::Addr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return {}; }

  struct Shared {
    std::vector<::tessik::mieru::ServerUser> users;
    bool hintMandatory = false;
    ::tessik::mieru::TrafficPattern pattern;
    sing::ListenerHandlerPtr handler;
    std::shared_ptr<::tessik::mieru::ReplayCache> replay =
        std::make_shared<::tessik::mieru::ReplayCache>();
  };

 private:
  Listener() = default;
  std::vector<std::unique_ptr<stream::Server>> listeners_;
  struct UdpPort {
    std::shared_ptr<tessik::inbound::PacketSocket> socket;
    std::shared_ptr<::tessik::mieru::PacketServer> server;
  };
  std::vector<UdpPort> udp_;
};

// Serves one opened session: writes the success reply first, then hands a connect to the
// tunnel or serves a UDP association until it ends; any other command is closed after the
// reply.
Task<void> Handle(std::unique_ptr<net::Conn> conn, const sing::ListenerHandler& handler,
                  ::tessik::mieru::Request request, std::string user);

// Serves one accepted connection: its sessions, each with its request and then Handle.
Task<void> HandleConn(std::shared_ptr<const Listener::Shared> shared,
                      std::unique_ptr<net::Conn> conn);

}  // namespace tessik::listener::mieru
