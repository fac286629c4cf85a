#include "common/net/copy.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/container/small_vector.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "common/net/read_waiter.h"
#include "common/net/socket_conn.h"
#include "common/net/tcp_info.h"
#include "common/pool/alloc.h"
#include "common/worker_context.h"

namespace tessik::net {

namespace {

constexpr size_t kSpliceChunk = 65536;
// One read of the copy through memory. Larger blocks moved no more and cost more CPU: a block
// this size stays in the core's cache between the read and the write.
constexpr size_t kMemoryChunk = pool::kMaxClassSize;
// How much of each burst goes through memory when the caller asks for it. A burst that goes on
// past this means the source outpaces the copy, whose own CPU is then what limits: the rest is
// spliced, which costs it least.
constexpr size_t kMemoryShare = 4 * kMemoryChunk;

// Grown splice pipes. A pipe of 64 KiB makes each side of a long one-stream burst wake the
// other every 64 KiB; a larger one moves more per wake-up. Pipe pages count against the user's
// limit (fs.pipe-user-pages-soft), beyond which the kernel gives every new pipe of the user one
// page and refuses to grow any: so only a direction that keeps filling its chunks grows its
// pipe, within a process-wide budget well under that limit, and shrinks it before it goes back
// to the worker's pool.
constexpr size_t kPageSize = 4096;
// Full chunks in a row before a direction's pipe grows. Growing and shrinking back cost three
// calls; a peer that writes in short bursts must not pay them for every burst.
constexpr size_t kGrowAfterChunks = 4;

// A worker whose copies move bytes fast waits on their peers, not they on it. Between near peers
// their next event is due within microseconds, sooner than our worker sleeps and is woken (and
// the peer that wakes it pays for that too): the worker polls instead, for `kAwakeFor` after its
// copies between near peers last moved `kAwakeRateBytes` within `kAwakeRateWindow` (2 Gb/s).
// The rate is the worker's, not a connection's: eight streams that share a worker each move a
// fraction of it, while the worker's events come as fast as one stream's would. It counts what
// the copies read, whether their chunks come full or not: a sender whose receiver keeps up never
// fills them. A far peer's events are spaced by its round trip, which polling cannot shorten:
// its bytes do not count, and there the worker sleeps as ever. Measured on a virtual machine
// with eight streams through one relay: 1.4-1.6 times the throughput of workers that sleep, each
// way; a stream paced at 2 Gb/s cost a sixth more CPU, still a quarter less than a relay that
// copies through memory.
constexpr size_t kAwakeRateBytes = 262144;
constexpr auto kAwakeRateWindow = std::chrono::milliseconds(1);
constexpr auto kAwakeFor = std::chrono::milliseconds(2);
// A direction asks whether its peers are near once it has read this much: short exchanges, most
// of what a client carries, never ask.
constexpr size_t kNearCheckAfter = 65536;

// Bytes this worker's copies between near peers read since `tNearWindowStart`. The clock is read
// once per kAwakeRateBytes.
thread_local size_t tNearWindowBytes = 0;
thread_local std::chrono::steady_clock::time_point tNearWindowStart{};

void CountNearBytes(size_t n) {
  if ((tNearWindowBytes += n) < kAwakeRateBytes) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - tNearWindowStart <= kAwakeRateWindow) KeepWorkerAwake(now + kAwakeFor);
  tNearWindowStart = now;
  tNearWindowBytes = 0;
}

// The quickest round trip of a peer that counts as near: one within a worker's spin. Tests move it
// to treat peers on this host as far.
std::atomic<uint32_t> gNearRoundTripMicros{static_cast<uint32_t>(kWorkerSpin.count())};

// Whether `conn`'s peer is near: its quickest round trip so far is within `gNearRoundTripMicros`.
bool Near(TcpConn& conn) {
  constexpr size_t kMinRttEnd = offsetof(KernelTcpInfo, minRtt) + sizeof(uint32_t);
  KernelTcpInfo info;
  // min_rtt 0 means no sample yet: nothing is known of that peer.
  return ReadTcpInfo(conn.NativeHandle(), info) >= kMinRttEnd && info.minRtt != 0 &&
         info.minRtt <= gNearRoundTripMicros.load(std::memory_order_relaxed);
}

// The number a system setting under /proc/sys holds; nothing where it cannot be read.
std::optional<unsigned long> SystemSetting(const char* path) {
  std::optional<unsigned long> value;
  if (FILE* f = std::fopen(path, "r")) {
    unsigned long v = 0;
    if (std::fscanf(f, "%lu", &v) == 1) value = v;
    std::fclose(f);
  }
  return value;
}

size_t DefaultGrowBudgetPages() {
  // Other programs of the same user share the limit: take an eighth of it. No limit (0) still
  // gets a bound, that of the default limit.
  size_t limit = 0;
  for (const char* path :
       {"/proc/sys/fs/pipe-user-pages-soft", "/proc/sys/fs/pipe-user-pages-hard"}) {
    auto v = SystemSetting(path);
    if (v && *v != 0 && (limit == 0 || *v < limit)) limit = *v;
  }
  if (limit == 0) limit = 16384;
  return limit / 8;
}

// Measured on one loopback stream: 256 KiB moved clearly more than 128 KiB.
constexpr size_t kGrownPipeBytes = 262144;

// Touched from every worker.
class PipeGrowth {
 public:
  static PipeGrowth& Shared() {
    static PipeGrowth growth;
    return growth;
  }
  // Takes `pages` from the budget; false when that would spend more than it holds.
  bool Reserve(size_t pages) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used + pages > budget_.load(std::memory_order_relaxed)) return false;
    } while (!used_.compare_exchange_weak(used, used + pages, std::memory_order_relaxed));
    return true;
  }
  void GiveBack(size_t pages) { used_.fetch_sub(pages, std::memory_order_relaxed); }
  void Charge(size_t pages) { used_.fetch_add(pages, std::memory_order_relaxed); }
  size_t Peak() const { return peak_.load(std::memory_order_relaxed); }
  // After a grow: `Used` holds only what grown pipes hold then, no reservation under way.
  void NotePeak() {
    size_t used = Used();
    size_t peak = peak_.load(std::memory_order_relaxed);
    while (used > peak && !peak_.compare_exchange_weak(peak, used, std::memory_order_relaxed)) {
    }
  }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t GrownBytes() const { return grown_bytes_.load(std::memory_order_relaxed); }
  detail::SplicePipeGrowth Set(detail::SplicePipeGrowth s) {
    detail::SplicePipeGrowth old{budget_.exchange(s.budget_pages),
                                 grown_bytes_.exchange(s.grown_bytes)};
    peak_.store(used_.load());
    return old;
  }

 private:
  std::atomic<size_t> budget_{DefaultGrowBudgetPages()};
  std::atomic<size_t> grown_bytes_{kGrownPipeBytes};
  std::atomic<size_t> used_{0};
  // The most grown pipes have held since the settings last changed (for tests).
  std::atomic<size_t> peak_{0};
};

