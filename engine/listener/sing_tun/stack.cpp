#include "listener/sing_tun/stack.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "adapter/inbound/listen.h"
#include "common/buf/io_buffer.h"
#include "common/net/socket_conn.h"
#include "component/dialer/dialer.h"
#include "listener/netstack/ip.h"
#include "listener/netstack/netstack.h"
#include "listener/stream/server.h"
#include "log/log.h"

namespace tessik::listener::sing_tun {

namespace {

using netstack::ip::AddrOf;
using netstack::ip::AdjustChecksum;
using netstack::ip::AdjustPartialChecksum;
using netstack::ip::BuildUdp;
using netstack::ip::Fold;
using netstack::ip::kICMP;
using netstack::ip::kICMPv6;
using netstack::ip::kTCP;
using netstack::ip::kUDP;
using netstack::ip::Load16;
using netstack::ip::Parse;
using netstack::ip::Parsed;
using netstack::ip::PseudoSum;
using netstack::ip::Store16;
using netstack::ip::SumWords;
using netstack::ip::WriteHeader;

// The virtio header before each packet of a device opened for offload: what kind of segment
// follows and where its checksum, left to the kernel, starts. Native byte order.
struct VirtioHdr {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
};
static_assert(sizeof(VirtioHdr) == 10);
constexpr uint8_t kNeedsChecksum = 1;
constexpr uint8_t kGsoTcpV4 = 1;
constexpr uint8_t kGsoTcpV6 = 4;

}  // namespace

net::IpAddr NextAddr(const net::IpAddr& ip) {
  if (ip.Is4()) {
    auto bytes = ip.As4Array();
    for (int i = 3; i >= 0 && ++bytes[static_cast<size_t>(i)] == 0; --i) {
    }
    return net::IpAddr::V4(bytes);
  }
  auto bytes = ip.As16Array();
  for (int i = 15; i >= 0 && ++bytes[static_cast<size_t>(i)] == 0; --i) {
  }
  return net::IpAddr::V6(bytes, ip.Zone());
}

namespace {

// The key of a flow or connection: addresses and ports as bytes, the second pair zero when
// absent. Fixed in size, so that finding a packet's entry allocates nothing.
struct FlowKey {
  std::array<uint8_t, 36> bytes{};
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};
struct FlowKeyHash {
  size_t operator()(const FlowKey& key) const {
    return std::hash<std::string_view>()(
        {reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()});
  }
};
template <typename T>
using FlowMap = std::unordered_map<FlowKey, T, FlowKeyHash>;

FlowKey KeyOf(const net::IpAddr& a, uint16_t ap, const net::IpAddr* b, uint16_t bp) {
  FlowKey key;
  auto ab = a.As6().As16Array();
  std::memcpy(key.bytes.data(), ab.data(), ab.size());
  Store16(key.bytes.data() + 16, ap);
  if (b != nullptr) {
    auto bb = b->As6().As16Array();
    std::memcpy(key.bytes.data() + 18, bb.data(), bb.size());
    Store16(key.bytes.data() + 34, bp);
  }
  return key;
}

// The queue the calling reader thread serves, where what it writes outside a connection (an
// echo, a DNS answer) goes; other threads write those to the first.
thread_local int tTunQueueFd = -1;

struct NatEntry {
  net::IpAddr src;
  uint16_t sport = 0;
  net::IpAddr dst;
  uint16_t dport = 0;
  FlowKey key;
  bool accepted = false;
  bool done = false;
  std::chrono::steady_clock::time_point seen;
  // The device queue both ways of the connection are written to.
  size_t queue = 0;
};

class UdpFlow;

}  // namespace

struct Stack::State : std::enable_shared_from_this<Stack::State> {
  StackOptions options;
  asio::any_io_executor executor;
  net::IpAddr addr4, peer4, addr6, peer6;
  uint16_t listenPort4 = 0, listenPort6 = 0;
  std::unique_ptr<stream::Acceptor> acceptor4, acceptor6;
  // The "gvisor" stack's TCP, in user space; the others' TCP is the kernel's.
  std::shared_ptr<netstack::Netstack> userTcp;
  int wake = -1;
  std::vector<std::thread> readers;  // one per queue of the device
  std::atomic<bool> closed{false};
  std::atomic<bool> echoLogged{false};

  mutable std::mutex natMu;                    // guards nat, natByKey, nextPort
  std::unordered_map<uint32_t, NatEntry> nat;  // family (4/6) << 16 | port
  FlowMap<uint16_t> natByKey;
  uint16_t nextPort = 10000;
  std::atomic<size_t> nextQueue{0};  // the queue of the next connection or UDP flow, in turn

