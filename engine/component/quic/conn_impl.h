#pragma once
// The state of one QUIC connection and of the endpoint that carries it; internal to the QUIC
// layer (quic.h is the interface).

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/buf/io_buffer.h"
#include "common/direct_op.h"
#include "common/net/udp_batch.h"
#include "common/pool/alloc.h"
#include "common/sync/mutex.h"
#include "component/quic/protection.h"
#include "component/quic/quic.h"
#include "component/quic/range_set.h"
#include "component/quic/transport_params.h"
#include "component/quic/wire.h"
#include "component/tls/engine/handshake.h"
#include "component/tls/engine/hello.h"
#include "component/tls/engine/server_handshake.h"

namespace tessik::net {
class SocketReadiness;
}  // namespace tessik::net

namespace tessik::quic::detail {

inline constexpr size_t kLocalCidLength = 8;
// Our connection IDs a peer holds at once at most (and the number of its we take).
inline constexpr uint64_t kMaxIssuedCids = 4;
inline constexpr uint32_t kVersion1 = 0x00000001;

// Wakes the coroutines that wait on it; each wait also ends at its deadline.
class Signal {
 public:
  // True when woken, false when the deadline passed.
  Task<bool> Wait(net::Deadline deadline);
  void Notify();
  // Wakes the `n` longest waiting (the others keep waiting).
  void NotifyFirst(size_t n);
  bool HasWaiters() const { return !waiters_.empty(); }

 private:
  friend class SignalWaiter;
  std::vector<asio::steady_timer*> waiters_;
};
}  // namespace tessik::quic::detail

// A stream's reader or writer waits once per wake-up: the frame of the wait comes from the frame
// pool.
template <>
inline constexpr bool tessik::pool::kPooledFrames<tessik::quic::detail::Signal> = true;

namespace tessik::quic::detail {

// Waits on a Signal as Signal::Wait does, on a timer kept from one wait to the next: a task
// that waits for every wake-up (a connection's own) then makes no coroutine frame per wait.
class SignalWaiter {
 public:
  SignalWaiter(Signal& signal, const asio::any_io_executor& executor)
      : signal_(signal), timer_(executor) {}
  ~SignalWaiter() { std::erase(signal_.waiters_, &timer_); }
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // Awaitable; ends when the signal is notified or at `deadline`.
  auto Wait(net::Deadline deadline) {
    timer_.expires_at(deadline == net::kNoDeadline ? asio::steady_timer::time_point::max()
                                                   : deadline);
    // Still listed after a deadline passed: a notification meanwhile found nothing to wake.
    auto& list = signal_.waiters_;
    if (std::find(list.begin(), list.end(), &timer_) == list.end()) list.push_back(&timer_);
    return PooledDirect{[this](auto&& token) {
      return timer_.async_wait(std::forward<decltype(token)>(token));
    }};
  }

 private:
  Signal& signal_;
  asio::steady_timer timer_;
};

// True when the awaiting coroutine was cancelled (a context that bounds it with
// RunWithContext ended): a wait loop then ends with ErrWaitCancelled() instead of waiting
// again, since a cancelled Signal wait looks like a wake-up. Called as
// `Cancelled(co_await asio::this_coro::cancellation_state)`: a coroutine of its own would cost
// a frame at every wait of a stream's reader or writer.
inline bool Cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}
const Error& ErrWaitCancelled();  // "quic: wait canceled"

// The invariant part of a long header (RFC 8999): connection IDs of at most 20 bytes.
struct LongHeader {
  uint8_t first = 0;
  uint32_t version = 0;
  std::span<const uint8_t> dcid;
  std::span<const uint8_t> scid;
  size_t end = 0;  // where the version-specific part starts
};
inline bool ParseLongHeader(std::span<const uint8_t> packet, LongHeader& h) {
  Reader r(packet);
  uint8_t dl = 0, sl = 0;
  if (!r.U8(h.first) || !r.U32(h.version) || !r.U8(dl) || dl > 20 || !r.Bytes(dl, h.dcid) ||
      !r.U8(sl) || sl > 20 || !r.Bytes(sl, h.scid)) {
    return false;
  }
  h.end = r.Pos();
  return true;
}

// The stateless reset token of a connection ID under a server's key.
std::array<uint8_t, 16> ResetToken(std::span<const uint8_t, 32> key, std::span<const uint8_t> cid);

enum Space : uint8_t { kInitial = 0, kHandshake = 1, kApp = 2 };

