#pragma once
// The server side of one TUIC connection for one version: what the TUIC server hands it, and
// the authentication that both versions decide once (by an Authenticate, the time-out, or the
// connection's end) and that their streams and packets wait for.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/net/conn.h"
#include "common/net/stream_wrappers.h"
#include "common/sync/latch.h"
#include "constant/adapters.h"
#include "transport/tuic/types/association.h"
#include "transport/tuic/types/types.h"

namespace tessik::tuic {

// Takes a proxied TCP stream (its further bytes are the client's payload) with its
// destination and the authenticated user ("" for version 4).
using HandleTcpFn =
    std::function<Status(std::unique_ptr<net::Conn> conn, socks5::Addr target, std::string user)>;
// Takes one UDP packet; its WriteBack answers on the packet's association. Called on the
// association's own worker, in the order the association's packets came (so the packet may
// go to its flow right there); it may wait while the flow is behind, and the association's
// packets then wait in its queue. `user` is the connection's and stays valid until the task
// returned has ended.
using HandleUdpFn = std::function<Task<Status>(
    socks5::Addr target, std::unique_ptr<constant::UDPPacket> packet, const std::string& user)>;

// Payload buffers of reassembled packets, kept by the thread that lets them go (mostly the
// one that reassembles the next, as a flow runs where its association is drained): a whole
// packet of two fragments is past the allocator's per-thread cache.
std::vector<uint8_t> TakePacketBuffer();
void GiveBackPacketBuffer(std::vector<uint8_t> buffer);

// One packet handed to the engine; replies go back through its association.
class ServerUdpPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  // `pooled`: `data` came from TakePacketBuffer and goes back there.
  ServerUdpPacket(std::shared_ptr<Association> pc, std::vector<uint8_t> data,
                  std::shared_ptr<const net::Addr> source, std::shared_ptr<const std::string> key,
                  net::Addr inAddr, bool pooled = false)
      : pc_(std::move(pc)),
        data_(std::move(data)),
        source_(std::move(source)),
        key_(std::move(key)),
        inAddr_(std::move(inAddr)),
        pooled_(pooled) {}
  ~ServerUdpPacket() override { Drop(); }
  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override {
    if (pooled_) GiveBackPacketBuffer(std::move(data_));
    data_ = {};
  }
  net::Addr LocalAddr() const override { return *source_; }
  std::shared_ptr<const std::string> SharedKey() const override { return key_; }
  net::Addr InAddr() const override { return inAddr_; }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> payload, const net::Addr& from) override {
    return pc_->WriteTo(payload, from);
  }

 private:
  std::shared_ptr<Association> pc_;
  std::vector<uint8_t> data_;
  std::shared_ptr<const net::Addr> source_;
  std::shared_ptr<const std::string> key_;
  net::Addr inAddr_;
  bool pooled_ = false;
};

// The reply path of one association: made with its first packet and kept for the next, as
// one per packet cost an object, a source text and, at its end, a task on the home worker.
// (The source and its text, the flow's key, are shared: a copy of either was an allocation
// for every packet.)
struct ReplyPath {
  std::shared_ptr<Association> pc;
  std::shared_ptr<const net::Addr> source;
  std::shared_ptr<const std::string> key;
  UdpRelayMode mode{};
};

// The UDP side of one association on the server. The connection's worker only queues its
// packets here, as they came; a drain on a worker of the association's own parses them,
// reassembles them and hands them on in that order. The connection's one thread carries every
// association of the connection: had it also parsed and handed over each fragment, and waited
// for the engine to take it, the datagrams behind would have overflowed the QUIC layer's
// queue.
struct AssociationInput {
  // Queued and not yet drained at most; the newest beyond that is dropped, as a full socket
  // buffer would drop it.
  static constexpr size_t kMaxQueued = 1024;
  struct Item {
    std::vector<uint8_t> bytes;  // one command of the version (a Packet)
    UdpRelayMode mode{};
  };

  explicit AssociationInput(asio::any_io_executor drainOn) : worker(std::move(drainOn)) {}

  const asio::any_io_executor worker;
  const std::shared_ptr<std::atomic<bool>> writeClosed = std::make_shared<std::atomic<bool>>(false);
  ReplyPath path;  // the drain's own

