#include "listener/netstack/netstack.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/buf/io_buffer.h"
#include "common/net/read_waiter.h"
#include "common/pool/alloc.h"
#include "listener/netstack/ip.h"

namespace tessik::listener::netstack {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ip::Load16;
using ip::Load32;
using ip::Store16;
using ip::Store32;

// Sequence numbers compare modulo 2^32.
bool SeqLt(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) < 0;
}
bool SeqLe(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) <= 0;
}
struct SeqLess {
  bool operator()(uint32_t a, uint32_t b) const { return SeqLt(a, b); }
};

constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;

constexpr auto kTick = 10ms;
constexpr auto kInitialRto = 1s;
// Below the usual one second: the link is a local device or a tunnel, whose round trips the
// estimate follows quickly; the floor only keeps a delayed acknowledgement from causing one.
constexpr auto kMinRto = 200ms;
constexpr auto kMaxRto = 60s;
constexpr int kMaxRetries = 10;
// A closed connection keeps its place a little for the peer's retransmitted FIN, and one whose
// peer never closes its side is given up after a minute.
constexpr auto kTimeWait = 2s;
constexpr auto kFinWait2 = 60s;
// A flood of openings or of segments ahead of the expected one cannot take all memory.
constexpr size_t kMaxConnections = 65536;
constexpr size_t kMaxHalfOpen = 4096;
constexpr size_t kMaxAhead = 256;
// The blocks of a selective acknowledgement: four fit the option space without timestamps.
constexpr size_t kMaxSackBlocks = 4;

enum class State {
  SynSent,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
  Closed,
};

// A sleeping read, write or dial: the timer it waits on is cancelled from its own worker.
struct Waiter {
  asio::any_io_executor executor;
  std::weak_ptr<asio::steady_timer> timer;
};

// Bytes in pooled blocks appended at the back and taken from the front: the received bytes
// waiting for the application, and the bytes sent and unacknowledged, then unsent. A reader
// that takes what waits whole (the relay's copy) is given the blocks themselves, and a writer
// that hands its blocks over (the relay again) leaves them here, so the bytes are copied once
// on their way through the stack each way. Blocks are sized to what waits: a few hundred bytes
// for a held connection's few, up to the largest pooled block for a bulk transfer; an empty
// queue holds none.
class ChunkQueue {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void append(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      if (head_ == chunks_.size() || chunks_.back().FreeLen() == 0) {
        const size_t want = std::bit_ceil(std::max(size_ + bytes.size(), kMinChunk));
        chunks_.push_back(buf::NewSize(std::min(want, kMaxChunk)));
      }
      const size_t n = chunks_.back().Write(bytes);
      bytes = bytes.subspan(n);
      size_ += n;
    }
  }
  // Copies out and consumes up to out.size() bytes; returns the count.
  size_t read(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size() && head_ < chunks_.size()) {
      auto& front = chunks_[head_];
      done += front.Read(out.subspan(done));
      if (front.IsEmpty()) PopFront();
    }
    size_ -= done;
    cursor_ = {};
    return done;
  }
  // Takes `block`, whose storage holds `bytes`, as the next block: the bytes are not copied.
  void adopt(buf::IOBuffer block, std::span<const uint8_t> bytes) {
    const size_t at = static_cast<size_t>(bytes.data() - (block.Bytes().data() - block.Start()));
    block.Resize(at, at + bytes.size());
    size_ += bytes.size();
    chunks_.push_back(std::move(block));
  }
  // The first block with what it holds; none when empty.
  buf::IOBuffer take() {
    if (head_ == chunks_.size()) return {};
    buf::IOBuffer front = std::move(chunks_[head_]);
    PopFront();
    size_ -= front.Len();
    cursor_ = {};
    return front;
  }
  // Drops the first `n` bytes.
  void consume(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    // The cursor's block starts past what goes: it stays, nearer the front.
    if (cursor_.index > head_ && n <= cursor_.at) {
      cursor_.at -= n;
    } else {
      cursor_ = {};
    }
    while (n > 0) {
      auto& front = chunks_[head_];
      const size_t k = std::min(n, front.Len());
      front.Advance(k);
      n -= k;
      if (front.IsEmpty()) PopFront();
    }
    if (cursor_.index < head_) cursor_ = {head_, 0};
  }
  // Copies the `n` bytes from `offset` on to `out`, leaving them. A sender copies from ever
  // further on: the walk starts from where the last one ended.
  void copy(size_t offset, size_t n, uint8_t* out) const {
    if (n == 0) return;
    if (cursor_.index < head_ || cursor_.index >= chunks_.size() || offset < cursor_.at) {
      cursor_ = {head_, 0};
    }
    size_t i = cursor_.index, at = cursor_.at;
    for (;;) {
      const auto bytes = chunks_[i].Bytes();
      if (offset < at + bytes.size()) {
        const size_t from = offset - at, k = std::min(n, bytes.size() - from);
        std::memcpy(out, bytes.data() + from, k);
        out += k;
        offset += k;
        n -= k;
        if (n == 0) break;
      }
      at += bytes.size();
      ++i;
    }
    cursor_ = {i, at};
  }

 private:
  // A block and where its bytes start from the front, for `copy`.
  struct Cursor {
    size_t index = 0, at = 0;
  };
  void PopFront() {
    chunks_[head_].Release();
    if (++head_ == chunks_.size()) {
      chunks_.clear();
      head_ = 0;
      cursor_ = {};
    }
  }
  static constexpr size_t kMinChunk = 512;
  static constexpr size_t kMaxChunk = pool::kMaxClassSize - 1;
  // From head_ on; what lies before it is taken. Without a deque's fixed first allocation,
  // which a held connection would pay for nothing.
  std::vector<buf::IOBuffer> chunks_;
  size_t head_ = 0;
  size_t size_ = 0;
  mutable Cursor cursor_;
};

// A segment's payload: `n` bytes of a send queue from `offset` on.
struct Payload {
  const ChunkQueue* queue = nullptr;
  size_t offset = 0, n = 0;
};

struct Tcb {
  std::string key;
  Endpoint local, remote;
  uint32_t lane = 0;  // the output lane of all its packets
  State state = State::Closed;
  bool halfOpen = false;  // counted among the openings not yet established

  // Send side: sendBuf holds the bytes from sndUna on (sent and unacknowledged, then unsent).
  uint32_t iss = 0, sndUna = 0, sndNxt = 0, sndMax = 0, sndWnd = 0, sndWl1 = 0, sndWl2 = 0;
  uint8_t sndShift = 0;
  uint32_t mss = 536;
  ChunkQueue sendBuf;
  bool finQueued = false, finSent = false, finEverSent = false, finAcked = false;
  uint32_t finSeq = 0;
  uint32_t cwnd = 0, ssthresh = 0xffffffff;
  int dupAcks = 0;
  bool inRecovery = false;
  uint32_t recover = 0;
  // Both ends take selective acknowledgements. The send side's scoreboard: what the peer holds
  // above sndUna, as disjoint ranges in ascending order; and, in a recovery, the number below
  // which the holes have been sent again.
  bool sackOk = false;
  std::vector<std::pair<uint32_t, uint32_t>> sacked;
  uint32_t highRxt = 0;
  Clock::duration srtt{}, rttvar{}, rto = kInitialRto;
  bool haveRtt = false, timing = false;
  uint32_t timedSeq = 0;
  Clock::time_point timedAt;
  std::optional<Clock::time_point> rtoAt;
  int retries = 0;

  // Receive side.
  uint32_t irs = 0, rcvNxt = 0, rcvAdvertised = 0;
  uint8_t rcvShift = 0;
  ChunkQueue recvBuf;
  std::map<uint32_t, std::vector<uint8_t>, SeqLess> ahead;
  size_t aheadBytes = 0;
  std::optional<uint32_t> aheadFin;
  uint32_t lastAhead = 0;  // where the latest piece ahead of the expected byte starts
  bool finReceived = false;
  bool ackPending = false;
  int unacked = 0;  // segments taken since the last acknowledgement

  bool appClosed = false;
  Clock::time_point stateUntil;
  std::optional<Error> error;
  Waiter reader, writer, dialer;
};

// The bytes the peer holds above the first unacknowledged one.
uint32_t HeldAhead(const Tcb& t) {
  uint32_t held = 0;
  for (const auto& [start, end] : t.sacked) held += end - start;
  return held;
}

std::string KeyOf(const Endpoint& local, const Endpoint& remote) {
  std::string key;
  key.reserve(36);
  for (const Endpoint* e : {&local, &remote}) {
    auto bytes = e->addr.As6().As16Array();
    key.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    key.push_back(static_cast<char>(e->port >> 8));
    key.push_back(static_cast<char>(e->port));
  }
  return key;
}

uint32_t RandomIss() {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    v = static_cast<uint32_t>(Clock::now().time_since_epoch().count());
  }
  return v;
}

// Calls `fn(kind, body)` for each well-formed option of a segment, up to the list's end or
// the first malformed one.
template <typename Fn>
void ForEachOption(std::span<const uint8_t> opts, Fn fn) {
  size_t i = 0;
  while (i < opts.size()) {
    const uint8_t kind = opts[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= opts.size()) break;
    const size_t len = opts[i + 1];
    if (len < 2 || i + len > opts.size()) break;
    fn(kind, opts.subspan(i + 2, len - 2));
    i += len;
  }
}