  // Forwarded pings: one socket per application's echo flow (source, destination and
  // identifier), read by a thread of their own, closed after 30 s without an echo.
  struct PingSession {
    int fd = -1;
    bool raw = false;
    bool v6 = false;
    net::IpAddr src, dst;
    uint16_t id = 0;
    std::chrono::steady_clock::time_point last;
  };
  std::mutex pingMu;  // guards pings
  FlowMap<PingSession> pings;
  int pingWake = -1;
  std::thread pinger;
  void ForwardPing(std::span<uint8_t> pkt, const Parsed& p);
  void RunPinger();

  std::mutex flowMu;  // guards flows
  FlowMap<std::shared_ptr<UdpFlow>> flows;

  // A packet to the device; with the virtio header, `hdr` (none: a whole packet with its
  // checksums done).
  void Write(std::span<const uint8_t> pkt, const VirtioHdr* hdr = nullptr) const {
    WritePacket(tTunQueueFd >= 0 ? tTunQueueFd : options.Fds.front(), options.VnetHdr, pkt, hdr);
  }
  // A packet of a connection or flow whose queue is `queue`.
  void WriteOn(size_t queue, std::span<const uint8_t> pkt, const VirtioHdr* hdr = nullptr) const {
    WritePacket(options.Fds[queue], options.VnetHdr, pkt, hdr);
  }
  // The queue of a new connection or flow: each in turn.
  size_t TakeQueue() { return nextQueue.fetch_add(1) % options.Fds.size(); }
  static void WritePacket(int fd, bool vnet, std::span<const uint8_t> pkt, const VirtioHdr* hdr) {
    if (!vnet) {
      (void)::write(fd, pkt.data(), pkt.size());
      return;
    }
    VirtioHdr none{};
    std::array<iovec, 2> iov{
        iovec{const_cast<VirtioHdr*>(hdr != nullptr ? hdr : &none), sizeof(VirtioHdr)},
        iovec{const_cast<uint8_t*>(pkt.data()), pkt.size()}};
    (void)::writev(fd, iov.data(), static_cast<int>(iov.size()));
  }
  // Reads queue `queue`; the first also sweeps the NAT table.
  void Run(int fd, size_t queue);
  // `block` holds the packet; the user-space TCP may keep it (it is then left empty).
  void Process(std::span<uint8_t> pkt, const VirtioHdr& hdr, buf::IOBuffer* block);
  void Tcp(std::span<uint8_t> pkt, const Parsed& p, const VirtioHdr& hdr);
  void Udp(std::span<uint8_t> pkt, const Parsed& p);
  void Icmp(std::span<uint8_t> pkt, const Parsed& p);
  Task<void> Serve(std::unique_ptr<net::Conn> conn, bool v6);
  void Sweep();
  void ForgetFlow(const FlowKey& key, const UdpFlow* flow);
};

namespace {

// One UDP flow as a packet connection: reads give what the application sent (with the
// address it sent to), writes go back to it through the device.
class UdpFlow final : public net::EnhancePacketConn {
 public:
  UdpFlow(std::weak_ptr<Stack::State> stack, asio::any_io_executor executor, FlowKey key,
          net::IpAddr client, uint16_t clientPort, std::chrono::seconds timeout, size_t queue)
      : deviceQueue_(queue),
        stack_(std::move(stack)),
        executor_(executor),
        timer_(executor),
        key_(std::move(key)),
        client_(std::move(client)),
        clientPort_(clientPort),
        timeout_(timeout),
        active_(std::chrono::steady_clock::now()) {}

  // From the device's reader: queue a datagram and wake a waiting read. A read waits only on
  // an empty queue, and its worker runs the wake only after the read has gone to sleep, so
  // only the first datagram into an empty queue needs one: a wake per datagram cost the
  // reader a post and the worker a wake-up each.
  void Push(buf::IOBuffer payload, net::Addr to) {
    bool wasEmpty = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || queuedBytes_ + payload.Cap() > kQueuedBytes) return;
      wasEmpty = queue_.empty();
      queuedBytes_ += payload.Cap();
      queue_.push_back({std::move(payload), std::move(to)});
    }
    if (wasEmpty) Wake();
  }

