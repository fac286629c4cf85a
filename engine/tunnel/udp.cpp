#include "tunnel/udp.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/net/copy.h"
#include "common/net/socket_conn.h"
#include "common/net/udp_batch.h"
#include "common/pool/frames.h"
#include "common/sync/channel.h"
#include "common/sync/latch.h"
#include "common/utils/global_id.h"
#include "context/context.h"
#include "log/log.h"
#include "tunnel/nat.h"
#include "tunnel/retry.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/tunnel.h"
#include "tunnel/udp_queue.h"

namespace tessik::tunnel {

namespace {

using constant::Metadata;
using constant::MetadataPtr;
using constant::PacketAdapterPtr;
using constant::PacketSenderPtr;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr auto kFlowDialTimeout = std::chrono::seconds(5);
// Packets of one flow written with one call at most.
constexpr size_t kSendBatch = 64;
// Replies a flow writes back before the other tasks of its worker get a turn.
constexpr size_t kRepliesPerTurn = 64;

class SteadyFlowClock final : public FlowClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  Task<Status> SleepUntil(TimePoint when) override { return tessik::SleepUntil(when); }
};

std::atomic<std::shared_ptr<FlowClock>> gClock;

std::shared_ptr<FlowClock> CurrentClock() {
  if (auto clock = gClock.load()) return clock;
  static const auto steady = std::make_shared<SteadyFlowClock>();
  return steady;
}

// When a flow last saw a packet in either direction. Shared by the flow's send path, its reply
// loop and its idle watch, which all run on the flow's worker; the stamp is atomic all the same
// because the clock may be read from a test thread.
struct FlowIdle {
  explicit FlowIdle(std::shared_ptr<FlowClock> c) : clock(std::move(c)) { Touch(); }
  void Touch() { last.store(clock->Now().time_since_epoch().count()); }
  TimePoint Last() const { return TimePoint(TimePoint::duration(last.load())); }

  std::shared_ptr<FlowClock> clock;
  std::atomic<TimePoint::rep> last{0};
  std::atomic<bool> expired{false};
  sync::Latch ended{1};  // reaches zero when the reply loop has left
};

// What a flow's writes may step around: the system socket under the layers that let a writer
// past, and the counters among them. Found once per flow (a failing cast from the virtual base
// walks the whole class graph: thousands of instructions per layer and packet at low rates),
// again before each batch only while a layer says its answer may still change.
struct WritePath {
  std::vector<net::ByteCounter*> counters;
  net::UdpConn* udp = nullptr;
  bool recheck = false;
};

WritePath FindWritePath(constant::PacketConn& conn) {
  WritePath path;
  net::Layer* layer = &conn;
  for (;;) {
    if (auto* p = net::LayerCast<net::PossiblyReplaceableWriter>(layer)) {
      path.recheck = path.recheck || p->WriterPossiblyReplaceable();
    }
    if (!layer->WriterReplaceable() || layer->Upstream() == nullptr) break;
    if (auto* c = net::LayerCast<net::ByteCounter>(layer)) path.counters.push_back(c);
    layer = layer->Upstream();
  }
  path.udp = net::LayerCast<net::UdpConn>(layer);
  return path;
}

// Writes a flow's batch in order; gives the count that went out (one that fails is lost, as a
// datagram may be). When every layer above the system socket may be stepped around on the
// write side, the batch goes out with sendmmsg and the layers' counters see its bytes;
// otherwise, and for what a full send buffer leaves, packet by packet through the layers.
Task<size_t> WriteEach(constant::PacketConn& conn, WritePath& path,
                       std::span<const net::OutDatagram> packets, bool& segment) {
  if (path.recheck) path = FindWritePath(conn);
  size_t done = 0;
  size_t sent = 0;
  if (auto* udp = path.udp; udp != nullptr && !udp->Closed()) {
    // One the system refuses on its own is lost, as a datagram may be.
    auto tally =
        net::SendDatagrams(udp->NativeHandle(), packets, segment, net::OnRefusal::kLoseOne);
    done = tally.done;
    sent = tally.sent;
    for (auto* c : path.counters) c->CountWrite(tally.bytes);
  }
  for (; done < packets.size(); ++done) {
    if (co_await conn.WriteTo(packets[done].bytes, *packets[done].to)) ++sent;
  }
  co_return sent;
}

class PacketSenderImpl;

}  // namespace
}  // namespace tessik::tunnel

