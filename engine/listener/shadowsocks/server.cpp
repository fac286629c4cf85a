#include "listener/shadowsocks/server.h"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstring>

#include "adapter/inbound/listen.h"
#include "common/buf/io_buffer.h"
#include "common/sockopt/reuseaddr.h"
#include "listener/shadowsocks/udp_sessions.h"
#include "log/log.h"
#include "transport/shadowsocks/core/extra_aead.h"
#include "transport/sing-shadowtls/shadowtls.h"
#include "transport/socks5/socks5.h"

namespace tessik::listener::shadowsocks {

namespace {

// A datagram of a client, its payload behind the Shadowsocks address header, and the way back:
// replies are sealed by the method and sent from the socket it came in on.
class SSPacket final : public stream::ReceivedPacket {
 public:
  SSPacket(std::shared_ptr<tessik::inbound::PacketSocket> socket, net::Addr from,
           buf::IOBuffer data, ReplySealer seal, size_t overhead)
      : ReceivedPacket(std::move(socket), std::move(from), std::move(data)),
        seal_(std::move(seal)),
        overhead_(overhead) {}

  Task<Result<size_t>> WriteBack(std::span<const uint8_t> payload, const net::Addr& from) override {
    if (session_ && !session_->open.load()) co_return Fail("writeBack to closed connection");
    co_return Send(payload, from);
  }
  // In a session, the packet's source names it: the tunnel's flow is the session's.
  net::Addr LocalAddr() const override { return session_ ? session_->source : from_; }
  const net::Addr& Client() const { return from_; }
  void SetSession(std::shared_ptr<const UdpSessions::Session> session) {
    session_ = std::move(session);
  }

 private:
  Result<size_t> Send(std::span<const uint8_t> payload, const net::Addr& from) {
    if (!from.IsValid()) return Fail("address is invalid");
    socks5::Addr addr = socks5::ParseAddrToSocksAddr(from);
    if (addr.empty()) return Fail("address is invalid");
    std::vector<uint8_t> plain;
    plain.reserve(addr.size() + payload.size());
    plain.insert(plain.end(), addr.Bytes().begin(), addr.Bytes().end());
    plain.insert(plain.end(), payload.begin(), payload.end());
    std::vector<uint8_t> sealed(plain.size() + overhead_);
    auto datagram = seal_(sealed, plain);
    if (!datagram) return Fail(datagram.error());
    auto sent = socket_->SendTo(*datagram, from_);
    if (!sent) return Fail(sent.error());
    return payload.size();
  }