// The options of an opening segment that matter here.
struct SynOptions {
  uint32_t mss = 0;
  std::optional<uint8_t> shift;
  bool sackOk = false;
};
SynOptions ParseOptions(std::span<const uint8_t> opts) {
  SynOptions out;
  ForEachOption(opts, [&](uint8_t kind, std::span<const uint8_t> body) {
    if (kind == 2 && body.size() == 2) out.mss = Load16(body.data());
    if (kind == 3 && body.size() == 1) out.shift = std::min<uint8_t>(body[0], 14);
    if (kind == 4 && body.empty()) out.sackOk = true;
  });
  return out;
}

// The blocks of a selective acknowledgement, as [start, end) ranges; none when absent.
struct SackBlocks {
  std::array<std::pair<uint32_t, uint32_t>, kMaxSackBlocks> block;
  size_t count = 0;
};
SackBlocks ParseSack(std::span<const uint8_t> opts) {
  SackBlocks out;
  ForEachOption(opts, [&](uint8_t kind, std::span<const uint8_t> body) {
    if (kind != 5 || body.empty() || body.size() % 8 != 0) return;
    for (size_t at = 0; at + 8 <= body.size() && out.count < kMaxSackBlocks; at += 8) {
      const uint32_t start = Load32(&body[at]), end = Load32(&body[at + 4]);
      if (SeqLt(start, end)) out.block[out.count++] = {start, end};
    }
  });
  return out;
}

Error ResetError() {
  return Error::New("connection reset by peer");
}

// The stack's lock. What the stack sends while it is held goes to the link once it is let
// go, in the order it was made: the link's write (on a TUN, the kernel's processing of the
// packet and of what the peer sends in reply) then overlaps the next holder's work instead of
// holding it up.
class StackMutex {
 public:
  using Output = std::function<void(std::span<const uint8_t>, uint32_t, uint32_t)>;
  void SetOutput(const Output* output) { output_ = output; }
  void lock() { mu_.lock(); }
  // Held: a packet to send after the lock.
  void Send(std::span<const uint8_t> packet, uint32_t segmentSize, uint32_t lane) {
    std::memcpy(Append(packet.size(), segmentSize, lane), packet.data(), packet.size());
  }
  // Held: room for a packet of `len` bytes to send after the lock, for the caller to build the
  // packet in at once (valid until the next Append or the unlock).
  uint8_t* Append(size_t len, uint32_t segmentSize, uint32_t lane) {
    const size_t at = pending_.bytes.size;
    pending_.bytes.Grow(len);
    pending_.packets.push_back({at, len, segmentSize, lane});
    return pending_.bytes.data.get() + at;
  }
  void unlock() {
    if (pending_.packets.empty()) {
      mu_.unlock();
      return;
    }
    Batch batch = std::move(pending_);
    {
      // The storage of a batch already sent: the next holder's packets go into it instead of
      // growing new vectors from nothing after every unlock.
      std::lock_guard keep(spareMu_);
      pending_ = std::move(spare_);
      spare_ = Batch{};
    }
    const uint64_t ticket = issued_++;
    mu_.unlock();
    std::unique_lock out(outMu_);
    turn_.wait(out, [&] { return served_ == ticket; });
    out.unlock();
    for (const auto& p : batch.packets) {
      (*output_)(std::span<const uint8_t>(batch.bytes.data.get() + p.at, p.len), p.segmentSize,
                 p.lane);
    }
    out.lock();
    ++served_;
    out.unlock();
    turn_.notify_all();
    if (batch.bytes.capacity > kKeptBytes) return;  // a rare burst's storage is not kept
    batch.bytes.size = 0;
    batch.packets.clear();
    std::lock_guard keep(spareMu_);
    if (spare_.bytes.capacity < batch.bytes.capacity) spare_ = std::move(batch);
  }

 private:
  // The largest batch storage kept for the next holder; each part keeps up to two.
  static constexpr size_t kKeptBytes = 1 << 20;
  // Grows without filling what it adds: every byte of it is written by the packet's builder.
  struct Bytes {
    Bytes() = default;
    Bytes(Bytes&& o) noexcept
        : data(std::move(o.data)),
          size(std::exchange(o.size, 0)),
          capacity(std::exchange(o.capacity, 0)) {}
    Bytes& operator=(Bytes&& o) noexcept {
      data = std::move(o.data);
      size = std::exchange(o.size, 0);
      capacity = std::exchange(o.capacity, 0);
      return *this;
    }
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0, capacity = 0;
    void Grow(size_t n) {
      if (size + n > capacity) {
        const size_t wanted = std::max({capacity * 2, size + n, size_t{16384}});
        std::unique_ptr<uint8_t[]> grown(new uint8_t[wanted]);
        if (size != 0) std::memcpy(grown.get(), data.get(), size);
        data = std::move(grown);
        capacity = wanted;
      }
      size += n;
    }
  };
  struct Batch {
    struct Packet {
      size_t at, len;
      uint32_t segmentSize, lane;
    };
    Bytes bytes;
    std::vector<Packet> packets;
  };
  const Output* output_ = nullptr;
  std::mutex mu_;
  Batch pending_;        // guarded by mu_
  uint64_t issued_ = 0;  // guarded by mu_
  std::mutex spareMu_;
  Batch spare_;  // guarded by spareMu_; empty, its storage kept
  std::mutex outMu_;
  std::condition_variable turn_;
  uint64_t served_ = 0;  // guarded by outMu_
};

}  // namespace

struct Netstack::Impl : std::enable_shared_from_this<Netstack::Impl> {
  Options options;
  uint8_t rcvShift = 0;
  uint32_t mss4 = 0, mss6 = 0;

  // This part's share of the stack's limits.
  size_t maxConnections = kMaxConnections, maxHalfOpen = kMaxHalfOpen;

  mutable StackMutex mu;  // guards everything below and every connection's Tcb
  std::unordered_map<std::string, std::shared_ptr<Tcb>> tcbs;
  size_t halfOpen = 0;
  TcpHandler tcpHandler;
  UdpHandler udpHandler;
  bool closed = false;
  // The lane of the next connection, shared by every part.
  std::shared_ptr<std::atomic<uint32_t>> nextLane;
  uint32_t NextLane() { return nextLane->fetch_add(1) % std::max<uint32_t>(options.Lanes, 1); }
  // While `Input` runs: the block holding its packet, whose storage the stack may keep.
  buf::IOBuffer* inputBlock = nullptr;
  std::vector<std::shared_ptr<Tcb>> ackQueue;
  // Filled under the lock, acted on after it: wakes and connections to hand over.
  std::vector<Waiter> wakes;
  std::vector<std::shared_ptr<Tcb>> established;

  // Unlocks, then wakes the sleepers and hands over the connections gathered under the lock.
  void Release(std::unique_lock<StackMutex>& lock);
  void Wake(Waiter& w) {
    if (w.executor) wakes.push_back(std::move(w));
    w = Waiter{};
  }
  void WakeAll(Tcb& t) {
    Wake(t.reader);
    Wake(t.writer);
    Wake(t.dialer);
  }

  uint32_t Window(const Tcb& t) const;
  void EmitRaw(const Endpoint& from, const Endpoint& to, uint32_t seq, uint32_t ack, uint8_t flags,
               uint16_t window, std::span<const uint8_t> opts, Payload payload, uint32_t cutAt = 0,
               uint32_t lane = 0);
  void Emit(Tcb& t, uint32_t seq, uint8_t flags, Payload payload = {});
  // An opening segment; its answer offers scaling and selective acknowledgements only where
  // the peer's opening did.
  void EmitSyn(Tcb& t, uint8_t flags, bool offerShift, bool offerSack);
  // A segment without data carries the highest number sent, not sndNxt: a time-out rolls
  // sndNxt back below what the peer may already hold, and the peer discards a segment that
  // starts before its window, acknowledgement and all. Were both ends to time out at once,
  // each would drop the other's acknowledgements until the retries ran out.
  void SendAck(Tcb& t) { Emit(t, t.sndMax, kAck); }
  void QueueAck(const std::shared_ptr<Tcb>& t);
  void WindowUpdate(Tcb& t);
  void TrySend(Tcb& t, bool force = false);
  void Retransmit(Tcb& t);
  // Selective acknowledgements on the send side: the peer's blocks taken into the scoreboard
  // (true when they name bytes it did not hold before), the bytes still in the network during
  // a recovery, and the recovery's sending: holes first, then new data.
  bool TakeSack(Tcb& t, const SackBlocks& blocks);
  uint32_t Pipe(const Tcb& t) const;
  void SackRecover(Tcb& t, bool atOnce);
  void OnRto(Tcb& t);
  void Abort(Tcb& t, Error why, bool sendRst);
  void Remove(Tcb& t);
  void ArmRto(Tcb& t) {
    if (!t.rtoAt) t.rtoAt = Clock::now() + t.rto;
  }
  void SampleRtt(Tcb& t, Clock::duration r);