  // The datagram in the pooled block the reader copied it into: no second copy, and the
  // handler needs no buffer of its own. The worker takes what waits in one go, so the reader
  // and the worker meet on the lock once per batch, not once per datagram.
  net::Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override {
    for (;;) {
      if (!taken_.empty()) {
        auto item = std::move(taken_.front());
        taken_.pop_front();
        co_return net::WaitReadResult{std::move(item.payload), std::move(item.to)};
      }
      std::chrono::steady_clock::time_point until;
      {
        std::lock_guard lock(mu_);
        if (!queue_.empty()) {
          std::swap(queue_, taken_);
          queuedBytes_ = 0;
          active_ = std::chrono::steady_clock::now();
          continue;
        }
        if (closed_) co_return Fail(ErrNetClosing());
        until = active_ + timeout_;
        if (readDeadline_ != net::kNoDeadline) until = std::min(until, readDeadline_);
      }
      if (std::chrono::steady_clock::now() >= until) co_return Fail(ErrTimeout());
      timer_.expires_at(until);
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    auto read = co_await WaitReadFrom();
    if (!read) co_return Fail(read.error());
    const size_t n = read->data.Read(buffer);
    co_return net::ReadFromResult{n, std::move(read->from)};
  }

  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override {
    auto stack = stack_.lock();
    if (!stack || Closed()) co_return Fail(ErrNetClosing());
    if (!to.IsIp()) co_return Fail(Errorf("reply from a name: {}", to.String()));
    net::IpAddr from = to.Ip();
    if (client_.Is4()) from = from.Unmap();
    if (from.Is4() != client_.Is4()) co_return Fail(Errorf("reply of another family: {}", to));
    std::vector<uint8_t> pkt;
    BuildUdp(pkt, from, to.Port(), client_, clientPort_, bytes);
    stack->WriteOn(deviceQueue_, pkt);
    {
      std::lock_guard lock(mu_);
      active_ = std::chrono::steady_clock::now();
    }
    co_return bytes.size();
  }

  Status Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    if (auto stack = stack_.lock()) stack->ForgetFlow(key_, this);
    Wake();
    return {};
  }
  net::Addr LocalAddr() const override { return net::Addr::Udp(client_, clientPort_); }
  Status SetDeadline(net::Deadline t) override { return SetReadDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override {
    {
      std::lock_guard lock(mu_);
      readDeadline_ = t;
    }
    Wake();
    return {};
  }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  // The storage of the datagrams a flow holds before the reader drops the next, as a full
  // socket buffer would; as much again may wait in the worker's batch. Together they hold
  // what the mixed port's UDP socket does: a worker that is not scheduled at once (a loaded
  // machine) would otherwise lose a fast sender's datagrams by the hundred.
  static constexpr size_t kQueuedBytes = 2 << 20;
  struct Item {
    buf::IOBuffer payload;
    net::Addr to;
  };
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The timer is the executor's: its cancel runs there, after a read has armed it.
  void Wake() {
    asio::post(executor_, [self = weak_from_this_()] {
      if (auto flow = self.lock()) flow->timer_.cancel();
    });
  }
  std::weak_ptr<UdpFlow> weak_from_this_() { return self_; }

 public:
  std::weak_ptr<UdpFlow> self_;

 private:
  const size_t deviceQueue_;  // where the replies go
  std::weak_ptr<Stack::State> stack_;
  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  FlowKey key_;
  net::IpAddr client_;
  uint16_t clientPort_;
  std::chrono::seconds timeout_;
  std::mutex mu_;  // guards queue_, queuedBytes_, closed_, active_, readDeadline_
  std::deque<Item> queue_;
  size_t queuedBytes_ = 0;  // the storage of queue_'s datagrams
  // Taken from the queue by the reading worker, its own.
  std::deque<Item> taken_;
  bool closed_ = false;
  // The last time the worker took datagrams or wrote one: the reader does not read the clock
  // per datagram; the flow's idle time counts from then.
  std::chrono::steady_clock::time_point active_;
  net::Deadline readDeadline_ = net::kNoDeadline;
};

// The handler's own hold on a flow: the stack's table keeps it too, so that the reader finds
// it; dropping this hold ends the flow.
class FlowRef final : public net::EnhancePacketConn {
 public:
  explicit FlowRef(std::shared_ptr<UdpFlow> flow) : flow_(std::move(flow)) {}
  ~FlowRef() override { (void)flow_->Close(); }
  net::Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override {
    return flow_->WaitReadFrom();
  }
  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    return flow_->ReadFrom(buffer);
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override {
    return flow_->WriteTo(bytes, to);
  }
  Status Close() override { return flow_->Close(); }
  net::Addr LocalAddr() const override { return flow_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return flow_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return flow_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return flow_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<UdpFlow> flow_;
};

}  // namespace

void Stack::State::ForgetFlow(const FlowKey& key, const UdpFlow* flow) {
  std::lock_guard lock(flowMu);
  auto it = flows.find(key);
  if (it != flows.end() && it->second.get() == flow) flows.erase(it);
}

void Stack::State::Run(int fd, size_t queue) {
  tTunQueueFd = fd;
  // Named for top and perf: each queue's reader is a thread to watch on its own.
  (void)::pthread_setname_np(::pthread_self(), fmt::format("tun-read-{}", queue).c_str());
  const bool sweeps = queue == 0;
  // A segment the kernel hands over whole can be 64 KiB, after its virtio header. It is read
  // into a pooled block, which the user-space TCP may keep for the payload it holds.
  buf::IOBuffer block;
  const size_t skip = options.VnetHdr ? sizeof(VirtioHdr) : 0;
  auto lastSweep = std::chrono::steady_clock::now();
  while (!closed.load()) {
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    int ready = ::poll(fds.data(), fds.size(), 1000);
    if (ready < 0 && errno != EINTR) break;
    if ((fds[1].revents & POLLIN) != 0) break;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    for (int i = 0; i < 256; ++i) {
      if (!block.HasStorage()) block = buf::NewSize(pool::kMaxClassSize - 1);
      VirtioHdr hdr{};
      std::array<iovec, 2> iov{iovec{&hdr, skip}, iovec{block.FreeBytes().data(), block.FreeLen()}};
      ssize_t n = ::readv(fd, skip != 0 ? iov.data() : iov.data() + 1, skip != 0 ? 2 : 1);
      if (n <= 0) break;
      if (static_cast<size_t>(n) <= skip) continue;
      Process(block.FreeBytes().first(static_cast<size_t>(n) - skip), hdr, &block);
    }
    if (userTcp) userTcp->Flush();
    if (!sweeps) continue;
    auto now = std::chrono::steady_clock::now();
    if (now - lastSweep >= std::chrono::seconds(1)) {
      lastSweep = now;
      Sweep();
    }
  }
}

void Stack::State::Process(std::span<uint8_t> pkt, const VirtioHdr& hdr, buf::IOBuffer* block) {
  Parsed p;
  if (!Parse(pkt, p)) return;
  pkt = pkt.first(p.length);
  switch (p.proto) {
    case kTCP:
      if (userTcp) {
        // A checksum left to the device (the kernel's own segment) is not there to check.
        userTcp->Input(pkt, (hdr.flags & kNeedsChecksum) != 0, block);
      } else {
        Tcp(pkt, p, hdr);
      }
      break;
    case kUDP:
      Udp(pkt, p);
      break;
    case kICMP:
    case kICMPv6:
      Icmp(pkt, p);
      break;
    default:
      break;
  }
}

void Stack::State::Tcp(std::span<uint8_t> pkt, const Parsed& p, const VirtioHdr& hdr) {
  if (pkt.size() < p.l4 + 20) return;
  uint8_t* tcp = &pkt[p.l4];
  const uint16_t sport = Load16(tcp);
  const uint16_t dport = Load16(tcp + 2);
  const uint8_t flags = tcp[13];
  const net::IpAddr src = AddrOf(p.src, p.addrLen);
  const net::IpAddr dst = AddrOf(p.dst, p.addrLen);
  const net::IpAddr& self = p.v6 ? addr6 : addr4;
  const net::IpAddr& peer = p.v6 ? peer6 : peer4;
  const uint16_t listenPort = p.v6 ? listenPort6 : listenPort4;
  if (!self.IsValid()) return;
  uint8_t* ipChecksum = p.v6 ? nullptr : &pkt[10];
  uint8_t* tcpChecksum = tcp + 16;

  auto rewrite = [&](const net::IpAddr& newSrc, uint16_t newSport, const net::IpAddr& newDst,
                     uint16_t newDport, size_t queue) {
    std::array<uint8_t, 36> before{}, after{};
    std::memcpy(before.data(), p.src, p.addrLen);
    std::memcpy(before.data() + p.addrLen, p.dst, p.addrLen);
    std::memcpy(before.data() + 2 * p.addrLen, tcp, 4);
    auto s = newSrc.Bytes();
    auto d = newDst.Bytes();
    std::memcpy(after.data(), s.data(), p.addrLen);
    std::memcpy(after.data() + p.addrLen, d.data(), p.addrLen);
    Store16(after.data() + 2 * p.addrLen, newSport);
    Store16(after.data() + 2 * p.addrLen + 2, newDport);
    const size_t addrs = 2 * p.addrLen;
    if (ipChecksum != nullptr) AdjustChecksum(ipChecksum, {before.data(), 8}, {after.data(), 8});
    if ((hdr.flags & kNeedsChecksum) != 0) {
      // The field holds the pseudo-header's sum only, which the device completes: only the
      // addresses are in it.
      AdjustPartialChecksum(tcpChecksum, {before.data(), addrs}, {after.data(), addrs});
    } else {
      AdjustChecksum(tcpChecksum, {before.data(), addrs + 4}, {after.data(), addrs + 4});
    }
    std::memcpy(p.src, after.data(), p.addrLen);
    std::memcpy(p.dst, after.data() + p.addrLen, p.addrLen);
    std::memcpy(tcp, after.data() + addrs, 4);
    WriteOn(queue, pkt, &hdr);
  };

  const uint32_t family = p.v6 ? 6u << 16 : 4u << 16;
  const auto now = std::chrono::steady_clock::now();
  if (src == self && sport == listenPort && dst == peer) {
    // The kernel's answer on a rewritten connection: back to the application, from where it
    // believes it is connected.
    NatEntry entry;
    {
      std::lock_guard lock(natMu);
      auto it = nat.find(family | dport);
      if (it == nat.end()) return;
      it->second.seen = now;
      if ((flags & 0x04) != 0) it->second.done = true;
      entry = it->second;
    }
    rewrite(entry.dst, entry.dport, entry.src, entry.sport, entry.queue);
    return;
  }
  FlowKey key = KeyOf(src, sport, &dst, dport);
  uint16_t natPort = 0;
  size_t queue = 0;
  {
    std::lock_guard lock(natMu);
    auto it = natByKey.find(key);
    if (it != natByKey.end()) {
      natPort = it->second;
      auto& entry = nat[family | natPort];
      entry.seen = now;
      if ((flags & 0x04) != 0) entry.done = true;
      queue = entry.queue;
    } else {
      // Only an opening segment makes an entry; strays of a forgotten connection are dropped.
      if ((flags & 0x12) != 0x02) return;
      for (int tries = 0; tries < 55536 && natPort == 0; ++tries) {
        uint16_t candidate = nextPort;
        nextPort = nextPort == 65535 ? 10000 : static_cast<uint16_t>(nextPort + 1);
        if (!nat.contains(family | candidate)) natPort = candidate;
      }
      if (natPort == 0) return;  // the table is full
      queue = TakeQueue();
      nat[family | natPort] = NatEntry{src, sport, dst, dport, key, false, false, now, queue};
      natByKey.emplace(std::move(key), natPort);
    }
  }
  rewrite(peer, natPort, self, listenPort, queue);
}

void Stack::State::Udp(std::span<uint8_t> pkt, const Parsed& p) {
  if (pkt.size() < p.l4 + 8) return;
  const uint8_t* udp = &pkt[p.l4];
  const uint16_t sport = Load16(udp);
  const uint16_t dport = Load16(udp + 2);
  const size_t udpLen = Load16(udp + 4);
  if (udpLen < 8 || p.l4 + udpLen > pkt.size()) return;
  std::span<const uint8_t> payload(udp + 8, udpLen - 8);
  const net::IpAddr src = AddrOf(p.src, p.addrLen);
  const net::IpAddr dst = AddrOf(p.dst, p.addrLen);
  const auto& handler = options.Handler;
  if (handler->ShouldHijackDns(dst, dport)) {
    log::Debugln("[DNS] hijack udp:{} from {}", net::SocksAddress(dst, dport).String(),
                 net::SocksAddress(src, sport).String());
    std::weak_ptr<State> weak = weak_from_this();
    handler->RelayDnsPacket(std::vector<uint8_t>(payload.begin(), payload.end()),
                            [weak, src, sport, dst, dport](std::span<const uint8_t> answer) {
                              auto self = weak.lock();
                              if (!self || self->closed.load()) return;
                              std::vector<uint8_t> out;
                              BuildUdp(out, dst, dport, src, sport, answer);
                              self->Write(out);
                            });
    return;
  }
  FlowKey key = KeyOf(src, sport, options.EndpointIndependentNat ? nullptr : &dst, dport);
  std::shared_ptr<UdpFlow> flow;
  bool fresh = false;
  asio::any_io_executor flowExecutor;
  {
    std::lock_guard lock(flowMu);
    auto it = flows.find(key);
    if (it != flows.end()) {
      flow = it->second;
    } else {
      // Flows spread over the workers; each one's reads and timer stay on its own.
      flowExecutor = Workers::Default().Next();
      flow = std::make_shared<UdpFlow>(weak_from_this(), flowExecutor, key, src, sport,
                                       options.UDPTimeout, TakeQueue());
      flow->self_ = flow;
      flows.emplace(key, flow);
      fresh = true;
    }
  }
  // Pooled, and never without storage: an empty datagram is passed on as one.
  auto copy = buf::NewSize(std::max<size_t>(payload.size(), 1));
  copy.Write(payload);
  flow->Push(std::move(copy), net::Addr::Udp(dst, dport));
  if (!fresh) return;
  auto serve = [handler, flow, src, sport, dst, dport]() mutable -> Task<void> {
    std::unique_ptr<net::PacketConn> conn(new FlowRef(flow));
    net::SocksAddress source(src, sport);
    net::SocksAddress destination(dst, dport);
    co_await handler->NewPacketConnection(std::move(conn), std::move(source),
                                          std::move(destination));
  };
  Spawn(flowExecutor, std::move(serve));
}

void Stack::State::Icmp(std::span<uint8_t> pkt, const Parsed& p) {
  if (pkt.size() < p.l4 + 8) return;
  uint8_t* icmp = &pkt[p.l4];
  const uint8_t request = p.v6 ? 128 : 8;
  const uint8_t reply = p.v6 ? 129 : 0;
  if (icmp[0] != request || icmp[1] != 0) return;
  const net::IpAddr src = AddrOf(p.src, p.addrLen);
  const net::IpAddr dst = AddrOf(p.dst, p.addrLen);
  if (!options.Handler->AnswerPingLocally(dst)) {
    ForwardPing(pkt, p);
    return;
  }
  if (!echoLogged.exchange(true)) {
    log::Infoln("[ICMP] {} {} --> {} using fake ping echo", p.v6 ? "icmpv6" : "icmp", src.String(),
                dst.String());
  }
  std::array<uint8_t, 2> before{icmp[0], icmp[1]};
  std::array<uint8_t, 2> after{reply, 0};
  icmp[0] = reply;
  AdjustChecksum(icmp + 2, before, after);
  std::array<uint8_t, 16> tmp{};
  std::memcpy(tmp.data(), p.src, p.addrLen);
  std::memcpy(p.src, p.dst, p.addrLen);
  std::memcpy(p.dst, tmp.data(), p.addrLen);
  if (!p.v6) pkt[8] = 64;
  Write(pkt);
}

void Stack::State::ForwardPing(std::span<uint8_t> pkt, const Parsed& p) {
  const uint8_t* icmp = &pkt[p.l4];
  const net::IpAddr src = AddrOf(p.src, p.addrLen);
  const net::IpAddr dst = AddrOf(p.dst, p.addrLen);
  const uint16_t id = Load16(icmp + 4);
  const FlowKey key = KeyOf(src, id, &dst, 0);
  const char* network = p.v6 ? "icmpv6" : "icmp";
  std::lock_guard lock(pingMu);
  auto it = pings.find(key);
  if (it == pings.end()) {
    log::Infoln("[ICMP] {} {} --> {} using DIRECT", network, src.String(), dst.String());
    const int family = p.v6 ? AF_INET6 : AF_INET;
    const int proto = p.v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    PingSession session{-1, false, p.v6, src, dst, id, std::chrono::steady_clock::now()};
    // A datagram ping socket where the system allows one to this user, else a raw one.
    session.fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
    if (session.fd < 0) {
      session.fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
      session.raw = true;
    }
    Status ready = session.fd >= 0 ? Status{} : Status(Fail(Error::FromErrno(errno)));
    if (ready) ready = dialer::ICMPControl(session.fd, dst);
    if (ready) {
      auto ep = net::ToUdpEndpoint(net::Addr::Udp(dst, 0));
      if (!ep || ::connect(session.fd, ep->data(), static_cast<socklen_t>(ep->size())) != 0) {
        ready = Fail(Error::FromErrno(errno));
      }
    }
    if (!ready) {
      if (session.fd >= 0) ::close(session.fd);
      log::Warnln("[ICMP] failed to connect to {}", dst.String());
      return;
    }
    log::Debugln("[ICMP] success connect to {}", dst.String());
    it = pings.emplace(key, session).first;
    uint64_t one = 1;
    (void)::write(pingWake, &one, sizeof one);
  }
  it->second.last = std::chrono::steady_clock::now();
  (void)::send(it->second.fd, icmp, pkt.size() - p.l4, MSG_DONTWAIT);
}

void Stack::State::RunPinger() {
  std::vector<uint8_t> buf(65536);
  std::vector<uint8_t> out;
  while (!closed.load()) {
    std::vector<pollfd> fds{pollfd{pingWake, POLLIN, 0}};
    std::vector<FlowKey> keys{FlowKey()};
    {
      std::lock_guard lock(pingMu);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = pings.begin(); it != pings.end();) {
        if (now - it->second.last > std::chrono::seconds(30)) {
          ::close(it->second.fd);
          it = pings.erase(it);
          continue;
        }
        fds.push_back(pollfd{it->second.fd, POLLIN, 0});
        keys.push_back(it->first);
        ++it;
      }
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t n = 0;
      (void)::read(pingWake, &n, sizeof n);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      for (;;) {
        ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        PingSession s;
        {
          std::lock_guard lock(pingMu);
          auto it = pings.find(keys[i]);
          if (it == pings.end()) break;
          s = it->second;
        }
        std::span<const uint8_t> icmp(buf.data(), static_cast<size_t>(n));
        if (s.raw && !s.v6) {
          if (icmp.size() < 20) continue;
          icmp = icmp.subspan(static_cast<size_t>(icmp[0] & 0x0f) * 4);
        }
        const uint8_t reply = s.v6 ? 129 : 0;
        if (icmp.size() < 8 || icmp[0] != reply) continue;
        // A raw socket sees every echo reply from the host; a datagram one only its own,
        // under the identifier the system gave it.
        if (s.raw && Load16(&icmp[4]) != s.id) continue;
        out.resize((s.v6 ? 40 : 20) + icmp.size());
        const size_t ipLen =
            WriteHeader(out.data(), s.dst, s.src, s.v6 ? kICMPv6 : kICMP, icmp.size());
        std::memcpy(&out[ipLen], icmp.data(), icmp.size());
        uint8_t* m = &out[ipLen];
        Store16(m + 2, 0);
        Store16(m + 4, s.id);
        uint32_t sum = SumWords({m, icmp.size()});
        if (s.v6) {
          Parsed pp{true, kICMPv6, 40, out.size(), &out[8], &out[24], 16};
          sum = SumWords({m, icmp.size()}, PseudoSum(pp, icmp.size()));
        }
        Store16(m + 2, static_cast<uint16_t>(~Fold(sum)));
        Write(out);
      }
    }
  }
}

