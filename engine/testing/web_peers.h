#pragma once
// Web peers of the inbound listeners' end-to-end tests, on free loopback ports, each started
// and stopped by PID: nginx serving a directory over HTTP and HTTPS, and websocketd echoing
// every message.

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "testing/peer_process.h"
#include "testing/tls_peer.h"

namespace tessik::testing {

class NginxTlsOrigin {
 public:
  // Serves `root`; HTTPS with `cert` (for 127.0.0.1), with nginx's default protocols unless
  // `sslProtocols` names them ("TLSv1.2 TLSv1.3"). Fails when nginx is missing or does not
  // come up.
  static Result<std::unique_ptr<NginxTlsOrigin>> Start(const std::string& root, const PemPair& cert,
                                                       const std::string& sslProtocols = "");
  uint16_t httpPort = 0;
  uint16_t httpsPort = 0;

 private:
  TempDir dir_;
  std::unique_ptr<PeerProcess> process_;
};

class WebsocketEchoPeer {
 public:
  static Result<std::unique_ptr<WebsocketEchoPeer>> Start();
  uint16_t port = 0;

 private:
  TempDir dir_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace tessik::testing
