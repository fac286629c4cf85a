#pragma once
// What the TUIC pool needs of one client of either version, and the machinery both versions
// share: one QUIC connection at a time (dialled on first use, dropped after a network error),
// the open-stream count and its delayed release, and the inboxes of the UDP associations.
//
// A client's QUIC connections live on its home worker; every operation on them runs there.
// The count, the closed flag and the last-visited time are atomics; `mu_` guards the current
// connection and the associations and is never held across a suspension. The pool's list
// mutex is taken before `mu_`, never after.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/net/conn.h"
#include "common/runtime.h"
#include "common/sync/channel.h"
#include "common/sync/mutex.h"
#include "component/quic/quic.h"
#include "transport/tuic/types/types.h"

namespace tessik::context {
class Context;
using ContextPtr = std::shared_ptr<Context>;
}  // namespace tessik::context

namespace tessik::constant {
using MetadataPtr = std::shared_ptr<Metadata>;
}

namespace tessik::tuic {

using ConnPtr = std::shared_ptr<quic::Connection>;
using DialFunc = std::function<Task<Result<ConnPtr>>(context::ContextPtr)>;
using TimePoint = std::chrono::steady_clock::time_point;

struct AssociationParams;

class Client {
 public:
  virtual ~Client() = default;
  // Marks the client closed: its connection closes now when nothing is open on it, else when
  // the last stream or association has been released.
  virtual void Close() = 0;
  virtual Task<Result<std::unique_ptr<net::Conn>>> DialContext(context::ContextPtr ctx,
                                                               constant::MetadataPtr metadata) = 0;
  virtual TimePoint LastVisited() const = 0;
  virtual Task<Result<std::unique_ptr<net::PacketConn>>> ListenPacket(
      context::ContextPtr ctx, constant::MetadataPtr metadata) = 0;
  virtual int64_t OpenStreams() const = 0;
  virtual void SetLastVisited(TimePoint t) = 0;
};

// Packets that arrive for one association, encoded whole, until its reader takes them. When
// the reader falls behind by this many, newer packets are dropped.
inline constexpr size_t kAssociationQueue = 1024;
using Inbox = sync::Channel<std::vector<uint8_t>>;

// A received Packet: its association and its encoding.
struct ReceivedPacket {
  uint32_t assocId = 0;
  std::vector<uint8_t> encoded;
};

// One command from `reader`: a Packet (of type `packetType`, read by `withHead`) gives its
// association and encoding, any other command nothing.
template <typename Packet>
Task<Result<std::optional<ReceivedPacket>>> ReadReceivedPacket(
    Reader& reader, uint8_t packetType, Task<Result<Packet>> (*withHead)(CommandHead, Reader&)) {
  auto head = co_await ReadCommandHead(reader);
  if (!head) co_return Fail(head.error());
  if (head->type != packetType) co_return std::optional<ReceivedPacket>();
  auto packet = co_await withHead(*head, reader);
  if (!packet) co_return Fail(packet.error());
  ReceivedPacket received{packet->assocId, {}};
  if (auto st = packet->AppendTo(received.encoded); !st) co_return Fail(st.error());
  co_return std::optional<ReceivedPacket>(std::move(received));
}

struct CoreSettings {
  int64_t maxOpenStreams = 90;
  bool udp = false;
  UdpRelayMode mode = UdpRelayMode::Native;
  // How long a closed stream stays counted.
  std::chrono::milliseconds releaseDelay{5000};
  size_t maxUdpRelayPacketSize = 0;
  std::string name;  // "TuicV5", "TuicV4": the log lines
};

class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  ClientCore(CoreSettings settings, DialFunc dial, asio::any_io_executor home);
  virtual ~ClientCore() = default;

  const asio::any_io_executor& Home() const { return home_; }
  const CoreSettings& Settings() const { return settings_; }

  // The current connection, or a new one (concurrent first calls dial once). Runs on home.
  Task<Result<ConnPtr>> GetQuicConn(context::ContextPtr ctx);
  // Counts one stream or association; fails with too-many-streams when the count would not
  // stay below the limit, taking nothing.
  Status TakeStream();
  // Gives a count back at once (the stream was never handed out).
  void ReturnStream();
  // Gives a count back after the release delay; the last one of a closed client closes it.
  void ReleaseStreamLater(ConnPtr conn);
  // A network error closes the connection by force; other errors change nothing.
  void DeferQuicConn(const ConnPtr& conn, const std::optional<Error>& err);
  // Closes `conn` (the current one when empty) with code 0xFFFFFFF0 and the error's text, and
  // ends every association of the client.
  void ForceClose(ConnPtr conn, const std::optional<Error>& err);
  void MarkClosed();
  bool IsClosed() const { return closed_.load(); }
  int64_t OpenStreams() const { return openStreams_.load(); }
  TimePoint LastVisited() const { return TimePoint(TimePoint::duration(lastVisited_.load())); }
  void SetLastVisited(TimePoint t) { lastVisited_.store(t.time_since_epoch().count()); }