// A tracker or two per side at most, in place: no allocation per direction and connection.
using Counters = boost::container::small_vector<ByteCounter*, 2>;

struct Ends {
  Conn* src = nullptr;
  Conn* dst = nullptr;
  Counters read_counters;
  Counters write_counters;
  // Some source layer (or destination layer) may become replaceable later: ask again after each
  // chunk.
  bool recheck = false;
  // The destination's unsent bytes are bounded (see LimitUnsent).
  bool dst_unsent_limited = false;
  // Chunks the buffered copy moved since it last let its worker run other work.
  uint8_t since_turn = 0;
};

// Chunks the buffered copy reads at once (without waiting) before one goes through its worker's
// queue: a source that keeps bytes waiting and a destination that keeps taking them would
// otherwise hold the worker from every other connection on it.
constexpr uint8_t kChunksPerTurn = 16;

void CountRead(const Ends& e, size_t n) {
  for (auto* c : e.read_counters) c->CountRead(n);
}
void CountWrite(const Ends& e, size_t n) {
  for (auto* c : e.write_counters) c->CountWrite(n);
}

template <typename List>
Conn* UnwrapWhile(Conn* conn, bool (Layer::*replaceable)() const, List* counters);

Ends Unwrap(Conn& destination, Conn& source) {
  Ends e;
  e.src = UnwrapWhile(&source, &Layer::ReaderReplaceable, &e.read_counters);
  e.dst = UnwrapWhile(&destination, &Layer::WriterReplaceable, &e.write_counters);
  for (Layer* l = e.src; l != nullptr && !e.recheck; l = l->Upstream()) {
    auto* p = LayerCast<PossiblyReplaceableReader>(l);
    e.recheck = p != nullptr && p->ReaderPossiblyReplaceable();
  }
  for (Layer* l = e.dst; l != nullptr && !e.recheck; l = l->Upstream()) {
    auto* p = LayerCast<PossiblyReplaceableWriter>(l);
    e.recheck = p != nullptr && p->WriterPossiblyReplaceable();
  }
  return e;
}

