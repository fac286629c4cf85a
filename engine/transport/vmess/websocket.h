#pragma once
// The WebSocket stream transport (RFC 6455): a proxied byte stream inside a WebSocket
// connection, optionally over TLS, or, in the V2Ray HTTP-upgrade mode, as the raw stream that
// follows an HTTP/1.1 upgrade. The client can send the first bytes of the stream inside the
// upgrade request ("early data"), in a header or appended to the path.
//
// `WebsocketConfig` is filled once per adapter and then only read, by any number of dials on
// any workers. What the first dial derives from it (an "ed" parameter of the path, the TLS
// context) is kept with it and reused; a copy of the record starts without it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/httpclient/header.h"
#include "common/net/conn.h"
#include "common/net/read_waiter.h"
#include "common/runtime.h"
#include "component/tls/settings.h"
#include "context/context.h"

namespace tessik::ech {
struct Config;
}

namespace tessik::vmess {

struct WebsocketConfig {
  std::string Host;  // URL authority, request Host (unless a Host header is set), TLS name
  std::string Port;  // only part of the URL authority
  std::string Path;  // path and optional query; "ed=<n>" asks for n bytes of early data
  httpclient::Header Headers;
  bool TLS = false;
  std::shared_ptr<tls::TlsSettings> TLSConfig;  // none: ALPN "http/1.1" and the system roots
  std::shared_ptr<const ech::Config> ECHConfig;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;  // empty: the early data is appended to the path
  std::string ClientFingerprint;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;

  WebsocketConfig();
  ~WebsocketConfig();
  WebsocketConfig(const WebsocketConfig& other);
  WebsocketConfig& operator=(const WebsocketConfig& other);

  struct Prepared;
  // What every dial uses: the path with "ed" taken out and the early-data settings it gave,
  // and the TLS context. Built once.
  Result<std::shared_ptr<const Prepared>> PrepareOnce() const;

 private:
  mutable std::mutex mu_;  // guards prepared_; taken only to read or store it
  mutable std::shared_ptr<const Prepared> prepared_;
};

// The client. Without early data the upgrade completes inside the call; with early data the
// call returns at once and the upgrade runs on the first write. The stream is consumed: on
// failure it has been closed.
Task<Result<std::unique_ptr<net::Conn>>> StreamWebsocketConn(context::ContextPtr ctx,
                                                             std::unique_ptr<net::Conn> conn,
                                                             const WebsocketConfig& config);

// True when the request's "Upgrade" field is exactly "websocket" and it has no key (the V2Ray
// HTTP-upgrade mode), and when the field is exactly "websocket" at all.
bool IsV2rayHttpUpdate(const httpclient::Header& request);
bool IsWebSocketUpgrade(const httpclient::Header& request);

// The WebSocket connection of either role over an established stream (after the upgrade):
// each write leaves as one final binary frame (masked by the client), reads return the payload
// of data frames, pings are answered, a close frame ends the stream. Offers 14 bytes of front
// room, so buffer writes frame in place.
enum class Role { kClient, kServer };
std::unique_ptr<net::Conn> NewWebsocketConn(std::unique_ptr<net::Conn> conn, Role role);

// "websocket error: %s": a frame this side cannot take (a control frame over 125 bytes).
Error WebsocketError(std::string_view what);

}  // namespace tessik::vmess