  void Segment(const ip::Parsed& p, std::span<const uint8_t> pkt, bool checksumDone);
  void Listen(const Endpoint& local, const Endpoint& remote, uint32_t seq, uint32_t ack,
              uint8_t flags, uint16_t window, std::span<const uint8_t> opts, size_t segLen);
  void SynSent(const std::shared_ptr<Tcb>& t, uint32_t seq, uint32_t ack, uint8_t flags,
               uint16_t window, std::span<const uint8_t> opts);
  void Synchronized(const std::shared_ptr<Tcb>& t, uint32_t seq, uint32_t ack, uint8_t flags,
                    uint16_t window, std::span<const uint8_t> opts,
                    std::span<const uint8_t> payload);
  void Fin(Tcb& t);
  void Tick();
};

namespace {

class TcpConn final : public net::Conn, public net::WriteCloser, public net::StreamReadWaiter {
 public:
  TcpConn(std::shared_ptr<Netstack::Impl> stack, std::shared_ptr<Tcb> tcb)
      : stack_(std::move(stack)), tcb_(std::move(tcb)) {}
  ~TcpConn() override { (void)Close(); }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    auto read = [&](Tcb& t) { return t.recvBuf.read(buffer); };
    co_return co_await Take(read);
  }

  // The copy waits without a buffer and takes one only for bytes that are there: an idle
  // connection holds none.
  bool InitializeReadWaiter(const net::ReadWaitOptions& options) override {
    waitOptions_ = options;
    return false;
  }
  net::Awaitable<Result<buf::IOBuffer>> WaitReadBuffer() override {
    if (!waitOptions_.NeedHeadroom()) {
      // The received blocks themselves, one per read, each ending in the stack's lock.
      auto take = [](Tcb& t) { return t.recvBuf.take(); };
      co_return co_await Take(take);
    }
    // Room around the bytes for the writer's framing: copied into a buffer that has it, with
    // what waits in one chunk up to the largest the pool holds.
    co_await WaitReadable();
    size_t ready = 0;
    {
      std::lock_guard lock(stack_->mu);
      ready = tcb_->recvBuf.size();
    }
    buf::IOBuffer chunk = waitOptions_.NewBuffer(
        std::clamp<size_t>(ready, net::kStreamChunkSize, pool::kMaxClassSize - 1));
    if (auto st = co_await ReadBuffer(chunk); !st) co_return Fail(st.error());
    waitOptions_.PostReturn(chunk);
    co_return chunk;
  }

  // A pooled block the writer hands over (the relay's copy) is queued as it is when the send
  // buffer has room for it whole and it fills at least half its storage: the bytes then cross
  // the stack with one copy, into the packet. Anything else is written as bytes.
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    if (buffer.IsEmpty()) co_return Status{};
    if (buffer.Managed() && buffer.Holders() == 0 && buffer.Len() >= buffer.Cap() / 2) {
      std::unique_lock lock(stack_->mu);
      Tcb& t = *tcb_;
      const bool open = !closed_ && !t.finQueued && !t.error &&
                        (t.state == State::Established || t.state == State::CloseWait) &&
                        (writeDeadline_ == net::kNoDeadline || Clock::now() < writeDeadline_);
      if (open && t.sendBuf.size() + buffer.Len() <= stack_->options.BufferSize) {
        const auto bytes = buffer.Bytes();
        t.sendBuf.adopt(std::move(buffer), bytes);
        stack_->TrySend(t);
        stack_->Release(lock);
        co_return Status{};
      }
    }
    auto n = co_await Write(buffer.Bytes());
    buffer.Release();
    if (!n) co_return Fail(n.error());
    co_return Status{};
  }

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    auto executor = co_await asio::this_coro::executor;
    size_t done = 0;
    for (;;) {
      net::Deadline until;
      {
        std::unique_lock lock(stack_->mu);
        Tcb& t = *tcb_;
        if (closed_ || t.finQueued) co_return Fail(ErrNetClosing());
        if (t.error) co_return Fail(*t.error);
        if (t.state != State::Established && t.state != State::CloseWait) {
          co_return Fail(ErrNetClosing());
        }
        if (writeDeadline_ != net::kNoDeadline && Clock::now() >= writeDeadline_) {
          co_return Fail(ErrTimeout());
        }
        const size_t space = stack_->options.BufferSize -
                             std::min<size_t>(t.sendBuf.size(), stack_->options.BufferSize);
        const size_t n = std::min(space, bytes.size() - done);
        if (n > 0) {
          t.sendBuf.append(bytes.subspan(done, n));
          done += n;
          stack_->TrySend(t);
        }
        if (done == bytes.size()) {
          stack_->Release(lock);
          co_return done;
        }
        until = writeDeadline_;
        t.writer = Register(executor, writeTimer_);
        stack_->Release(lock);
      }
      co_await Sleep(*writeTimer_, until);
    }
  }

  Status CloseWrite() override {
    std::unique_lock lock(stack_->mu);
    Tcb& t = *tcb_;
    if (t.state == State::Closed || t.finQueued) return {};
    t.finQueued = true;
    stack_->TrySend(t);
    stack_->Release(lock);
    return {};
  }

  Status Close() override {
    std::unique_lock lock(stack_->mu);
    if (closed_) return {};
    closed_ = true;
    Tcb& t = *tcb_;
    t.appClosed = true;
    if (t.state != State::Closed) {
      if (!t.recvBuf.empty()) {
        // Unread data is lost: the peer learns so from a reset rather than a clean close.
        stack_->Abort(t, ErrNetClosing(), true);
      } else {
        t.finQueued = true;
        stack_->TrySend(t);
        if (t.state == State::FinWait2) t.stateUntil = Clock::now() + kFinWait2;
      }
    }
    stack_->WakeAll(t);
    stack_->Release(lock);
    return {};
  }

  net::Addr LocalAddr() const override {
    return net::Addr::Tcp(tcb_->local.addr, tcb_->local.port);
  }
  net::Addr RemoteAddr() const override {
    return net::Addr::Tcp(tcb_->remote.addr, tcb_->remote.port);
  }
  Status SetDeadline(net::Deadline d) override {
    (void)SetReadDeadline(d);
    return SetWriteDeadline(d);
  }
  Status SetReadDeadline(net::Deadline d) override {
    std::unique_lock lock(stack_->mu);
    readDeadline_ = d;
    stack_->Wake(tcb_->reader);
    stack_->Release(lock);
    return {};
  }
  Status SetWriteDeadline(net::Deadline d) override {
    std::unique_lock lock(stack_->mu);
    writeDeadline_ = d;
    stack_->Wake(tcb_->writer);
    stack_->Release(lock);
    return {};
  }

 private:
  // Waits for bytes and takes them with `take` in the stack's lock, or fails as a read does
  // at the end, on an error, a close or the deadline.
  template <typename TakeFn>
  auto Take(TakeFn take) -> net::Awaitable<Result<std::invoke_result_t<TakeFn, Tcb&>>> {
    for (;;) {
      co_await WaitReadable();
      std::unique_lock lock(stack_->mu);
      Tcb& t = *tcb_;
      if (closed_) co_return Fail(ErrNetClosing());
      if (!t.recvBuf.empty()) {
        auto taken = take(t);
        stack_->WindowUpdate(t);
        stack_->Release(lock);
        co_return std::move(taken);
      }
      if (t.finReceived) co_return Fail(ErrEOF());
      if (t.error) co_return Fail(*t.error);
      if (readDeadline_ != net::kNoDeadline && Clock::now() >= readDeadline_) {
        co_return Fail(ErrTimeout());
      }
    }
  }
  // Returns once a read would not wait: bytes, the end, an error, a close or the deadline.
  net::Awaitable<void> WaitReadable() {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      net::Deadline until;
      {
        std::lock_guard lock(stack_->mu);
        const Tcb& t = *tcb_;
        if (closed_ || !t.recvBuf.empty() || t.finReceived || t.error ||
            (readDeadline_ != net::kNoDeadline && Clock::now() >= readDeadline_)) {
          co_return;
        }
        until = readDeadline_;
        tcb_->reader = Register(executor, readTimer_);
      }
      co_await Sleep(*readTimer_, until);
    }
  }
  // The waiter of a sleep on `timer`, made on the calling worker at the first wait.
  static Waiter Register(const asio::any_io_executor& executor,
                         std::shared_ptr<asio::steady_timer>& timer) {
    if (!timer) timer = std::make_shared<asio::steady_timer>(executor);
    return Waiter{executor, timer};
  }
  static net::Awaitable<void> Sleep(asio::steady_timer& timer, net::Deadline until) {
    timer.expires_at(until == net::kNoDeadline ? Clock::time_point::max() : until);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  std::shared_ptr<Netstack::Impl> stack_;
  std::shared_ptr<Tcb> tcb_;
  std::shared_ptr<asio::steady_timer> readTimer_, writeTimer_;
  bool closed_ = false;  // guarded by the stack's lock
  net::ReadWaitOptions waitOptions_;
  net::Deadline readDeadline_ = net::kNoDeadline, writeDeadline_ = net::kNoDeadline;
};

}  // namespace