// Idle pipes of this worker, empty and ready for the next splice. Bounded: a burst of ended
// relays leaves at most kMax pairs open; the rest are closed.
class PipePool {
 public:
  static constexpr size_t kMax = detail::kMaxPooledSplicePipes;
  ~PipePool() {
    for (const auto& fds : free_) Close(fds);
    gone_ = true;
  }
  static PipePool* Mine() { return gone_ ? nullptr : &pool_; }
  static void Close(const std::array<int, 2>& fds) {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::optional<std::array<int, 2>> Take() {
    if (free_.empty()) return std::nullopt;
    auto fds = free_.back();
    free_.pop_back();
    return fds;
  }
  bool Put(const std::array<int, 2>& fds) {
    if (free_.size() >= kMax) return false;
    free_.push_back(fds);
    return true;
  }
  size_t Size() const { return free_.size(); }

 private:
  std::vector<std::array<int, 2>> free_;
  // A frame destroyed after this thread's pool (at thread exit) closes its pipe itself.
  static thread_local bool gone_;
  static thread_local PipePool pool_;
};

thread_local bool PipePool::gone_ = false;
thread_local PipePool PipePool::pool_;

// The pipe of one splice direction: taken when the first bytes are ready, given back to the
// worker's pool when the direction ends, unless bytes are still in it (a write failed or the
// copy was abandoned mid-chunk): those would leak into another relay, so that pipe is closed.
class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { Release(); }
  // Gives the pipe back to the worker's pool (closed instead when bytes are left in it, or when
  // a grown one does not shrink back), and what it grew by back to the budget.
  void Release() {
    if (!open_) return;
    open_ = false;
    PipePool* pool = PipePool::Mine();
    bool keep = buffered == 0 && pool != nullptr;
    if (grown_pages_ != 0) {
      keep = keep && ::fcntl(fds_[1], F_SETPIPE_SZ, static_cast<int>(base_size_)) >= 0;
      PipeGrowth::Shared().GiveBack(grown_pages_);
      grown_pages_ = 0;
    }
    if (!keep || !pool->Put(fds_)) PipePool::Close(fds_);
    buffered = 0;
  }
  bool IsGrown() const { return grown_pages_ != 0; }
  // Bytes one splice into the pipe asks for.
  size_t Chunk() const { return grown_pages_ != 0 ? grown_pages_ * kPageSize : kSpliceChunk; }
  // Grows the empty pipe within the budget. False when the budget is spent (worth asking again
  // later) and also when the kernel refuses; `refused` then says so.
  bool Grow(bool& refused) {
    const size_t want = PipeGrowth::Shared().GrownBytes();
    const size_t pages = want / kPageSize;
    if (!open_ || grown_pages_ != 0 || buffered != 0 || want <= kSpliceChunk) return false;
    if (!PipeGrowth::Shared().Reserve(pages)) return false;
    int base = ::fcntl(fds_[1], F_GETPIPE_SZ);
    int got = base > 0 ? ::fcntl(fds_[1], F_SETPIPE_SZ, static_cast<int>(want)) : -1;
    if (got < 0) {
      PipeGrowth::Shared().GiveBack(pages);
      refused = true;
      return false;
    }
    base_size_ = static_cast<size_t>(base);
    // The kernel rounds sizes up to a power of two pages: the budget holds what it granted.
    grown_pages_ = static_cast<size_t>(got) / kPageSize;
    if (grown_pages_ > pages) PipeGrowth::Shared().Charge(grown_pages_ - pages);
    if (grown_pages_ < pages) PipeGrowth::Shared().GiveBack(pages - grown_pages_);
    PipeGrowth::Shared().NotePeak();
    return true;
  }
  bool IsOpen() const { return open_; }
  // Takes an idle pipe of this worker's pool, if there is one.
  bool TakePooled() {
    PipePool* pool = PipePool::Mine();
    if (pool == nullptr) return false;
    auto fds = pool->Take();
    if (!fds) return false;
    fds_ = *fds;
    open_ = true;
    return true;
  }
  Status Open() {
    if (PipePool* pool = PipePool::Mine()) {
      if (auto fds = pool->Take()) {
        fds_ = *fds;
        open_ = true;
        return {};
      }
    }
    if (::pipe2(fds_.data(), O_NONBLOCK | O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno));
    open_ = true;
    return {};
  }
  int ReadEnd() const { return fds_[0]; }
  int WriteEnd() const { return fds_[1]; }

