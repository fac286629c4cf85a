#include "transport/kcptun/session.h"

#include <sodium.h>
#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "transport/kcptun/fec.h"
#include "transport/kcptun/kcp.h"
#include "transport/smux/stream_queue.h"

namespace tessik::kcptun {

namespace {

constexpr size_t kCryptHeader = 20;  // nonce and checksum
constexpr size_t kMaxDatagram = 65536;

uint32_t NowMs() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint32_t Crc32(std::span<const uint8_t> bytes) {
  return static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

}  // namespace

struct SessionCore : std::enable_shared_from_this<SessionCore> {
  std::unique_ptr<net::PacketConn> pc;  // a client's own socket
  net::PacketConn* socket = nullptr;    // the socket written to (a server's is shared)
  std::function<void()> onEnd;          // a server's: forget the session
  net::Addr remote;
  std::shared_ptr<BlockCrypt> block;
  Config config;
  std::unique_ptr<Kcp> kcp;
  asio::any_io_executor executor;
  size_t headerSize = 0;
  bool fec = false;
  std::unique_ptr<FecEncoder> encoder;
  std::unique_ptr<FecDecoder> decoder;
  std::deque<std::vector<uint8_t>> outgoing;
  smux::Doorbell sendBell, readable, writable;
  bool dead = false;
  std::optional<Error> err;
  std::unique_ptr<asio::steady_timer> timer;

  // A KCP packet framed and queued for the send task, with the parity shards it completes.
  void Output(std::span<const uint8_t> packet) {
    const size_t crypt = block ? kCryptHeader : 0;
    if (!fec) {
      Queue(crypt, packet);
      return;
    }
    std::vector<uint8_t> shard(kFecHeaderPlusSize + packet.size());
    std::memcpy(shard.data() + kFecHeaderPlusSize, packet.data(), packet.size());
    std::vector<std::vector<uint8_t>> parity;
    encoder->Encode(shard, parity);
    Queue(crypt, shard);
    for (const auto& p : parity) Queue(crypt, p);
  }

  void Queue(size_t crypt, std::span<const uint8_t> payload) {
    std::vector<uint8_t> d(crypt + payload.size());
    std::memcpy(d.data() + crypt, payload.data(), payload.size());
    Seal(d);
    outgoing.push_back(std::move(d));
    sendBell.Ring();
  }

  void Seal(std::vector<uint8_t>& d) {
    if (!block) return;
    randombytes_buf(d.data(), 16);
    uint32_t sum = Crc32(std::span<const uint8_t>(d).subspan(kCryptHeader));
    for (int i = 0; i < 4; ++i) d[16 + i] = static_cast<uint8_t>(sum >> (8 * i));
    block->Encrypt(d);
  }

  // What a received datagram carries inside its cipher framing; empty for one to drop.
  std::span<const uint8_t> Open(std::span<uint8_t> d) {
    if (!block) return d;
    if (d.size() < kCryptHeader) return {};
    block->Decrypt(d);
    uint32_t sum = static_cast<uint32_t>(d[16]) | static_cast<uint32_t>(d[17]) << 8 |
                   static_cast<uint32_t>(d[18]) << 16 | static_cast<uint32_t>(d[19]) << 24;
    d = d.subspan(kCryptHeader);
    if (Crc32(d) != sum) return {};
    return d;
  }

  // Feeds a received datagram's KCP packets (with those it lets the decoder recover) in.
  bool Input(std::span<uint8_t> datagram) {
    auto inner = Open(datagram);
    if (inner.empty()) return false;
    if (!fec) return kcp->Input(inner, NowMs());
    bool any = false;
    for (const auto& packet : decoder->Decode(inner)) any = kcp->Input(packet, NowMs()) || any;
    return any;
  }

  void End(std::optional<Error> cause) {
    if (dead) return;
    dead = true;
    err = std::move(cause);
    readable.Ring();
    writable.Ring();
    sendBell.Ring();
    if (timer) timer->cancel();
    if (pc) (void)pc->Close();
    if (onEnd) std::exchange(onEnd, nullptr)();
  }