Task<void> Stack::State::Serve(std::unique_ptr<net::Conn> conn, bool v6) {
  // This connection never leaves the host: the application's end is reached through the
  // device, and its round trip is how soon the device's readers are scheduled. A model-based
  // control (the system's default may be one) took those delays for a narrow path and held the
  // core's sends back: with reno, which grows its window until something is lost, 8 streams
  // from the core to the applications moved 1.2-1.6x as much in most runs, at about a quarter
  // less of the core's CPU per byte. Where it cannot be set the default stays.
  if (auto* tcp = net::LayerCast<net::TcpConn>(conn.get())) {
    static constexpr char kReno[] = "reno";
    (void)::setsockopt(tcp->NativeHandle(), IPPROTO_TCP, TCP_CONGESTION, kReno, sizeof kReno - 1);
  }
  const net::Addr remote = conn->RemoteAddr();
  const uint32_t key = (v6 ? 6u << 16 : 4u << 16) | remote.Port();
  net::SocksAddress source, destination;
  {
    std::lock_guard lock(natMu);
    auto it = nat.find(key);
    if (it == nat.end() || it->second.accepted) {
      (void)conn->Close();
      co_return;
    }
    it->second.accepted = true;
    source = net::SocksAddress(it->second.src, it->second.sport);
    destination = net::SocksAddress(it->second.dst, it->second.dport);
  }
  co_await options.Handler->NewConnection(std::move(conn), source, destination);
  std::lock_guard lock(natMu);
  auto it = nat.find(key);
  if (it != nat.end()) {
    it->second.done = true;
    it->second.seen = std::chrono::steady_clock::now();
  }
}