  size_t buffered = 0;  // spliced in, not yet out

 private:
  std::array<int, 2> fds_{-1, -1};
  bool open_ = false;
  size_t grown_pages_ = 0;  // taken from the budget, and the pipe's size while grown
  size_t base_size_ = 0;    // the size it shrinks back to
};

// What a destination socket whose receiver falls behind may still hold unsent. Unbounded, such a
// socket queues its whole send buffer, megabytes per connection: the bytes then sit long enough
// to leave the caches before the receiver copies them, and each window update the receiver
// sends makes it push our queue out in its own time. Bounded, the rest waits in the source's
// socket, whose window then slows the sender, and the bytes leave when we write them.
// Measured with eight streams through one relay: 128-256 KiB moved most, larger bounds less.
constexpr int kUnsentLimit = 262144;
// Unsent bytes at a refused write that show a far receiver falling behind. A young connection's
// send buffer refuses early and holds little, and a long path needs what it holds.
constexpr int kDeepQueue = 1 << 20;

// What a near destination may hold unsent once its copy has read kNearCheckAfter. A receiver this
// near is mostly on this host, where its window updates are taken in by its own thread, and each
// one made that thread push out what our socket held: a receiver that only has to copy our bytes
// also sent them, and fell behind further for it. Bounded this tightly, it pushes a segment or
// two, and the rest leaves from our worker when room comes. Measured through one relay on a
// virtual machine, against the deep-queue bound alone: 1.4 times the throughput with one stream
// up, 1.2 down, 1.9 up with eight and 1.1 down, and none of the turns where the receiver fell
// behind. 32 KiB moved less with one stream, 8 KiB no more. A far receiver's window updates come
// in from its network, and a long path needs more queued to stay full: there only the deep-queue
// bound applies.
constexpr int kNearUnsentLimit = 16384;

// The congestion control a destination on this host gets once its copy is a bulk one: one that
// does not pace. A pacing one (bbr, where the system chose it) spaces the segments with a timer,
// armed for every few segments in the sending thread, ours; on loopback there is no queue for it
// to protect. Measured with one stream through one relay on a virtual machine whose system used
// bbr: 2.4-2.8 times the throughput. Reno is built into every kernel and allowed to every user.
constexpr std::string_view kUnpacedCongestionControl = "reno";

// Whether `conn`'s peer is a program on this host: a loopback address, or the socket's own.
bool OnThisHost(const TcpConn& conn) {
  const Addr remote = conn.RemoteAddr();
  if (!remote.IsIp()) return false;
  const IpAddr peer = remote.Ip().Unmap();
  if (peer.IsLoopback()) return true;
  const Addr local = conn.LocalAddr();
  return local.IsIp() && local.Ip().Unmap() == peer;
}

// Failing, the socket keeps its congestion control: slower, not wrong.
void StopPacing(TcpConn& dst) {
  ::setsockopt(dst.NativeHandle(), IPPROTO_TCP, TCP_CONGESTION, kUnpacedCongestionControl.data(),
               static_cast<socklen_t>(kUnpacedCongestionControl.size()));
}

// `bound`, or 0 (nothing to set) where the system's own bound, which applies to every socket
// already, is as tight.
int UnlessSystemTighter(int bound) {
  static const std::optional<unsigned long> system =
      SystemSetting("/proc/sys/net/ipv4/tcp_notsent_lowat");
  return system && *system > 0 && *system <= static_cast<unsigned long>(bound) ? 0 : bound;
}

// Failing, the socket keeps the system's bound: slower, not wrong.
void BoundUnsent(Ends& e, TcpConn& dst, int limit) {
  e.dst_unsent_limited = true;
  if (limit > 0) {
    ::setsockopt(dst.NativeHandle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof(limit));
  }
}