// What a sent packet carried that must be sent again if it is lost.
struct FrameRef {
  enum Kind : uint8_t {
    kCrypto,
    kStream,
    kMaxData,
    kMaxStreamData,
    kMaxStreamsBidi,
    kMaxStreamsUni,
    kHandshakeDone,
    kResetStream,
    kStopSending,
    kNewToken,
    kPathChallenge,
    kMtuProbe,            // `length`: the probed size
    kNewConnectionId,     // `id`: its sequence number
    kRetireConnectionId,  // `id`: its sequence number
  };
  Kind kind = kCrypto;
  bool fin = false;
  uint64_t id = 0;  // stream
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct SentPacket {
  uint64_t pn = 0;
  int64_t time = 0;
  uint32_t size = 0;
  bool ackEliciting = false;
  bool inFlight = false;
  bool live = true;  // not yet acknowledged, lost or dropped
  // Most packets carry a frame or two to track: those need no allocation.
  boost::container::small_vector<FrameRef, 2> frames;
};

// Stream IDs waiting for their turn to send, first in first out. Streams join and leave at
// the packet rate: a ring that keeps its storage (a deque gives a block back and takes a new
// one every few dozen IDs).
class IdQueue {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  uint64_t front() const { return ids_[head_]; }
  uint64_t operator[](size_t i) const { return ids_[(head_ + i) & (ids_.size() - 1)]; }
  void pop_front() {
    head_ = (head_ + 1) & (ids_.size() - 1);
    --size_;
  }
  void push_back(uint64_t id) {
    Grow();
    ids_[(head_ + size_++) & (ids_.size() - 1)] = id;
  }
  void push_front(uint64_t id) {
    Grow();
    head_ = (head_ + ids_.size() - 1) & (ids_.size() - 1);
    ids_[head_] = id;
    ++size_;
  }

 private:
  void Grow() {
    if (size_ < ids_.size()) return;
    std::vector<uint64_t> more(std::max<size_t>(16, ids_.size() * 2));
    for (size_t i = 0; i < size_; ++i) more[i] = (*this)[i];
    ids_ = std::move(more);
    head_ = 0;
  }
  std::vector<uint64_t> ids_;  // a power of two long
  size_t head_ = 0;
  size_t size_ = 0;
};

// The packets of a space still tracked, in the order sent (ascending numbers). They come and
// go at the packet rate: a ring of slots, appended at the back and acknowledged or lost
// anywhere; the slots of the oldest are reused once they are gone. Iterators visit the live
// packets in order and stay valid across `erase` (positions count from the first packet ever
// kept, so dropping the oldest moves nothing); `push_back` may move every packet.
class SentPackets {
 public:
  class iterator {
   public:
    SentPacket& operator*() const { return set_->At(i_); }
    SentPacket* operator->() const { return &set_->At(i_); }
    iterator& operator++() {
      i_ = std::max(i_ + 1, set_->head_);
      Skip();
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    friend class SentPackets;
    iterator(SentPackets* set, uint64_t i) : set_(set), i_(std::max(i, set->head_)) { Skip(); }
    void Skip() {
      while (i_ < set_->tail_ && !set_->At(i_).live) ++i_;
    }
    SentPackets* set_;
    uint64_t i_;
  };

  iterator begin() { return {this, head_}; }
  iterator end() { return {this, tail_}; }
  // The first live packet numbered `pn` or higher.
  iterator lower_bound(uint64_t pn) {
    uint64_t lo = head_, hi = tail_;
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      if (At(mid).pn < pn) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return {this, lo};
  }
  // Marks the packet gone (the oldest gone are dropped); the next live one.
  iterator erase(iterator it) {
    it->live = false;
    --live_;
    while (head_ < tail_ && !At(head_).live) At(head_++).frames.clear();
    return ++it;
  }
  bool empty() const { return live_ == 0; }
  void clear() {
    while (head_ < tail_) At(head_++).frames.clear();
    live_ = 0;
  }
  // A packet numbered above every one before.
  void push_back(SentPacket&& p) {
    if (tail_ - head_ == slots_.size()) Grow();
    SentPacket& slot = At(tail_++);
    // Made anew, not assigned: an acknowledged packet handed over whole takes its frames' heap
    // storage along and leaves its slot with none, not even the inline room, so that every
    // later packet in the slot would allocate its frames (and hand them over again).
    std::destroy_at(&slot);
    std::construct_at(&slot, std::move(p));
    slot.live = true;
    ++live_;
  }

 private:
  SentPacket& At(uint64_t i) { return slots_[i & (slots_.size() - 1)]; }
  void Grow() {
    // A handshake's spaces hold a few packets; the data space grows to its window.
    std::vector<SentPacket> bigger(slots_.empty() ? 8 : 2 * slots_.size());
    for (uint64_t i = head_; i < tail_; ++i) {
      bigger[i & (bigger.size() - 1)] = std::move(At(i));
    }
    slots_ = std::move(bigger);
  }
  std::vector<SentPacket> slots_;  // a power of two of them
  uint64_t head_ = 0;              // the position of the oldest packet kept
  uint64_t tail_ = 0;              // one past the newest
  size_t live_ = 0;
};

// Bytes received out of order, handed over in order.
struct RecvBuffer {
  uint64_t readOffset = 0;     // bytes the reader has taken
  uint64_t highest = 0;        // the highest offset seen
  std::vector<uint8_t> ready;  // contiguous bytes from readOffset
  size_t readyStart = 0;
  std::map<uint64_t, std::vector<uint8_t>> pending;  // out of order, by offset

