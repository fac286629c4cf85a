#include "adapter/outbound/wireguard.h"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "adapter/outbound/util.h"
#include "common/base64/base64.h"
#include "common/buf/io_buffer.h"
#include "common/net/socket_conn.h"
#include "common/net/udp_batch.h"
#include "common/sync/channel.h"
#include "component/proxydialer/proxydialer.h"
#include "component/resolver/facade.h"
#include "component/resolver/resolver.h"
#include "config/parsers.h"
#include "dns/resolver.h"
#include "listener/netstack/netstack.h"
#include "log/log.h"
#include "transport/wireguard/device.h"

namespace tessik::outbound {

namespace {

using Reserved = std::array<uint8_t, 3>;
using listener::netstack::Endpoint;
using listener::netstack::Netstack;

constexpr int kDefaultMTU = 1408;
// Receive and send buffer of the bind's socket.
constexpr int kSocketBuffer = 4 << 20;

// A Base64 key as lower-case hexadecimal.
Result<std::string> KeyHex(std::string_view text) {
  auto bytes = base64::Decode(text);
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() != 32) return Fail(Errorf("key is {} bytes, want 32", bytes->size()));
  std::string hex = wireguard::Hex(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  return hex;
}

net::SocksAddress FromSockaddr(const sockaddr_storage& in) {
  if (in.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&in);
    return {net::IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4}),
            ntohs(sin->sin_port)};
  }
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&in);
  return {net::IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16}).Unmap(),
          ntohs(sin6->sin6_port)};
}

// Datagrams read from the socket before the stack is told the burst ended.
constexpr int kReadBurst = 64;

bool IsClosedError(const Error& err) {
  return Is(err, ErrNetClosing()) || IsCanceled(err) ||
         err.Text().find("closed") != std::string::npos;
}

}  // namespace

// The device's datagrams through the adapter's dialer: in connected mode one socket to the
// single peer, else one socket that sends to each endpoint. Reserved bytes 1 to 3 of each
// datagram carry the endpoint's own bytes on the way out and are zeroed on the way in.
class wgBind final : public wireguard::Bind, public std::enable_shared_from_this<wgBind> {
 public:
  wgBind(std::string name, std::shared_ptr<constant::Dialer> dialer, bool connected,
         Reserved reserved)
      : name_(std::move(name)),
        dialer_(std::move(dialer)),
        connected_(connected),
        reserved_(reserved) {}

  void SetDevice(std::weak_ptr<wireguard::Device> device) {
    std::lock_guard lock(mu_);
    device_ = std::move(device);
  }
  void SetReservedOn(bool on) {
    std::lock_guard lock(mu_);
    reservedOn_ = on;
  }
  void ClearReserved() {
    std::lock_guard lock(mu_);
    perEndpoint_.clear();
  }
  void SetEndpointReserved(const net::SocksAddress& endpoint, Reserved bytes) {
    std::lock_guard lock(mu_);
    perEndpoint_[endpoint.String()] = bytes;
  }
  // A new address closes the socket: the next datagram connects anew.
  void SetConnectAddr(const net::SocksAddress& addr) {
    std::shared_ptr<net::PacketConn> old;
    {
      std::lock_guard lock(mu_);
      if (connectAddr_ && connectAddr_->String() == addr.String()) return;
      connectAddr_ = addr;
      old = std::move(conn_);
      // The old number may be handed out again once the socket closes.
      fd_ = -1;
    }
    if (old) (void)old->Close();
  }

  // Sockets are made by tasks on `executor`: the first dial's worker, so they belong to the
  // network it runs in.
  void Start(asio::any_io_executor executor) {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    executor_ = executor;
    Spawn(executor, [self = shared_from_this()]() -> Task<void> { co_await self->Writer(); });
  }