  std::mutex mu;
  std::vector<Item> queued;
  // Storage of drained packets for the next ones (the connection's worker takes one for each
  // datagram it queues, and leaves it to the QUIC layer for the next datagram it receives): a
  // fresh 1.2 KB buffer per fragment is past the allocator's per-thread cache.
  SpareBuffers spares;
  bool draining = false;
};

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  bool AuthOk() const { return authOk_.load(); }
  // `owner` holds this handler: a drain keeps it while it hands packets on. Each association
  // is drained on the next of `nextWorker`'s workers.
  void Attach(std::weak_ptr<void> owner, std::function<asio::any_io_executor()> nextWorker) {
    owner_ = std::move(owner);
    nextWorker_ = std::move(nextWorker);
  }
  // One datagram whose first byte is the version.
  virtual Task<Status> HandleMessage(std::vector<uint8_t> datagram) = 0;
  // The same on an authenticated connection without a task of its own and without waiting:
  // a packet is queued for its association. The datagram's storage may be swapped for other.
  // False when the version has no such path (HandleMessage is then used).
  virtual bool HandleMessageNow(std::vector<uint8_t>& /*datagram*/) { return false; }
  // Packets dropped so far because their association's queue was full.
  uint64_t DroppedPackets() const { return dropped_.load(); }
  // A bidirectional stream (a BufferedConn) whose first byte was peeked.
  virtual Task<Status> HandleStream(std::unique_ptr<net::Conn> conn) = 0;
  // No authentication in time: decides "failed" and closes with 0xFFFFFFF2.
  void HandleTimeout();
  virtual Task<Status> HandleUniStream(net::BufReader& reader) = 0;
  // The connection ended: waits still undecided end as failed.
  void Settle();

 protected:
  ServerHandler(ConnPtr conn, asio::any_io_executor home, std::string connUuid)
      : conn_(std::move(conn)), home_(std::move(home)), uuid_(std::move(connUuid)) {}
  // Decides once (false when decided before); the caller closes a rejected connection.
  bool Decide(bool ok, std::string user);
  // Waits for the decision; its outcome. (Callers on a hot path ask AuthOk() first, which
  // needs no task once the connection is accepted.)
  Task<bool> WaitAuth();
  // The authenticated user: set once by the decision, read only after it.
  const std::string& User() const { return user_; }
  // A reply path on association `id` in the mode a packet came in (until `writeClosed` is set).
  template <typename Assoc>
  ReplyPath NewReplyPath(uint32_t id, UdpRelayMode mode, size_t maxUdpRelayPacketSize,
                         std::shared_ptr<std::atomic<bool>> writeClosed) {
    AssociationParams params;
    params.id = id;
    params.conn = conn_;
    params.home = home_;
    params.mode = mode;
    params.maxUdpRelayPacketSize = maxUdpRelayPacketSize;
    params.writeClosed = std::move(writeClosed);
    auto source = std::make_shared<const net::Addr>(SourceOf(id));
    auto key = std::make_shared<const std::string>(source->String());
    return {std::make_shared<Assoc>(std::move(params)), std::move(source), std::move(key), mode};
  }
  // `path` when it serves `mode`, else a new one in its place.
  template <typename Assoc>
  void KeepReplyPath(ReplyPath& path, uint32_t id, UdpRelayMode mode, size_t maxUdpRelayPacketSize,
                     const std::shared_ptr<std::atomic<bool>>& writeClosed) {
    if (!path.pc || path.mode != mode) {
      path = NewReplyPath<Assoc>(id, mode, maxUdpRelayPacketSize, writeClosed);
    }
  }
  // Hands a stream whose command was read to `handleTcp`. The relay runs on another worker:
  // tasks here read ahead and write out for it (see PumpedStream).
  Status HandOnStream(const HandleTcpFn& handleTcp, std::unique_ptr<net::Conn> conn,
                      socks5::Addr target, std::string user) const;
  // Hands one whole packet to `handleUdp`, with `path` for its replies.
  Task<Status> HandOnPacket(const HandleUdpFn& handleUdp, const ReplyPath& path, const Address& to,
                            std::vector<uint8_t> data, bool pooled = false) {
    auto udp = std::make_unique<ServerUdpPacket>(path.pc, std::move(data), path.source, path.key,
                                                 conn_->LocalAddr(), pooled);
    // The user outlives the task: it is this handler's, and its caller awaits the task.
    return handleUdp(to.SocksAddr(), std::move(udp), user_);
  }
  // "tuic-<uuid>-<id>" over the client's address: one source per connection and association.
  net::Addr SourceOf(uint32_t assocId) const;
  // The worker that drains a new association's input.
  asio::any_io_executor NextInputWorker() const { return nextWorker_ ? nextWorker_() : home_; }
  // The input of association `id` in `inputs` (guarded by `mu`), made with its first packet;
  // none while it is being dissociated.
  template <typename Input, typename Id>
  std::shared_ptr<Input> InputOf(std::mutex& mu,
                                 std::unordered_map<Id, std::shared_ptr<Input>>& inputs, Id id) {
    std::lock_guard lock(mu);
    auto& slot = inputs[id];
    if (!slot) slot = std::make_shared<Input>(NextInputWorker());
    if (slot->writeClosed->load()) return nullptr;
    return slot;
  }
  // Queues one packet command for `input`'s drain, taking `bytes`' storage and leaving other
  // in its place; a full queue drops it. Any worker.
  void Enqueue(const std::shared_ptr<AssociationInput>& input, std::vector<uint8_t>& bytes,
               UdpRelayMode mode);
  // One queued packet, on the association's worker: the hand-over of the whole packet it
  // completes, if any. Its storage may be taken. `next`, the packet queued behind it if any,
  // may be taken with it (`tookNext` then set): the two fragments of one packet mostly come
  // one after the other.
  virtual std::optional<Task<Status>> Deliver(AssociationInput& input, AssociationInput::Item& item,
                                              AssociationInput::Item* next, bool& tookNext) = 0;

  ConnPtr conn_;
  asio::any_io_executor home_;
  std::string uuid_;

 private:
  std::once_flag once_;
  sync::Latch decided_{1};
  std::atomic<bool> authOk_{false};
  std::string user_;  // written before authOk_ and the latch, which publish it
  std::weak_ptr<void> owner_;
  std::function<asio::any_io_executor()> nextWorker_;
  std::atomic<uint64_t> dropped_{0};

  static Task<void> Drain(std::shared_ptr<void> owner, ServerHandler* self,
                          std::shared_ptr<AssociationInput> input);
};

// Equality of two byte strings in time that does not depend on where they differ.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace tessik::tuic