// A flow's Send is a coroutine per packet: its frame comes from the worker's cache.
template <>
inline constexpr bool tessik::pool::kPooledFrames<tessik::tunnel::PacketSenderImpl> = true;

namespace tessik::tunnel {
namespace {

class PacketSenderImpl final : public constant::PacketSender {
 public:
  explicit PacketSenderImpl(std::shared_ptr<FlowIdle> idle) : idle_(std::move(idle)) {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~PacketSenderImpl() override { Close(); }

  void AddMapping(const Metadata& origin, const Metadata& target) override {
    std::unique_lock lock(mappingMutex_);
    // Only usable entries are kept: an unset address is no answer for either direction.
    if (target.DstIP.IsValid()) {
      auto& to = originToTarget_[origin.String()];
      if (!to.IsValid()) to = target.DstIP;
    }
    if (target.DstIP.IsValid() && origin.DstIP.IsValid()) {
      auto& from = targetToOrigin_[target.DstIP];
      if (!from.IsValid()) from = origin.DstIP;
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    cancel_();
    ch_.Close();
    while (auto packet = ch_.TryReceive()) (*packet)->Drop();
  }

  Task<Status> DoSniff(MetadataPtr) override { co_return Status{}; }

  // Takes what the queue holds, up to a batch, and writes it out in one go: under load the
  // packets of a flow cost one system call per batch, not one each.
  Task<void> Process(std::shared_ptr<constant::PacketConn> conn,
                     std::shared_ptr<constant::WriteBackProxy> writeBack) override {
    std::vector<PacketAdapterPtr> batch;
    std::vector<net::Addr> targets;
    std::vector<net::OutDatagram> out;
    WritePath path = FindWritePath(*conn);
    for (;;) {
      auto first = co_await ch_.Receive();
      if (!first) co_return;
      batch.push_back(std::move(*first));
      while (batch.size() < kSendBatch) {
        auto more = ch_.TryReceive();
        if (!more) break;
        batch.push_back(std::move(*more));
      }
      // Replies follow the newest packet the flow has taken.
      if (writeBack) writeBack->UpdateWriteBack(batch.back());
      targets.resize(batch.size());
      for (size_t i = 0; i < batch.size(); ++i) {
        targets[i] = KnownTarget(*batch[i]->Metadata());
        if (!targets[i].IsValid()) targets[i] = co_await ResolveTarget(*conn, *batch[i]);
      }
      for (size_t i = 0; i < batch.size(); ++i) {
        if (targets[i].IsValid()) out.push_back({batch[i]->Data(), &targets[i]});
      }
      if (!out.empty() && co_await WriteEach(*conn, path, out, segment_) > 0) idle_->Touch();
      for (auto& packet : batch) packet->Drop();
      batch.clear();
      out.clear();
    }
  }

  net::IpAddr RestoreReadFrom(const net::IpAddr& ip) override {
    std::shared_lock lock(mappingMutex_);
    auto it = targetToOrigin_.find(ip);
    return it == targetToOrigin_.end() ? ip : it->second;
  }

  Task<void> Send(PacketAdapterPtr packet) override {
    PacketAdapterPtr queued = packet;
    if (closed_.load()) {
      packet->Drop();
      co_return;
    }
    if (ch_.TrySend(std::move(queued))) co_return;
    // The flow's loop runs on the caller's worker, so a full queue mostly means the loop has
    // not had its turn while the caller handed over a burst: give it one before dropping.
    // A loop that is still behind after that waits on its outbound, and the packet is lost
    // for this flow alone.
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    queued = packet;
    if (closed_.load() || !ch_.TrySend(std::move(queued))) packet->Drop();
  }

 private:
  // The target of a packet whose destination the flow has met before; none otherwise.
  net::Addr KnownTarget(const Metadata& m) {
    if (lastTarget_.IsValid() && m.Host == lastHost_ && m.DstIP == lastDstIP_) {
      // A flow mostly sends to one destination: its answer is known without building the
      // map's key for every packet (a mapping, once made, never changes).
      return net::Addr::Udp(lastTarget_, m.DstPort);
    }
    std::shared_lock lock(mappingMutex_);
    auto it = originToTarget_.find(m.String());
    if (it == originToTarget_.end() || !it->second.IsValid()) return {};
    Remember(m, it->second);
    return net::Addr::Udp(it->second, m.DstPort);
  }

  // Resolves a new destination and remembers it; none (the packet is dropped) when it does
  // not resolve to a usable address.
  Task<net::Addr> ResolveTarget(constant::PacketConn& conn, const constant::PacketAdapter& packet) {
    const Metadata& m = *packet.Metadata();
    auto copy = m.Clone();
    (void)PreHandleMetadata(*copy);
    copy = constant::Pure(copy);
    if (!copy->Host.empty()) {
      if (auto st = co_await conn.ResolveUDP(ctx_, copy); !st) {
        log::Warnln("[UDP] Resolve Ip error: {}", st.error().Text());
        co_return net::Addr{};
      }
    }
    if (!copy->DstIP.IsValid()) {
      log::Warnln("[UDP] Destination ip not valid: {}", DumpMetadata(*copy));
      co_return net::Addr{};
    }
    AddMapping(m, *copy);
    co_return net::Addr::Udp(copy->DstIP, copy->DstPort);
  }

  void Remember(const Metadata& origin, const net::IpAddr& target) {
    lastHost_ = origin.Host;
    lastDstIP_ = origin.DstIP;
    lastTarget_ = target;
  }

  std::shared_ptr<FlowIdle> idle_;
  // Runs of the flow's datagrams may go as one segmented send; cleared where they cannot.
  bool segment_ = true;
  context::ContextPtr ctx_;
  context::CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  sync::Channel<PacketAdapterPtr> ch_{kPacketSenderQueueSize};
  // Guards both maps; the send path writes, the reply loop reads.
  std::shared_mutex mappingMutex_;
  std::unordered_map<std::string, net::IpAddr> originToTarget_;
  std::unordered_map<net::IpAddr, net::IpAddr, net::IpAddrHash> targetToOrigin_;
  // The last origin the send path looked up and its target; the send path's own.
  std::string lastHost_;
  net::IpAddr lastDstIP_;
  net::IpAddr lastTarget_;
};

// A reply the client's side could not take for now (its socket's send buffer full, the system
// short of buffers): that one datagram is lost, as datagrams may be. Ending the flow for it
// would give the client's next packet a new flow, and the server a new source port.
bool LostOnTheWay(const Error& err) {
  // Sockets report errno values, Asio's the system's codes.
  for (const auto* category : {&std::generic_category(), &std::system_category()}) {
    for (int code : {EAGAIN, EWOULDBLOCK, ENOBUFS}) {
      if (IsCode(err, std::error_code(code, *category))) return true;
    }
  }
  return false;
}

// Ends the flow's reply loop once the flow has been idle for the time-out, or returns when the
// loop ended for another reason.
Task<void> WatchIdle(std::shared_ptr<FlowIdle> idle, std::shared_ptr<constant::PacketConn> conn) {
  using boost::asio::experimental::awaitable_operators::operator||;
  for (;;) {
    const TimePoint due = idle->Last() + kUDPIdleTimeout;
    if (idle->clock->Now() >= due) {
      idle->expired.store(true);
      // Ends a read in progress at once; the loop sees the flag before its next read. A
      // connection that cannot take a deadline is closed instead.
      if (!conn->SetReadDeadline(net::Clock::now())) (void)conn->Close();
      co_return;
    }
    auto which = co_await (idle->clock->SleepUntil(due) || idle->ended.Wait());
    if (which.index() == 1) co_return;
  }
}

// A worker's batch for the next reply loop that needs one, its blocks given back: the flows of
// a worker mostly wait in turn, so one that wakes for a reply takes it instead of making one.
thread_local std::unique_ptr<net::DatagramBatch> tSpareBatch;

// A flow's replies as they arrive. Where every layer above the system socket may be stepped
// around on the read side, the replies waiting are read with one system call and the layers'
// counters see their bytes; otherwise one at a time through the layers. The batch and its
// blocks are held only while replies come: a flow that waits for its next one holds neither.
class ReplyReader {
 public:
  explicit ReplyReader(constant::PacketConn& conn) : conn_(conn) {
    net::Layer* layer = &conn;
    while (layer->ReaderReplaceable() && layer->Upstream() != nullptr) {
      if (auto* c = dynamic_cast<net::ByteCounter*>(layer)) counters_.push_back(c);
      layer = layer->Upstream();
    }
    udp_ = dynamic_cast<net::UdpConn*>(layer);
  }

  // The next replies, at least one, for the caller to use in place until the next call; fails
  // as a read of the connection does.
  Task<Result<std::span<net::ReceivedDatagram>>> Next() {
    if (udp_ == nullptr) {
      auto reply = co_await conn_.WaitReadFrom();
      if (!reply) co_return Fail(reply.error());
      one_.data = std::move(reply->data);
      one_.from = std::move(reply->from);
      co_return std::span<net::ReceivedDatagram>(&one_, 1);
    }
    for (;;) {
      if (udp_->Closed()) co_return Fail(ErrNetClosing());
      if (!batch_) {
        batch_ = tSpareBatch ? std::move(tSpareBatch) : std::make_unique<net::DatagramBatch>();
      }
      const int n = batch_->Fill(udp_->NativeHandle(), false);
      const int err = n < 0 ? errno : EAGAIN;
      if (n > 0) {
        auto replies = batch_->Pending();
        size_t bytes = 0;
        for (const auto& reply : replies) bytes += reply.data.Len();
        for (auto* c : counters_) c->CountRead(bytes);
        co_return replies;
      }
      if (err == EINTR) continue;
      batch_->ReleaseSpare();
      if (!tSpareBatch) tSpareBatch = std::move(batch_);
      batch_.reset();
      if (err != EAGAIN && err != EWOULDBLOCK) co_return Fail(Error::FromErrno(err));
      // The wait obeys the read deadline, through which the idle watch ends the flow.
      if (auto ready = co_await udp_->WaitReadableAfterAgain(); !ready) {
        co_return Fail(ready.error());
      }
    }
  }

 private:
  constant::PacketConn& conn_;
  net::UdpConn* udp_ = nullptr;
  std::vector<net::ByteCounter*> counters_;
  std::unique_ptr<net::DatagramBatch> batch_;
  net::ReceivedDatagram one_;
};

// The address a reply says it came from, or the dial destination where that is no usable one.
const net::Addr& ReplySource(const net::Addr& from, const net::Addr& dialDestination) {
  if (!from.IsIp()) {
    log::Warnln("[UDP] server returned a {} address {}, using the dial destination {} instead",
                from.Network(), from.String(), dialDestination.String());
    return dialDestination;
  }
  if (!from.Ip().IsValid()) {
    log::Warnln("[UDP] server returned an empty address, using the dial destination {} instead",
                dialDestination.String());
    return dialDestination;
  }
  return from;
}

// The reply loop: reads the outbound's answers and writes them back to the client, as coming
// from the address the client sent to, until the flow is idle or the write-back fails. Replies
// from one source that arrived together go back together where the client's packet can send
// several in one go; the rest, and what such a send leaves, one at a time.
Task<void> HandleUDPToLocal(std::shared_ptr<nat::WriteBackProxy> writeBack,
                            std::shared_ptr<constant::PacketConn> conn, PacketSenderPtr sender,
                            std::string key, net::Addr dialDestination,
                            std::shared_ptr<FlowIdle> idle) {
  // A read finds the next replies without waiting while they arrive faster than they are
  // written back (a download), and the loop would then keep every other task of its worker
  // waiting until the server pauses: it lets them have a turn after each few replies.
  auto executor = co_await asio::this_coro::executor;
  ReplyReader reader(*conn);
  std::vector<std::span<const uint8_t>> payloads;
  size_t sinceTurn = 0;
  bool failed = false;
  while (!failed && !idle->expired.load()) {
    if (sinceTurn >= kRepliesPerTurn) {
      sinceTurn = 0;
      co_await asio::post(executor, asio::use_awaitable);
    }
    auto replies = co_await reader.Next();
    if (!replies) break;
    idle->Touch();
    sinceTurn += replies->size();
    for (size_t i = 0; i < replies->size();) {
      const net::Addr& from = ReplySource((*replies)[i].from, dialDestination);
      payloads.assign(1, (*replies)[i].data.Bytes());
      size_t end = i + 1;
      for (; end < replies->size() && (*replies)[end].from == (*replies)[i].from; ++end) {
        payloads.push_back((*replies)[end].data.Bytes());
      }
      const net::Addr source =
          net::Addr::Udp(sender->RestoreReadFrom(from.Ip().Unmap()).Unmap(), from.Port());
      size_t sent = payloads.size() > 1 ? writeBack->WriteBackBatch(payloads, source) : 0;
      for (; sent < payloads.size() && !failed; ++sent) {
        auto written = co_await writeBack->WriteBack(payloads[sent], source);
        failed = !written && !LostOnTheWay(written.error());
      }
      for (; i < end; ++i) (*replies)[i].data.Release();
      if (failed) break;
    }
  }
  idle->ended.CountDown();
  sender->Close();
  (void)conn->Close();
  auto& table = FlowTable();
  table.RangeForLocalConn(
      key, [&](std::string_view address, const std::shared_ptr<net::PacketConn>& local) {
        log::Debugln("Closing TProxy local conn... lAddr={} rAddr={}", key, address);
        (void)local->Close();
        return true;
      });
  table.Delete(key);
}

struct DialedFlow {
  std::shared_ptr<constant::PacketConn> conn;
  std::shared_ptr<nat::WriteBackProxy> writeBack;
};

// Chooses the flow's policy, dials its packet connection and starts the reply loop.
Task<Result<DialedFlow>> DialFlow(PacketAdapterPtr first, MetadataPtr m, PacketSenderPtr sender,
                                  std::shared_ptr<FlowIdle> idle) {
  if (auto sniffed = co_await sender->DoSniff(m); !sniffed) {
    log::Warnln("[UDP] DoSniff error: {}", sniffed.error().Text());
    co_return Fail(sniffed.error());
  }
  (void)PreHandleMetadata(*m);
  auto choice = co_await ResolveMetadata(m);
  if (choice && choice->proxy == nullptr) {
    choice = Fail(
        Errorf("proxy {} not found", CurrentMode() == TunnelMode::Global ? "GLOBAL" : "DIRECT"));
  }
  if (!choice) {
    log::Warnln("[UDP] Parse metadata failed: {}", choice.error().Text());
    co_return Fail(choice.error());
  }
  constant::ProxyPtr proxy = choice->proxy;
  constant::RulePtr rule = choice->rule;
  MetadataPtr dialMd = constant::Pure(m);

  auto [ctx, cancel] = context::WithTimeout(context::Background(), kFlowDialTimeout);
  auto dial = [proxy, dialMd](
                  context::ContextPtr c) -> Task<Result<std::unique_ptr<constant::PacketConn>>> {
    co_return co_await proxy->ListenPacketContext(std::move(c), dialMd);
  };
  auto onError = [&](const Error& err) { LogMetadataErr(*m, rule, *proxy, err); };
  auto pc = co_await Retry<std::unique_ptr<constant::PacketConn>>(ctx, dial, onError);
  cancel();
  if (!pc) co_return Fail(pc.error());
  LogMetadata(*m, rule, **pc);
  std::shared_ptr<constant::PacketConn> tracked =
      statistic::NewUDPTracker(std::move(*pc), statistic::DefaultManager(), m, rule, 0, 0, true);
  sender->AddMapping(*first->Metadata(), *dialMd);
  const net::Addr dialDestination = net::Addr::Udp(dialMd->DstIP.Unmap(), dialMd->DstPort);
  auto writeBack = nat::NewWriteBackProxy(first);

  // The flow's tasks share its worker, so the outbound is only ever touched from one thread.
  auto executor = co_await asio::this_coro::executor;
  auto replies = [writeBack, tracked, sender, key = first->Key(), dialDestination,
                  idle]() -> Task<void> {
    co_await HandleUDPToLocal(writeBack, tracked, sender, key, dialDestination, idle);
  };
  Spawn(executor, std::move(replies));
  auto watch = [idle, tracked]() -> Task<void> { co_await WatchIdle(idle, tracked); };
  Spawn(executor, std::move(watch));
  co_return DialedFlow{tracked, writeBack};
}

Task<void> RunFlow(PacketAdapterPtr first, MetadataPtr m, PacketSenderPtr sender,
                   std::shared_ptr<FlowIdle> idle) {
  auto dialed = co_await DialFlow(first, m, sender, idle);
  if (!dialed) {
    idle->ended.CountDown();
    sender->Close();
    FlowTable().Delete(first->Key());
    co_return;
  }
  co_await sender->Process(dialed->conn, dialed->writeBack);
}

// One coroutine per packet, its frame from the worker's cache.
Task<void> HandleUDPConn(pool::PooledFrame, PacketAdapterPtr packet) {
  const MetadataPtr& m = packet->Metadata();
  if (!IsHandle(m->Type)) {
    packet->Drop();
    co_return;
  }
  if (!m->Valid()) {
    packet->Drop();
    log::Warnln("[Metadata] not valid: {}", DumpMetadata(*m));
    co_return;
  }
  FixMetadata(*m);
  if (auto pre = CheckPreHandle(*m); !pre) {
    packet->Drop();
    log::Debugln("[Metadata PreHandle] error: {}", pre.error().Text());
    co_return;
  }
  std::shared_ptr<FlowIdle> idle;
  auto entry = FlowTable().GetOrCreate(packet->Key(), [&] {
    // A sniffer names the flow's destination in its first packet's metadata, which the
    // inbound may share with the packets after it (m refers to the packet's).
    packet->OwnMetadata();
    idle = std::make_shared<FlowIdle>(CurrentClock());
    PacketSenderPtr sender = std::make_shared<PacketSenderImpl>(idle);
    if (auto sniffer = ActiveSniffer()) sender = sniffer->UDPSniff(*packet, std::move(sender));
    return sender;
  });
  if (!entry.loaded) {
    auto flow = [packet, m = m->Clone(), sender = entry.sender, idle]() -> Task<void> {
      co_await RunFlow(packet, m, sender, idle);
    };
    // The flow lives on the worker its packets are queued on: a packet then reaches the
    // outbound without waking another thread.
    auto executor = co_await asio::this_coro::executor;
    Spawn(executor, std::move(flow));
  }
  co_await entry.sender->Send(packet);
}

// The worker queues, made on the first packet and kept for the life of the process (the
// workers never stop, so neither may what they wait on).
std::vector<std::unique_ptr<PacketQueue>>& WorkerQueues() {
  static auto* queues = [] {
    auto* made = new std::vector<std::unique_ptr<PacketQueue>>();
    const size_t n = UDPWorkerCount();
    for (size_t i = 0; i < n; ++i) {
      made->push_back(std::make_unique<PacketQueue>(kUDPWorkerQueueSize, kUDPWorkerQueueBytes));
    }
    for (size_t i = 0; i < n; ++i) {
      auto* queue = (*made)[i].get();
      auto worker = [queue]() -> Task<void> {
        std::vector<PacketAdapterPtr> batch;
        for (;;) {
          co_await queue->TakeAll(batch);
          for (auto& packet : batch) co_await HandleUDPConn({}, std::move(packet));
        }
      };
      Spawn(Workers::Default().Next(), std::move(worker));
    }
    return made;
  }();
  return *queues;
}

// The wakes of UDP workers that a reader's hand-offs have held back. A worker woken for every
// packet that lands in its empty queue takes one packet per wake, and where the reader and the
// workers share a core each wake is a switch between threads; held back, a worker is woken once
// per burst and takes it whole. They are released after a few hand-offs, and when the reader's
// worker runs anything else (a reader that waits for its socket or for room), so a packet
// waits at most that long. Each worker thread's own.
struct HeldWakes {
  void Release() {
    handed = 0;
    if (latches.empty()) return;
    auto due = std::move(latches);
    latches.clear();
    for (auto& latch : due) latch->CountDown();
  }
  std::vector<std::shared_ptr<sync::Latch>> latches;
  size_t handed = 0;  // hand-offs since the first wake was held
  bool releasePosted = false;
};
thread_local HeldWakes tHeldWakes;
constexpr size_t kHandOffsPerWake = 16;

PacketQueue& QueueOf(const constant::PacketAdapter& packet) {
  auto& queues = WorkerQueues();
  return *queues[utils::MapHash(packet.Key()) % queues.size()];
}

}  // namespace

void SetFlowClock(std::shared_ptr<FlowClock> clock) {
  gClock.store(std::move(clock));
}

size_t UDPWorkerCount() {
  // The cores the process may run on, not the machine's: under taskset or a cpuset the
  // workers would otherwise outnumber the cores.
  return std::max<size_t>(4, UsableCores());
}

nat::Table& FlowTable() {
  static auto* table = new nat::Table();  // lives as long as the workers that use it
  return *table;
}

constant::PacketSenderPtr NewPacketSender() {
  return std::make_shared<PacketSenderImpl>(std::make_shared<FlowIdle>(CurrentClock()));
}

void HandleUDPPacket(std::unique_ptr<constant::UDPPacket> packet, MetadataPtr metadata) {
  auto adapter = constant::NewPacketAdapter(std::move(packet), std::move(metadata));
  PacketAdapterPtr queued = adapter;
  if (!QueueOf(*adapter).TryPushBurst(queued)) adapter->Drop();
}

namespace {

// HandOffUDPPacket's coroutine: one per packet, its frame from the reader's cache.
Task<void> HandOff(pool::PooledFrame, std::unique_ptr<constant::UDPPacket> packet,
                   MetadataPtr metadata) {
  auto adapter = constant::NewPacketAdapter(std::move(packet), std::move(metadata));
  auto& queue = QueueOf(*adapter);
  std::shared_ptr<sync::Latch> wake;
  if (queue.TryPush(adapter, wake)) {
    HeldWakes& held = tHeldWakes;
    if (wake) held.latches.push_back(std::move(wake));
    if (held.latches.empty()) co_return;
    if (++held.handed >= kHandOffsPerWake) {
      held.Release();
    } else if (!held.releasePosted) {
      held.releasePosted = true;
      auto executor = co_await asio::this_coro::executor;
      asio::post(executor, [] {
        tHeldWakes.releasePosted = false;
        tHeldWakes.Release();
      });
    }
    co_return;
  }
  // The worker is behind: the caller's reader waits here with this one packet, and the next
  // datagrams wait in its socket's buffer, unread and unbuilt.
  tHeldWakes.Release();
  co_await queue.Push(std::move(adapter));
}

}  // namespace

Task<void> HandOffUDPPacket(std::unique_ptr<constant::UDPPacket> packet, MetadataPtr metadata) {
  return HandOff({}, std::move(packet), std::move(metadata));
}

Task<void> HandOffUDPPacketHere(std::unique_ptr<constant::UDPPacket> packet, MetadataPtr metadata) {
  co_await HandleUDPConn({}, constant::NewPacketAdapter(std::move(packet), std::move(metadata)));
}

}  // namespace tessik::tunnel