  ReplySealer seal_;
  size_t overhead_;
  std::shared_ptr<const UdpSessions::Session> session_;
};

// The length of the Shadowsocks address header at the front of `plain`, or 0 when there is
// none whole.
size_t HeaderLength(std::span<const uint8_t> plain) {
  if (plain.empty()) return 0;
  size_t length = 0;
  switch (plain[0]) {
    case 1:
      length = 7;
      break;
    case 3:
      if (plain.size() < 2) return 0;
      length = 4 + size_t{plain[1]};
      break;
    case 4:
      length = 19;
      break;
    default:
      return 0;
  }
  return plain.size() < length ? 0 : length;
}

struct ServerShared {
  std::shared_ptr<const tessik::shadowsocks::core::Cipher> cipher;
  sing::ListenerHandlerPtr handler;
  // The primary service's UDP sessions; none: every datagram is its client's.
  std::shared_ptr<UdpSessions> sessions;
  StreamFront front;
};

Task<void> HandleConn(std::shared_ptr<const ServerShared> shared, std::unique_ptr<net::Conn> conn) {
  if (shared->front) {
    auto passed = co_await shared->front(std::move(conn));
    if (!passed || !*passed) co_return;
    conn = std::move(*passed);
  }
  conn = shared->cipher->StreamConn(std::move(conn));
  auto target = co_await sing::ReadTarget(*conn);
  if (!target) {
    (void)conn->Close();
    co_return;
  }
  // Authenticated (the first chunk opened): the tunnel has it from now on, without deadline.
  (void)conn->SetDeadline(net::kNoDeadline);
  // The relay runs as a task of its own, so that this set-up's frame and those of the tasks
  // above it end now instead of living as long as the connection, which may idle for hours. It
  // keeps the handler, whose sessions (multiplexing, UDP over TCP) run in it.
  auto relay = shared->handler->HandleSocket(*target, std::move(conn), {});
  SpawnDetached(co_await asio::this_coro::executor, std::move(relay), std::move(shared));
}

Result<std::unique_ptr<stream::PacketServer>> NewUDP(const std::string& address,
                                                     std::shared_ptr<const ServerShared> shared,
                                                     TunnelPtr tunnel,
                                                     const tessik::inbound::Additions& additions) {
  auto socket = tessik::inbound::ListenPacketContext(context::Background(), "udp", address);
  if (!socket) return Fail(socket.error());
  if (auto st = (*socket)->Control(sockopt::reuseControl); !st) {
    log::Warnln("Failed to Reuse UDP Address: {}", st.error().Text());
  }
  std::shared_ptr<tessik::inbound::PacketSocket> udp = std::move(*socket);
  auto handle = [udp, shared, additions](
                    tessik::inbound::Datagram d) -> std::optional<stream::PacketServer::HandOff> {
    if (!d.data.HasStorage()) return std::nullopt;
    auto plain = shared->cipher->OpenDatagram(d.data.Bytes());
    if (!plain) return std::nullopt;  // the block goes back to the pool with `d`
    const size_t header = HeaderLength(*plain);
    if (header == 0) return std::nullopt;
    socks5::Addr target(plain->first(header));
    const size_t start =
        d.data.Start() + static_cast<size_t>(plain->data() - d.data.Bytes().data());
    d.data.Resize(start + header, start + plain->size());
    auto seal = [cipher = shared->cipher](std::span<uint8_t> dst, std::span<const uint8_t> plain) {
      return cipher->SealDatagram(dst, plain);
    };
    // Room for the salt (at most 32 bytes) and the tag in front of and behind the plaintext.
    auto packet = std::make_unique<SSPacket>(udp, d.from, std::move(d.data), std::move(seal), 64);
    auto metadata =
        tessik::inbound::NewPacket(target.Bytes(), *packet, constant::Type::SHADOWSOCKS, additions);
    if (shared->sessions) packet->SetSession(shared->sessions->Touch(packet->Client()));
    return stream::PacketServer::HandOff{std::move(packet), std::move(metadata)};
  };
  return stream::PacketServer::Start(udp, std::move(tunnel), std::move(handle));
}

}  // namespace

std::unique_ptr<stream::ReceivedPacket> NewReplyingPacket(
    std::shared_ptr<tessik::inbound::PacketSocket> socket, net::Addr from, buf::IOBuffer data,
    ReplySealer seal, size_t overhead) {
  return std::make_unique<SSPacket>(std::move(socket), std::move(from), std::move(data),
                                    std::move(seal), overhead);
}

Result<SSURL> ParseSSURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return Fail(Error::New(parsed.error().message()));
  const boost::urls::url_view& url = *parsed;
  SSURL result;
  // Brackets stay around an IPv6 host.
  result.listen = url.encoded_host_address().decode();
  if (url.host_type() == boost::urls::host_type::ipv6) result.listen = "[" + result.listen + "]";
  if (url.has_port()) result.listen += ":" + std::string(url.port());
  if (url.has_userinfo()) {
    result.method = url.user();
    if (url.has_password()) result.password = url.password();
  }
  return result;
}

Listener::~Listener() {
  (void)Close();
}

std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> addresses;
  stream::AppendAddrs(listeners_, false, addresses);
  stream::AppendAddrs(udpListeners_, true, addresses);
  return addresses;
}