  void Send(std::vector<uint8_t> datagram, const net::SocksAddress& endpoint) override {
    {
      std::lock_guard lock(mu_);
      MarkReserved(datagram, endpoint);
      // A system socket with nothing queued before this datagram gathers it with the others
      // of the same turn of the worker, sent in one system call (runs of one size as one
      // segmented message); a full buffer or any failure leaves the rest to the writer.
      if (fd_ >= 0 && queued_ == 0) {
        gathered_.push_back(Outgoing{std::move(datagram), endpoint});
        if (!flushPosted_) {
          flushPosted_ = true;
          asio::post(executor_, [self = shared_from_this()] { self->FlushGathered(); });
        }
        return;
      }
      ++queued_;
    }
    if (!out_.TrySend(Outgoing{std::move(datagram), endpoint})) {
      std::lock_guard lock(mu_);
      --queued_;
    }
  }

  // A run of datagrams goes out on the caller's thread in one system call when nothing waits
  // before it: no hand-over to the worker, the kernel cuts the run (UDP_SEGMENT).
  void SendMany(std::span<std::vector<uint8_t>> datagrams,
                const net::SocksAddress& endpoint) override {
    size_t done = 0;
    bool direct = false;
    {
      std::lock_guard lock(mu_);
      direct = fd_ >= 0 && queued_ == 0 && gathered_.empty() && !closed_;
      if (direct) {
        const net::Addr to = (connected_ && connectAddr_ ? *connectAddr_ : endpoint).ToUdpAddr();
        const Reserved* r = ReservedFor(endpoint);
        thread_local std::vector<net::OutDatagram> out;
        out.clear();
        for (auto& d : datagrams) {
          if (r && d.size() > 3) std::copy(r->begin(), r->end(), d.begin() + 1);
          out.push_back({d, &to});
        }
        done = net::SendDatagrams(fd_, out, segment_, net::OnRefusal::kLoseOne).done;
        out.clear();
        for (size_t i = done; i < datagrams.size(); ++i) {
          if (out_.TrySend(Outgoing{std::move(datagrams[i]), endpoint})) ++queued_;
        }
      }
    }
    if (!direct) {
      // Something waits before them (or no socket yet): in order behind it.
      for (auto& d : datagrams) Send(std::move(d), endpoint);
      return;
    }
    Recycle(datagrams.first(done));
  }

  std::vector<uint8_t> Buffer() override {
    std::lock_guard lock(spareMu_);
    if (spare_.empty()) return {};
    auto buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }

