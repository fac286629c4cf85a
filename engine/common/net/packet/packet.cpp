#include "common/net/packet/packet.h"

#include <sys/socket.h>

#include <cerrno>

#include "common/net/read_waiter.h"
#include "common/net/socket_conn.h"
#include "common/sync/mutex.h"

namespace tessik::packet {

using net::Addr;
using net::Awaitable;
using net::EnhancePacketConn;
using net::IOBufferPacketConn;
using net::PacketBuffer;
using net::PacketConn;
using net::PacketConnWrapper;
using net::SocksAddress;
using net::WaitReadResult;

namespace {

buf::IOBuffer PacketBlock() {
  return buf::IOBuffer::Adopt(pool::Get(kPacketBufferSize));
}

// Anything else: ReadFrom into a pooled block.
class PlainEnhanceConn final : public PacketConnWrapper, public EnhancePacketConn {
 public:
  using PacketConnWrapper::PacketConnWrapper;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  Awaitable<Result<WaitReadResult>> WaitReadFrom() override {
    buf::IOBuffer block = PacketBlock();
    auto r = co_await inner_->ReadFrom(block.FreeBytes());
    if (!r) co_return Fail(r.error());
    if (r->n == 0) {
      block.Release();
      co_return WaitReadResult{{}, std::move(r->from)};
    }
    block.Extend(r->n);
    co_return WaitReadResult{std::move(block), std::move(r->from)};
  }
};

// A native UDP socket: receives with its own non-blocking system call straight into a
// pooled block. The reactor is edge-triggered, so the receive is tried first and the wait
// for readability comes only after EAGAIN; the block is given back while waiting, so an idle
// flow holds no buffer.
class UdpEnhanceConn final : public PacketConnWrapper, public EnhancePacketConn {
 public:
  explicit UdpEnhanceConn(std::unique_ptr<net::UdpConn> udp)
      : PacketConnWrapper(std::move(udp)), udp_(static_cast<net::UdpConn*>(inner_.get())) {}
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  Awaitable<Result<WaitReadResult>> WaitReadFrom() override {
    for (;;) {
      if (udp_->Closed()) co_return Fail(ErrNetClosing());
      buf::IOBuffer block = PacketBlock();
      sockaddr_storage from{};
      socklen_t from_len = sizeof(from);
      ssize_t n = ::recvfrom(udp_->NativeHandle(), block.FreeBytes().data(), block.FreeLen(),
                             MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n >= 0) {
        Addr source = net::FromSockaddr(&from, from_len, "udp");
        if (n == 0) {
          block.Release();
          co_return WaitReadResult{{}, std::move(source)};
        }
        block.Extend(static_cast<size_t>(n));
        co_return WaitReadResult{std::move(block), std::move(source)};
      }
      int err = errno;
      block.Release();
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return Fail(Error::FromErrno(err));
      if (auto ready = co_await udp_->WaitReadable(); !ready) co_return Fail(ready.error());
    }
  }

 private:
  net::UdpConn* udp_;
};

// A packet connection that reads into IOBuffers: through its read waiter when it has one,
// else ReadPacket into a pooled 16384-byte buffer.
class BufferEnhanceConn final : public PacketConnWrapper,
                                public EnhancePacketConn,
                                public IOBufferPacketConn {
 public:
  explicit BufferEnhanceConn(std::unique_ptr<PacketConn> conn)
      : PacketConnWrapper(std::move(conn)),
        buffered_(dynamic_cast<IOBufferPacketConn*>(inner_.get())),
        waiter_(net::CreatePacketReadWaiter(inner_.get())) {}
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  Awaitable<Result<SocksAddress>> ReadPacket(buf::IOBuffer& buffer) override {
    return buffered_->ReadPacket(buffer);
  }
  Awaitable<Status> WritePacket(buf::IOBuffer buffer, const SocksAddress& to) override {
    return buffered_->WritePacket(std::move(buffer), to);
  }

  Awaitable<Result<WaitReadResult>> WaitReadFrom() override {
    buf::IOBuffer buffer;
    SocksAddress destination;
    if (waiter_) {
      waiter_.waiter->InitializeReadWaiter({});
      auto r = co_await waiter_.waiter->WaitReadPacket();
      if (!r) co_return Fail(r.error());
      buffer = std::move(r->buffer);
      destination = std::move(r->destination);
    } else {
      buffer = buf::NewSize(kPacketBufferSize);
      auto r = co_await buffered_->ReadPacket(buffer);
      if (!r) co_return Fail(r.error());
      destination = std::move(*r);
    }
    Addr source = destination.ToAddr();
    if (!buffer.HasStorage() || buffer.IsEmpty()) {
      buffer.Release();
      co_return WaitReadResult{{}, std::move(source)};
    }
    co_return WaitReadResult{std::move(buffer), std::move(source)};
  }

 private:
  IOBufferPacketConn* buffered_;
  net::PacketWaiterHandle waiter_;
};

// Keeps `ref` alive for the wrapper's whole life.
class RefPacketConn : public PacketConnWrapper, public EnhancePacketConn {
 public:
  RefPacketConn(std::unique_ptr<EnhancePacketConn> pc, std::shared_ptr<void> ref)
      : PacketConnWrapper(std::move(pc)),
        enhanced_(dynamic_cast<EnhancePacketConn*>(inner_.get())),
        ref_(std::move(ref)) {}
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  Awaitable<Result<WaitReadResult>> WaitReadFrom() override { return enhanced_->WaitReadFrom(); }