// After the destination refused bytes: bounds what it holds unsent from then on, once per copy
// direction, when its queue shows the receiver falling behind.
void LimitUnsent(Ends& e, TcpConn& dst) {
  if (e.dst_unsent_limited) return;
  int unsent = 0;
  if (::ioctl(dst.NativeHandle(), SIOCOUTQNSD, &unsent) != 0 || unsent < kDeepQueue) return;
  BoundUnsent(e, dst, UnlessSystemTighter(kUnsentLimit));
}

Error SpliceError(int err, Conn& conn) {
  // A descriptor gone under us means the other direction closed the connection.
  if (err == EBADF && dynamic_cast<SocketReadiness&>(conn).NativeHandle() < 0) {
    return ErrNetClosing();
  }
  return Error::FromErrno(err);
}

// Writes all that `pipe` holds to `dst`, waiting while `dst` is full; adds what left to `total`.
// `more`: the caller's FIN follows at once, and the bytes may wait for it.
Awaitable<Status> FlushPipe(Ends& e, Pipe& pipe, TcpConn& dst, bool more, int64_t& total) {
  const unsigned int flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0);
  while (pipe.buffered > 0) {
    ssize_t out =
        ::splice(pipe.ReadEnd(), nullptr, dst.NativeHandle(), nullptr, pipe.buffered, flags);
    if (out < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        LimitUnsent(e, dst);
        if (auto s = co_await dst.WaitWritableAfterAgain(); !s) co_return Fail(s.error());
        continue;
      }
      co_return Fail(SpliceError(err, dst));
    }
    pipe.buffered -= static_cast<size_t>(out);
    total += out;
    CountWrite(e, static_cast<size_t>(out));
  }
  co_return Status{};
}

// Writes `n` bytes at `data` to `dst` as far as it takes them now; the rest goes into `pipe`
// (an empty one takes a whole block unless the system gave it less room), so that the block can
// go back while `dst` is full. Only a pipe smaller than the block makes this wait.
Awaitable<Status> WriteBlock(Ends& e, const uint8_t* data, size_t n, Pipe& pipe, TcpConn& dst,
                             bool more, int64_t& total) {
  const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  size_t off = 0;
  while (off < n) {
    ssize_t out = ::send(dst.NativeHandle(), data + off, n - off, flags);
    if (out < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        LimitUnsent(e, dst);
        break;
      }
      co_return Fail(SpliceError(err, dst));
    }
    off += static_cast<size_t>(out);
    total += out;
    CountWrite(e, static_cast<size_t>(out));
  }
  while (off < n) {
    if (!pipe.IsOpen()) {
      if (auto s = pipe.Open(); !s) co_return Fail(s.error());
    }
    ssize_t parked = ::write(pipe.WriteEnd(), data + off, n - off);
    if (parked > 0) {
      pipe.buffered += static_cast<size_t>(parked);
      off += static_cast<size_t>(parked);
      continue;
    }
    if (parked < 0 && errno == EINTR) continue;
    if (parked < 0 && errno != EAGAIN) co_return Fail(Error::FromErrno(errno));
    if (auto s = co_await FlushPipe(e, pipe, dst, more, total); !s) co_return Fail(s.error());
  }
  co_return Status{};
}