  uint64_t ContiguousEnd() const { return readOffset + (ready.size() - readyStart); }
  size_t Available() const { return ready.size() - readyStart; }
  void Insert(uint64_t offset, std::span<const uint8_t> data);
  size_t Take(std::span<uint8_t> out);
  size_t PeekInto(std::span<uint8_t> out) const;
};

// Bytes queued for sending, kept until acknowledged, in pooled blocks that follow each other
// in stream order. A writer's own block of some size joins as it is (`AppendBlock`), so that
// bulk bytes are copied only where they are sealed; other bytes are copied behind the last
// block. A block goes back to the pool once every byte of it was acknowledged, so no byte
// moves again once queued.
struct SendBuffer {
  // Blocks made for copied bytes hold at most this much (the largest pooled size).
  static constexpr size_t kChunk = pool::kMaxClassSize;
  // A handed-over block is kept as it is from this many bytes on, when at least half of its
  // storage holds bytes (so that what the queue holds stays within twice its bytes); smaller or
  // emptier ones are copied.
  static constexpr size_t kMinKeptBlock = 4096;

  uint64_t base = 0;  // offset of the first byte kept
  uint64_t sent = 0;  // the first offset never sent
  RangeSet lost;      // to send again
  RangeSet acked;

  uint64_t End() const { return end_; }
  void Append(std::span<const uint8_t> bytes);
  // Queues the bytes of `block` and releases it (its storage kept here, or copied from).
  void AppendBlock(buf::IOBuffer block);
  // Whether AppendBlock would keep `block`'s storage rather than copy its bytes.
  static bool Keeps(const buf::IOBuffer& block);
  // The bytes from `offset` on that lie in one piece: at most `length`, and never past the
  // end of the block that holds `offset` (callers send the rest in a frame of its own).
  std::span<const uint8_t> Slice(uint64_t offset, uint64_t length) const;
  uint64_t Contiguous(uint64_t offset, uint64_t length) const {
    return Slice(offset, length).size();
  }
  void Ack(uint64_t offset, uint64_t length);
  size_t Unacked() const { return static_cast<size_t>(end_ - base); }
  // Blocks held (tests).
  size_t Blocks() const { return static_cast<size_t>(tail_ - head_); }

 private:
  struct Block {
    buf::IOBuffer bytes;  // its window: the stream's bytes from `offset` on
    uint64_t offset = 0;
  };
  // The blocks in a ring that keeps its storage (a stream takes and drops blocks at the rate
  // of its bytes); positions count from the first block ever kept, as SentPackets' do.
  Block& At(uint64_t i) { return ring_[i & (ring_.size() - 1)]; }
  const Block& At(uint64_t i) const { return ring_[i & (ring_.size() - 1)]; }
  void Push(buf::IOBuffer bytes);
  // The position of the block that holds `offset` (base <= offset < End()).
  uint64_t Find(uint64_t offset) const;

  std::vector<Block> ring_;    // a power of two of them
  uint64_t head_ = 0;          // the first block kept
  uint64_t tail_ = 0;          // one past the last
  uint64_t end_ = 0;           // the offset after the last byte queued
  mutable uint64_t hint_ = 0;  // where the last Find ended: sending goes on from there
};

struct StreamState {
  uint64_t id = 0;
  bool local = false;
  bool canSend = true;
  bool canRecv = true;
  bool handleOpen = true;

  // Sending side.
  SendBuffer send;
  uint64_t peerMaxData = 0;  // the peer's credit for this stream
  bool finQueued = false;
  bool finSent = false;
  bool finLost = false;
  bool finAcked = false;
  std::optional<uint64_t> resetCode;  // we reset it
  bool resetPending = false;
  std::optional<uint64_t> stopCode;  // the peer asked us to stop
  std::function<void()> onPeerStop;  // Stream::OnPeerStop's, until the peer stops
  bool queued = false;               // in the send rotation
  bool blockedSent = false;

  // Receiving side.
  RecvBuffer recv;
  std::optional<uint64_t> finalSize;
  uint64_t window = 0;
  uint64_t maxDataSent = 0;  // our credit as last sent
  bool maxDataPending = false;
  int64_t lastWindowUpdate = 0;
  std::optional<uint64_t> peerResetCode;
  std::optional<uint64_t> stopSendingCode;  // we asked the peer to stop
  bool stopPending = false;
  bool finRead = false;
  // The stream's bytes given back to the connection's credit: what was read, and once
  // reading stopped or the peer reset, everything received up to the final size. Each byte
  // counts once, whichever of read, stop, reset and late data comes first.
  uint64_t creditReturned = 0;

  Signal readable;
  Signal writable;