  Error EndError() const { return err ? *err : ErrNetClosing(); }

  Task<void> ReceiveLoop() {
    auto self = shared_from_this();
    std::vector<uint8_t> buffer(kMaxDatagram);
    while (!dead) {
      auto got = co_await pc->ReadFrom(buffer);
      if (!got) {
        End(got.error());
        break;
      }
      if (!Input(std::span<uint8_t>(buffer).first(got->n))) continue;
      if (config.AckNodelay && kcp->HasPendingAcks()) kcp->Flush(NowMs(), true);
      if (kcp->Readable() > 0) readable.Ring();
      writable.Ring();
    }
  }

  Task<void> TimerLoop() {
    auto self = shared_from_this();
    while (!dead) {
      timer->expires_after(std::chrono::milliseconds(kcp->Interval()));
      (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (dead) break;
      kcp->Flush(NowMs());
      writable.Ring();
    }
  }

  Task<void> SendLoop() {
    auto self = shared_from_this();
    while (!dead) {
      while (outgoing.empty() && !dead) co_await sendBell.Wait();
      while (!outgoing.empty() && !dead) {
        auto d = std::move(outgoing.front());
        outgoing.pop_front();
        auto sent = co_await socket->WriteTo(d, remote);
        // A datagram the system refused (a firewall's drop, a full buffer) is one lost packet,
        // which KCP resends; only a closed socket ends the session.
        if (!sent && Is(sent.error(), ErrNetClosing())) {
          End(sent.error());
          break;
        }
      }
    }
  }
};

namespace {

std::shared_ptr<SessionCore> MakeCore(asio::any_io_executor executor, net::PacketConn* socket,
                                      net::Addr remote, const Config& config,
                                      std::shared_ptr<BlockCrypt> block, uint32_t conv) {
  auto core = std::make_shared<SessionCore>();
  core->socket = socket;
  core->remote = std::move(remote);
  core->block = std::move(block);
  core->config = config;
  core->executor = executor;
  core->fec = config.DataShard > 0 && config.ParityShard > 0;
  core->headerSize = (core->block ? kCryptHeader : 0) + (core->fec ? kFecHeaderPlusSize : 0);
  if (core->fec) {
    core->encoder = std::make_unique<FecEncoder>(config.DataShard, config.ParityShard);
    core->decoder = std::make_unique<FecDecoder>(config.DataShard, config.ParityShard);
  }
  std::weak_ptr<SessionCore> weak = core;
  core->kcp = std::make_unique<Kcp>(conv, [weak](std::span<const uint8_t> packet) {
    if (auto c = weak.lock()) c->Output(packet);
  });
  core->kcp->SetNoDelay(config.NoDelay, config.Interval, config.Resend, config.NoCongestion);
  core->kcp->SetWindow(config.SndWnd, config.RcvWnd);
  core->kcp->SetMtu(config.MTU - static_cast<int>(core->headerSize));
  core->timer = std::make_unique<asio::steady_timer>(core->executor);
  Spawn(core->executor, [core]() -> Task<void> { co_await core->TimerLoop(); });
  Spawn(core->executor, [core]() -> Task<void> { co_await core->SendLoop(); });
  return core;
}

}  // namespace

Task<Result<std::unique_ptr<Session>>> Session::Dial(std::unique_ptr<net::PacketConn> pc,
                                                     net::Addr remote, const Config& config,
                                                     std::shared_ptr<BlockCrypt> block) {
  uint32_t conv = 0;
  randombytes_buf(&conv, sizeof conv);
  auto executor = co_await asio::this_coro::executor;
  auto core = MakeCore(executor, pc.get(), std::move(remote), config, std::move(block), conv);
  core->pc = std::move(pc);
  Spawn(core->executor, [core]() -> Task<void> { co_await core->ReceiveLoop(); });
  co_return std::unique_ptr<Session>(new Session(std::move(core)));
}

Task<Status> Session::Serve(net::PacketConn& pc, const Config& config,
                            std::shared_ptr<BlockCrypt> block, Accept accept) {
  auto executor = co_await asio::this_coro::executor;
  // Shared with the sessions' end hooks, which may run after this task is gone.
  auto sessions = std::make_shared<std::map<std::string, std::shared_ptr<SessionCore>>>();
  std::vector<uint8_t> buffer(kMaxDatagram);
  for (;;) {
    auto got = co_await pc.ReadFrom(buffer);
    if (!got) {
      auto ending = std::move(*sessions);
      sessions->clear();
      for (auto& [key, core] : ending) core->End(got.error());
      co_return Fail(got.error());
    }
    const std::string key = got->from.String();
    auto datagram = std::span<uint8_t>(buffer).first(got->n);
    auto found = sessions->find(key);
    if (found == sessions->end()) {
      // A new peer: its conversation number is read from the first packet that decodes.
      std::vector<uint8_t> copy(datagram.begin(), datagram.end());
      SessionCore probe;
      probe.block = block;
      auto inner = probe.Open(copy);
      const bool fec = config.DataShard > 0 && config.ParityShard > 0;
      if (fec) {
        if (inner.size() < kFecHeaderPlusSize + kKcpOverhead || inner[4] != 0xf1) continue;
        inner = inner.subspan(kFecHeaderPlusSize);
      }
      if (inner.size() < kKcpOverhead) continue;
      const uint32_t conv = static_cast<uint32_t>(inner[0]) | static_cast<uint32_t>(inner[1]) << 8 |
                            static_cast<uint32_t>(inner[2]) << 16 |
                            static_cast<uint32_t>(inner[3]) << 24;
      auto core = MakeCore(executor, &pc, got->from, config, block, conv);
      std::weak_ptr<std::map<std::string, std::shared_ptr<SessionCore>>> weak = sessions;
      std::weak_ptr<SessionCore> self = core;
      core->onEnd = [weak, self, key] {
        auto map = weak.lock();
        if (!map) return;
        auto it = map->find(key);
        if (it != map->end() && it->second == self.lock()) map->erase(it);
      };
      found = sessions->emplace(key, core).first;
      accept(std::unique_ptr<Session>(new Session(core)));
    }
    auto core = found->second;
    if (!core->Input(datagram)) continue;
    if (core->config.AckNodelay && core->kcp->HasPendingAcks()) core->kcp->Flush(NowMs(), true);
    if (core->kcp->Readable() > 0) core->readable.Ring();
    core->writable.Ring();
  }
}

Session::~Session() {
  (void)Close();
}

net::Awaitable<Result<size_t>> Session::Read(std::span<uint8_t> buffer) {
  if (buffer.empty()) co_return size_t{0};
  auto core = core_;
  for (;;) {
    if (core->kcp->Readable() > 0) {
      size_t n = core->kcp->Recv(buffer);
      if (n > 0) co_return n;
    }
    if (core->dead) co_return Fail(core->EndError());
    co_await core->readable.Wait();
  }
}

net::Awaitable<Result<size_t>> Session::Write(std::span<const uint8_t> bytes) {
  auto core = core_;
  for (;;) {
    if (core->dead) co_return Fail(core->EndError());
    if (core->kcp->WaitSnd() < core->kcp->SndWnd()) break;
    co_await core->writable.Wait();
  }
  core->kcp->Send(bytes);
  core->kcp->Flush(NowMs());
  co_return bytes.size();
}

Status Session::Close() {
  core_->End(std::nullopt);
  return {};
}

bool Session::IsDead() const {
  return core_->dead;
}

net::Addr Session::LocalAddr() const {
  return core_->socket->LocalAddr();
}
net::Addr Session::RemoteAddr() const {
  return core_->remote;
}
// Deadlines of the streams on a session are kept by the multiplexer's callers.
Status Session::SetDeadline(net::Deadline) {
  return {};
}
Status Session::SetReadDeadline(net::Deadline) {
  return {};
}
Status Session::SetWriteDeadline(net::Deadline) {
  return {};
}

}  // namespace tessik::kcptun