// Socket to socket between plain TCP sockets; returns the bytes moved or the first error.
// The first `memoryShare` bytes of each burst (bytes moved between two waits for the source), or
// of the whole copy with `startOnly`, go through a block of the pool, the rest is spliced through
// a pipe. A block is taken only once
// bytes are there and goes back after each write: what the destination cannot take yet waits in
// the pipe. The pipe is taken once bytes are there and given back when the source runs dry.
Awaitable<Result<int64_t>> SocketCopy(Ends& e, TcpConn& src, TcpConn& dst, bool closesAtEnd,
                                      bool idleAtStart, size_t memoryShare, bool startOnly) {
  int64_t total = 0;
  if (auto s = src.CanRead(); !s) co_return Fail(s.error());
  if (idleAtStart) {
    if (auto s = co_await src.WaitReadableAfterAgain(); !s) co_return Fail(s.error());
  }
  Pipe pipe;
  size_t burst = 0;
  size_t full_chunks = 0;  // spliced in a row, each (nearly) as large as asked
  bool grow_refused = false;
  std::optional<bool> near_peers;  // asked once, after kNearCheckAfter
  for (;;) {
    const bool memory = (startOnly ? static_cast<size_t>(total) : burst) < memoryShare;
    pool::ScopedSlice block;
    ssize_t in;
    if (memory) {
      // A read finds out by itself whether bytes wait: no readiness probe before it.
      block = pool::ScopedSlice(kMemoryChunk);
      in = ::recv(src.NativeHandle(), block.data(), kMemoryChunk, MSG_DONTWAIT);
    } else {
      // With an idle pipe of the pool at hand, the splice itself asks whether bytes wait (no
      // readiness probe before it); otherwise no pipe is made before bytes are there.
      if (!pipe.IsOpen() && !pipe.TakePooled()) {
        if (auto s = co_await src.WaitReadable(); !s) co_return Fail(s.error());
        if (auto s = pipe.Open(); !s) co_return Fail(s.error());
      }
      in = ::splice(src.NativeHandle(), nullptr, pipe.WriteEnd(), nullptr, pipe.Chunk(),
                    SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    }
    if (in == 0) co_return total;
    if (in < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        // An idle direction holds neither block nor pipe: it waits on the socket alone.
        block.Reset();
        pipe.Release();
        burst = 0;
        full_chunks = 0;
        if (auto s = co_await src.WaitReadableAfterAgain(); !s) co_return Fail(s.error());
        continue;
      }
      co_return Fail(SpliceError(err, src));
    }
    size_t n = static_cast<size_t>(in);
    CountRead(e, n);
    // A short first chunk is often a whole answer with the peer's end right behind it. Asking
    // for more before writing costs nothing extra (the loop would ask next anyway), and when the
    // end is there the bytes leave held back, so that the half-close that follows carries them
    // in one segment with the FIN: one packet and one wake-up of the receiver fewer.
    const size_t chunk = memory ? kMemoryChunk : pipe.Chunk();
    bool ended = false;
    bool drained = false;
    int failed = 0;  // reported once these bytes are out; the kernel reports a reset only once
    if (closesAtEnd && total == 0 && n < chunk) {
      ssize_t more = memory ? ::recv(src.NativeHandle(), block.data() + n, chunk - n, MSG_DONTWAIT)
                            : ::splice(src.NativeHandle(), nullptr, pipe.WriteEnd(), nullptr,
                                       chunk - n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (more > 0) {
        CountRead(e, static_cast<size_t>(more));
        n += static_cast<size_t>(more);
      } else if (more < 0) {
        // EAGAIN: the socket is drained, or the pipe full (then the wait below returns at once).
        if (errno == EAGAIN) {
          drained = true;
        } else if (errno != EINTR) {
          failed = errno;
        }
      }
      ended = more == 0;
    }
    burst += n;
    if (!near_peers && static_cast<size_t>(total) + n >= kNearCheckAfter) {
      const bool near_dst = Near(dst);
      near_peers = near_dst && Near(src);
      if (near_dst) {
        BoundUnsent(e, dst, UnlessSystemTighter(kNearUnsentLimit));
        if (OnThisHost(dst)) StopPacing(dst);
      }
    }
    if (near_peers.value_or(false)) CountNearBytes(n);
    if (memory) {
      if (auto s = co_await WriteBlock(e, block.data(), n, pipe, dst, ended, total); !s) {
        co_return Fail(s.error());
      }
      block.Reset();
    } else {
      pipe.buffered = n;
      // A pipe holds one page of a segment per slot, so a chunk that starts within a page can
      // come short of the last page though more bytes wait: nearly full counts as full.
      full_chunks = n + chunk / 4 >= chunk ? full_chunks + 1 : 0;
    }
    if (auto s = co_await FlushPipe(e, pipe, dst, ended, total); !s) co_return Fail(s.error());
    if (ended) co_return total;
    if (failed != 0) co_return Fail(SpliceError(failed, src));
    if (drained) {
      pipe.Release();
      burst = 0;
      full_chunks = 0;
      if (auto s = co_await src.WaitReadableAfterAgain(); !s) co_return Fail(s.error());
    } else if (full_chunks >= kGrowAfterChunks && !pipe.IsGrown() && !grow_refused) {
      pipe.Grow(grow_refused);
    }
  }
}

// Follows `conn`'s Upstream chain while `replaceable` holds for each layer, collecting the
// ByteCounters of the layers stepped around.
template <typename List>
Conn* UnwrapWhile(Conn* conn, bool (Layer::*replaceable)() const, List* counters) {
  while (conn != nullptr && (conn->*replaceable)()) {
    Conn* up = conn->UpstreamConn();
    if (up == nullptr) break;
    if (counters != nullptr) {
      if (auto* c = LayerCast<ByteCounter>(conn)) counters->push_back(c);
    }
    conn = up;
  }
  return conn;
}

}  // namespace