void Netstack::Impl::Release(std::unique_lock<StackMutex>& lock) {
  std::vector<Waiter> w;
  w.swap(wakes);
  std::vector<std::shared_ptr<Tcb>> e;
  e.swap(established);
  TcpHandler handler = e.empty() ? TcpHandler() : tcpHandler;
  lock.unlock();
  for (auto& waiter : w) {
    asio::post(waiter.executor, [timer = std::move(waiter.timer)] {
      if (auto t = timer.lock()) t->cancel();
    });
  }
  for (auto& tcb : e) {
    Endpoint source = tcb->remote, destination = tcb->local;
    if (!handler) continue;
    handler(std::make_unique<TcpConn>(shared_from_this(), tcb), std::move(source),
            std::move(destination));
  }
}

uint32_t Netstack::Impl::Window(const Tcb& t) const {
  const size_t used = t.recvBuf.size() + t.aheadBytes;
  uint32_t win = used >= options.BufferSize ? 0 : static_cast<uint32_t>(options.BufferSize - used);
  win = std::min<uint32_t>(win, 65535u << t.rcvShift);
  // An advertised window is never taken back.
  if (SeqLt(t.rcvNxt + win, t.rcvAdvertised)) win = t.rcvAdvertised - t.rcvNxt;
  // Nor moved while a hole waits to be filled: the sender counts an acknowledgement as a
  // duplicate only when its window is unchanged, and three of them make it resend the hole
  // at once instead of after its time-out.
  if (!t.ahead.empty() && SeqLt(t.rcvNxt, t.rcvAdvertised)) win = t.rcvAdvertised - t.rcvNxt;
  return win;
}

void Netstack::Impl::EmitRaw(const Endpoint& from, const Endpoint& to, uint32_t seq, uint32_t ack,
                             uint8_t flags, uint16_t window, std::span<const uint8_t> opts,
                             Payload payload, uint32_t cutAt, uint32_t lane) {
  const size_t tcpLen = 20 + opts.size() + payload.n;
  const bool v6 = to.addr.Is6();
  const size_t len = (v6 ? 40 : 20) + tcpLen;
  const bool large = cutAt != 0 && payload.n > cutAt;
  // Built where it waits for the link: the payload is copied once, into the packet.
  uint8_t* out = mu.Append(len, large ? cutAt : 0, lane);
  const size_t hdr = ip::WriteHeader(out, from.addr, to.addr, ip::kTCP, tcpLen);
  uint8_t* t = out + hdr;
  Store16(t, from.port);
  Store16(t + 2, to.port);
  Store32(t + 4, seq);
  Store32(t + 8, (flags & kAck) != 0 ? ack : 0);
  t[12] = static_cast<uint8_t>(((20 + opts.size()) / 4) << 4);
  t[13] = flags;
  Store16(t + 14, window);
  Store16(t + 16, 0);
  Store16(t + 18, 0);
  if (!opts.empty()) std::memcpy(t + 20, opts.data(), opts.size());
  uint8_t* body = t + 20 + opts.size();
  if (payload.n != 0) payload.queue->copy(payload.offset, payload.n, body);
  ip::Parsed pp{v6, ip::kTCP, hdr, len, out + (v6 ? 8 : 12), out + (v6 ? 24 : 16), v6 ? 16u : 4u};
  if (large) {
    Store16(t + 16, ip::Fold(ip::PseudoSum(pp, tcpLen)));
  } else {
    Store16(t + 16,
            static_cast<uint16_t>(~ip::Fold(ip::SumWords({t, tcpLen}, ip::PseudoSum(pp, tcpLen)))));
  }
}

void Netstack::Impl::Emit(Tcb& t, uint32_t seq, uint8_t flags, Payload payload) {
  uint16_t window = 0;
  if ((flags & kAck) != 0) {
    const uint32_t win = Window(t);
    window = static_cast<uint16_t>(std::min<uint32_t>(win >> t.rcvShift, 65535));
    t.rcvAdvertised = t.rcvNxt + (static_cast<uint32_t>(window) << t.rcvShift);
    t.ackPending = false;
    t.unacked = 0;
  }
  // An acknowledgement without data names the pieces held ahead of a hole: the one that came
  // last first, then the others from the lowest up (a segment with data keeps its whole room
  // for the data).
  std::array<uint8_t, 4 + 8 * kMaxSackBlocks> sack;
  size_t sackLen = 0;
  if (t.sackOk && !t.ahead.empty() && flags == kAck && payload.n == 0) {
    std::array<std::pair<uint32_t, uint32_t>, kMaxSackBlocks> blocks;
    size_t n = 0;
    std::optional<std::pair<uint32_t, uint32_t>> latest;
    auto add = [&](uint32_t start, uint32_t end) {
      if (!latest && SeqLe(start, t.lastAhead) && SeqLt(t.lastAhead, end)) {
        latest = std::pair{start, end};
      } else if (n < kMaxSackBlocks - 1) {
        blocks[1 + n++] = {start, end};
      }
    };
    std::optional<std::pair<uint32_t, uint32_t>> run;
    for (const auto& [start, bytes] : t.ahead) {
      const uint32_t end = start + static_cast<uint32_t>(bytes.size());
      if (run && SeqLe(start, run->second)) {
        if (SeqLt(run->second, end)) run->second = end;
        continue;
      }
      if (run) add(run->first, run->second);
      run = std::pair{start, end};
    }
    if (run) add(run->first, run->second);
    size_t count = n;
    if (latest) {
      blocks[0] = *latest;
      ++count;
    } else {
      std::move(blocks.begin() + 1, blocks.begin() + 1 + n, blocks.begin());
    }
    if (count > 0) {
      sack[0] = sack[1] = 1;  // two no-operations align the blocks
      sack[2] = 5;
      sack[3] = static_cast<uint8_t>(2 + 8 * count);
      for (size_t i = 0; i < count; ++i) {
        Store32(&sack[4 + 8 * i], blocks[i].first);
        Store32(&sack[8 + 8 * i], blocks[i].second);
      }
      sackLen = 4 + 8 * count;
    }
  }
  EmitRaw(t.local, t.remote, seq, t.rcvNxt, flags, window,
          std::span<const uint8_t>(sack.data(), sackLen), payload, t.mss, t.lane);
}

void Netstack::Impl::EmitSyn(Tcb& t, uint8_t flags, bool offerShift, bool offerSack) {
  std::array<uint8_t, 12> opts{2, 4, 0, 0};
  Store16(&opts[2], static_cast<uint16_t>(t.local.addr.Is6() ? mss6 : mss4));
  size_t len = 4;
  if (offerShift) {
    for (uint8_t b : {uint8_t{1}, uint8_t{3}, uint8_t{3}, rcvShift}) opts[len++] = b;
  }
  if (offerSack) {
    for (uint8_t b : {uint8_t{1}, uint8_t{1}, uint8_t{4}, uint8_t{2}}) opts[len++] = b;
  }
  // The window of an opening segment is never scaled.
  const uint16_t window = static_cast<uint16_t>(std::min<uint32_t>(Window(t), 65535));
  if ((flags & kAck) != 0) t.rcvAdvertised = t.rcvNxt + window;
  EmitRaw(t.local, t.remote, t.iss, t.rcvNxt, flags, window,
          std::span<const uint8_t>(opts.data(), len), {}, 0, t.lane);
}

void Netstack::Impl::QueueAck(const std::shared_ptr<Tcb>& t) {
  if (!t->ackPending) {
    t->ackPending = true;
    ackQueue.push_back(t);
  }
  // Every second full segment is acknowledged at once, the rest at the burst's end.
  if (++t->unacked >= 2) SendAck(*t);
}

void Netstack::Impl::WindowUpdate(Tcb& t) {
  if (t.state == State::Closed || t.state == State::SynSent || t.state == State::SynReceived) {
    return;
  }
  const uint32_t win = Window(t);
  const uint32_t grown = (t.rcvNxt + win) - t.rcvAdvertised;
  // Receiver-side silly-window avoidance: an update once the window has grown by a useful
  // amount, or at once when it was closed. While the sender still has at least half of the
  // window to fill, the acknowledgements of its data carry the news soon enough: an update
  // for every read would cost a packet (and the sender's processing of it) per read.
  const uint32_t useful = std::min<uint32_t>(options.BufferSize / 2, 2 * t.mss);
  const uint32_t left = t.rcvAdvertised - t.rcvNxt;
  if (SeqLt(t.rcvAdvertised, t.rcvNxt + win) &&
      (left == 0 || (grown >= useful && win >= 2 * left))) {
    SendAck(t);
  }
}

void Netstack::Impl::SampleRtt(Tcb& t, Clock::duration r) {
  // The smoothed estimate and its variation, with the usual gains of 1/8 and 1/4.
  if (!t.haveRtt) {
    t.srtt = r;
    t.rttvar = r / 2;
    t.haveRtt = true;
  } else {
    const auto diff = t.srtt > r ? t.srtt - r : r - t.srtt;
    t.rttvar = (3 * t.rttvar + diff) / 4;
    t.srtt = (7 * t.srtt + r) / 8;
  }
  t.rto = std::clamp<Clock::duration>(t.srtt + std::max<Clock::duration>(4 * t.rttvar, kTick),
                                      kMinRto, kMaxRto);
}