  // The FIN's acknowledgement ends the side only once every byte before it is acknowledged.
  bool SendDone() const {
    return !canSend || (finAcked && send.Unacked() == 0) ||
           (resetCode.has_value() && !resetPending);
  }
  bool RecvDone() const {
    return !canRecv || finRead || peerResetCode.has_value() || stopSendingCode.has_value();
  }
  // Nothing more of the receiving side can reach the connection's credit. A stream we stopped
  // reading stays until its final size is known: bytes still on their way count against the
  // connection's credit on both ends, so they must be given back when they arrive.
  bool RecvSettled() const {
    return !canRecv || finRead || peerResetCode.has_value() ||
           (stopSendingCode.has_value() && finalSize.has_value());
  }
};

struct PnSpace {
  uint64_t nextPn = 0;
  std::optional<uint64_t> largestAcked;
  SentPackets sent;
  int64_t lossTime = 0;
  int64_t lastAckElicitingSent = 0;
  uint64_t ackElicitingInFlight = 0;

  RangeSet received;
  std::optional<uint64_t> largestReceived;
  int64_t largestReceivedTime = 0;
  int unackedEliciting = 0;
  bool ackNeeded = false;
  int64_t ackDeadline = 0;

  // CRYPTO stream of this level.
  SendBuffer cryptoSend;
  RecvBuffer cryptoRecv;

