#pragma once
// The client of the gost-plugin transport of Shadowsocks: the dialled stream becomes a
// WebSocket connection, optionally over TLS, optionally carrying a stream multiplexer session
// with exactly one stream. Made once per adapter (like the v2ray-plugin client, whose WebSocket
// settings it shares) and read by its dials.

#include <map>
#include <memory>
#include <string>

#include "common/net/conn.h"
#include "context/context.h"
#include "transport/smux/smux.h"
#include "transport/v2ray-plugin/v2ray_plugin.h"

namespace tessik::gost {

struct Option {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  std::shared_ptr<const ech::Config> ECHConfig;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool Mux = false;
};

// The multiplexer settings of this transport: version 1, keep-alive off, frames of 32768
// bytes, a session receive buffer of 4 MiB and 64 KiB per stream.
smux::Config MuxConfig();

class GostWebsocket {
 public:
  explicit GostWebsocket(Option option);
  ~GostWebsocket();

  // Wraps the dialled stream (consumed: closed on failure). With `Mux` every call makes a new
  // session holding one stream; closing the result closes the stream, then the session.
  Task<Result<std::unique_ptr<net::Conn>>> NewGostWebsocket(context::ContextPtr ctx,
                                                            std::unique_ptr<net::Conn> conn) const;

 private:
  Option option_;
  v2rayplugin::V2rayObfs websocket_;  // the WebSocket stage (its mux off)
};

}  // namespace tessik::gost