  void Close() override {
    std::shared_ptr<net::PacketConn> conn;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      conn = std::move(conn_);
    }
    out_.Close();
    if (conn) (void)conn->Close();
  }

 private:
  struct Outgoing {
    std::vector<uint8_t> datagram;
    net::SocksAddress endpoint;
  };

  void FlushGathered() {
    std::vector<Outgoing> batch;
    std::vector<net::Addr> to;
    std::vector<net::OutDatagram> out;
    size_t done = 0;
    {
      std::lock_guard lock(mu_);
      flushPosted_ = false;
      batch.swap(gathered_);
      if (fd_ >= 0 && !closed_) {
        to.reserve(batch.size());
        out.reserve(batch.size());
        for (const auto& item : batch) {
          to.push_back((connected_ && connectAddr_ ? *connectAddr_ : item.endpoint).ToUdpAddr());
        }
        for (size_t i = 0; i < batch.size(); ++i) out.push_back({batch[i].datagram, &to[i]});
        done = net::SendDatagrams(fd_, out, segment_, net::OnRefusal::kLoseOne).done;
      }
      // What the socket did not take goes to the writer in order, before any later datagram.
      for (size_t i = done; i < batch.size(); ++i) {
        if (out_.TrySend(std::move(batch[i]))) ++queued_;
      }
    }
    std::lock_guard lock(spareMu_);
    for (size_t i = 0; i < done; ++i) Keep(batch[i].datagram);
  }

  // Reserved bytes 1 to 3 of a datagram to `endpoint`. Called under mu_.
  void MarkReserved(std::vector<uint8_t>& datagram, const net::SocksAddress& endpoint) {
    const Reserved* r = datagram.size() > 3 ? ReservedFor(endpoint) : nullptr;
    if (r) std::copy(r->begin(), r->end(), datagram.begin() + 1);
  }
  const Reserved* ReservedFor(const net::SocksAddress& endpoint) const {
    if (!reservedOn_) return nullptr;
    if (perEndpoint_.empty()) return &reserved_;
    auto it = perEndpoint_.find(endpoint.String());
    return it == perEndpoint_.end() ? &reserved_ : &it->second;
  }

  // The buffers sent are the device's next ones: no allocation and no free per datagram.
  void Keep(std::vector<uint8_t>& datagram) {
    if (spare_.size() >= kSpareBuffers || datagram.capacity() > kSpareCapacity) return;
    datagram.clear();
    spare_.push_back(std::move(datagram));
  }
  void Recycle(std::span<std::vector<uint8_t>> sent) {
    std::lock_guard lock(spareMu_);
    for (auto& d : sent) Keep(d);
  }

  void Report(const Error& err) {
    if (IsClosedError(err)) {
      log::Debugln("[WG]({}) connection closed: {}", name_, err.Text());
    } else {
      log::Errorln("[WG]({}) {}", name_, err.Text());
    }
  }

  Task<std::shared_ptr<net::PacketConn>> Socket(const net::SocksAddress& endpoint) {
    std::optional<net::SocksAddress> target;
    {
      std::lock_guard lock(mu_);
      if (conn_) co_return conn_;
      target = connected_ && connectAddr_ ? connectAddr_ : endpoint;
    }
    auto pc = co_await dialer_->ListenPacket(context::Background(), "udp", "", *target);
    if (!pc) {
      Report(Error::Wrap(pc.error(), "connect to server"));
      co_return nullptr;
    }
    std::shared_ptr<net::PacketConn> conn(std::move(*pc));
    // Every flow of the tunnel shares this socket: the default buffer holds well under a
    // millisecond of a fast peer, and each datagram lost there costs a flow its retransmission.
    if (auto* socket = dynamic_cast<net::SocketReadiness*>(conn.get())) {
      const int size = kSocketBuffer;
      (void)::setsockopt(socket->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      (void)::setsockopt(socket->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        (void)conn->Close();
        co_return nullptr;
      }
      conn_ = conn;
      auto* native = dynamic_cast<net::SocketReadiness*>(conn.get());
      fd_ = native ? native->NativeHandle() : -1;
    }
    Spawn(executor_,
          [self = shared_from_this(), conn]() -> Task<void> { co_await self->Reader(conn); });
    co_return conn;
  }

  Task<void> Writer() {
    for (;;) {
      auto item = co_await out_.Receive();
      if (!item) co_return;
      auto conn = co_await Socket(item->endpoint);
      if (!conn) continue;
      net::Addr to;
      {
        std::lock_guard lock(mu_);
        to = (connected_ && connectAddr_ ? *connectAddr_ : item->endpoint).ToUdpAddr();
      }
      auto n = co_await conn->WriteTo(item->datagram, to);
      {
        std::lock_guard lock(mu_);
        --queued_;
      }
      if (!n) {
        Report(n.error());
        Drop(conn);
      }
    }
  }

  // The descriptor is forgotten under the lock before the socket closes: a send or read
  // made under the lock never reaches a number the system has handed out again.
  void Drop(const std::shared_ptr<net::PacketConn>& conn) {
    {
      std::lock_guard lock(mu_);
      if (conn_ == conn) {
        conn_.reset();
        fd_ = -1;
      }
    }
    (void)conn->Close();
  }

  // A system socket is read in bursts without a task switch per datagram: recvmmsg into
  // pooled blocks, a sender's run of datagrams coalesced by the kernel (UDP_GRO) where it can.
  Task<void> ReadBursts(std::shared_ptr<net::PacketConn> conn, net::SocketReadiness& native) {
    net::DatagramBatch batch;
    bool coalesced = false;
    {
      std::lock_guard lock(mu_);
      coalesced = conn_ == conn && !closed_ && batch.EnableCoalescing(fd_);
    }
    // Without coalescing, one datagram at a time into a buffer that holds the largest.
    std::vector<uint8_t> buffer(coalesced ? 0 : 65536);
    for (;;) {
      std::shared_ptr<wireguard::Device> device;
      int got = 0;
      int err = 0;
      while (got < kReadBurst) {
        bool zero = false;
        int n = -1;
        size_t size = 0;
        sockaddr_storage from{};
        {
          std::lock_guard lock(mu_);
          if (conn_ != conn || closed_) {
            err = EBADF;
            break;
          }
          device = device_.lock();
          zero = reservedOn_;
          if (coalesced) {
            n = batch.Fill(fd_, false);
          } else {
            socklen_t len = sizeof from;
            const ssize_t r = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            n = r < 0 ? -1 : 1;
            size = r < 0 ? 0 : static_cast<size_t>(r);
          }
        }
        if (n < 0) {
          err = errno;
          break;
        }
        if (!device) co_return;
        if (!coalesced) {
          Take(*device, std::span<uint8_t>(buffer.data(), size), FromSockaddr(from), zero);
          ++got;
          continue;
        }
        for (auto& d : batch.Pending()) {
          if (!d.data.HasStorage()) continue;
          const auto bytes = d.data.Bytes();
          const size_t step = d.segmentSize == 0 ? bytes.size() : d.segmentSize;
          // A dual-stack socket reports IPv4 senders mapped; the device knows them plain.
          const auto mapped = d.from.ToSocks();
          const net::SocksAddress source(mapped.Ip().Unmap(), mapped.Port());
          for (size_t off = 0; off < bytes.size(); off += step) {
            Take(*device, bytes.subspan(off, std::min(step, bytes.size() - off)), source, zero);
            ++got;
          }
        }
        if (n == 0) break;
      }
      // An empty datagram only ends the burst for the stack.
      if (got > 0 && device) device->Receive({}, {}, true);
      if (err == EBADF) co_return;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        batch.ReleaseSpare();
        if (auto st = co_await native.WaitReadable(); !st) {
          Drop(conn);
          co_return;
        }
      } else if (err != 0 && err != EINTR) {
        Report(Error::Wrap(Error::FromErrno(err), "read packet"));
        Drop(conn);
        co_return;
      }
    }
  }

  static void Take(wireguard::Device& device, std::span<uint8_t> datagram,
                   const net::SocksAddress& from, bool zero) {
    if (zero && datagram.size() > 3) std::fill_n(datagram.begin() + 1, 3, 0);
    device.Receive(datagram, from, false);
  }

  Task<void> Reader(std::shared_ptr<net::PacketConn> conn) {
    if (auto* native = dynamic_cast<net::SocketReadiness*>(conn.get())) {
      co_await ReadBursts(conn, *native);
      co_return;
    }
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      auto r = co_await conn->ReadFrom(buffer);
      if (!r) {
        bool closed = false;
        {
          std::lock_guard lock(mu_);
          closed = closed_ || conn_ != conn;
        }
        if (!closed) Report(Error::Wrap(r.error(), "read packet"));
        Drop(conn);
        co_return;
      }
      std::shared_ptr<wireguard::Device> device;
      bool zero = false;
      {
        std::lock_guard lock(mu_);
        device = device_.lock();
        zero = reservedOn_;
      }
      if (!device) co_return;
      std::span<uint8_t> datagram(buffer.data(), r->n);
      if (zero && datagram.size() > 3) std::fill_n(datagram.begin() + 1, 3, 0);
      device->Receive(datagram, r->from.ToSocks());
    }
  }

  const std::string name_;
  const std::shared_ptr<constant::Dialer> dialer_;
  const bool connected_;
  const Reserved reserved_;
  sync::Channel<Outgoing> out_{4096};
  std::mutex mu_;
  bool started_ = false;
  bool closed_ = false;
  bool reservedOn_ = true;
  std::weak_ptr<wireguard::Device> device_;
  std::optional<net::SocksAddress> connectAddr_;
  std::map<std::string, Reserved> perEndpoint_;
  std::shared_ptr<net::PacketConn> conn_;
  // conn_'s descriptor when it is a system socket, else -1; datagrams waiting for the writer.
  int fd_ = -1;
  size_t queued_ = 0;
  // Datagrams of this turn of the worker, sent together by FlushGathered.
  std::vector<Outgoing> gathered_;
  bool flushPosted_ = false;
  // Buffers of datagrams sent, for Buffer; a lock of their own, as the device asks for one per
  // datagram.
  static constexpr size_t kSpareBuffers = 512;
  static constexpr size_t kSpareCapacity = 4096;
  std::mutex spareMu_;
  std::vector<std::vector<uint8_t>> spare_;
  // Cleared for good when the socket or route cannot send segmented runs.
  bool segment_ = true;
  asio::any_io_executor executor_;
};

