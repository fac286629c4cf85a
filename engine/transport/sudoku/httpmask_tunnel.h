#pragma once
// The HTTP tunnels bound to a Sudoku configuration: the client dials the configured mode,
// host, path root and TLS flag with a token key derived from the Sudoku key, and runs the
// ordinary handshake over the tunnel; the server turns each accepted connection into a
// tunnelled stream, a plain connection for the ordinary handshake, or nothing (answered).

#include <memory>
#include <optional>

#include "common/net/conn.h"
#include "common/runtime.h"
#include "context/context.h"
#include "transport/sudoku/early.h"
#include "transport/sudoku/obfs/httpmask/tunnel_client.h"
#include "transport/sudoku/obfs/httpmask/tunnel_server.h"
#include "transport/sudoku/protocol.h"

namespace tessik::sudoku {

bool isHTTPMaskTunnelMode(std::string_view mode);

// The client's early handshake for one dial: its table, hint and user from the configuration.
Task<Result<std::shared_ptr<httpmask::ClientEarlyHandshake>>> newClientHTTPMaskEarlyHandshake(
    const ProtocolConfig& config);

Task<Result<std::unique_ptr<net::Conn>>> DialHTTPMaskTunnel(context::ContextPtr ctx,
                                                            std::string serverAddress,
                                                            const ProtocolConfig* config,
                                                            httpmask::TunnelDialFunc dial,
                                                            httpmask::TunnelUpgradeFunc upgrade);

class HTTPMaskTunnelServer {
 public:
  // `config` must outlive the server.
  static std::shared_ptr<HTTPMaskTunnelServer> New(const ProtocolConfig* config,
                                                   bool passThroughOnReject);

  struct Wrapped {
    std::unique_ptr<net::Conn> conn;
    // The configuration to handshake with: the listener's, or for a tunnelled stream a copy
    // without the mask and with a handshake time-out of at least 15 s.
    std::shared_ptr<const ProtocolConfig> config;
    bool done = false;
    std::optional<Error> err;
  };
  Task<Wrapped> WrapConn(std::unique_ptr<net::Conn> conn);

  const ProtocolConfig* cfg = nullptr;
  std::shared_ptr<httpmask::TunnelServer> ts;

 private:
  std::shared_ptr<const ProtocolConfig> own_;  // `cfg` unchanged, for the pass-through case
  std::shared_ptr<const ProtocolConfig> tunnelled_;
};

}  // namespace tessik::sudoku
