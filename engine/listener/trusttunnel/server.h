#pragma once
// The trust-tunnel server: TLS listeners whose clients speak HTTP/2 with prior knowledge (no
// ALPN is named) and, with a "udp" network, QUIC listeners of HTTP/3 on the same addresses;
// clients open CONNECT tunnels with Basic proxy credentials, and each tunnel goes to the tunnel
// with its user as the in-user.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.h"
#include "common/error.h"
#include "component/quic/quic.h"
#include "constant/listener.h"
#include "listener/config/config.h"
#include "listener/stream/server.h"

namespace tessik::listener::trusttunnel {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;

struct TrustTunnelServer {
  bool Enable = false;
  std::string Listen;                        // one or more host:port, separated by ","
  std::map<std::string, std::string> Users;  // user name -> password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> Network;  // empty: "tcp"
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;

  config::TLSOptions TLS() const {
    return {Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey, {}, {}};
  }
  // The JSON object with the configuration's keys.
  std::string String() const;
  friend bool operator==(const TrustTunnelServer&, const TrustTunnelServer&) = default;
};

// A running server. Thread-safe.
class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections carry the in-name "DEFAULT-TRUSTTUNNEL".
  static Result<std::unique_ptr<Listener>> New(const TrustTunnelServer& config, TunnelPtr tunnel,
                                               tessik::inbound::Additions additions);
  ~Listener() override;

  std::vector<net::Addr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return config_.String(); }

 private:
  Listener() = default;

  TrustTunnelServer config_;
  std::vector<std::unique_ptr<stream::Server>> listeners_;
  std::vector<std::shared_ptr<quic::Listener>> quicListeners_;
};

}  // namespace tessik::listener::trusttunnel