void Netstack::Impl::TrySend(Tcb& t, bool force) {
  switch (t.state) {
    case State::Established:
    case State::CloseWait:
    case State::FinWait1:
    case State::Closing:
    case State::LastAck:
      break;
    default:
      return;
  }
  for (;;) {
    if (t.finSent) return;
    // Resending after a time-out: what the peer holds ahead is passed over.
    std::optional<uint32_t> heldAt;  // where the next range the peer holds starts
    if (!t.sacked.empty() && SeqLt(t.sndNxt, t.sndMax)) {
      for (const auto& [start, end] : t.sacked) {
        if (SeqLe(start, t.sndNxt) && SeqLt(t.sndNxt, end)) t.sndNxt = end;
        if (SeqLt(t.sndNxt, start)) {
          heldAt = start;
          break;
        }
      }
    }
    const uint32_t flight = t.sndNxt - t.sndUna;
    const size_t offset = flight;
    const size_t avail = t.sendBuf.size() > offset ? t.sendBuf.size() - offset : 0;
    if (avail > 0) {
      // In a recovery with selective acknowledgements, the congestion window bounds the bytes
      // in the network rather than all those unacknowledged.
      const uint32_t used = t.inRecovery && t.sackOk ? Pipe(t) : flight;
      // Each of the first two duplicates lets one new segment out past the window: with a
      // small window, too few segments follow a loss for the three duplicates that resend it
      // at once, and it would wait for the time-out.
      const uint32_t cwnd =
          t.cwnd + (t.inRecovery ? 0 : static_cast<uint32_t>(std::min(t.dupAcks, 2)) * t.mss);
      size_t room =
          std::min(t.sndWnd > flight ? t.sndWnd - flight : 0u, cwnd > used ? cwnd - used : 0u);
      // A probe of a closed window, or the one segment after a time-out.
      if (force && room == 0) room = t.sndWnd == 0 ? 1 : t.mss;
      size_t n = std::min<size_t>({avail, room, std::max(t.mss, options.LargeSegment)});
      // A large segment is cut into whole ones, but for the queue's last bytes.
      if (n > t.mss && n < avail) n -= n % t.mss;
      const bool toHeld = heldAt && SeqLt(*heldAt, t.sndNxt + static_cast<uint32_t>(n));
      if (toHeld) n = *heldAt - t.sndNxt;
      if (n == 0) {
        if (t.sndWnd == 0) ArmRto(t);  // the persist timer
        return;
      }
      // Sender-side silly-window avoidance: a short segment only when it empties the queue,
      // fills a hole or nothing is in flight.
      if (n < t.mss && n < avail && flight > 0 && !force && !toHeld) return;
      const bool fresh = !SeqLt(t.sndNxt, t.sndMax);
      Emit(t, t.sndNxt, static_cast<uint8_t>(kAck | (n == avail ? kPsh : 0)),
           Payload{&t.sendBuf, offset, n});
      if (fresh && !t.timing) {
        t.timing = true;
        t.timedSeq = t.sndNxt + static_cast<uint32_t>(n);
        t.timedAt = Clock::now();
      }
      t.sndNxt += static_cast<uint32_t>(n);
      if (SeqLt(t.sndMax, t.sndNxt)) t.sndMax = t.sndNxt;
      ArmRto(t);
      force = false;
      continue;
    }
    if (t.finQueued) {
      t.finSeq = t.sndNxt;
      Emit(t, t.sndNxt, kFin | kAck);
      t.sndNxt += 1;
      if (SeqLt(t.sndMax, t.sndNxt)) t.sndMax = t.sndNxt;
      t.finSent = true;
      if (!t.finEverSent) {
        t.finEverSent = true;
        if (t.state == State::Established) t.state = State::FinWait1;
        if (t.state == State::CloseWait) t.state = State::LastAck;
      }
      ArmRto(t);
    }
    return;
  }
}

void Netstack::Impl::Retransmit(Tcb& t) {
  t.timing = false;  // a retransmitted segment gives no round-trip sample
  if (t.state == State::SynSent) return EmitSyn(t, kSyn, true, true);
  if (t.state == State::SynReceived) return EmitSyn(t, kSyn | kAck, t.rcvShift != 0, t.sackOk);
  if (!t.sendBuf.empty()) {
    const size_t n = std::min<size_t>({t.sendBuf.size(), t.mss, std::max<uint32_t>(t.sndWnd, 1)});
    Emit(t, t.sndUna, kAck, Payload{&t.sendBuf, 0, n});
    if (SeqLt(t.sndNxt, t.sndUna + static_cast<uint32_t>(n))) t.sndNxt = t.sndUna + n;
  } else if (t.finSent && !t.finAcked) {
    Emit(t, t.finSeq, kFin | kAck);
  }
}

bool Netstack::Impl::TakeSack(Tcb& t, const SackBlocks& blocks) {
  auto& v = t.sacked;
  // What the acknowledgement covers leaves the scoreboard.
  size_t gone = 0;
  while (gone < v.size() && SeqLe(v[gone].second, t.sndUna)) ++gone;
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(gone));
  // An acknowledgement that ends where (or inside) what the peer said it held shows that it
  // dropped that again: nothing it said it held is trusted any more.
  if (!v.empty() && SeqLe(v.front().first, t.sndUna)) v.clear();
  if (SeqLt(t.highRxt, t.sndUna)) t.highRxt = t.sndUna;
  // Blocks count only within the data sent and unacknowledged (a FIN is never held ahead).
  uint32_t sentEnd = t.sndUna + static_cast<uint32_t>(t.sendBuf.size());
  if (SeqLt(t.sndMax, sentEnd)) sentEnd = t.sndMax;
  const uint32_t before = HeldAhead(t);
  bool added = false;
  for (size_t i = 0; i < blocks.count; ++i) {
    // A block at or below the acknowledgement reports a duplicate, not a piece held ahead.
    const uint32_t start = blocks.block[i].first;
    uint32_t end = blocks.block[i].second;
    if (!SeqLt(t.sndUna, start)) continue;
    if (SeqLt(sentEnd, end)) end = sentEnd;
    if (!SeqLt(start, end)) continue;
    v.emplace_back(start, end);
    added = true;
  }
  if (!added) return false;
  std::sort(v.begin(), v.end(),
            [](const auto& a, const auto& b) { return SeqLt(a.first, b.first); });
  size_t out = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    if (SeqLe(v[i].first, v[out].second)) {
      if (SeqLt(v[out].second, v[i].second)) v[out].second = v[i].second;
    } else {
      v[++out] = v[i];
    }
  }
  v.resize(out + 1);
  // A peer naming ever more scattered bytes cannot grow the scoreboard without bound: past the
  // limit the highest ranges are forgotten, and their bytes count as on their way.
  if (v.size() > kMaxAhead) v.resize(kMaxAhead);
  return HeldAhead(t) != before;
}

uint32_t Netstack::Impl::Pipe(const Tcb& t) const {
  // Every hole below the highest byte the peer holds counts as lost (a link loses rather
  // than reorders): in the network are the bytes sent above that one and the holes sent
  // again, less what the peer has come to hold of them since.
  const uint32_t fack = t.sacked.empty() ? t.sndUna : t.sacked.back().second;
  uint32_t pipe = SeqLt(fack, t.sndNxt) ? t.sndNxt - fack : 0;
  const uint32_t resentTo = SeqLt(t.highRxt, fack) ? t.highRxt : fack;
  if (SeqLt(t.sndUna, resentTo)) {
    pipe += resentTo - t.sndUna;
    for (const auto& [start, end] : t.sacked) {
      if (!SeqLt(start, resentTo)) break;
      pipe -= (SeqLt(end, resentTo) ? end : resentTo) - start;
    }
  }
  return pipe;
}

void Netstack::Impl::SackRecover(Tcb& t, bool atOnce) {
  const uint32_t largest = std::max(t.mss, options.LargeSegment);
  for (;;) {
    if (!atOnce && Pipe(t) >= t.cwnd) return;
    // The next hole from where the last resend ended.
    uint32_t from = SeqLt(t.highRxt, t.sndUna) ? t.sndUna : t.highRxt;
    uint32_t to = from;
    for (const auto& [start, end] : t.sacked) {
      if (SeqLt(from, start)) {
        to = start;
        break;
      }
      if (SeqLt(from, end)) from = end;
    }
    if (t.sacked.empty() && atOnce && from == t.sndUna) {
      to = t.sndUna + std::min<uint32_t>(t.mss, t.sndNxt - t.sndUna);
    }
    if (!SeqLt(from, to)) return;
    uint32_t n = std::min(to - from, largest);
    if (n > t.mss && n < to - from) n -= n % t.mss;
    Emit(t, from, kAck, Payload{&t.sendBuf, from - t.sndUna, n});
    t.timing = false;  // a resent segment gives no round-trip sample
    t.highRxt = from + n;
    ArmRto(t);
    atOnce = false;
  }
}

