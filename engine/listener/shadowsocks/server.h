#pragma once
// The Shadowsocks server: on each of its listen addresses a TCP socket whose streams are
// decrypted with the method's cipher and handed on by their request's destination, and (with
// "Udp") a UDP socket whose datagrams are decrypted, parsed and handed to the tunnel, their
// replies encrypted and sent back. `New` serves every method the cipher picker knows: the
// AEAD methods, the stream methods and "dummy"; the primary server (sing_shadowsocks) adds
// "none" and picks the methods it hands here.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/inbound/addition.h"
#include "common/error.h"
#include "constant/listener.h"
#include "listener/config/config.h"
#include "listener/sing/handler.h"
#include "listener/stream/server.h"
#include "transport/shadowsocks/core/cipher.h"

namespace tessik::listener::shadowsocks {

using TunnelPtr = std::shared_ptr<constant::Tunnel>;
class UdpSessions;

// The "ss-config" text, a URL "scheme://method:password@host:port" (the scheme is not looked
// at; method and password percent-decoded): the listen address as written, the method and the
// password. Without a user part, method and password are empty.
struct SSURL {
  std::string listen;
  std::string method;
  std::string password;
};
Result<SSURL> ParseSSURL(std::string_view text);

// A running server. Thread-safe.
class Listener final : public constant::MultiAddrListener {
 public:
  // Opens every address of `config.Listen` ("," separated), the UDP socket first when "Udp"
  // is set; a failure closes what was opened. `cipher` serves both sides. With `sessions`
  // the datagrams of a client form sessions that end after 300 s idle (the primary service);
  // without, each datagram stands for its client address alone.
  static Result<std::unique_ptr<Listener>> New(
      const config::ShadowsocksServer& config,
      std::shared_ptr<const tessik::shadowsocks::core::Cipher> cipher, TunnelPtr tunnel,
      tessik::inbound::Additions additions, std::shared_ptr<UdpSessions> sessions = nullptr);
  ~Listener() override;

  // TCP addresses in order, then the UDP sockets' addresses.
  std::vector<net::Addr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return config_.String(); }

 private:
  Listener() = default;

  config::ShadowsocksServer config_;
  std::vector<std::unique_ptr<stream::Server>> listeners_;
  std::vector<std::unique_ptr<stream::PacketServer>> udpListeners_;
  std::atomic<bool> closed_{false};
};

// The classic server: the cipher of `config.Cipher` from the picker ("cipher not supported"
// for a name it does not know).
Result<std::unique_ptr<constant::MultiAddrListener>> New(const config::ShadowsocksServer& config,
                                                         TunnelPtr tunnel,
                                                         tessik::inbound::Additions additions);

}  // namespace tessik::listener::shadowsocks

namespace tessik::listener::sing_shadowsocks {

// The primary server: "none" (no encryption) and the AEAD methods of the primary list it
// serves itself; the 2022 methods, the other AEAD names and ShadowTLS or KCP in front fail
// with "... is not built yet"; any other name goes to the classic server. Without additions
// the connections carry the in-name "DEFAULT-SHADOWSOCKS".
Result<std::unique_ptr<constant::MultiAddrListener>> New(const config::ShadowsocksServer& config,
                                                         shadowsocks::TunnelPtr tunnel,
                                                         tessik::inbound::Additions additions);

}  // namespace tessik::listener::sing_shadowsocks
