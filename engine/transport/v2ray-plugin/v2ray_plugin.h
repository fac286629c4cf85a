#pragma once
// The client of the v2ray-plugin of Shadowsocks: the stream travels inside a WebSocket
// connection, optionally over TLS, and optionally as the one sub-connection of a Mux.Cool
// framing (`Mux`).
//
// `V2rayObfs` is made once per adapter from its `Option` and shared read-only by its dials;
// the WebSocket settings (with the completed TLS settings and context) are built at the first
// dial, so that their errors (a bad pin, an unreadable client key) fail dials, not the adapter.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "context/context.h"
#include "transport/vmess/websocket.h"

namespace tessik::v2rayplugin {

struct Option {
  std::string Host;  // WebSocket host and default TLS server name
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  std::shared_ptr<const ech::Config> ECHConfig;
  bool SkipCertVerify = false;
  std::string Fingerprint;  // certificate pin
  std::string Certificate;
  std::string PrivateKey;
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// The WebSocket settings of a plug-in's options: headers under their canonical names, and with
// TLS a standard TLS client (ALPN "http/1.1") completed by the trust store, whose server name is
// a non-empty "Host" header's value, else `Host`. Shared with the gost-plugin.
Result<vmess::WebsocketConfig> BuildWebsocketConfig(const Option& option);

class V2rayObfs {
 public:
  explicit V2rayObfs(Option option);
  ~V2rayObfs();

  // Wraps the dialled stream (consumed: closed on failure). The context bounds the TLS and
  // WebSocket handshakes.
  Task<Result<std::unique_ptr<net::Conn>>> NewV2rayObfs(context::ContextPtr ctx,
                                                        std::unique_ptr<net::Conn> conn) const;

 private:
  Result<std::shared_ptr<const vmess::WebsocketConfig>> Config() const;

  Option option_;
  mutable std::mutex mu_;  // guards config_; taken only to read or store it
  mutable std::shared_ptr<const vmess::WebsocketConfig> config_;
};

// One Mux.Cool sub-connection over `conn` (owned): the new frame goes out with the first write,
// each write as data frames of at most 65535 bytes, Close sends the end frame (bounded by one
// second) and closes the stream. Reads return the data of the frames that carry it.
// `network` "udp" marks a UDP sub-connection, anything else TCP.
struct MuxTarget {
  uint16_t id = 0;
  uint16_t port = 0;
  std::string host = "127.0.0.1";  // an IP literal
  std::string network;
};
std::unique_ptr<net::Conn> NewMux(std::unique_ptr<net::Conn> conn, const MuxTarget& target);

// "invalid metalen"
const Error& ErrInvalidMetalen();

}  // namespace tessik::v2rayplugin