Result<std::vector<net::Prefix>> WireGuardOption::Prefixes() const {
  return LocalPrefixes(Ip, Ipv6);
}

WireGuard::WireGuard(const BaseParams& params, WireGuardOption option)
    : Base(params), option_(std::move(option)) {}

WireGuard::~WireGuard() {
  (void)Close();
}

Status WireGuard::Close() {
  if (device_) device_->Close();
  if (stack_) stack_->Close();
  return {};
}

constant::ProxyInfo WireGuard::ProxyInfo() const {
  return Base::ProxyInfo();
}

Task<Result<net::SocksAddress>> WireGuard::resolve(context::ContextPtr ctx,
                                                   const net::SocksAddress& destination) {
  if (destination.IsIp()) co_return destination.Unwrap();
  auto addr = co_await resolveUDPAddr(std::move(ctx), "udp", destination.String(), Prefer());
  if (!addr) co_return Fail(addr.error());
  co_return net::SocksAddress(addr->Ip().Unmap(), addr->Port());
}

Task<Result<std::string>> WireGuard::genIpcConf(context::ContextPtr ctx, bool update) {
  std::string out;
  auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key).append("=").append(value).append("\n");
  };
  if (!update) {
    line("private_key", option_.PrivateKey);
    if (option_.AmneziaWG) {
      const auto& a = *option_.AmneziaWG;
      auto num = [&line](std::string_view key, int64_t v) {
        if (v != 0) line(key, std::to_string(v));
      };
      auto text = [&line](std::string_view key, const std::string& v) {
        if (!v.empty()) line(key, v);
      };
      num("jc", a.JC);
      num("jmin", a.JMin);
      num("jmax", a.JMax);
      num("s1", a.S1);
      num("s2", a.S2);
      num("s3", a.S3);
      num("s4", a.S4);
      text("h1", a.H1);
      text("h2", a.H2);
      text("h3", a.H3);
      text("h4", a.H4);
      text("i1", a.I1);
      text("i2", a.I2);
      text("i3", a.I3);
      text("i4", a.I4);
      text("i5", a.I5);
      text("j1", a.J1);
      text("j2", a.J2);
      text("j3", a.J3);
      num("itime", a.ITime);
    }
  }
  auto endpointText = [](const net::SocksAddress& a) {
    return a.Ip().Is6() ? fmt::format("[{}]:{}", a.Ip().String(), a.Port()) : a.String();
  };
  auto keepalive = [&] {
    if (option_.PersistentKeepalive != 0) {
      line("persistent_keepalive_interval", std::to_string(option_.PersistentKeepalive));
    }
  };
  if (!option_.Peers.empty()) {
    for (size_t i = 0; i < option_.Peers.size(); ++i) {
      const auto& peer = option_.Peers[i];
      const net::SocksAddress dest(peer.Server, static_cast<uint16_t>(peer.Port));
      auto parsed = net::SocksAddress::Parse(ServerAddr(peer.Server, peer.Port));
      auto resolved = co_await resolve(ctx, parsed ? *parsed : dest);
      if (!resolved) {
        co_return Fail(
            Error::Wrap(resolved.error(), fmt::format("resolve endpoint domain for peer {}", i)));
      }
      const std::string key = ServerAddr(peer.Server, peer.Port);
      auto it = serverAddrMap_.find(key);
      const bool same = it != serverAddrMap_.end() && it->second.String() == resolved->String();
      if (!same) serverAddrMap_[key] = *resolved;
      if (same && update) continue;
      if (option_.Peers.size() == 1) bind_->SetConnectAddr(*resolved);
      line("public_key", peer.PublicKey);
      if (update) line("update_only", "true");
      line("endpoint", endpointText(*resolved));
      if (peer.Reserved.size() == 3) {
        bind_->SetEndpointReserved(*resolved,
                                   {peer.Reserved[0], peer.Reserved[1], peer.Reserved[2]});
      }
      if (update) continue;
      if (!peer.PreSharedKey.empty()) line("preshared_key", peer.PreSharedKey);
      for (const auto& allowed : peer.AllowedIPs) line("allowed_ip", allowed);
      keepalive();
    }
    co_return out;
  }
  auto resolved = co_await resolve(ctx, *connectAddr_);
  if (!resolved) co_return Fail(Error::Wrap(resolved.error(), "resolve endpoint domain"));
  const std::string key = connectAddr_->String();
  auto it = serverAddrMap_.find(key);
  if (it != serverAddrMap_.end() && it->second.String() == resolved->String() && update) {
    co_return std::string();
  }
  serverAddrMap_[key] = *resolved;
  bind_->SetConnectAddr(*resolved);
  line("public_key", option_.Peer.PublicKey);
  if (update) line("update_only", "true");
  line("endpoint", endpointText(*resolved));
  if (update) co_return out;
  if (!option_.Peer.PreSharedKey.empty()) line("preshared_key", option_.Peer.PreSharedKey);
  bool v4 = false;
  bool v6 = false;
  for (const auto& p : addrs_.Prefixes()) (p.Addr().Is4() ? v4 : v6) = true;
  if (v4) line("allowed_ip", "0.0.0.0/0");
  if (v6) line("allowed_ip", "::/0");
  keepalive();
  co_return out;
}