  std::unique_ptr<PacketKeys> readKeys;
  std::unique_ptr<PacketKeys> writeKeys;
  bool discarded = false;
  int probes = 0;
};

class Endpoint;

enum class ConnPhase : uint8_t { Handshaking, Established, Closing, Draining, Ended };

struct ConnImpl final : public tls::engine::HandshakeSink,
                        public std::enable_shared_from_this<ConnImpl> {
  // `shard`: which of the endpoint's workers runs it (its IDs name that worker).
  ConnImpl(std::shared_ptr<Endpoint> endpoint, bool server, Config config,
           std::shared_ptr<const tls::TlsSettings> tls, size_t shard = 0);
  ~ConnImpl() override;

  // HandshakeSink.
  Status WriteMessage(tls::engine::Level level, std::span<const uint8_t> message) override;
  Status SetReadSecret(tls::engine::Level level, uint16_t suite,
                       std::span<const uint8_t> secret) override;
  Status SetWriteSecret(tls::engine::Level level, uint16_t suite,
                        std::span<const uint8_t> secret) override;
  Status WriteChangeCipherSpec() override { return {}; }
  Status SetKeys12(bool, uint16_t, std::span<const uint8_t>, std::span<const uint8_t>) override {
    return Fail("quic: TLS 1.2 is not allowed");
  }

  // With `early`, a ticket of the server in the session cache sends 0-RTT.
  Status StartClient(const net::Addr& remote, bool early);
  // The key of this client connection's server in a token store.
  std::string TokenOrigin() const;
  // `dcid` is the destination of the client's Initial; `retriedFrom` the first one it used
  // when this Initial answers our Retry.
  Status StartServer(const net::Addr& remote, std::span<const uint8_t> dcid,
                     std::span<const uint8_t> clientScid,
                     std::optional<std::span<const uint8_t>> retriedFrom);

  // One datagram from `from`.
  // `receivedAt`: the clock when the datagram's batch was taken from the socket (0: now).
  void OnDatagram(std::span<uint8_t> datagram, const net::Addr& from, int64_t receivedAt = 0);
  // A coalesced run of datagrams of `segment` bytes each (the last may be shorter), all for
  // this connection: the header protection masks of its 1-RTT packets in one cipher call.
  void OnDatagramRun(std::span<uint8_t> run, size_t segment, const net::Addr& from,
                     int64_t receivedAt);
  // The connection's task: sends, timers, the end.
  Task<void> Run();
  void Wake();

  // Stream operations (Stream calls these).
  StreamState* FindStream(uint64_t id);
  Result<uint64_t> OpenLocalStream(bool uni);
  void QueueStream(StreamState& s);
  void ReleaseStream(uint64_t id);
  void OnStreamRead(StreamState& s, size_t n);
  // Gives the stream's bytes below `upTo` back to the connection's credit (those not given
  // back before), then raises the credit when it ran low.
  void ReturnCredit(StreamState& s, uint64_t upTo);
  void MaybeRaiseConnectionCredit(int64_t now);
  void MaybeCollect(StreamState& s);

  void CloseLocal(bool application, uint64_t code, uint64_t frameType, std::string reason);
  Error EndError() const;
  void Notify();

  // --- receiving
  bool HandleLongPacket(std::span<uint8_t>& datagram, const net::Addr& from);
  bool HandleShortPacket(std::span<uint8_t> packet, const net::Addr& from);
  void HandleRetry(std::span<const uint8_t> packet, std::span<const uint8_t> scid);
  void HandleVersionNegotiation(std::span<const uint8_t> packet);
  bool Unprotect(Space space, std::span<uint8_t> packet, size_t pnOffset, PacketKeys& keys,
                 bool shortHeader, uint64_t& pn, size_t& headerLen);
  void ProcessPayload(Space space, uint64_t pn, std::span<const uint8_t> payload,
                      const net::Addr& from, bool zeroRtt = false);
  bool HandleAck(Space space, Reader& r, bool ecn);
  bool HandleCrypto(Space space, uint64_t offset, std::span<const uint8_t> data);
  bool HandleStreamFrame(uint64_t id, uint64_t offset, std::span<const uint8_t> data, bool fin);
  StreamState* PeerStream(uint64_t id, bool& error);
  void AfterHandshakeInput();
  bool ApplyPeerParameters();
  // Client: what was sent as 0-RTT goes again in 1-RTT (after a Retry, or refused).
  void ResendZeroRtt();
  // The limits of the server's parameters that 0-RTT relies on, as the server encodes them
  // into its tickets.
  std::vector<uint8_t> EarlyDataContext() const;
  void TransportError(uint64_t code, uint64_t frameType, std::string reason);

  // --- loss recovery
  void OnPacketAcked(Space space, SentPacket& p);
  void OnPacketLost(Space space, SentPacket& p);
  void DetectLost(Space space, int64_t now, int64_t priorInFlight,
                  std::vector<LostPacketInfo>& lost);
  int64_t PtoDeadline(Space& which) const;
  void OnTimers(int64_t now);
  void DiscardSpace(Space space);
  int64_t IdleTimeout() const;

  // --- sending
  // Sends what is due in rounds of datagrams, flushRound counting them from 0: FlushNow as
  // long as the socket takes each round at once, and when it returns false, FlushRest for the
  // round that waits (outDatagrams from flushFrom on) and what follows.
  bool FlushNow();
  Task<void> FlushRest();
  bool BuildRound();
  void ApplyPendingMasks();
  // After a round went out: whether another should follow.
  bool RoundSent();
  size_t BuildDatagram(std::span<uint8_t> out, int64_t now);
  size_t BuildPacket(Space space, std::span<uint8_t> out, int64_t now, bool padToFull,
                     size_t datagramSoFar, bool ackOnly);
  bool SpaceWantsToSend(Space space, bool congestionOk) const;
  size_t MaxPacket() const;
  int64_t NextTimer() const;

  std::shared_ptr<Endpoint> endpoint;
  size_t shard = 0;
  // Server: every ID the endpoint's table was given for this connection (retired ones too), so
  // that its end removes them without a walk over the whole table.
  std::vector<std::vector<uint8_t>> registeredCids;
  asio::any_io_executor executor;  // the worker the connection runs on
  bool server;
  Config config;
  std::shared_ptr<const tls::TlsSettings> tlsSettings;
  std::unique_ptr<tls::engine::Handshaker> handshaker;
  tls::engine::ClientHandshake* client = nullptr;
  tls::engine::ClientHelloState hello;
  tls::engine::HelloContext helloContext;

  ConnPhase phase = ConnPhase::Handshaking;
  bool handshakeComplete = false;
  bool handshakeConfirmed = false;
  bool handshakeDonePending = false;
  bool newTokenPending = false;  // server: a NEW_TOKEN frame for the next connection
  bool addressValidated = false;
  bool peerParamsApplied = false;
  // 0-RTT: the client's write keys until its 1-RTT keys come, the server's read keys.
  std::unique_ptr<PacketKeys> zeroRttKeys;
  TransportParameters peerParams;
  TransportParameters localParams;

  std::vector<uint8_t> localCid;
  std::vector<uint8_t> remoteCid;

  // Connection IDs beyond those of the handshake (RFC 9000, section 5.1): ours, handed to the
  // peer in NEW_CONNECTION_ID frames up to its limit, and the peer's, kept for a move to
  // another address (a new path takes a new ID, so that the two cannot be linked).
  struct IssuedCid {
    uint64_t seq = 0;
    std::vector<uint8_t> cid;
    std::array<uint8_t, 16> resetToken{};
    bool pending = true;  // its NEW_CONNECTION_ID is still to be sent
  };
  struct PeerCid {
    uint64_t seq = 0;
    std::vector<uint8_t> cid;
    std::array<uint8_t, 16> resetToken{};
  };
  std::vector<IssuedCid> issuedCids;  // not retired by the peer, the handshake's (0) among them
  uint64_t nextCidSeq = 1;
  std::vector<PeerCid> peerCids;  // the peer's not yet used
  uint64_t remoteCidSeq = 0;
  uint64_t peerRetirePriorTo = 0;
  std::deque<uint64_t> retireQueue;  // RETIRE_CONNECTION_ID frames to send
  // Ours up to the peer's limit (at most kMaxIssuedCids), once the handshake is confirmed.
  void IssueCids();
  bool HandleNewConnectionId(uint64_t seq, uint64_t retirePriorTo, std::span<const uint8_t> cid,
                             std::span<const uint8_t> token);
  bool HandleRetireConnectionId(uint64_t seq);
  // The peer's next ID in place of the current one, which is retired; false without a spare.
  bool SwitchRemoteCid();
  bool IsStatelessReset(std::span<const uint8_t> packet) const;
  std::vector<uint8_t> originalDcid;  // client: the first destination; server: the client's
  std::vector<uint8_t> retryScid;     // client: the Retry's source ID
  std::vector<uint8_t> token;         // client: from a Retry
  bool retried = false;
  bool receivedFirstPacket = false;
  net::Addr remote;

  std::array<PnSpace, 3> spaces;
  // 1-RTT key update.
  bool keyPhase = false;
  std::unique_ptr<PacketKeys> nextReadKeys;
  std::unique_ptr<PacketKeys> prevReadKeys;
  int64_t keyUpdateAllowedAt = 0;
  uint64_t firstPnOfPhase = 0;
  bool keyUpdateAcked = true;

  RttStats rtt;
  std::unique_ptr<CongestionControl> cc;
  // HandleAck's lists, kept for the next acknowledgement.
  std::vector<std::pair<uint64_t, uint64_t>> ackRanges;
  std::vector<SentPacket> ackedPackets;
  std::vector<AckedPacketInfo> ackedInfoScratch;
  std::vector<LostPacketInfo> lostInfo;
  int64_t bytesInFlight = 0;
  int ptoCount = 0;
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;

  // Streams.
  std::unordered_map<uint64_t, std::unique_ptr<StreamState>> streams;
  IdQueue sendQueue;
  IdQueue controlQueue;                // streams with a control frame to send
  uint64_t nextBidi = 0, nextUni = 0;  // our next stream sequence numbers
  uint64_t peerMaxBidi = 0, peerMaxUni = 0;
  uint64_t peerOpenedBidi = 0, peerOpenedUni = 0;  // the peer's streams seen (count)
  uint64_t peerClosedBidi = 0, peerClosedUni = 0;
  uint64_t localMaxBidi = 0, localMaxUni = 0;  // our limits as last sent
  bool maxStreamsBidiPending = false, maxStreamsUniPending = false;
  std::deque<uint64_t> acceptBidi, acceptUni;
  Signal acceptSignal;
  Signal openBidiSignal;
  Signal openUniSignal;

  // Connection flow control.
  uint64_t peerMaxData = 0;
  uint64_t sentData = 0;      // new stream bytes sent
  uint64_t recvHighest = 0;   // sum of the highest offsets received
  uint64_t recvConsumed = 0;  // bytes the readers took
  uint64_t localMaxData = 0;  // as last sent
  uint64_t connWindow = 0;
  int64_t lastConnWindowUpdate = 0;
  bool maxDataPending = false;

  // Datagrams, queued both ways up to a number of bytes: a whole read of the socket (or of a
  // local UDP socket, for a relay) arrives before either end's task gets to run, so the
  // queues take bursts of hundreds, and a tunnel carrying TCP (CONNECT-IP) a whole receive
  // window at once: a loss inside it costs its flow a retransmission time-out. A datagram that
  // finds its queue full is lost; those queued stay whole, so that the fragments of one packet
  // go or are lost together.
  // The datagrams lie back to back in one buffer that keeps its storage: a relayed packet of
  // 1200 bytes is past the allocator's per-thread cache, and under a flood the queue holds
  // thousands, so a buffer of each one's own (even with a few hundred kept for reuse) cost an
  // allocation and a free per datagram. Taken ones leave a gap at the front that is closed
  // once it is the larger part, so each byte moves at most once more on average.
  struct DatagramQueue {
    static constexpr size_t kMaxBytes = 4 << 20;
    // Storage an emptied queue keeps for the next burst; beyond it goes back (an idle
    // connection after a flood holds no more than this).
    static constexpr size_t kKeptCapacity = 1 << 20;
    std::vector<uint8_t> store;  // the queued datagrams are store[head, end)
    std::deque<uint32_t> sizes;
    size_t head = 0;
    size_t bytes = 0;
    bool Room(size_t n) const { return bytes + n <= kMaxBytes; }
    void Push(std::span<const uint8_t> d) {
      store.insert(store.end(), d.begin(), d.end());
      sizes.push_back(static_cast<uint32_t>(d.size()));
      bytes += d.size();
    }
    std::span<const uint8_t> front() const { return {store.data() + head, sizes.front()}; }
    void PopFront() {
      head += sizes.front();
      bytes -= sizes.front();
      sizes.pop_front();
      if (sizes.empty()) {
        head = 0;
        store.clear();
        if (store.capacity() > kKeptCapacity) std::vector<uint8_t>().swap(store);
      } else if (head >= store.size() - head) {
        store.erase(store.begin(), store.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
      }
    }
    std::vector<uint8_t> Pop() {
      auto d = front();
      std::vector<uint8_t> out(d.begin(), d.end());
      PopFront();
      return out;
    }
    // The front datagram into `out`, whose storage is reused.
    void PopInto(std::vector<uint8_t>& out) {
      auto d = front();
      out.assign(d.begin(), d.end());
      PopFront();
    }
    bool empty() const { return sizes.empty(); }
    size_t size() const { return sizes.size(); }
  };
  DatagramQueue datagramsOut;
  DatagramQueue datagramsIn;
  Signal datagramSignal;

  // Path. A server follows a client to a new address at once, but sends there at most three
  // times what it received from it until the address answers our PATH_CHALLENGE (RFC 9000,
  // sections 8.2 and 9); without an answer in time it goes back to the old address.
  std::optional<std::array<uint8_t, 8>> pathResponse;
  std::optional<std::array<uint8_t, 8>> pathChallenge;  // outstanding, to the new address
  bool pathChallengePending = false;                    // to be sent (again)
  std::optional<net::Addr> previousRemote;              // validated, to go back to
  int64_t pathValidationDeadline = 0;
  uint64_t pathBytesReceived = 0;
  uint64_t pathBytesSent = 0;
  // The new address of a server's peer, from the highest-numbered packet, or the one a client
  // moves to by SetRemoteAddr; validated, the old one taken again when it does not answer.
  void OnPeerAddressChange(const net::Addr& from);

  // Path MTU discovery: probes (PING and PADDING) of sizes between what is known to pass and
  // what is known not to, one at a time once the handshake is confirmed. A probe's loss is
  // no congestion signal: it is not counted in flight.
  size_t mtu = 0;           // the packet size in use
  size_t mtuFailed = 0;     // the smallest size known not to pass (the ceiling + 1 at first)
  size_t mtuProbeSize = 0;  // the probe in flight, or 0
  bool buildingMtuProbe = false;
  size_t NextMtuProbe() const;
  void OnMtuProbeResult(size_t size, bool acked);

  // Timers.
  int64_t startTime = 0;
  int64_t lastReceived = 0;
  // The clock of the datagram being handled, read once for its whole receive batch: a read per
  // packet is a visible part of a receiver's work.
  int64_t receivedAt = 0;
  // OnDatagramRun's mask for the short header packet being handled (null: Unprotect makes it).
  const std::array<uint8_t, 5>* runMask = nullptr;
  std::vector<const uint8_t*> runSamples;
  std::vector<size_t> runMasked;  // which datagrams of the run have a mask
  std::vector<std::array<uint8_t, 5>> runMasks;
  int64_t lastSentEliciting = 0;
  bool pingPending = false;
  int64_t closeDeadline = 0;
  bool closeFramePending = false;
  int closeResends = 0;
  bool endImmediately = false;

  // How it ended.
  std::optional<CloseInfo> closeInfo;
  std::optional<Error> endError;
  Signal doneSignal;
  Signal handshakeSignal;
  Signal wake;
  bool dirty = false;
  bool running = false;
  std::vector<uint8_t> sendBuffer;  // the datagrams being built, back to back
  // Header protection of the round's packets, applied to all of them once the round is built:
  // one cipher call then covers many samples. No keys change while a round is built.
  struct PendingMask {
    PacketKeys* keys;
    uint8_t* packet;
    uint32_t pnAt;
    uint8_t pnLen;
    uint8_t firstBits;  // the bits of the first byte the mask covers
  };
  std::vector<PendingMask> pendingMasks;
  bool inRound = false;  // BuildRound is building: BuildPacket leaves its mask pending
  std::vector<const uint8_t*> maskSamples;
  std::vector<std::array<uint8_t, 5>> masks;
  std::vector<net::OutDatagram> outDatagrams;
  int flushRound = 0;
  size_t flushFrom = 0;
};

// A packet connection carrying QUIC: one client connection, or a listener's.
//
// A listener on a system socket may spread its connections over several workers (shards): the
// socket is read on the endpoint's own worker (shard 0), and every connection ID we issue
// names its connection's shard in its first byte, so that a packet reaches the worker of its
// connection whatever address it comes from. The other shards get their datagrams in one
// posted batch per read and send on a duplicate of the socket's descriptor of their own.
// Everything of a shard (its connections, its ID table) is touched on its worker only; the
// accept queue and the socket belong to shard 0.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(asio::any_io_executor executor, std::unique_ptr<net::PacketConn> conn, bool server,
           Config config, std::shared_ptr<const tls::TlsSettings> tls, bool early,
           std::vector<asio::any_io_executor> workers = {});
  ~Endpoint();

