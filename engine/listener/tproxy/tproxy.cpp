#include "listener/tproxy/tproxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "common/net/socket_conn.h"
#include "transport/socks5/socks5.h"

namespace tessik::listener::tproxy {

namespace {

bool SetInt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// A reply socket: UDP, transparent, bound to the reply's source address (which is not an
// address of this machine), so the reply carries the source the client expects.
Result<int> ReplySocket(const net::Addr& source) {
  auto ep = net::ToUdpEndpoint(source);
  if (!ep) return Fail(Errorf("invalid reply source {}", source.String()));
  int family = ep->address().is_v4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  bool ok = SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1) &&
            (family == AF_INET ? SetInt(fd, SOL_IP, IP_TRANSPARENT, 1)
                               : SetInt(fd, SOL_IPV6, IPV6_TRANSPARENT, 1));
  if (ok) ok = ::bind(fd, ep->data(), static_cast<socklen_t>(ep->size())) == 0;
  if (!ok) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err));
  }
  return fd;
}

class Packet final : public stream::ReceivedPacket {
 public:
  using ReceivedPacket::ReceivedPacket;
  ~Packet() override {
    for (auto& [key, fd] : replies_) ::close(fd);
  }

  Task<Result<size_t>> WriteBack(std::span<const uint8_t> payload, const net::Addr& from) override {
    co_return Send(payload, from);
  }

 private:
  Result<size_t> Send(std::span<const uint8_t> payload, const net::Addr& from) {
    auto client = net::ToUdpEndpoint(from_);
    if (!client) return Fail("invalid client address");
    // Replies of one flow come from few sources: their sockets are kept for the packet's life.
    std::lock_guard lock(mu_);
    std::string key = from.String();
    auto it = replies_.find(key);
    if (it == replies_.end()) {
      auto fd = ReplySocket(from);
      if (!fd) return Fail(fd.error());
      it = replies_.emplace(key, *fd).first;
    }
    auto target = *client;
    bool v4socket = net::ToUdpEndpoint(from)->address().is_v4();
    if (v4socket && target.address().is_v6() && target.address().to_v6().is_v4_mapped()) {
      target = {asio::ip::make_address_v4(asio::ip::v4_mapped, target.address().to_v6()),
                target.port()};
    }
    ssize_t n = ::sendto(it->second, payload.data(), payload.size(), MSG_DONTWAIT, target.data(),
                         static_cast<socklen_t>(target.size()));
    if (n < 0) return Fail(Error::FromErrno(errno));
    return static_cast<size_t>(n);
  }

  std::mutex mu_;  // guards replies_: replies may come from several workers
  std::map<std::string, int> replies_;
};

}  // namespace

Result<std::unique_ptr<Listener>> Listener::New(const std::string& address, TunnelPtr tunnel,
                                                tessik::inbound::Additions additions) {
  auto sockets = tessik::inbound::ListenPlainTCPShared(address, true, ReaderWorkers());
  if (!sockets) return Fail(sockets.error());
  if (additions.empty()) additions = tessik::inbound::DefaultAdditions("DEFAULT-TPROXY");
  auto all = std::make_shared<const tessik::inbound::Additions>(std::move(additions));
  // A diverted connection is accepted with the destination its client asked for as its own
  // local address.
  auto serve = [tunnel, all](std::unique_ptr<net::Conn> conn) {
    auto target = socks5::ParseAddrToSocksAddr(conn->LocalAddr());
    auto metadata = tessik::inbound::NewSocket(target.Bytes(), *conn, constant::Type::TPROXY, *all);
    return tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
  };
  auto listener = std::make_unique<Listener>();
  listener->rawAddress_ = address;
  listener->acceptor_ = stream::Acceptor::Start(std::move(*sockets), std::move(serve));
  return listener;
}

Result<std::unique_ptr<UDPListener>> UDPListener::NewUDP(const std::string& address,
                                                         TunnelPtr tunnel,
                                                         tessik::inbound::Additions additions) {
  auto socket = tessik::inbound::ListenPlainUDP(address, true);
  if (!socket) return Fail(socket.error());
  if (auto st = (*socket)->EnableOriginalDst(); !st) {
    (void)(*socket)->Close();
    return Fail(st.error());
  }
  if (additions.empty()) additions = tessik::inbound::DefaultAdditions("DEFAULT-TPROXY");
  std::shared_ptr<tessik::inbound::PacketSocket> relay = std::move(*socket);
  auto handle = [relay, additions = std::move(additions)](
                    tessik::inbound::Datagram d) -> std::optional<stream::PacketServer::HandOff> {
    if (!d.originalDst.IsIp()) return std::nullopt;
    auto target = socks5::ParseAddrToSocksAddr(d.originalDst);
    auto packet = std::make_unique<Packet>(relay, std::move(d.from), std::move(d.data));
    auto metadata =
        tessik::inbound::NewPacket(target.Bytes(), *packet, constant::Type::TPROXY, additions);
    return stream::PacketServer::HandOff{std::move(packet), std::move(metadata)};
  };
  auto listener = std::make_unique<UDPListener>();
  listener->rawAddress_ = address;
  listener->server_ = stream::PacketServer::Start(relay, std::move(tunnel), std::move(handle));
  return listener;
}

}  // namespace tessik::listener::tproxy