Task<Status> WireGuard::init0(context::ContextPtr ctx) {
  if (initOk_.load(std::memory_order_acquire)) co_return Status{};
  // The configuration awaits name look-ups: a coroutine lock would be needed to hold one
  // across them, so concurrent first dials wait by polling the flag behind a try-lock.
  while (!initMutex_.try_lock()) {
    if (initOk_.load(std::memory_order_acquire)) co_return Status{};
    if (auto st = co_await SleepFor(std::chrono::milliseconds(5)); !st) co_return st;
    if (ctx->Err()) co_return Fail(*ctx->Err());
  }
  std::unique_lock lock(initMutex_, std::adopt_lock);
  if (initOk_.load()) co_return Status{};
  if (initErr_) co_return Fail(*initErr_);
  bind_->ClearReserved();
  serverAddrMap_.clear();
  auto text = co_await genIpcConf(ctx, false);
  if (!text) co_return Fail(text.error());
  auto st = device_->IpcSet(*text);
  sodium_memzero(text->data(), text->size());
  if (!st) {
    initErr_ = Error::Wrap(st.error(), "setup wireguard");
    co_return Fail(*initErr_);
  }
  serverAddrTime_.store(Now().time_since_epoch().count());
  bind_->Start(co_await asio::this_coro::executor);
  device_->Up();
  initOk_.store(true, std::memory_order_release);
  co_return Status{};
}