Status Listener::Close() {
  closed_.store(true);
  Status tcp = stream::CloseEach(listeners_);
  Status udp = stream::CloseEach(udpListeners_);
  return udp ? tcp : udp;
}

Result<std::unique_ptr<Listener>> Listener::New(
    const config::ShadowsocksServer& config,
    std::shared_ptr<const tessik::shadowsocks::core::Cipher> cipher, TunnelPtr tunnel,
    tessik::inbound::Additions additions, std::shared_ptr<UdpSessions> sessions,
    UdpOpener udpOpener, StreamFront front) {
  auto handler = sing::ListenerHandler::NewListenerHandler(sing::ListenerConfig{
      .Tunnel = tunnel,
      .Type = constant::Type::SHADOWSOCKS,
      .Additions = additions,
      .MuxOption = config.MuxOption,
  });
  if (!handler) return Fail(handler.error());
  auto shared = std::make_shared<const ServerShared>(
      ServerShared{std::move(cipher), *handler, std::move(sessions), std::move(front)});
  std::unique_ptr<Listener> listener(new Listener());
  listener->config_ = config;
  for (const auto& address : stream::SplitListen(config.Listen)) {
    if (config.Udp) {
      auto udp = udpOpener ? udpOpener(address, tunnel, additions)
                           : NewUDP(address, shared, tunnel, additions);
      if (!udp) {
        (void)listener->Close();
        return Fail(udp.error());
      }
      listener->udpListeners_.push_back(std::move(*udp));
    }
    config::AuthServer settings;
    settings.Enable = true;
    settings.Listen = address;
    auto serve = [shared](std::unique_ptr<net::Conn> conn, auth::AuthStorePtr) -> Task<void> {
      return HandleConn(shared, std::move(conn));
    };
    auto tcp = stream::Server::Start(settings, tunnel, false, std::move(serve));
    if (!tcp) {
      (void)listener->Close();
      return Fail(tcp.error());
    }
    listener->listeners_.push_back(std::move(*tcp));
  }
  return listener;
}

Result<std::unique_ptr<constant::MultiAddrListener>> New(const config::ShadowsocksServer& config,
                                                         TunnelPtr tunnel,
                                                         tessik::inbound::Additions additions) {
  auto cipher = tessik::shadowsocks::core::PickCipher(config.Cipher, {}, config.Password);
  if (!cipher) return Fail(cipher.error());
  auto listener =
      Listener::New(config, std::move(*cipher), std::move(tunnel), std::move(additions));
  if (!listener) return Fail(listener.error());
  return std::unique_ptr<constant::MultiAddrListener>(std::move(*listener));
}

}  // namespace tessik::listener::shadowsocks