  void Start();
  Task<void> Send(size_t shard, std::span<const uint8_t> datagram, const net::Addr& to);
  // Datagrams of one connection in a row: one system call for many on a system socket.
  Task<void> SendBatch(size_t shard, std::span<const net::OutDatagram> datagrams);
  // The same without a wait: true when the batch is done with (sent, or lost as SendBatch
  // loses datagrams); false when `datagrams` from `done` on are for SendBatch (the socket is
  // full, its lock taken, or it is no system socket).
  bool TrySendBatch(size_t shard, std::span<const net::OutDatagram> datagrams, size_t& done);
  // A new connection ID of ours for a connection of `shard`.
  std::vector<uint8_t> NewCid(size_t shard) const;
  const asio::any_io_executor& ShardExecutor(size_t shard) const {
    return shards_[shard]->executor;
  }
  size_t Shards() const { return shards_.size(); }
  // Called on the connection's shard.
  void Register(std::span<const uint8_t> cid, const std::shared_ptr<ConnImpl>& conn);
  void Unregister(ConnImpl* conn);
  // One retired ID of a connection no longer routes to it.
  void UnregisterCid(std::span<const uint8_t> cid);
  // The stateless reset token of one of our IDs: from the reset key on servers.
  std::array<uint8_t, 16> ResetTokenFor(std::span<const uint8_t> cid) const;
  void OnHandshakeComplete(const std::shared_ptr<ConnImpl>& conn);
  // A token for a NEW_TOKEN frame to a client at `to`, and whether `token` is a valid one
  // of ours for `from` (its address, without the port, and its age).
  std::vector<uint8_t> NewToken(const net::Addr& to) const;
  bool CheckNewToken(std::span<const uint8_t> token, const net::Addr& from) const;
  Task<Result<std::shared_ptr<Connection>>> Accept();
  Status Close();
  net::Addr LocalAddr() const;
  const asio::any_io_executor& Executor() const { return executor_; }
  bool Closing() const { return closing_.load(); }