void Netstack::Impl::OnRto(Tcb& t) {
  const bool opening = t.state == State::SynSent || t.state == State::SynReceived;
  const bool persist = t.sndWnd == 0 && t.sndUna == t.sndNxt && !opening;
  if (!persist && ++t.retries > (opening ? options.SynRetries : kMaxRetries)) {
    return Abort(t, Error::New("connection timed out"), !opening || t.state == State::SynReceived);
  }
  t.rto = std::min<Clock::duration>(t.rto * 2, kMaxRto);
  t.rtoAt = Clock::now() + t.rto;
  if (opening) return Retransmit(t);
  const uint32_t flight = t.sndNxt - t.sndUna;
  if (!persist) {
    t.ssthresh = std::max(flight / 2, 2 * t.mss);
    t.cwnd = t.mss;
    t.inRecovery = false;
    t.dupAcks = 0;
  }
  // A peer may drop what it held ahead: the scoreboard survives one time-out, not two in a row.
  if (t.retries > 1) t.sacked.clear();
  // Everything after the first unacknowledged byte that the peer does not hold is sent again
  // as the window opens.
  t.timing = false;
  t.sndNxt = t.sndUna;
  if (t.finSent && !t.finAcked) t.finSent = false;
  TrySend(t, true);
}

void Netstack::Impl::Abort(Tcb& t, Error why, bool sendRst) {
  if (t.state == State::Closed) return;
  // A reset counts only at exactly the number the peer expects next.
  if (sendRst && t.state != State::SynSent) Emit(t, t.sndMax, kRst | kAck);
  t.error = std::move(why);
  WakeAll(t);
  Remove(t);
}

void Netstack::Impl::Remove(Tcb& t) {
  if (t.halfOpen) {
    t.halfOpen = false;
    --halfOpen;
  }
  t.state = State::Closed;
  t.rtoAt.reset();
  // Buffers go with the table's hold; a connection still held by its owner keeps only the
  // unread bytes.
  t.ahead.clear();
  t.aheadBytes = 0;
  tcbs.erase(t.key);
}

void Netstack::Impl::Segment(const ip::Parsed& p, std::span<const uint8_t> pkt, bool checksumDone) {
  const size_t tcpLen = p.length - p.l4;
  if (tcpLen < 20) return;
  const uint8_t* t = &pkt[p.l4];
  const size_t dataOff = static_cast<size_t>(t[12] >> 4) * 4;
  if (dataOff < 20 || dataOff > tcpLen) return;
  if (!checksumDone && ip::Fold(ip::SumWords({t, tcpLen}, ip::PseudoSum(p, tcpLen))) != 0xffff) {
    return;
  }
  const Endpoint remote{ip::AddrOf(p.src, p.addrLen), Load16(t)};
  const Endpoint local{ip::AddrOf(p.dst, p.addrLen), Load16(t + 2)};
  const uint32_t seq = Load32(t + 4);
  const uint32_t ack = Load32(t + 8);
  const uint8_t flags = t[13];
  const uint16_t window = Load16(t + 14);
  std::span<const uint8_t> opts(t + 20, dataOff - 20);
  std::span<const uint8_t> payload(t + dataOff, tcpLen - dataOff);
  const size_t segLen = payload.size() + ((flags & kSyn) != 0) + ((flags & kFin) != 0);

  auto it = tcbs.find(KeyOf(local, remote));
  if (it != tcbs.end() && it->second->state == State::TimeWait && (flags & kSyn) != 0 &&
      (flags & kAck) == 0 && SeqLt(it->second->rcvNxt, seq)) {
    // A new connection on the ports of one that is closing: the old one gives way.
    Remove(*it->second);
    it = tcbs.end();
  }
  if (it == tcbs.end()) return Listen(local, remote, seq, ack, flags, window, opts, segLen);
  auto tcb = it->second;
  if (tcb->state == State::SynSent) return SynSent(tcb, seq, ack, flags, window, opts);
  Synchronized(tcb, seq, ack, flags, window, opts, payload);
}

void Netstack::Impl::Listen(const Endpoint& local, const Endpoint& remote, uint32_t seq,
                            uint32_t ack, uint8_t flags, uint16_t window,
                            std::span<const uint8_t> opts, size_t segLen) {
  if ((flags & kRst) != 0) return;
  // A segment of no connection: the peer learns that it has none.
  if ((flags & kAck) != 0) return EmitRaw(local, remote, ack, 0, kRst, 0, {}, {});
  if ((flags & kSyn) == 0 || !tcpHandler || closed) {
    if (segLen > 0) EmitRaw(local, remote, 0, seq + segLen, kRst | kAck, 0, {}, {});
    return;
  }
  // Past the limits an opening is dropped unanswered: the peer tries again later.
  if (tcbs.size() >= maxConnections || halfOpen >= maxHalfOpen) return;
  const SynOptions syn = ParseOptions(opts);
  auto t = std::make_shared<Tcb>();
  t->key = KeyOf(local, remote);
  t->local = local;
  t->remote = remote;
  t->lane = NextLane();
  t->state = State::SynReceived;
  t->halfOpen = true;
  ++halfOpen;
  t->irs = seq;
  t->rcvNxt = t->rcvAdvertised = seq + 1;
  t->iss = RandomIss();
  t->sndUna = t->iss;
  t->sndNxt = t->sndMax = t->iss + 1;
  t->sndWnd = window;
  t->sndWl1 = seq;
  t->sndWl2 = t->iss;
  if (syn.shift) {
    t->sndShift = *syn.shift;
    t->rcvShift = rcvShift;
  }
  const uint32_t own = local.addr.Is6() ? mss6 : mss4;
  t->mss = std::min(own, syn.mss != 0 ? syn.mss : (local.addr.Is6() ? 1220u : 536u));
  t->sackOk = syn.sackOk;
  t->cwnd = 10 * t->mss;
  t->timing = true;
  t->timedAt = Clock::now();
  tcbs.emplace(t->key, t);
  EmitSyn(*t, kSyn | kAck, syn.shift.has_value(), t->sackOk);
  ArmRto(*t);
}

void Netstack::Impl::SynSent(const std::shared_ptr<Tcb>& t, uint32_t seq, uint32_t ack,
                             uint8_t flags, uint16_t window, std::span<const uint8_t> opts) {
  const bool hasAck = (flags & kAck) != 0;
  if (hasAck && (SeqLe(ack, t->iss) || SeqLt(t->sndNxt, ack))) {
    if ((flags & kRst) == 0) EmitRaw(t->local, t->remote, ack, 0, kRst, 0, {}, {}, 0, t->lane);
    return;
  }
  if ((flags & kRst) != 0) {
    if (hasAck) Abort(*t, Error::New("connection refused"), false);
    return;
  }
  // A simultaneous open (a SYN without an acknowledgement) is not taken part in.
  if ((flags & kSyn) == 0 || !hasAck) return;
  const SynOptions syn = ParseOptions(opts);
  t->irs = seq;
  t->rcvNxt = t->rcvAdvertised = seq + 1;
  if (syn.shift) {
    t->sndShift = *syn.shift;
    t->rcvShift = rcvShift;
  }
  if (syn.mss != 0) t->mss = std::min(t->mss, syn.mss);
  t->sackOk = syn.sackOk;
  t->cwnd = 10 * t->mss;
  t->sndUna = ack;
  t->sndWnd = window;
  t->sndWl1 = seq;
  t->sndWl2 = ack;
  t->state = State::Established;
  t->rtoAt.reset();
  t->retries = 0;
  if (t->timing) SampleRtt(*t, Clock::now() - t->timedAt);
  t->timing = false;
  SendAck(*t);
  Wake(t->dialer);
}