Conn* UnwrapReader(Conn* conn, std::vector<ByteCounter*>* counters) {
  return UnwrapWhile(conn, &Layer::ReaderReplaceable, counters);
}

Conn* UnwrapWriter(Conn* conn, std::vector<ByteCounter*>* counters) {
  return UnwrapWhile(conn, &Layer::WriterReplaceable, counters);
}

namespace detail {
size_t PooledSplicePipes() {
  PipePool* pool = PipePool::Mine();
  return pool != nullptr ? pool->Size() : 0;
}
SplicePipeGrowth SetSplicePipeGrowth(SplicePipeGrowth growth) {
  return PipeGrowth::Shared().Set(growth);
}
size_t GrownSplicePipePages() {
  return PipeGrowth::Shared().Used();
}
size_t PeakGrownSplicePipePages() {
  return PipeGrowth::Shared().Peak();
}
int UnsentLimitBytes() {
  return UnlessSystemTighter(kUnsentLimit);
}
int NearUnsentLimitBytes() {
  return UnlessSystemTighter(kNearUnsentLimit);
}
std::chrono::microseconds SetNearRoundTrip(std::chrono::microseconds bound) {
  return std::chrono::microseconds(
      gNearRoundTripMicros.exchange(static_cast<uint32_t>(bound.count())));
}
}  // namespace detail

namespace {

// True when unwrapping now gives other ends than `e`, or no longer asks for a recheck. Out of
// Copy's frame: a second `Ends` there would be kept by every idle copy.
bool UnwrapsElsewhere(Conn& destination, Conn& source, const Ends& e) {
  const Ends again = Unwrap(destination, source);
  return again.src != e.src || again.dst != e.dst || !again.recheck;
}

// Writes `first` and whatever else the source's layer still holds undelivered; adds the bytes to
// `total`.
Awaitable<Status> WriteCachedFrom(Ends& e, buf::IOBuffer first, int64_t& total) {
  buf::IOBuffer cached = std::move(first);
  do {
    size_t n = cached.Len();
    CountRead(e, n);
    if (auto s = co_await e.dst->WriteBuffer(std::move(cached)); !s) co_return Fail(s.error());
    CountWrite(e, n);
    total += static_cast<int64_t>(n);
    cached = e.src->ReadCached();
  } while (cached.HasStorage() && !cached.IsEmpty());
  co_return Status{};
}

// The writing of what the layer where unwrapping stopped still holds, or nothing when it holds
// none. Not a coroutine: the held buffer lives in the writing's frame, not in Copy's, which an
// idle copy keeps.
std::optional<Awaitable<Status>> WriteCached(Ends& e, int64_t& total) {
  buf::IOBuffer cached = e.src->ReadCached();
  if (!cached.HasStorage() || cached.IsEmpty()) return std::nullopt;
  return WriteCachedFrom(e, std::move(cached), total);
}

// The write of `chunk`, which it takes. Not a coroutine: the argument moved into the write is
// made here, not in the awaiting frame.
Awaitable<Status> WriteChunk(Conn& dst, buf::IOBuffer& chunk) {
  return dst.WriteBuffer(std::move(chunk));
}

// A chunk of the plain socket `src` read at once, without waiting: a buffer without storage when
// nothing is there yet. Read through the socket's worker, every chunk cost a readiness probe
// before it and a trip through the worker's queue after it; a bulk source's reads mostly fill the
// chunk, so the probe found bytes nearly every time.
Result<buf::IOBuffer> ReadAtOnce(TcpConn& src, const ReadWaitOptions& room) {
  buf::IOBuffer chunk = room.NewBuffer(kStreamChunkSize);
  if (chunk.FreeLen() == 0) return Fail(ErrShortBuffer());
  auto n = src.ReadNow(chunk.FreeBytes());
  if (!n) return Fail(n.error());
  if (*n == 0) return buf::IOBuffer();
  chunk.Extend(*n);
  room.PostReturn(chunk);
  return chunk;
}

// A chunk of a source that is no read waiter, read once it is readable.
Awaitable<Result<buf::IOBuffer>> ReadChunk(Conn& src, ReadWaitOptions room) {
  buf::IOBuffer chunk = room.NewBuffer(kStreamChunkSize);
  if (auto s = co_await src.ReadBuffer(chunk); !s) co_return Fail(s.error());
  room.PostReturn(chunk);
  co_return chunk;
}

// The source's next chunk, from its read waiter when it has one.
Awaitable<Result<buf::IOBuffer>> NextChunk(StreamReadWaiter* waiter, Conn& src,
                                           const ReadWaitOptions& room) {
  if (waiter != nullptr) return waiter->WaitReadBuffer();
  return ReadChunk(src, room);
}

// The wait for the source to have bytes, where it can tell: an idle copy waits in it with the
// socket's frame alone, not inside a reader's.
std::optional<Awaitable<Status>> WaitIdle(StreamReadWaiter* waiter, SocketReadiness* readiness) {
  if (waiter != nullptr) return waiter->WaitIdle();
  if (readiness != nullptr) return readiness->WaitReadable();
  return std::nullopt;
}

}  // namespace

