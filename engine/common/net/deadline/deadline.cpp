#include "common/net/deadline/deadline.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "common/runtime.h"

namespace tessik::deadline {

using boost::asio::experimental::awaitable_operators::operator||;
using net::Addr;

namespace {

using Phase = ReadEmulation::Phase;

// One emulated read of kind `K` (an index into ReadEmulation::Item).
//   start():           a Task<ReadEmulation::Item> that does the inner read in the background;
//   deliver(Item&):    hands a pending result of kind K to the caller; returns {value, done}
//                      where done says the result is used up;
//   direct():          the inner read itself (no deadline, or emulation disabled).
template <size_t K, typename R, typename Start, typename Deliver, typename Direct>
Task<R> Emulate(std::shared_ptr<void> keep_alive, ReadEmulation& emu, Start start, Deliver deliver,
                Direct direct) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto sig = emu.pipe_deadline.Wait();
    std::shared_ptr<Signal> delivered;
    bool other_kind = false;
    {
      std::unique_lock lock(emu.mu);
      if (emu.phase == Phase::kPending) {
        if (emu.pending->index() == K) {
          // (No structured binding here: GCC 12 mishandles them in coroutine frames.)
          std::pair<R, bool> out = deliver(*emu.pending);
          if (out.second) {
            emu.pending.reset();
            emu.phase = Phase::kIdle;
          }
          co_return std::move(out.first);
        }
        other_kind = true;
      } else if (emu.phase == Phase::kIdle) {
        if (emu.disable_pipe.load()) {
          lock.unlock();
          co_return co_await direct();
        }
        if (emu.DeadlineSet()) {
          emu.phase = Phase::kInFlight;
          emu.delivered = std::make_shared<Signal>();
          lock.unlock();
          // Started without the lock: the spawned read may run to its end right here.
          // The callable form keeps the captures alive for the whole background read; the
          // state (and so `emu`) lives as long as `keep_alive`.
          Spawn(executor, [keep_alive, &emu, start]() mutable -> Task<void> {
            ReadEmulation::Item item = co_await start();
            std::shared_ptr<Signal> done_signal;
            {
              std::lock_guard lock(emu.mu);
              emu.pending.emplace(std::move(item));
              emu.phase = Phase::kPending;
              done_signal = std::move(emu.delivered);
            }
            done_signal->Close();
          });
          continue;
        }
        emu.in_read.store(true);
        lock.unlock();
        R r = co_await direct();
        emu.in_read.store(false);
        co_return r;
      } else {
        delivered = emu.delivered;
      }
    }
    if (sig->IsClosed()) co_return Fail(ErrTimeout());
    if (other_kind) {
      // A result only goes to a read of the kind that started it: let that reader run.
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      continue;
    }
    (void)co_await (sig->Wait() || delivered->Wait());
  }
}

}  // namespace

// ---------------------------------------------------------------- stream

struct Conn::State {
  std::unique_ptr<net::Conn> inner;
  ReadEmulation emu;
};

Conn::Conn(std::unique_ptr<net::Conn> inner) : state_(std::make_shared<State>()) {
  state_->inner = std::move(inner);
}

Conn::~Conn() = default;

std::unique_ptr<net::Conn> NewConn(std::unique_ptr<net::Conn> inner) {
  return std::make_unique<Conn>(std::move(inner));
}

bool IsConn(const net::Layer* conn) {
  return dynamic_cast<const Conn*>(conn) != nullptr;
}

