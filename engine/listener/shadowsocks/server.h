#pragma once
// The Shadowsocks server: on each of its listen addresses a TCP socket whose streams are
// decrypted with the method's cipher and handed on by their request's destination, and (with
// "Udp") a UDP socket whose datagrams are decrypted, parsed and handed to the tunnel, their
// replies encrypted and sent back. `New` serves every method the cipher picker knows: the
// AEAD methods, the stream methods and "dummy"; the primary server (sing_shadowsocks) adds
// "none" and picks the methods it hands here.

#include <atomic>
#include <functional>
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

// Seals a reply's plaintext (the source address and the payload) into `dst`; the datagram.
using ReplySealer = std::function<Result<std::span<uint8_t>>(std::span<uint8_t> dst,
                                                             std::span<const uint8_t> plain)>;
// A received datagram (`data` windowed to its payload) whose replies are sealed by `seal`, in a
// buffer `overhead` bytes longer than the plaintext, and sent back to `from` on `socket`.
std::unique_ptr<stream::ReceivedPacket> NewReplyingPacket(
    std::shared_ptr<tessik::inbound::PacketSocket> socket, net::Addr from, buf::IOBuffer data,
    ReplySealer seal, size_t overhead);

// Opens the UDP side of one listen address, for a method whose datagrams need more than the
// cipher's stateless sealing.
using UdpOpener = std::function<Result<std::unique_ptr<stream::PacketServer>>(
    const std::string& address, TunnelPtr tunnel, const tessik::inbound::Additions& additions)>;

// Runs in front of the cipher on every accepted stream (ShadowTLS): the stream the cipher
// reads, null when the connection was served otherwise (relayed to a real TLS server), or an
// error; either way the front has closed what it does not hand on.
using StreamFront =
    std::function<Task<Result<std::unique_ptr<net::Conn>>>(std::unique_ptr<net::Conn>)>;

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
  // is set; a failure closes what was opened. `cipher` serves both sides, unless `udp` opens
  // the UDP sockets. With `sessions` the datagrams of a client form sessions that end after
  // 300 s idle (the primary service); without, each datagram stands for its client address
  // alone.
  static Result<std::unique_ptr<Listener>> New(
      const config::ShadowsocksServer& config,
      std::shared_ptr<const tessik::shadowsocks::core::Cipher> cipher, TunnelPtr tunnel,
      tessik::inbound::Additions additions, std::shared_ptr<UdpSessions> sessions = nullptr,
      UdpOpener udp = {}, StreamFront front = {});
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

// The 2022 methods' server: streams through the method's cipher, datagrams through a session
// table per UDP socket. "missing psk" and "decode psk: ..." for a key that does not serve.
Result<std::unique_ptr<constant::MultiAddrListener>> New2022(
    const config::ShadowsocksServer& config, TunnelPtr tunnel, tessik::inbound::Additions additions,
    StreamFront front = {});

}  // namespace tessik::listener::shadowsocks

namespace tessik::listener::sing_shadowsocks {

// The primary server: "none" (no encryption), the AEAD methods of the primary list (with
// ChaCha8-Poly1305 and AES-GCM-SIV) and the 2022 methods it serves itself, with ShadowTLS in
// front of the TCP side when enabled (datagrams bypass it); the other AEAD names and KCP fail
// with "... is not built yet"; any other name goes to the classic server. Without additions
// the connections carry the in-name "DEFAULT-SHADOWSOCKS".
Result<std::unique_ptr<constant::MultiAddrListener>> New(const config::ShadowsocksServer& config,
                                                         shadowsocks::TunnelPtr tunnel,
                                                         tessik::inbound::Additions additions);

}  // namespace tessik::listener::sing_shadowsocks
