#include "listener/tunnel/tunnel.h"

#include <algorithm>
#include <array>
#include <atomic>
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
};

// The metadata of a forwarder's packets depends only on the sender's address (the target,
// the socket and the additions are the listener's own), so it is built once per recent sender
// and every packet gets a copy: the record stays each packet's own, as built from scratch.
// Used by the socket's one reader alone.
class RecentSenders {
 public:
  RecentSenders(Target target, tessik::inbound::Additions additions)
      : target_(std::move(target)), additions_(std::move(additions)) {}

  constant::MetadataPtr For(const Packet& packet) {
    const net::Addr& from = packet.LocalAddr();
    for (const auto& [addr, metadata] : recent_) {
      if (metadata != nullptr && addr == from) return metadata->Clone();
    }
    auto made =
        tessik::inbound::NewPacket(target_->Bytes(), packet, constant::Type::TUNNEL, additions_);
    recent_[next_] = {from, made->Clone()};
    next_ = (next_ + 1) % recent_.size();
    return made;
  }

 private:
  const Target target_;
  const tessik::inbound::Additions additions_;
  // A few senders at a time are what a forwarder mostly sees; older ones are made again.
  std::array<std::pair<net::Addr, constant::MetadataPtr>, 8> recent_;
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

// One of a forwarder's sockets and its read loop.
struct PacketConn::Reader {
  std::shared_ptr<tessik::inbound::PacketSocket> socket;
  std::atomic<bool> closed{false};
};

namespace {

// Reads a forwarder socket until it is closed. Where the port has one socket, each packet goes
// to its flow's worker (HandOffUDPPacket); where several share it, the system gives each
// client's datagrams to one of them, and the packets are taken on the reader's worker
// (HandOffUDPPacketHere): a flow runs where it is read, with no queue or wake-up between
// workers and its order kept.
Task<void> ReadForwarder(std::shared_ptr<PacketConn::Reader> reader, TunnelPtr tunnel,
                         std::shared_ptr<RecentSenders> senders, bool here) {
  for (;;) {
    auto d = co_await reader->socket->Receive();
    if (!d) {
      if (reader->closed.load()) co_return;
      continue;
    }
    auto packet = std::make_unique<Packet>(reader->socket, std::move(d->from), std::move(d->data));
    auto metadata = senders->For(*packet);
    if (here) {
      co_await tunnel->HandOffUDPPacketHere(std::move(packet), std::move(metadata));
    } else {
      co_await tunnel->HandOffUDPPacket(std::move(packet), std::move(metadata));
    }
  }
}

}  // namespace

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
  const bool here = sockets->size() > 1;
  auto conn = std::make_unique<PacketConn>();
  conn->rawAddress_ = address;
  for (auto& socket : *sockets) {
    auto reader = std::make_shared<Reader>();
    reader->socket = std::move(socket);
    conn->readers_.push_back(reader);
  }
  for (const auto& reader : conn->readers_) {
    // Each reader has its own: they are used without a lock.
    auto senders = std::make_shared<RecentSenders>(*parsed, all);
    Spawn(reader->socket->Executor(), ReadForwarder(reader, tunnel, std::move(senders), here));
  }
  return conn;
}

PacketConn::~PacketConn() {
  (void)Close();
}

std::string PacketConn::Address() const {
  return readers_.front()->socket->LocalAddr().String();
}

Status PacketConn::Close() {
  Status result;
  for (auto& reader : readers_) {
    if (reader->closed.exchange(true)) continue;
    if (auto st = reader->socket->Close(); !st && result) result = st;
  }
  return result;
}

}  // namespace tessik::listener::tunnel
