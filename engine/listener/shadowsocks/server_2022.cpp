// The 2022 methods on the Shadowsocks server: the stream side is the classic server's with the
// 2022 cipher; datagrams go through one session table per UDP socket, whose sessions end after
// 300 idle seconds.

#include "adapter/inbound/listen.h"
#include "common/sockopt/reuseaddr.h"
#include "listener/shadowsocks/server.h"
#include "log/log.h"
#include "transport/shadowsocks/ss2022/ss2022.h"
#include "transport/socks5/socks5.h"

namespace tessik::listener::shadowsocks {

namespace {

Result<std::unique_ptr<stream::PacketServer>> NewUDP2022(
    const std::string& address, std::shared_ptr<const ss2022::Method> method, TunnelPtr tunnel,
    const tessik::inbound::Additions& additions) {
  auto socket = tessik::inbound::ListenPacketContext(context::Background(), "udp", address);
  if (!socket) return Fail(socket.error());
  if (auto st = (*socket)->Control(sockopt::reuseControl); !st) {
    log::Warnln("Failed to Reuse UDP Address: {}", st.error().Text());
  }
  std::shared_ptr<tessik::inbound::PacketSocket> udp = std::move(*socket);
  auto sessions = std::make_shared<ss2022::UdpServer>(std::move(method));
  auto handle = [udp, sessions, additions](
                    tessik::inbound::Datagram d) -> std::optional<stream::PacketServer::HandOff> {
    if (!d.data.HasStorage()) return std::nullopt;
    auto opened = sessions->Open(d.data.Bytes());
    if (!opened) return std::nullopt;  // not ours, stale or replayed: dropped
    socks5::Addr target = socks5::SplitAddr(opened->plain);
    if (target.empty()) return std::nullopt;
    const size_t start =
        d.data.Start() + static_cast<size_t>(opened->plain.data() - d.data.Bytes().data());
    d.data.Resize(start + target.size(), start + opened->plain.size());
    auto seal = [sessions, session = std::move(opened->session)](std::span<uint8_t> dst,
                                                                 std::span<const uint8_t> plain) {
      return sessions->Seal(*session, dst, plain);
    };
    auto packet =
        NewReplyingPacket(udp, d.from, std::move(d.data), std::move(seal), sessions->Overhead());
    auto metadata =
        tessik::inbound::NewPacket(target.Bytes(), *packet, constant::Type::SHADOWSOCKS, additions);
    return stream::PacketServer::HandOff{std::move(packet), std::move(metadata)};
  };
  return stream::PacketServer::Start(udp, std::move(tunnel), std::move(handle));
}

}  // namespace

Result<std::unique_ptr<constant::MultiAddrListener>> New2022(
    const config::ShadowsocksServer& config, TunnelPtr tunnel, tessik::inbound::Additions additions,
    StreamFront front) {
  auto method = ss2022::Method::New(config.Cipher, config.Password, ss2022::Role::kServer);
  if (!method) return Fail(method.error());
  std::shared_ptr<const ss2022::Method> shared = *method;
  auto udp = [shared](const std::string& address, TunnelPtr tunnel,
                      const tessik::inbound::Additions& additions) {
    return NewUDP2022(address, shared, std::move(tunnel), additions);
  };
  auto listener = Listener::New(config, shared, std::move(tunnel), std::move(additions), nullptr,
                                udp, std::move(front));
  if (!listener) return Fail(listener.error());
  return std::unique_ptr<constant::MultiAddrListener>(std::move(*listener));
}

}  // namespace tessik::listener::shadowsocks