namespace {

Task<Result<size_t>> StreamRead(std::shared_ptr<Conn::State> st, std::span<uint8_t> out) {
  auto start = [st, size = out.size()]() -> Task<ReadEmulation::Item> {
    ReadEmulation::StreamResult res;
    res.data.resize(size);
    auto n = co_await st->inner->Read(res.data);
    if (n) {
      res.data.resize(*n);
    } else {
      res.data.clear();
      res.err = n.error();
    }
    co_return ReadEmulation::Item(std::move(res));
  };
  auto deliver = [out](ReadEmulation::Item& item) -> std::pair<Result<size_t>, bool> {
    auto& res = std::get<ReadEmulation::StreamResult>(item);
    size_t left = res.data.size() - res.offset;
    if (left == 0) {
      if (res.err) return {Fail(*res.err), true};
      return {size_t{0}, true};
    }
    size_t n = std::min(out.size(), left);
    if (n > 0) std::memcpy(out.data(), res.data.data() + res.offset, n);
    res.offset += n;
    return {n, res.offset == res.data.size() && !res.err};
  };
  auto direct = [st, out]() { return st->inner->Read(out); };
  co_return co_await Emulate<0, Result<size_t>>(st, st->emu, start, deliver, direct);
}

}  // namespace

Awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> out) {
  return StreamRead(state_, out);
}

Awaitable<Status> Conn::ReadBuffer(buf::IOBuffer& buffer) {
  // A buffer without free space takes nothing; a queued result stays queued.
  if (buffer.FreeLen() == 0) co_return Fail(ErrShortBuffer());
  auto n = co_await StreamRead(state_, buffer.FreeBytes());
  if (!n) co_return Fail(n.error());
  buffer.Extend(*n);
  co_return Status{};
}

Awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> bytes) {
  return state_->inner->Write(bytes);
}
Awaitable<Status> Conn::WriteBuffer(buf::IOBuffer buffer) {
  return state_->inner->WriteBuffer(std::move(buffer));
}
Status Conn::Close() {
  return state_->inner->Close();
}
Addr Conn::LocalAddr() const {
  return state_->inner->LocalAddr();
}
Addr Conn::RemoteAddr() const {
  return state_->inner->RemoteAddr();
}
Status Conn::SetDeadline(Deadline t) {
  return state_->inner->SetDeadline(t);
}
Status Conn::SetWriteDeadline(Deadline t) {
  return state_->inner->SetWriteDeadline(t);
}
Status Conn::SetReadDeadline(Deadline t) {
  return state_->emu.SetReadDeadline(
      t, [this](Deadline d) { return state_->inner->SetReadDeadline(d); });
}
net::Layer* Conn::Upstream() const {
  return state_->inner.get();
}
bool Conn::ReaderReplaceable() const {
  auto& emu = state_->emu;
  return emu.Idle() && (emu.disable_pipe.load() || !emu.DeadlineSet());
}

// ---------------------------------------------------------------- packets