  std::shared_ptr<ConnImpl> clientConn;
  // Servers: the tickets of this endpoint's connections.
  const std::shared_ptr<tls::engine::SessionTickets>& Tickets() const { return tickets_; }

 private:
  Task<void> ReadLoop();
  Task<void> ReadLoopBatched(net::SocketReadiness& socket);
  struct Shard;
  enum class SendStep { kDone, kFull, kNotBatched };
  // Sends `datagrams` from `done` on through the system's batch path until all are out or
  // the socket needs a wait or the path does not apply (shard 0's socket only).
  SendStep SendRun(Shard& shard, bool own, std::span<const net::OutDatagram> datagrams,
                   size_t& done);
  // `receivedAt` as ConnImpl::OnDatagram's.
  void OnDatagram(std::span<uint8_t> datagram, const net::Addr& from, int64_t receivedAt);
  // The shard of a datagram's connection, from its destination ID; a client's first Initial
  // picks the shard with the fewest connections.
  size_t ShardOf(std::span<const uint8_t> datagram);
  // A datagram on its shard's worker.
  void Deliver(size_t shard, std::span<uint8_t> datagram, const net::Addr& from,
               int64_t receivedAt);
  // The datagrams of this read for the other shards, posted to them.
  void PostInbound();
  // Ends every connection of each shard, on its worker.
  void EndShards(bool closeFirst);
  void CloseSocket();
  void SendVersionNegotiation(size_t shard, std::span<const uint8_t> datagram,
                              const net::Addr& from);
  void SendStatelessReset(size_t shard, std::span<const uint8_t> datagram, const net::Addr& from);
  void SendRetry(size_t shard, const LongHeader& h, const net::Addr& from);
  // The client's first destination from a Retry token of ours for `from`, or none.
  std::optional<std::vector<uint8_t>> CheckRetryToken(std::span<const uint8_t> token,
                                                      const net::Addr& from) const;

