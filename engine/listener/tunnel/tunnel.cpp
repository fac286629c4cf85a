#include "listener/tunnel/tunnel.h"

#include <array>
#include <utility>

#include "transport/socks5/socks5.h"

namespace tessik::listener::tunnel {

namespace {

tessik::inbound::Additions ForwarderAdditions(const std::string& proxy,
                                              tessik::inbound::Additions given) {
  tessik::inbound::Additions all;
  if (!proxy.empty()) all.push_back(tessik::inbound::WithSpecialProxy(proxy));
  all.insert(all.end(), std::make_move_iterator(given.begin()),
             std::make_move_iterator(given.end()));
  return all;
}

// The target as a SOCKS address, parsed once for every connection and packet.
using Target = std::shared_ptr<const socks5::Addr>;

Result<Target> ParseTarget(const std::string& target) {
  auto addr = socks5::ParseAddr(target);
  if (addr.empty()) return Fail(Errorf("invalid target address {}", target));
  return std::make_shared<const socks5::Addr>(addr);
}

class Packet final : public stream::ReceivedPacket, public constant::PacketBatchWriteBack {
 public:
  using ReceivedPacket::ReceivedPacket;
  // The reply's source is not used: the client sees every reply come from the forwarder.
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> payload, const net::Addr&) override {
    co_return socket_->SendTo(payload, from_);
  }
  size_t WriteBackBatch(std::span<const std::span<const uint8_t>> payloads,
                        const net::Addr&) override {
    return socket_->SendBatch(payloads, from_);
  }
  std::shared_ptr<const std::string> SharedKey() const override { return key_; }
  void SetSharedKey(std::shared_ptr<const std::string> key) { key_ = std::move(key); }

 private:
  std::shared_ptr<const std::string> key_;  // the sender's address as text
};

// The metadata of a forwarder's packets depends only on the sender's address (the target,
// the socket and the additions are the listener's own), so it is built once per recent sender
// and shared by its packets, with the sender's flow key beside it: the tunnel changes a
// packet's metadata only in ways that hold for the next packets of its flow too (a new flow
// takes a copy), and one sender's packets are all handled on one worker (its flow's). A copy
// per packet cost about 1.6k instructions, the key's text another few hundred.
// Used by its socket's one reader alone.
class RecentSenders {
 public:
  RecentSenders(Target target, tessik::inbound::Additions additions)
      : target_(std::move(target)), additions_(std::move(additions)) {}

  constant::MetadataPtr For(Packet& packet) {
    const net::Addr& from = packet.LocalAddr();
    for (const auto& sender : recent_) {
      if (sender.metadata != nullptr && sender.addr == from) {
        packet.SetSharedKey(sender.key);
        return sender.metadata;
      }
    }
    auto made =
        tessik::inbound::NewPacket(target_->Bytes(), packet, constant::Type::TUNNEL, additions_);
    recent_[next_] = {from, made, std::make_shared<const std::string>(from.String())};
    packet.SetSharedKey(recent_[next_].key);
    next_ = (next_ + 1) % recent_.size();
    return made;
  }

 private:
  struct Sender {
    net::Addr addr;
    constant::MetadataPtr metadata;
    std::shared_ptr<const std::string> key;
  };
  const Target target_;
  const tessik::inbound::Additions additions_;
  // A few senders at a time are what a forwarder mostly sees; older ones are made again.
  std::array<Sender, 8> recent_;
  size_t next_ = 0;
};

}  // namespace

Result<std::unique_ptr<Listener>> Listener::New(const std::string& address,
                                                const std::string& target, const std::string& proxy,
                                                TunnelPtr tunnel,
                                                tessik::inbound::Additions additions) {
  auto sockets = tessik::inbound::ListenContextShared(context::Background(), "tcp", address,
                                                     ReaderWorkers());
  if (!sockets) return Fail(sockets.error());
  auto parsed = ParseTarget(target);
  if (!parsed) {
    for (auto& listener : *sockets) (void)listener->Close();
    return Fail(parsed.error());
  }
  auto all = std::make_shared<const tessik::inbound::Additions>(
      ForwarderAdditions(proxy, std::move(additions)));
  auto serve = [tunnel, all, targetBytes = *parsed](std::unique_ptr<net::Conn> conn) {
    auto metadata =
        tessik::inbound::NewSocket(targetBytes->Bytes(), *conn, constant::Type::TUNNEL, *all);
    return tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
  };
  auto listener = std::make_unique<Listener>();
  listener->rawAddress_ = address;
  listener->acceptor_ = stream::Acceptor::Start(std::move(*sockets), std::move(serve));
  return listener;
}

Result<std::unique_ptr<PacketConn>> PacketConn::NewUDP(const std::string& address,
                                                       const std::string& target,
                                                       const std::string& proxy, TunnelPtr tunnel,
                                                       tessik::inbound::Additions additions) {
  auto sockets = tessik::inbound::ListenPlainUDPShared(address, ReaderWorkers());
  if (!sockets) return Fail(sockets.error());
  auto parsed = ParseTarget(target);
  if (!parsed) {
    for (auto& socket : *sockets) (void)socket->Close();
    return Fail(parsed.error());
  }
  const auto all = ForwarderAdditions(proxy, std::move(additions));
  auto conn = std::make_unique<PacketConn>();
  conn->rawAddress_ = address;
  conn->server_ = stream::PacketServer::Start(
      std::move(*sockets), std::move(tunnel),
      [target = *parsed, &all](const std::shared_ptr<tessik::inbound::PacketSocket>& socket) {
        auto senders = std::make_shared<RecentSenders>(target, all);
        return [socket, senders](tessik::inbound::Datagram d)
                   -> std::optional<stream::PacketServer::HandOff> {
          auto packet = std::make_unique<Packet>(socket, std::move(d.from), std::move(d.data));
          auto metadata = senders->For(*packet);
          return stream::PacketServer::HandOff{std::move(packet), std::move(metadata)};
        };
      });
  return conn;
}

}  // namespace tessik::listener::tunnel