namespace {

struct PacketState {
  std::unique_ptr<net::PacketConn> inner;
  net::EnhancePacketConn* enhanced = nullptr;
  net::IOBufferPacketConn* buffered = nullptr;
  ReadEmulation emu;
};

class BufferPacketWaiter;

// Base of the four shapes: ReadFrom and everything that is passed through.
class PacketBase : public virtual net::PacketConn, public net::ReadDeadlineNeed {
 public:
  explicit PacketBase(std::shared_ptr<PacketState> st) : st_(std::move(st)) {}

  Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> out) override {
    auto st = st_;
    auto start = [st, size = out.size()]() -> Task<ReadEmulation::Item> {
      ReadEmulation::PacketResult res;
      res.data.resize(size);
      auto r = co_await st->inner->ReadFrom(res.data);
      if (r) {
        res.data.resize(r->n);
        res.addr = std::move(r->from);
      } else {
        res.data.clear();
        res.err = r.error();
      }
      co_return ReadEmulation::Item(std::move(res));
    };
    auto deliver =
        [out](ReadEmulation::Item& item) -> std::pair<Result<net::ReadFromResult>, bool> {
      auto& res = std::get<ReadEmulation::PacketResult>(item);
      if (res.err) return {Fail(*res.err), true};
      // What does not fit is dropped, as a datagram socket does.
      size_t n = std::min(out.size(), res.data.size());
      if (n > 0) std::memcpy(out.data(), res.data.data(), n);
      return {net::ReadFromResult{n, std::move(res.addr)}, true};
    };
    auto direct = [st, out]() { return st->inner->ReadFrom(out); };
    return Emulate<1, Result<net::ReadFromResult>>(st, st->emu, start, deliver, direct);
  }

  Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes, const Addr& to) override {
    return st_->inner->WriteTo(bytes, to);
  }
  Status Close() override { return st_->inner->Close(); }
  Addr LocalAddr() const override { return st_->inner->LocalAddr(); }
  Status SetDeadline(Deadline t) override { return st_->inner->SetDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return st_->inner->SetWriteDeadline(t); }
  Status SetReadDeadline(Deadline t) override {
    auto st = st_;
    return st->emu.SetReadDeadline(t, [st](Deadline d) { return st->inner->SetReadDeadline(d); });
  }
  bool NeedAdditionalReadDeadline() const override { return false; }
  net::Layer* Upstream() const override { return st_->inner.get(); }
  bool ReaderReplaceable() const override {
    return st_->emu.Idle() && (st_->emu.disable_pipe.load() || !st_->emu.DeadlineSet());
  }
  bool WriterReplaceable() const override { return true; }

 protected:
  Awaitable<Result<net::WaitReadResult>> DoWaitReadFrom() {
    auto st = st_;
    auto start = [st]() -> Task<ReadEmulation::Item> {
      // co_await kept out of the initializer: GCC 12 mis-destroys such temporaries.
      auto r = co_await st->enhanced->WaitReadFrom();
      co_return ReadEmulation::Item(ReadEmulation::EnhanceResult{std::move(r)});
    };
    auto deliver = [](ReadEmulation::Item& item) -> std::pair<Result<net::WaitReadResult>, bool> {
      return {std::move(std::get<ReadEmulation::EnhanceResult>(item).result), true};
    };
    auto direct = [st]() { return st->enhanced->WaitReadFrom(); };
    return Emulate<2, Result<net::WaitReadResult>>(st, st->emu, start, deliver, direct);
  }

  Awaitable<Result<net::SocksAddress>> DoReadPacket(buf::IOBuffer& buffer) {
    auto st = st_;
    auto start = [st, size = buffer.FreeLen()]() -> Task<ReadEmulation::Item> {
      ReadEmulation::BufferResult res;
      res.buffer = buf::NewSize(size);
      auto r = co_await st->buffered->ReadPacket(res.buffer);
      if (r) {
        res.destination = std::move(*r);
      } else {
        res.err = r.error();
      }
      co_return ReadEmulation::Item(std::move(res));
    };
    auto deliver =
        [&buffer](ReadEmulation::Item& item) -> std::pair<Result<net::SocksAddress>, bool> {
      auto& res = std::get<ReadEmulation::BufferResult>(item);
      if (res.err) {
        res.buffer.Release();
        return {Fail(*res.err), true};
      }
      // As much as fits; the rest of the packet is dropped.
      buffer.Write(res.buffer.Bytes());
      res.buffer.Release();
      return {std::move(res.destination), true};
    };
    auto direct = [st, &buffer]() { return st->buffered->ReadPacket(buffer); };
    return Emulate<3, Result<net::SocksAddress>>(st, st->emu, start, deliver, direct);
  }

  std::unique_ptr<net::PacketReadWaiter> DoCreateReadWaiter();

  std::shared_ptr<PacketState> st_;
};

// The read waiter of a buffer-packet shape: WaitReadPacket emulated like the reads.
class BufferPacketWaiter final : public net::PacketReadWaiter {
 public:
  BufferPacketWaiter(std::shared_ptr<PacketState> st, net::PacketWaiterHandle inner)
      : st_(std::move(st)), inner_(std::move(inner)) {}
  bool InitializeReadWaiter(const net::ReadWaitOptions& options) override {
    return inner_.waiter->InitializeReadWaiter(options);
  }
  Awaitable<Result<net::PacketBuffer>> WaitReadPacket() override {
    auto st = st_;
    auto* waiter = inner_.waiter;
    auto start = [st, waiter]() -> Task<ReadEmulation::Item> {
      auto r = co_await waiter->WaitReadPacket();
      co_return ReadEmulation::Item(ReadEmulation::WaitBufferResult{std::move(r)});
    };
    auto deliver = [](ReadEmulation::Item& item) -> std::pair<Result<net::PacketBuffer>, bool> {
      return {std::move(std::get<ReadEmulation::WaitBufferResult>(item).result), true};
    };
    auto direct = [waiter]() { return waiter->WaitReadPacket(); };
    return Emulate<4, Result<net::PacketBuffer>>(st, st->emu, start, deliver, direct);
  }
  net::PacketReadWaiter* Upstream() const { return inner_.waiter; }