  // The version's stream and association; each runs on home.
  virtual Task<Result<std::unique_ptr<net::Conn>>> Dial(context::ContextPtr ctx,
                                                        constant::MetadataPtr metadata) = 0;
  virtual Task<Result<std::unique_ptr<net::PacketConn>>> Listen(context::ContextPtr ctx,
                                                                constant::MetadataPtr metadata) = 0;

  // Registers an association under a free id from `draw`.
  uint32_t AddAssociation(std::shared_ptr<Inbox> inbox, const std::function<uint32_t()>& draw);
  void RemoveAssociation(uint32_t id);
  std::shared_ptr<Inbox> FindAssociation(uint32_t id);

 protected:
  using Received = ReceivedPacket;
  // Sends the version's Authenticate on a new connection.
  virtual Task<void> SendAuthentication(ConnPtr conn) = 0;
  // Reads one command; a Packet gives its association and encoding, anything else nothing.
  virtual Task<Result<std::optional<Received>>> ReadPacketCommand(Reader& reader) = 0;

  // The connection, a count, and a bidirectional stream that already carries `connect`; the
  // count goes back 5 seconds after the stream closes, or at once when it never opened.
  Task<Result<std::unique_ptr<net::Conn>>> OpenRequestStream(
      context::ContextPtr ctx, const constant::Metadata& metadata,
      const std::function<void(const Address&, std::vector<uint8_t>&)>& connect);
  // The connection, a count and a new association under an id from `draw`.
  Task<Result<std::unique_ptr<net::PacketConn>>> OpenAssociation(
      context::ContextPtr ctx, const std::function<uint32_t()>& draw,
      const std::function<void(uint32_t, std::vector<uint8_t>&)>& dissociate,
      const std::function<std::unique_ptr<net::PacketConn>(AssociationParams)>& make);

 private:
  // Starts the tasks of a new connection: the authentication and the receivers.
  void StartConnection(const ConnPtr& conn);
  Task<void> OnUniStream(ConnPtr conn, std::shared_ptr<quic::Stream> stream);
  Task<void> OnDatagram(ConnPtr conn, std::vector<uint8_t> datagram);
  // Hands one received command (encoded whole) to its association when it has one.
  void Deliver(uint32_t id, std::vector<uint8_t> bytes);

  CoreSettings settings_;
  DialFunc dial_;
  asio::any_io_executor home_;
  sync::Mutex dialMu_;
  std::mutex mu_;  // guards quicConn_, inboxes_
  ConnPtr quicConn_;
  std::unordered_map<uint32_t, std::shared_ptr<Inbox>> inboxes_;
  std::atomic<int64_t> openStreams_{0};
  std::atomic<bool> closed_{false};
  std::atomic<TimePoint::rep> lastVisited_{0};
};

// The handle the pool keeps: when its last holder lets go, the client closes by force with
// "tuic: client closed". Every connection it hands out holds it.
class ClientHandle final : public Client, public std::enable_shared_from_this<ClientHandle> {
 public:
  explicit ClientHandle(std::shared_ptr<ClientCore> core);
  ~ClientHandle() override;

  void Close() override { core_->MarkClosed(); }
  Task<Result<std::unique_ptr<net::Conn>>> DialContext(context::ContextPtr ctx,
                                                       constant::MetadataPtr metadata) override;
  TimePoint LastVisited() const override { return core_->LastVisited(); }
  Task<Result<std::unique_ptr<net::PacketConn>>> ListenPacket(
      context::ContextPtr ctx, constant::MetadataPtr metadata) override;
  int64_t OpenStreams() const override { return core_->OpenStreams(); }
  void SetLastVisited(TimePoint t) override { core_->SetLastVisited(t); }
  const std::shared_ptr<ClientCore>& Core() const { return core_; }

 private:
  std::shared_ptr<ClientCore> core_;
};

}  // namespace tessik::tuic