void Stack::State::Sweep() {
  // A finished connection keeps its entry a little, for the closing segments still under way;
  // an opening that was never accepted is given up after a minute.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(natMu);
  for (auto it = nat.begin(); it != nat.end();) {
    const auto idle = now - it->second.seen;
    if ((it->second.done && idle > std::chrono::seconds(3)) ||
        (!it->second.accepted && idle > std::chrono::seconds(60))) {
      natByKey.erase(it->second.key);
      it = nat.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

Task<void> ServeAccepted(std::weak_ptr<Stack::State> weak, std::unique_ptr<net::Conn> conn,
                         bool v6) {
  auto self = weak.lock();
  if (!self) co_return;
  co_await self->Serve(std::move(conn), v6);
}

}  // namespace

Result<std::unique_ptr<Stack>> Stack::New(std::string_view kind, StackOptions options) {
  if (kind != "system" && kind != "gvisor" && kind != "mixed") {
    return Fail(Errorf("unknown stack: {}", kind));
  }
  if (options.Fds.empty()) return Fail(Error::FromErrno(EBADF));
  auto state = std::make_shared<State>();
  state->executor = Workers::Default().Next();
  if (!options.Inet4Address.empty()) {
    state->addr4 = options.Inet4Address.front().Addr();
    state->peer4 = NextAddr(state->addr4);
  }
  if (!options.Inet6Address.empty()) {
    state->addr6 = options.Inet6Address.front().Addr();
    state->peer6 = NextAddr(state->addr6);
  }
  state->options = std::move(options);
  std::weak_ptr<State> weak = state;
  auto open = [&](const net::IpAddr& self, bool v6, uint16_t& port,
                  std::unique_ptr<stream::Acceptor>& acceptor) -> Status {
    if (!self.IsValid()) return {};
    auto listener = tessik::inbound::ListenPlainTCP(net::SocksAddress(self, 0).String(), false);
    if (!listener) return Fail(listener.error());
    port = (*listener)->Addr().Port();
    // A plain function hands each connection to a coroutine of its own: the acceptor's copy
    // of it may go (a close) while connections are still served.
    acceptor =
        stream::Acceptor::Start(std::move(*listener), [weak, v6](std::unique_ptr<net::Conn> conn) {
          return ServeAccepted(weak, std::move(conn), v6);
        });
    return {};
  };
  auto closeAll = [&] {
    if (state->acceptor4) (void)state->acceptor4->Close();
    if (state->acceptor6) (void)state->acceptor6->Close();
  };
  if (kind == "gvisor") {
    netstack::Options o;
    o.MTU = state->options.MTU;
    o.Executor = state->executor;
    // With offload the stack sends segments of up to 64 KiB, which the kernel cuts or hands
    // to the application's socket whole.
    o.LargeSegment = state->options.VnetHdr ? state->options.GSOMaxSize : 0;
    // The readers of the queues and the workers behind the connections take the locks of
    // different parts: twice as many parts as workers keeps two busy connections apart.
    o.Shards = static_cast<uint32_t>(std::clamp<size_t>(2 * Workers::Default().Size(), 1, 64));
    // The kernel hands a flow's packets to the queue that last took the flow's writes, so
    // writing all of a connection's packets to one queue keeps both ways there, whichever
    // thread writes them; the connections take the queues in turn (a hash of their addresses
    // had put 8 streams on 3 of 8 queues).
    o.Lanes = static_cast<uint32_t>(state->options.Fds.size());
    o.Output = [fds = state->options.Fds, vnet = state->options.VnetHdr](
                   std::span<const uint8_t> pkt, uint32_t segmentSize, uint32_t lane) {
      const int out = fds[lane % fds.size()];
      if (segmentSize == 0) return State::WritePacket(out, vnet, pkt, nullptr);
      const bool v6 = (pkt[0] >> 4) == 6;
      const size_t ipLen = v6 ? 40 : 20;
      VirtioHdr hdr;
      hdr.flags = kNeedsChecksum;
      hdr.gsoType = v6 ? kGsoTcpV6 : kGsoTcpV4;
      hdr.hdrLen = static_cast<uint16_t>(ipLen + (pkt[ipLen + 12] >> 4) * 4);
      hdr.gsoSize = static_cast<uint16_t>(segmentSize);
      hdr.csumStart = static_cast<uint16_t>(ipLen);
      hdr.csumOffset = 16;
      State::WritePacket(out, vnet, pkt, &hdr);
    };
    state->userTcp = netstack::Netstack::New(std::move(o));
    state->userTcp->SetTcpHandler([handler = state->options.Handler](
                                      std::unique_ptr<net::Conn> conn, netstack::Endpoint source,
                                      netstack::Endpoint destination) {
      // Each connection is served on a worker of its own choosing; its reads and writes
      // stay there.
      auto serve = [handler, c = std::move(conn), source, destination]() mutable -> Task<void> {
        co_await handler->NewConnection(std::move(c), net::SocksAddress(source.addr, source.port),
                                        net::SocksAddress(destination.addr, destination.port));
      };
      Spawn(Workers::Default().Next(), std::move(serve));
    });
  } else {
    if (auto st = open(state->addr4, false, state->listenPort4, state->acceptor4); !st) {
      closeAll();
      return Fail(st.error());
    }
    if (auto st = open(state->addr6, true, state->listenPort6, state->acceptor6); !st) {
      closeAll();
      return Fail(st.error());
    }
  }
  state->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0) {
    closeAll();
    return Fail(Error::FromErrno(errno));
  }
  state->pingWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->pingWake < 0) {
    ::close(state->wake);
    closeAll();
    return Fail(Error::FromErrno(errno));
  }
  for (size_t q = 0; q < state->options.Fds.size(); ++q) {
    state->readers.emplace_back(
        [s = state.get(), fd = state->options.Fds[q], q] { s->Run(fd, q); });
  }
  state->pinger = std::thread([s = state.get()] { s->RunPinger(); });
  std::unique_ptr<Stack> stack(new Stack());
  stack->state_ = std::move(state);
  return stack;
}