 private:
  std::shared_ptr<PacketState> st_;
  net::PacketWaiterHandle inner_;
};

std::unique_ptr<net::PacketReadWaiter> PacketBase::DoCreateReadWaiter() {
  auto handle = net::CreatePacketReadWaiter(st_->inner.get());
  if (!handle) return nullptr;
  return std::make_unique<BufferPacketWaiter>(st_, std::move(handle));
}

class PlainShape final : public PacketBase {
 public:
  using PacketBase::PacketBase;
};

class EnhanceShape final : public PacketBase, public net::EnhancePacketConn {
 public:
  using PacketBase::PacketBase;
  Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override { return DoWaitReadFrom(); }
};

class BufferShape final : public PacketBase,
                          public net::IOBufferPacketConn,
                          public net::PacketReadWaitCreator {
 public:
  using PacketBase::PacketBase;
  Awaitable<Result<net::SocksAddress>> ReadPacket(buf::IOBuffer& buffer) override {
    return DoReadPacket(buffer);
  }
  Awaitable<Status> WritePacket(buf::IOBuffer buffer, const net::SocksAddress& to) override {
    return st_->buffered->WritePacket(std::move(buffer), to);
  }
  std::unique_ptr<net::PacketReadWaiter> CreateReadWaiter() override {
    return DoCreateReadWaiter();
  }
};

class EnhanceBufferShape final : public PacketBase,
                                 public net::EnhancePacketConn,
                                 public net::IOBufferPacketConn,
                                 public net::PacketReadWaitCreator {
 public:
  using PacketBase::PacketBase;
  Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override { return DoWaitReadFrom(); }
  Awaitable<Result<net::SocksAddress>> ReadPacket(buf::IOBuffer& buffer) override {
    return DoReadPacket(buffer);
  }
  Awaitable<Status> WritePacket(buf::IOBuffer buffer, const net::SocksAddress& to) override {
    return st_->buffered->WritePacket(std::move(buffer), to);
  }
  std::unique_ptr<net::PacketReadWaiter> CreateReadWaiter() override {
    return DoCreateReadWaiter();
  }
};

}  // namespace

std::unique_ptr<net::PacketConn> NewNetPacketConn(std::unique_ptr<net::PacketConn> inner) {
  auto st = std::make_shared<PacketState>();
  st->enhanced = dynamic_cast<net::EnhancePacketConn*>(inner.get());
  st->buffered = dynamic_cast<net::IOBufferPacketConn*>(inner.get());
  st->inner = std::move(inner);
  if (st->enhanced && st->buffered) return std::make_unique<EnhanceBufferShape>(std::move(st));
  if (st->enhanced) return std::make_unique<EnhanceShape>(std::move(st));
  if (st->buffered) return std::make_unique<BufferShape>(std::move(st));
  return std::make_unique<PlainShape>(std::move(st));
}

std::unique_ptr<net::EnhancePacketConn> NewEnhancePacketConn(
    std::unique_ptr<net::EnhancePacketConn> inner) {
  auto wrapped = NewNetPacketConn(std::move(inner));
  return net::DowncastOwned<net::EnhancePacketConn>(wrapped);
}

}  // namespace tessik::deadline

#include "common/net/deadline/pipe.h"

namespace tessik::deadline {
bool IsPipe(const net::Layer* conn) {
  return dynamic_cast<const PipeEnd*>(conn) != nullptr;
}
}  // namespace tessik::deadline