Task<void> WireGuard::updateServerAddr(context::ContextPtr ctx) {
  if (option_.RefreshServerIPInterval == 0) co_return;
  const auto last = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(serverAddrTime_.load()));
  if (Now() - last <= std::chrono::seconds(option_.RefreshServerIPInterval)) co_return;
  if (!serverAddrMutex_.try_lock()) co_return;
  std::unique_lock lock(serverAddrMutex_, std::adopt_lock);
  auto text = co_await genIpcConf(ctx, true);
  if (!text) {
    log::Warnln("[WG]({})UpdateServerAddr failed to generate wireguard ipc conf: {}", Name(),
                text.error().Text());
    co_return;
  }
  if (auto st = device_->IpcSet(*text); !st) {
    log::Warnln("[WG]({})UpdateServerAddr failed to update wireguard ipc conf: {}", Name(),
                st.error().Text());
    co_return;
  }
  serverAddrTime_.store(Now().time_since_epoch().count());
}

Task<Status> WireGuard::init(context::ContextPtr ctx) {
  if (auto st = co_await init0(ctx); !st) co_return st;
  co_await updateServerAddr(ctx);
  co_return Status{};
}

Task<Result<std::unique_ptr<constant::Conn>>> WireGuard::DialContext(context::ContextPtr ctx,
                                                                     MetadataPtr metadata) {
  if (auto st = co_await init(ctx); !st) co_return Fail(st.error());
  auto conn = co_await DialDestinationInStack(std::move(ctx), std::move(metadata), *stack_, addrs_,
                                              resolver_, Prefer());
  if (!conn) co_return Fail(conn.error());
  co_return NewConn(std::move(*conn), *this);
}