Stack::~Stack() {
  (void)Close();
}

Status Stack::Close() {
  if (!state_) return {};
  auto state = std::move(state_);
  state->closed = true;
  uint64_t one = 1;
  (void)::write(state->wake, &one, sizeof one);
  for (auto& reader : state->readers) {
    if (reader.joinable()) reader.join();
  }
  if (state->userTcp) state->userTcp->Close();
  (void)::write(state->pingWake, &one, sizeof one);
  if (state->pinger.joinable()) state->pinger.join();
  ::close(state->wake);
  ::close(state->pingWake);
  for (auto& [key, session] : state->pings) ::close(session.fd);
  state->pings.clear();
  std::vector<std::shared_ptr<UdpFlow>> flows;
  {
    std::lock_guard lock(state->flowMu);
    for (auto& [key, flow] : state->flows) flows.push_back(flow);
  }
  for (auto& flow : flows) (void)flow->Close();
  Status result;
  if (state->acceptor4) {
    if (auto st = state->acceptor4->Close(); !st) result = st;
  }
  if (state->acceptor6) {
    if (auto st = state->acceptor6->Close(); !st) result = st;
  }
  return result;
}

size_t Stack::NatEntries() const {
  if (!state_) return 0;
  if (state_->userTcp) return state_->userTcp->Connections();
  std::lock_guard lock(state_->natMu);
  return state_->nat.size();
}

}  // namespace tessik::listener::sing_tun
