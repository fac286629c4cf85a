#pragma once
// The client end of the HTTP tunnels: a split session ("stream": raw bodies, "poll": base64
// lines) whose pulls carry the server's direction and whose batched pushes carry ours, or one
// WebSocket ("ws"); "auto" tries "stream" for 3 s and then "poll". The connection returned
// reads and writes the Sudoku stream as a TCP connection would.

#include <functional>
#include <memory>
#include <string>

#include "common/httpclient/alpn_transport.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "context/context.h"
#include "transport/sudoku/obfs/httpmask/early.h"

namespace tessik::sudoku::httpmask {

using TunnelDialFunc = httpclient::DialFunc;

struct TunnelDialOptions {
  std::string Mode;
  bool TLSEnabled = false;
  std::string HostOverride;
  std::string PathRoot;
  std::string AuthKey;
  // Keys the stream on the opening exchange; the upgrade runs when it did not complete.
  std::shared_ptr<ClientEarlyHandshake> EarlyHandshake;
  // Runs on the tunnel's connection once it stands (the client handshake).
  TunnelUpgradeFunc Upgrade;
  std::string Multiplex;
  TunnelDialFunc DialContext;
};

struct httpClientTarget {
  std::string scheme;
  std::string urlHost;
  std::string headerHost;
  std::string dialAddress;
  std::string serverName;
};
Result<httpClientTarget> normalizeHTTPDialTarget(std::string_view serverAddress, bool tls,
                                                 std::string_view hostOverride);

Task<Result<std::unique_ptr<net::Conn>>> DialTunnel(context::ContextPtr ctx,
                                                    std::string serverAddress,
                                                    TunnelDialOptions options);

// One HTTP transport, and with it a pool of idle connections, kept across many tunnels to one
// server ("stream", "poll" and "auto" only).
class TunnelClient {
 public:
  static Result<std::shared_ptr<TunnelClient>> New(std::string_view serverAddress, bool tls,
                                                   std::string_view hostOverride,
                                                   TunnelDialFunc dial, int maxIdle);
  Task<Result<std::unique_ptr<net::Conn>>> DialTunnel(context::ContextPtr ctx,
                                                      TunnelDialOptions options);
  void CloseIdleConnections();

  // HTTP/2 for "https" when the front picks it by ALPN, else pooled HTTP/1.1.
  std::shared_ptr<httpclient::AlpnTransport> transport;
  httpClientTarget target;
};

// The error classes that decide what the tunnel client retries.
bool isDialError(const Error& err);
bool isRetryableRequestError(const Error& err);

}  // namespace tessik::sudoku::httpmask