void Netstack::Impl::Synchronized(const std::shared_ptr<Tcb>& tp, uint32_t seq, uint32_t ack,
                                  uint8_t flags, uint16_t window, std::span<const uint8_t> opts,
                                  std::span<const uint8_t> payload) {
  Tcb& t = *tp;
  const size_t segLen = payload.size() + ((flags & kSyn) != 0) + ((flags & kFin) != 0);
  const uint32_t wnd = std::max<uint32_t>(Window(t), t.rcvAdvertised - t.rcvNxt);
  // The acceptability test of a segment against the receive window.
  auto inWindow = [&](uint32_t s) { return SeqLe(t.rcvNxt, s) && SeqLt(s, t.rcvNxt + wnd); };
  bool acceptable;
  if (segLen == 0) {
    acceptable = wnd == 0 ? seq == t.rcvNxt : inWindow(seq);
  } else {
    acceptable = wnd != 0 && (inWindow(seq) || inWindow(seq + static_cast<uint32_t>(segLen) - 1));
  }
  // A segment that starts before the window but runs into it is trimmed below; one wholly
  // before it (a retransmission of what arrived) is acknowledged again.
  if (!acceptable) {
    if ((flags & kRst) == 0) SendAck(t);
    return;
  }
  if ((flags & kRst) != 0) {
    // Only a reset at exactly the expected number ends the connection; one elsewhere in the
    // window is answered with an acknowledgement the real peer would reset against.
    if (seq != t.rcvNxt) return SendAck(t);
    if (t.state == State::SynReceived) return Remove(t);
    return Abort(t, ResetError(), false);
  }
  if ((flags & kSyn) != 0) return SendAck(t);
  if ((flags & kAck) == 0) return;

  if (t.state == State::SynReceived) {
    if (!SeqLt(t.sndUna, ack) || SeqLt(t.sndNxt, ack)) {
      return EmitRaw(t.local, t.remote, ack, 0, kRst, 0, {}, {}, 0, t.lane);
    }
    t.state = State::Established;
    t.halfOpen = false;
    --halfOpen;
    t.sndUna = ack;
    t.sndWnd = static_cast<uint32_t>(window) << t.sndShift;
    t.sndWl1 = seq;
    t.sndWl2 = ack;
    t.rtoAt.reset();
    if (t.timing && t.retries == 0) SampleRtt(t, Clock::now() - t.timedAt);
    t.timing = false;
    t.retries = 0;
    established.push_back(tp);
  }
  if (SeqLt(t.sndNxt, ack) && SeqLt(t.sndMax, ack)) return SendAck(t);
  if (SeqLt(t.sndNxt, ack)) t.sndNxt = ack;  // acknowledged before a time-out rolled it back

  const uint32_t scaled = static_cast<uint32_t>(window) << t.sndShift;
  if (SeqLt(t.sndUna, ack)) {
    uint32_t acked = ack - t.sndUna;
    uint32_t bytes = acked;
    if (t.finEverSent && !t.finAcked && SeqLt(t.finSeq, ack)) {
      t.finAcked = true;
      t.finSent = true;
      bytes -= 1;
    }
    t.sendBuf.consume(bytes);
    t.sndUna = ack;
    if (t.sackOk) TakeSack(t, ParseSack(opts));
    if (t.timing && SeqLe(t.timedSeq, ack)) {
      SampleRtt(t, Clock::now() - t.timedAt);
      t.timing = false;
    }
    t.retries = 0;
    if (t.inRecovery) {
      if (SeqLe(t.recover, ack)) {
        t.inRecovery = false;
        t.cwnd = t.ssthresh;
      } else if (t.sackOk) {
        // The holes the peer names go out as the bytes in the network allow. With none named
        // above the new first byte, that byte is taken to be on its way.
        SackRecover(t, false);
      } else {
        // A partial acknowledgement: the next hole goes out at once.
        Retransmit(t);
        t.cwnd = t.cwnd > acked ? t.cwnd - acked + t.mss : t.mss;
      }
    } else if (t.cwnd < t.ssthresh) {
      t.cwnd += std::min(acked, 2 * t.mss);
    } else {
      t.cwnd += std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{t.mss} * t.mss / t.cwnd));
    }
    t.dupAcks = 0;
    t.rtoAt.reset();
    if (t.sndUna != t.sndNxt) ArmRto(t);
    Wake(t.writer);
  } else if (t.sackOk && ack == t.sndUna && t.sndUna != t.sndNxt) {
    // A duplicate is one that names bytes the peer did not hold before (its window may move
    // meanwhile). The first hole goes out at once once three of them came, or once more than
    // two segments' worth is held above it; not while a time-out's resending has yet to reach
    // the highest number sent.
    const bool windowSame = payload.empty() && (flags & kFin) == 0 && scaled == t.sndWnd;
    if (TakeSack(t, ParseSack(opts)) || windowSame) ++t.dupAcks;
    if (t.inRecovery) {
      SackRecover(t, false);
    } else if (!SeqLt(t.sndNxt, t.sndMax) && (t.dupAcks >= 3 || HeldAhead(t) > 2 * t.mss)) {
      const uint32_t flight = t.sndNxt - t.sndUna;
      t.ssthresh = std::max(flight / 2, 2 * t.mss);
      t.cwnd = t.ssthresh;
      t.recover = t.sndNxt;
      t.inRecovery = true;
      t.highRxt = t.sndUna;
      SackRecover(t, true);
    }
  } else if (ack == t.sndUna && payload.empty() && (flags & kFin) == 0 && scaled == t.sndWnd &&
             t.sndUna != t.sndNxt) {
    if (++t.dupAcks == 3 && !t.inRecovery) {
      const uint32_t flight = t.sndNxt - t.sndUna;
      t.ssthresh = std::max(flight / 2, 2 * t.mss);
      t.recover = t.sndNxt;
      t.inRecovery = true;
      Retransmit(t);
      t.cwnd = t.ssthresh + 3 * t.mss;
    } else if (t.dupAcks > 3) {
      t.cwnd += t.mss;
    }
  }
  if (SeqLt(t.sndWl1, seq) || (t.sndWl1 == seq && SeqLe(t.sndWl2, ack))) {
    if (t.sndWnd == 0 && scaled != 0) t.retries = 0;
    t.sndWnd = scaled;
    t.sndWl1 = seq;
    t.sndWl2 = ack;
  }
  if (t.finAcked) {
    if (t.state == State::FinWait1) {
      t.state = State::FinWait2;
      t.stateUntil = Clock::now() + kFinWait2;
    } else if (t.state == State::Closing) {
      t.state = State::TimeWait;
      t.stateUntil = Clock::now() + kTimeWait;
    } else if (t.state == State::LastAck) {
      return Remove(t);
    }
  }

  if (!payload.empty()) {
    switch (t.state) {
      case State::Established:
      case State::FinWait1:
      case State::FinWait2:
        break;
      default:
        payload = {};  // after the peer's FIN nothing more can come
    }
  }
  if (!payload.empty() && t.appClosed) {
    // Nobody reads any more: the sender learns that its data is lost.
    return Abort(t, ErrNetClosing(), true);
  }
  bool inOrderFin = false;
  if ((flags & kFin) != 0 && !t.finReceived) {
    const uint32_t finAt = seq + static_cast<uint32_t>(payload.size());
    if (!SeqLt(finAt, t.rcvNxt)) t.aheadFin = finAt;
  }
  if (!payload.empty()) {
    uint32_t s = seq;
    if (SeqLt(s, t.rcvNxt)) {
      const uint32_t skip = t.rcvNxt - s;
      payload = payload.subspan(std::min<size_t>(skip, payload.size()));
      s = t.rcvNxt;
    }
    const size_t room = (t.rcvNxt + wnd) - s;
    payload = payload.first(std::min(payload.size(), room));
    if (payload.empty()) {
    } else if (s == t.rcvNxt) {
      const bool hadAhead = !t.ahead.empty();
      // A payload filling at least half the block it arrived in is kept in that block; a
      // smaller one is copied, so that what waits never takes more than twice its size.
      if (inputBlock != nullptr && inputBlock->HasStorage() &&
          payload.size() >= inputBlock->Cap() / 2) {
        t.recvBuf.adopt(std::move(*inputBlock), payload);
      } else {
        t.recvBuf.append(payload);
      }
      t.rcvNxt += static_cast<uint32_t>(payload.size());
      while (!t.ahead.empty()) {
        auto first = t.ahead.begin();
        if (SeqLt(t.rcvNxt, first->first)) break;
        const uint32_t skip = t.rcvNxt - first->first;
        if (skip < first->second.size()) {
          std::span<const uint8_t> rest(first->second);
          t.recvBuf.append(rest.subspan(skip));
          t.rcvNxt += static_cast<uint32_t>(rest.size() - skip);
        }
        t.aheadBytes -= first->second.size();
        t.ahead.erase(first);
      }
      Wake(t.reader);
      if (hadAhead) {
        SendAck(t);  // a filled hole is acknowledged at once
      } else {
        QueueAck(tp);
      }
    } else {
      // Ahead of the expected byte: kept for later, and the duplicate acknowledgement tells
      // the sender of the hole. Overlapping pieces cannot hold more than the buffer's size.
      auto [pos, fresh] = t.ahead.try_emplace(s);
      if (t.aheadBytes + payload.size() > options.BufferSize) {
        if (fresh) t.ahead.erase(pos);
      } else if (fresh || pos->second.size() < payload.size()) {
        if (!fresh) t.aheadBytes -= pos->second.size();
        pos->second.assign(payload.begin(), payload.end());
        t.aheadBytes += payload.size();
      }
      t.lastAhead = s;
      while (t.ahead.size() > kMaxAhead) {
        auto last = std::prev(t.ahead.end());
        t.aheadBytes -= last->second.size();
        t.ahead.erase(last);
      }
      SendAck(t);
    }
  }
  if (t.aheadFin && *t.aheadFin == t.rcvNxt) {
    t.aheadFin.reset();
    inOrderFin = true;
  }
  if (inOrderFin) Fin(t);
  if (t.state == State::TimeWait && (flags & kFin) != 0 && !inOrderFin) {
    // The peer sent its FIN again: our acknowledgement was lost.
    t.stateUntil = Clock::now() + kTimeWait;
    SendAck(t);
  }
  if (t.state != State::Closed) TrySend(t);
}

void Netstack::Impl::Fin(Tcb& t) {
  t.rcvNxt += 1;
  t.finReceived = true;
  t.ahead.clear();
  t.aheadBytes = 0;
  switch (t.state) {
    case State::Established:
      t.state = State::CloseWait;
      break;
    case State::FinWait1:
      t.state = t.finAcked ? State::TimeWait : State::Closing;
      t.stateUntil = Clock::now() + kTimeWait;
      break;
    case State::FinWait2:
      t.state = State::TimeWait;
      t.stateUntil = Clock::now() + kTimeWait;
      break;
    default:
      break;
  }
  SendAck(t);
  Wake(t.reader);
}