namespace tessik::listener::sing_shadowsocks {

namespace {

// The AEAD methods the primary server serves itself, and those of its list that have no
// construction here yet.
constexpr std::array<std::string_view, 10> kAeadMethods = {"aes-128-gcm",
                                                           "aes-192-gcm",
                                                           "aes-256-gcm",
                                                           "chacha20-ietf-poly1305",
                                                           "xchacha20-ietf-poly1305",
                                                           "chacha8-ietf-poly1305",
                                                           "xchacha8-ietf-poly1305",
                                                           "aes-128-ccm",
                                                           "aes-192-ccm",
                                                           "aes-256-ccm"};
constexpr std::array<std::string_view, 12> kOtherAeadMethods = {
    "rabbit128-poly1305", "aes-128-gcm-siv", "aes-256-gcm-siv",   "aegis-128l",
    "aegis-256",          "aez-384",         "deoxys-ii-256-128", "lea-128-gcm",
    "lea-192-gcm",        "lea-256-gcm",     "ascon128",          "ascon128a"};
constexpr std::array<std::string_view, 6> kMethods2022 = {
    "2022-blake3-aes-128-gcm",      "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "2022-blake3-chacha8-poly1305", "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm"};

// The ShadowTLS service of the settings; the real TLS servers are reached through the tunnel
// as the core's own connections.
Result<std::shared_ptr<const shadowtls::Service>> NewShadowTLSService(
    const config::ShadowTLS& settings, const shadowsocks::TunnelPtr& tunnel) {
  shadowtls::ServiceConfig service;
  service.Version = settings.Version;
  service.Password = settings.Password;
  if (settings.Users) {
    for (const auto& user : *settings.Users) service.Users.push_back({user.Name, user.Password});
  }
  service.Handshake = {settings.Handshake.Dest, settings.Handshake.Proxy};
  if (settings.Version > 1) {
    for (const auto& [name, h] : settings.HandshakeForServerName) {
      service.HandshakeForName[name] = {h.Dest, h.Proxy};
    }
  }
  service.StrictMode = settings.StrictMode;
  service.Wildcard = settings.WildcardSNI == "all"      ? shadowtls::WildcardSNI::All
                     : settings.WildcardSNI == "authed" ? shadowtls::WildcardSNI::Authed
                                                        : shadowtls::WildcardSNI::Off;
  service.Dial = [tunnel](const shadowtls::HandshakeServer& server) {
    return sing::Dialer(tunnel, server.Proxy).DialContext("tcp", server.Dest);
  };
  return shadowtls::Service::New(std::move(service));
}

template <size_t N>
bool Among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Result<std::unique_ptr<constant::MultiAddrListener>> New(const config::ShadowsocksServer& config,
                                                         shadowsocks::TunnelPtr tunnel,
                                                         tessik::inbound::Additions additions) {
  if (additions.empty()) additions = tessik::inbound::DefaultAdditions("DEFAULT-SHADOWSOCKS");
  const std::string& method = config.Cipher;
  const bool primary = method == "none" || Among(kAeadMethods, method) ||
                       Among(kOtherAeadMethods, method) || Among(kMethods2022, method);
  if (!primary) return shadowsocks::New(config, std::move(tunnel), std::move(additions));
  if (Among(kOtherAeadMethods, method) && !tessik::shadowsocks::core::IsExtraAead(method)) {
    return Fail(Errorf("shadowsocks method {} is not built yet", method));
  }
  if (config.KcpTun.Enable) return Fail("kcp-tun is not built yet");
  shadowsocks::StreamFront front;
  if (config.ShadowTLS.Enable) {
    auto service = NewShadowTLSService(config.ShadowTLS, tunnel);
    if (!service) return Fail(service.error());
    front = [service = *service](std::unique_ptr<net::Conn> conn) {
      return service->Accept(std::move(conn));
    };
  }
  if (Among(kMethods2022, method)) {
    return shadowsocks::New2022(config, std::move(tunnel), std::move(additions), std::move(front));
  }
  std::shared_ptr<const tessik::shadowsocks::core::Cipher> cipher;
  if (method == "none") {
    cipher = std::make_shared<const tessik::shadowsocks::core::DummyCipher>();
  } else if (tessik::shadowsocks::core::IsExtraAead(method)) {
    auto picked = tessik::shadowsocks::core::PickExtraAead(method, config.Password);
    if (!picked) return Fail(picked.error());
    cipher = std::move(*picked);
  } else {
    auto picked = tessik::shadowsocks::core::PickCipher(method, {}, config.Password);
    if (!picked) return Fail(picked.error());
    cipher = std::move(*picked);
  }
  auto listener = shadowsocks::Listener::New(
      config, std::move(cipher), std::move(tunnel), std::move(additions),
      std::make_shared<shadowsocks::UdpSessions>(), {}, std::move(front));
  if (!listener) return Fail(listener.error());
  return std::unique_ptr<constant::MultiAddrListener>(std::move(*listener));
}

}  // namespace tessik::listener::sing_shadowsocks