  asio::any_io_executor executor_;
  std::unique_ptr<net::PacketConn> conn_;
  bool server_;
  Config config_;
  std::shared_ptr<const tls::TlsSettings> tls_;
  bool early_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> socketClosed_{false};
  std::array<uint8_t, 32> resetKey_{};
  std::shared_ptr<tls::engine::SessionTickets> tickets_;
  net::SocketReadiness* socket_ = nullptr;  // the system socket under conn_, if it is one
  net::Addr localAddr_;
  struct Shard {
    asio::any_io_executor executor;
    // Looked up by a datagram's own bytes: a key made for every datagram cost an allocation.
    struct CidLess {
      using is_transparent = void;
      bool operator()(std::span<const uint8_t> a, std::span<const uint8_t> b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
      }
    };
    std::map<std::vector<uint8_t>, std::shared_ptr<ConnImpl>, CidLess> byCid;
    sync::Mutex sendMu;
    bool segment = true;  // UDP_SEGMENT still works on the socket
    // Shards but 0: their own descriptor of the socket to send on (-1 once closed). It joins
    // the worker's reactor only while a send waits for room there (`waiting`): the reactor
    // watches every descriptor it holds for input too, so each datagram arriving on the
    // socket would wake every shard's worker for nothing, at the sender's cost on loopback.
    int fd = -1;
    asio::posix::stream_descriptor* waiting = nullptr;
    Shard() = default;
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;
    ~Shard() {
      if (fd >= 0) ::close(fd);
    }
    // Shard 0 only, while a read is handed out: this shard's datagrams back to back.
    std::vector<uint8_t> inBytes;
    std::vector<std::pair<size_t, net::Addr>> inEnds;  // end of each datagram, its source
  };
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<asio::any_io_executor> workers_;
  std::vector<size_t> inboundShards_;  // shards with datagrams of this read
  // Shard 0 only: where each client's own first destination ID went, and how many
  // connections each shard was given that way (a count for the choice, not exact).
  struct Route {
    size_t shard = 0;
    int64_t since = 0;
  };
  std::map<std::vector<uint8_t>, Route> routes_;
  std::vector<size_t> routed_;
  std::atomic<size_t> live_{0};  // the server's connections, over every shard
  std::deque<std::shared_ptr<ConnImpl>> acceptQueue_;
  Signal acceptSignal_;
};

}  // namespace tessik::quic::detail