Task<Status> WireGuard::ResolveUDP(context::ContextPtr ctx, MetadataPtr metadata) {
  co_return co_await ResolveUDPWith(std::move(ctx), std::move(metadata), resolver_);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> WireGuard::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (auto st = co_await init(ctx); !st) co_return Fail(st.error());
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto pc = udp_->Open(stack_, addrs_);
  if (!pc) co_return Fail(pc.error());
  co_return newPacketConn(std::move(*pc), *this);
}

Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& input) {
  WireGuardOption option = input;
  const std::string addr = ServerAddr(option.Peer.Server, option.Peer.Port);
  BaseParams params =
      ServerParams(option.Basic, option.Name, addr, constant::AdapterType::WireGuard, option.UDP);
  params.TFO = false;
  params.MPTCP = false;
  auto wg = std::make_shared<WireGuard>(params, option);
  auto dialer = proxydialer::NewSlowDownDialer(
      option.Basic.NewDialer(wg->DialOptions()),
      slowdown::SlowDown::New(std::chrono::milliseconds(10), std::chrono::seconds(1), 2, true));

  Reserved reserved{};
  if (!option.Peer.Reserved.empty()) {
    if (option.Peer.Reserved.size() != 3) {
      return Fail(
          Errorf("invalid reserved value, required 3 bytes, got {}", option.Peer.Reserved.size()));
    }
    std::copy_n(option.Peer.Reserved.begin(), 3, reserved.begin());
  }
  if (option.Peers.size() <= 1) {
    if (option.Peers.empty()) {
      wg->connectAddr_ = net::SocksAddress::Parse(addr);
      if (!wg->connectAddr_) {
        wg->connectAddr_ =
            net::SocksAddress(option.Peer.Server, static_cast<uint16_t>(option.Peer.Port));
      }
    } else {
      const auto& p = option.Peers.front();
      wg->connectAddr_ = net::SocksAddress::Parse(ServerAddr(p.Server, p.Port));
      if (!wg->connectAddr_) {
        wg->connectAddr_ = net::SocksAddress(p.Server, static_cast<uint16_t>(p.Port));
      }
    }
  }
  wg->bind_ = std::make_shared<wgBind>(option.Name, dialer, option.Peers.size() <= 1, reserved);

  auto prefixes = option.Prefixes();
  if (!prefixes) return Fail(prefixes.error());
  wg->addrs_.SetPrefixes(*prefixes);

  auto priv = KeyHex(option.PrivateKey);
  if (!priv) return Fail(Error::Wrap(priv.error(), "decode private key"));
  option.PrivateKey = *priv;
  if (!option.Peers.empty()) {
    for (size_t i = 0; i < option.Peers.size(); ++i) {
      auto& peer = option.Peers[i];
      auto pub = KeyHex(peer.PublicKey);
      if (!pub)
        return Fail(Error::Wrap(pub.error(), fmt::format("decode public key for peer {}", i)));
      peer.PublicKey = *pub;
      if (!peer.PreSharedKey.empty()) {
        auto psk = KeyHex(peer.PreSharedKey);
        if (!psk) {
          return Fail(
              Error::Wrap(psk.error(), fmt::format("decode pre shared key for peer {}", i)));
        }
        peer.PreSharedKey = *psk;
      }
      if (peer.AllowedIPs.empty()) return Fail(Errorf("missing allowed_ips for peer {}", i));
      if (!peer.Reserved.empty() && peer.Reserved.size() != 3) {
        return Fail(Errorf("invalid reserved value for peer {}, required 3 bytes, got {}", i,
                           peer.Reserved.size()));
      }
    }
  } else {
    auto pub = KeyHex(option.Peer.PublicKey);
    if (!pub) return Fail(Error::Wrap(pub.error(), "decode peer public key"));
    option.Peer.PublicKey = *pub;
    if (!option.Peer.PreSharedKey.empty()) {
      auto psk = KeyHex(option.Peer.PreSharedKey);
      if (!psk) return Fail(Error::Wrap(psk.error(), "decode pre shared key"));
      option.Peer.PreSharedKey = *psk;
    }
  }
  if (option.AmneziaWG) {
    // Parameters whose wire form the published description leaves open are refused rather
    // than silently dropped: a peer that relies on them would not be reached.
    const auto& a = *option.AmneziaWG;
    for (const auto& [key, set] : {std::pair<const char*, bool>{"j1", !a.J1.empty()},
                                   {"j2", !a.J2.empty()},
                                   {"j3", !a.J3.empty()},
                                   {"itime", a.ITime != 0}}) {
      if (set) return Fail(Errorf("amnezia-wg-option {} is not supported", key));
    }
  }
  if (option.RemoteDnsResolve && !option.Dns.empty()) {
    // The adapter's own nameservers are reached through the tunnel itself; their dialers hold
    // the adapter weakly, so the resolver does not keep it alive.
    auto servers = config::parseNameServer(option.Dns, false, false);
    if (!servers) return Fail(servers.error());
    dns::Config dc;
    for (auto& ns : *servers) ns.ProxyAdapter = wg;
    dc.Main = std::move(*servers);
    dc.IPv6 = std::ranges::any_of(wg->addrs_.Prefixes(),
                                  [](const net::Prefix& p) { return !p.Addr().Unmap().Is4(); });
    wg->resolver_ = dns::NewResolver(dc).main;
  }
  wg->option_ = option;

  const int mtu = option.MTU == 0 ? kDefaultMTU : option.MTU;
  if (mtu < 1280 || mtu > 65535) {
    return Fail(Error::Wrap(Errorf("mtu {} out of range", mtu), "create WireGuard device"));
  }
  listener::netstack::Options so;
  so.MTU = static_cast<uint32_t>(mtu);
  so.Executor = Workers::Default().Next();
  // Flows in parts of their own: the threads that write them make and seal their packets at
  // once instead of waiting for one another's turn.
  so.Shards = static_cast<uint32_t>(std::clamp<size_t>(2 * Workers::Default().Size(), 1, 64));
  auto deviceSlot = std::make_shared<std::weak_ptr<wireguard::Device>>();
  // The stack hands over large TCP segments that the device cuts: one pass through the stack
  // and one system call for a run of packets.
  so.LargeSegment = 65000;
  so.Output = [deviceSlot](std::span<const uint8_t> packet, uint32_t segmentSize, uint32_t) {
    auto device = deviceSlot->lock();
    if (!device) return;
    if (segmentSize != 0) {
      device->SendSegmented(packet, segmentSize);
    } else {
      device->Send(packet);
    }
  };
  wg->stack_ = Netstack::New(std::move(so));
  std::weak_ptr<StackFlows> weakUdp = wg->udp_;
  wg->stack_->SetUdpHandler(
      [weakUdp](Endpoint source, Endpoint destination, std::span<const uint8_t> payload) {
        if (auto udp = weakUdp.lock()) udp->Deliver(source, destination, payload);
      });

  const std::string name = option.Name;
  wireguard::DeviceOptions dopt;
  std::weak_ptr<Netstack> weakStack = wg->stack_;
  dopt.Deliver = [weakStack](std::span<const uint8_t> packet) {
    if (auto stack = weakStack.lock()) stack->Input(packet);
  };
  dopt.DeliverDone = [weakStack] {
    if (auto stack = weakStack.lock()) stack->Flush();
  };
  dopt.bind = wg->bind_;
  dopt.logger.Debug = [name](const std::string& m) { log::Debugln("[WG]({}) {}", name, m); };
  dopt.logger.Error = [name](const std::string& m) { log::Errorln("[WG]({}) {}", name, m); };
  dopt.MTU = static_cast<uint32_t>(mtu);
  dopt.Workers = option.Workers;
  dopt.Executor = Workers::Default().Next();
  if (option.AmneziaWG) {
    wg->bind_->SetReservedOn(false);
    dopt.Amnezia = true;
  }
  wg->device_ = wireguard::Device::New(std::move(dopt));
  *deviceSlot = wg->device_;
  wg->bind_->SetDevice(wg->device_);
  wg->SetDialer(dialer);
  return wg;
}

}  // namespace tessik::outbound