 protected:
  EnhancePacketConn* enhanced_;
  std::shared_ptr<void> ref_;
};

class RefBufferPacketConn final : public RefPacketConn, public IOBufferPacketConn {
 public:
  RefBufferPacketConn(std::unique_ptr<EnhancePacketConn> pc, std::shared_ptr<void> ref,
                      IOBufferPacketConn* underlying)
      : RefPacketConn(std::move(pc), std::move(ref)), underlying_(underlying) {}
  Awaitable<Result<SocksAddress>> ReadPacket(buf::IOBuffer& buffer) override {
    return underlying_->ReadPacket(buffer);
  }
  Awaitable<Status> WritePacket(buf::IOBuffer buffer, const SocksAddress& to) override {
    return underlying_->WritePacket(std::move(buffer), to);
  }

 private:
  IOBufferPacketConn* underlying_;
};

class ThreadSafePacketConn : public PacketConnWrapper, public EnhancePacketConn {
 public:
  explicit ThreadSafePacketConn(std::unique_ptr<EnhancePacketConn> pc)
      : PacketConnWrapper(std::move(pc)),
        enhanced_(dynamic_cast<EnhancePacketConn*>(inner_.get())) {}
  bool ReaderReplaceable() const override { return true; }
  // Not writer-replaceable: a copy must not write around the lock.
  bool WriterReplaceable() const override { return false; }

  Awaitable<Result<WaitReadResult>> WaitReadFrom() override { return enhanced_->WaitReadFrom(); }
  Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes, const Addr& to) override {
    auto guard = co_await access_.Lock();
    if (!guard) co_return Fail(guard.error());
    co_return co_await inner_->WriteTo(bytes, to);
  }

 protected:
  EnhancePacketConn* enhanced_;
  sync::Mutex access_;  // held for the whole of one WriteTo / WritePacket
};

class ThreadSafeBufferPacketConn final : public ThreadSafePacketConn, public IOBufferPacketConn {
 public:
  ThreadSafeBufferPacketConn(std::unique_ptr<EnhancePacketConn> pc, IOBufferPacketConn* underlying)
      : ThreadSafePacketConn(std::move(pc)), underlying_(underlying) {}
  Awaitable<Result<SocksAddress>> ReadPacket(buf::IOBuffer& buffer) override {
    return underlying_->ReadPacket(buffer);
  }
  Awaitable<Status> WritePacket(buf::IOBuffer buffer, const SocksAddress& to) override {
    auto guard = co_await access_.Lock();
    if (!guard) co_return Fail(guard.error());
    co_return co_await underlying_->WritePacket(std::move(buffer), to);
  }

 private:
  IOBufferPacketConn* underlying_;
};

}  // namespace

std::unique_ptr<EnhancePacketConn> NewEnhancePacketConn(std::unique_ptr<PacketConn> conn) {
  if (!conn) return nullptr;
  if (typeid(*conn) == typeid(net::UdpConn)) {
    return std::make_unique<UdpEnhanceConn>(net::DowncastOwned<net::UdpConn>(conn));
  }
  if (auto enhanced = net::DowncastOwned<EnhancePacketConn>(conn)) return enhanced;
  if (dynamic_cast<IOBufferPacketConn*>(conn.get()) != nullptr) {
    return std::make_unique<BufferEnhanceConn>(std::move(conn));
  }
  return std::make_unique<PlainEnhanceConn>(std::move(conn));
}

std::unique_ptr<EnhancePacketConn> NewRefPacketConn(std::unique_ptr<PacketConn> conn,
                                                    std::shared_ptr<void> ref) {
  auto* underlying = dynamic_cast<IOBufferPacketConn*>(conn.get());
  auto pc = NewEnhancePacketConn(std::move(conn));
  if (underlying != nullptr) {
    return std::make_unique<RefBufferPacketConn>(std::move(pc), std::move(ref), underlying);
  }
  return std::make_unique<RefPacketConn>(std::move(pc), std::move(ref));
}

std::unique_ptr<EnhancePacketConn> NewThreadSafePacketConn(std::unique_ptr<PacketConn> conn) {
  auto* underlying = dynamic_cast<IOBufferPacketConn*>(conn.get());
  auto pc = NewEnhancePacketConn(std::move(conn));
  if (underlying != nullptr) {
    return std::make_unique<ThreadSafeBufferPacketConn>(std::move(pc), underlying);
  }
  return std::make_unique<ThreadSafePacketConn>(std::move(pc));
}

}  // namespace tessik::packet