// Every local of a coroutine, and every temporary that lives across one of its waits, has a slot
// of its own in its frame for the frame's whole life, and an idle copy keeps its frame for as long
// as its connection lives: buffers that the loop does not wait with are left to the helpers above.
Awaitable<Result<int64_t>> Copy(Conn& destination, Conn& source, CopyOptions options) {
  int64_t total = 0;
  for (;;) {
    Ends e = Unwrap(destination, source);

    // Undelivered bytes of the layer where unwrapping stopped go out first; that layer may
    // then become transparent, so unwrap again. Once they are out it is asked again: finding
    // none left, it lets go of what held them (a reader's block), which it would otherwise keep
    // for the connection's life once the unwrapping steps around it.
    if (auto cached = WriteCached(e, total)) {
      if (auto s = co_await std::move(*cached); !s) co_return Fail(s.error());
      continue;
    }

    auto* tcp_src = LayerCast<TcpConn>(e.src);
    auto* tcp_dst = LayerCast<TcpConn>(e.dst);
    if (options.allow_splice && tcp_src != nullptr && tcp_dst != nullptr && !e.recheck) {
      const bool memory = options.copy_through_memory || options.start_through_memory;
      auto n = co_await SocketCopy(e, *tcp_src, *tcp_dst, options.closes_destination_at_end,
                                   options.source_idle_at_start, memory ? kMemoryShare : 0,
                                   !options.copy_through_memory);
      if (!n) co_return Fail(n.error());
      co_return total + *n;
    }

    StreamReadWaiter* waiter = FindStreamReadWaiter(e.src);
    auto* readiness = LayerCast<SocketReadiness>(e.src);
    ReadWaitOptions room = CalculateHeadroom(e.dst);
    if (waiter != nullptr) waiter->InitializeReadWaiter(room);
    for (;;) {
      const bool turn = ++e.since_turn >= kChunksPerTurn;
      if (turn) e.since_turn = 0;
      Result<buf::IOBuffer> chunk = buf::IOBuffer();
      if (auto* socket = waiter == nullptr && !turn ? LayerCast<TcpConn>(e.src) : nullptr) {
        chunk = ReadAtOnce(*socket, room);
        if (chunk && !chunk->HasStorage()) {
          // Nothing there: wait holding no buffer (the worker's other work runs meanwhile), then
          // read at once again.
          if (auto s = co_await socket->WaitReadableAfterAgain(); !s) co_return Fail(s.error());
          e.since_turn = 0;
          continue;
        }
      } else {
        if (auto idle = WaitIdle(waiter, readiness)) {
          if (auto s = co_await std::move(*idle); !s) co_return Fail(s.error());
        }
        chunk = co_await NextChunk(waiter, *e.src, room);
      }
      if (!chunk) {
        if (Is(chunk.error(), ErrEOF())) co_return total;
        co_return Fail(chunk.error());
      }
      size_t n = chunk->Len();
      if (n > 0) {
        CountRead(e, n);
        if (auto s = co_await WriteChunk(*e.dst, *chunk); !s) co_return Fail(s.error());
        CountWrite(e, n);
        total += static_cast<int64_t>(n);
      }
      if (e.recheck && UnwrapsElsewhere(destination, source, e)) break;
    }
  }
}

}  // namespace tessik::net