void Netstack::Impl::Tick() {
  const auto now = Clock::now();
  for (auto it = tcbs.begin(); it != tcbs.end();) {
    auto t = it->second;
    ++it;
    if (t->ackPending) SendAck(*t);
    if (t->rtoAt && now >= *t->rtoAt) {
      t->rtoAt.reset();
      OnRto(*t);
    }
    if (t->state == State::TimeWait && now >= t->stateUntil) Remove(*t);
    if (t->state == State::FinWait2 && t->appClosed && now >= t->stateUntil) Remove(*t);
  }
  ackQueue.clear();
}

namespace {

// The part a connection belongs to: a mix of its addresses and ports, the same both ways in.
size_t ShardOf(const Endpoint& local, const Endpoint& remote, size_t shards) {
  if (shards == 1) return 0;
  uint64_t h = 0xcbf29ce484222325ull;
  for (const Endpoint* e : {&local, &remote}) {
    const auto bytes = e->addr.As6().As16Array();
    uint64_t hi = 0, lo = 0;
    std::memcpy(&hi, bytes.data(), 8);
    std::memcpy(&lo, bytes.data() + 8, 8);
    for (uint64_t v : {hi, lo, uint64_t{e->port}}) h = (h ^ v) * 0x100000001b3ull;
  }
  return static_cast<size_t>((h ^ (h >> 29)) % shards);
}

// The parts the calling thread's input has touched since its last Flush, of one stack.
thread_local const Netstack* tTouchedBy = nullptr;
thread_local uint64_t tTouched = 0;

}  // namespace

std::shared_ptr<Netstack> Netstack::New(Options options) {
  const size_t shards = std::clamp<size_t>(options.Shards, 1, 64);
  std::shared_ptr<Netstack> stack(new Netstack());
  auto lanes = std::make_shared<std::atomic<uint32_t>>(0);
  for (size_t i = 0; i < shards; ++i) {
    auto impl = std::make_shared<Impl>();
    impl->options = options;
    impl->nextLane = lanes;
    impl->mu.SetOutput(&impl->options.Output);
    impl->options.LargeSegment = std::min<uint32_t>(impl->options.LargeSegment, 65000);
    if (impl->options.BufferSize < 65536) impl->options.BufferSize = 65536;
    while ((impl->options.BufferSize >> impl->rcvShift) > 65535 && impl->rcvShift < 14) {
      ++impl->rcvShift;
    }
    const uint32_t mtu = std::clamp<uint32_t>(impl->options.MTU, 1280, 65535);
    impl->mss4 = mtu - 40;
    impl->mss6 = mtu - 60;
    impl->maxConnections = (kMaxConnections + shards - 1) / shards;
    impl->maxHalfOpen = (kMaxHalfOpen + shards - 1) / shards;
    stack->shards_.push_back(std::move(impl));
  }
  // The timers of every part, on one timer: retransmissions, held acknowledgements, closing
  // connections.
  std::vector<std::weak_ptr<Impl>> weak(stack->shards_.begin(), stack->shards_.end());
  Spawn(options.Executor, [weak = std::move(weak)]() -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(kTick);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      for (const auto& part : weak) {
        auto self = part.lock();
        if (!self) co_return;
        std::unique_lock lock(self->mu);
        if (self->closed) co_return;
        self->Tick();
        self->Release(lock);
      }
    }
  });
  return stack;
}

Netstack::~Netstack() {
  Close();
}

void Netstack::SetTcpHandler(TcpHandler handler) {
  for (auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    shard->tcpHandler = handler;
  }
}

void Netstack::SetUdpHandler(UdpHandler handler) {
  for (auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    shard->udpHandler = handler;
  }
}

void Netstack::Input(std::span<const uint8_t> packet, bool checksumDone, buf::IOBuffer* block) {
  ip::Parsed p;
  // Parse only points into the packet; nothing here writes through it.
  std::span<uint8_t> bytes(const_cast<uint8_t*>(packet.data()), packet.size());
  if (!ip::Parse(bytes, p)) return;
  if (p.proto == ip::kTCP) {
    if (p.length - p.l4 < 20) return;
    const uint8_t* t = &packet[p.l4];
    const size_t index = ShardOf(Endpoint{ip::AddrOf(p.dst, p.addrLen), Load16(t + 2)},
                                 Endpoint{ip::AddrOf(p.src, p.addrLen), Load16(t)}, shards_.size());
    if (tTouchedBy != this) {
      tTouchedBy = this;
      tTouched = 0;
    }
    tTouched |= uint64_t{1} << index;
    Impl& shard = *shards_[index];
    std::unique_lock lock(shard.mu);
    if (shard.closed) return;
    shard.inputBlock = block;
    shard.Segment(p, packet, checksumDone);
    shard.inputBlock = nullptr;
    shard.Release(lock);
    return;
  }
  if (p.proto != ip::kUDP || p.length - p.l4 < 8) return;
  const uint8_t* udp = &packet[p.l4];
  const size_t udpLen = Load16(udp + 4);
  if (udpLen < 8 || p.l4 + udpLen > p.length) return;
  if (Load16(udp + 6) != 0 || p.v6) {
    if (ip::Fold(ip::SumWords({udp, udpLen}, ip::PseudoSum(p, udpLen))) != 0xffff) return;
  }
  UdpHandler handler;
  {
    Impl& shard = *shards_.front();
    std::lock_guard lock(shard.mu);
    if (shard.closed) return;
    handler = shard.udpHandler;
  }
  if (!handler) return;
  handler(Endpoint{ip::AddrOf(p.src, p.addrLen), Load16(udp)},
          Endpoint{ip::AddrOf(p.dst, p.addrLen), Load16(udp + 2)}, {udp + 8, udpLen - 8});
}

void Netstack::Flush() {
  // The parts this thread's input touched; from a thread that gave another stack input since,
  // all of them.
  const uint64_t touched = tTouchedBy == this ? tTouched : ~uint64_t{0};
  if (tTouchedBy == this) tTouched = 0;
  for (size_t i = 0; i < shards_.size(); ++i) {
    if ((touched & (uint64_t{1} << i)) == 0) continue;
    Impl& shard = *shards_[i];
    std::unique_lock lock(shard.mu);
    for (auto& t : shard.ackQueue) {
      if (t->ackPending && t->state != State::Closed) shard.SendAck(*t);
    }
    shard.ackQueue.clear();
  }
}

Task<Result<std::unique_ptr<net::Conn>>> Netstack::DialTcp(Endpoint local, Endpoint remote) {
  if (local.addr.Is4() != remote.addr.Is4()) {
    co_return Fail(Errorf("dial {} from another family", remote.addr.String()));
  }
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  std::shared_ptr<Impl> impl = shards_[ShardOf(local, remote, shards_.size())];
  std::shared_ptr<Tcb> t;
  {
    std::unique_lock lock(impl->mu);
    if (impl->closed) co_return Fail(ErrNetClosing());
    const std::string key = KeyOf(local, remote);
    if (impl->tcbs.contains(key)) co_return Fail(Errorf("{}: address in use", local.port));
    t = std::make_shared<Tcb>();
    t->key = key;
    t->local = local;
    t->remote = remote;
    t->lane = impl->NextLane();
    t->state = State::SynSent;
    t->iss = RandomIss();
    t->sndUna = t->iss;
    t->sndNxt = t->sndMax = t->iss + 1;
    t->mss = local.addr.Is6() ? impl->mss6 : impl->mss4;
    t->timing = true;
    t->timedAt = Clock::now();
    impl->tcbs.emplace(key, t);
    impl->EmitSyn(*t, kSyn, true, true);
    impl->ArmRto(*t);
  }
  for (;;) {
    {
      std::unique_lock lock(impl->mu);
      if (t->state != State::SynSent) {
        if (t->error) co_return Fail(*t->error);
        co_return std::unique_ptr<net::Conn>(std::make_unique<TcpConn>(impl, t));
      }
      t->dialer = Waiter{executor, timer};
    }
    timer->expires_at(Clock::time_point::max());
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Status Netstack::WriteUdp(const Endpoint& from, const Endpoint& to,
                          std::span<const uint8_t> payload) {
  if (from.addr.Is4() != to.addr.Is4())
    return Fail(Errorf("udp to {} from another family", to.addr));
  if (payload.size() > 65507) return Fail(Errorf("udp datagram of {} bytes", payload.size()));
  std::vector<uint8_t> pkt;
  ip::BuildUdp(pkt, from.addr, from.port, to.addr, to.port, payload);
  Impl& shard = *shards_.front();
  std::lock_guard lock(shard.mu);
  if (shard.closed) return Fail(ErrNetClosing());
  shard.mu.Send(pkt, 0, 0);
  return {};
}

void Netstack::Close() {
  for (auto& impl : shards_) {
    std::unique_lock lock(impl->mu);
    if (impl->closed) continue;
    impl->closed = true;
    std::vector<std::shared_ptr<Tcb>> all;
    for (auto& [key, t] : impl->tcbs) all.push_back(t);
    for (auto& t : all) impl->Abort(*t, ErrNetClosing(), true);
    impl->tcbs.clear();
    impl->ackQueue.clear();
    impl->tcpHandler = nullptr;
    impl->udpHandler = nullptr;
    impl->Release(lock);
  }
}

size_t Netstack::Connections() const {
  size_t n = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    n += shard->tcbs.size();
  }
  return n;
}

}  // namespace tessik::listener::netstack
