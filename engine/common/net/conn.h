#pragma once
// Abstract stream and packet connections of the engine, and the wrapper contract.
//
// Coroutines: every I/O operation is a `boost::asio::awaitable` (the engine's `Task`).
// Spans and addresses passed to an operation must stay valid until the awaited call returns.
//
// Threads: a connection belongs to the worker (io_context) that created it; all its
// operations, Close and the deadline setters included, are called on that worker. Code on
// another worker that must close a connection posts the call to the owning worker.
// Implementations that are safe from any thread say so (the in-memory pipe is).
// At most one read and one write may be pending at once (in two coroutines).
//
// Results: `Read` returns at least one byte, or an error; end of stream is `ErrEOF()`.
// A read never returns bytes together with an error: bytes come first, the error with the
// next call. `Write` writes all bytes or fails; after a failure an unknown prefix may have
// been sent. Operations after Close fail with `ErrNetClosing()` (pipes: `ErrClosedPipe()`).
//
// Deadlines (absolute steady-clock points; `kNoDeadline` clears): once a deadline passes,
// the pending operation of that direction and every later one fail with `ErrTimeout()`
// until the deadline is cleared or moved ahead. A deadline interrupts only the one pending
// operation it governs (per-operation cancellation, a timer racing that operation), never
// the whole socket, so nothing is lost: a read cancelled by its deadline has consumed no
// bytes, and the next read returns them. Setting a deadline while an operation is pending
// re-arms that operation's timer.
//
// Wrapper contract: a wrapper owns what it wraps (closing the wrapper closes it), forwards
// what it does not change, and reports:
//   Upstream()          the wrapped connection (nullptr for a bottom connection);
//   ReaderReplaceable() true when a copy may read from Upstream() directly, same result;
//   WriterReplaceable() true when a copy may write to Upstream() directly, same result;
//                       a wrapper whose writes carry state (a lock, a first-write hook)
//                       says false until that state no longer matters;
//   ReadCached()        bytes the wrapper holds and has not delivered, handed over once.
// Capabilities (half-close, a pending handshake, byte counters, ...) are separate interfaces
// found with `FindCapability`, which looks at a connection and then down its Upstream chain.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/buf/io_buffer.h"
#include "common/error.h"
#include "common/net/addr.h"

namespace tessik::net {

template <typename T>
using Awaitable = boost::asio::awaitable<T>;

using Clock = std::chrono::steady_clock;
// A point in time after which I/O fails with ErrTimeout(); the zero value means none.
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline{};
inline Deadline DeadlineAfter(Clock::duration d) {
  return Clock::now() + d;
}

class Conn;

// Base of every connection-like object: one link of a wrapper chain.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual Layer* Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // This layer as a stream connection, or nullptr. A virtual call where a copy walks a chain:
  // the cast from the virtual base searches the whole class graph, on every step of every walk.
  virtual Conn* AsConn() { return nullptr; }
};

// `dynamic_cast<To*>(layer)`, remembered per dynamic type. Every connection's set-up, copy
// and end ask each layer of both chains for several interfaces, and a failing cast from the
// virtual base walks the whole class graph, comparing type names. Where `To` sits relative to
// the Layer part is fixed by the object's vtable (distinct for every most-derived class, and
// for every class under construction inside another), so the vtable pointer is the key and the
// cast's offset (or its failure) the value. The table is the thread's own: no lock.
template <typename To>
To* LayerCast(Layer* layer) {
  if (layer == nullptr) return nullptr;
  struct Entry {
    const void* vtable = nullptr;
    std::ptrdiff_t offset = 0;
    bool found = false;
  };
  // A class is looked for in a few places from its own: where the vtables of a chain's classes
  // land depends on how the program was linked, and two of them that met in one place would
  // push each other out on every cast of every connection.
  constexpr size_t kPlaces = 32;
  constexpr size_t kProbes = 4;
  static thread_local std::array<Entry, kPlaces> known;
  // The Layer part is polymorphic and has no base: its vtable pointer is its first word.
  const void* vtable = *reinterpret_cast<const void* const*>(layer);
  const auto key = reinterpret_cast<std::uintptr_t>(vtable);
  const size_t home = ((key >> 3) ^ (key >> 9)) % kPlaces;
  char* base = reinterpret_cast<char*>(layer);
  Entry* place = &known[home];  // where a class not found is put: a free place, else its own
  for (size_t i = 0; i < kProbes; ++i) {
    Entry& e = known[(home + i) % kPlaces];
    if (e.vtable == vtable) return e.found ? reinterpret_cast<To*>(base + e.offset) : nullptr;
    if (e.vtable == nullptr) {
      place = &e;
      break;
    }
  }
  To* to = dynamic_cast<To*>(layer);
  *place = Entry{vtable, to != nullptr ? reinterpret_cast<char*>(to) - base : 0, to != nullptr};
  return to;
}
template <typename To>
const To* LayerCast(const Layer* layer) {
  return LayerCast<To>(const_cast<Layer*>(layer));
}

// The first object in `layer`'s Upstream chain (itself included) that offers `Cap`.
template <typename Cap>
Cap* FindCapability(Layer* layer) {
  for (Layer* l = layer; l != nullptr; l = l->Upstream()) {
    if (auto* cap = LayerCast<Cap>(l)) return cap;
  }
  return nullptr;
}

class Conn : public virtual Layer {
 public:
  virtual Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) = 0;
  virtual Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) = 0;
  // Ends the connection and wakes pending operations (they fail with ErrNetClosing()).
  virtual Status Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual Status SetDeadline(Deadline t) = 0;
  virtual Status SetReadDeadline(Deadline t) = 0;
  virtual Status SetWriteDeadline(Deadline t) = 0;

  // Buffer forms (every Conn is an `IOBufferConn`): `ReadBuffer` reads once into the free
  // space of `buffer` and grows its window (fails with ErrShortBuffer() when it has none);
  // `WriteBuffer` writes the buffer's window and releases the buffer, also on failure.
  virtual Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer);
  virtual Awaitable<Status> WriteBuffer(buf::IOBuffer buffer);
  // Gather form: writes `parts` in order as one Write of their concatenation would (all bytes
  // or a failure; the count is their total). The default writes them one by one through
  // Write; a connection that can send them at once (a socket's writev, one TLS record)
  // overrides it, so that a small header in front of a large payload is neither copied next
  // to it nor sent on its own.
  virtual Awaitable<Result<size_t>> WriteV(std::span<const std::span<const uint8_t>> parts);

  // Bytes held by this wrapper and not yet delivered; empty (no storage) when none.
  // Called by a copy before it reads around the wrapper.
  virtual buf::IOBuffer ReadCached() { return {}; }
  Conn* AsConn() final { return this; }
  Conn* UpstreamConn() const {
    Layer* up = Upstream();
    return up != nullptr ? up->AsConn() : nullptr;
  }
};

// "Any stream connection is adapted to IOBufferConn, unchanged when it already is one":
// every Conn already offers the buffer forms.
using IOBufferConn = Conn;

struct ReadFromResult {
  size_t n = 0;
  Addr from;
};

class PacketConn : public virtual Layer {
 public:
  // One datagram into `buffer`; what does not fit is dropped. An empty datagram gives n = 0.
  virtual Awaitable<Result<ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) = 0;
  // One datagram to `to`; returns the byte count.
  virtual Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes, const Addr& to) = 0;
  virtual Status Close() = 0;
  // May be no address (IsValid() false) for packet connections that have none.
  virtual Addr LocalAddr() const = 0;
  virtual Status SetDeadline(Deadline t) = 0;
  virtual Status SetReadDeadline(Deadline t) = 0;
  virtual Status SetWriteDeadline(Deadline t) = 0;
  PacketConn* UpstreamPacketConn() const { return dynamic_cast<PacketConn*>(Upstream()); }
};

struct PacketBuffer {
  buf::IOBuffer buffer;
  SocksAddress destination;
};

// A packet connection that also reads one packet into an IOBuffer with its SocksAddress and
// writes one from an IOBuffer (which it releases) to a SocksAddress.
class IOBufferPacketConn : public virtual PacketConn {
 public:
  // Reads into the free space of `buffer`, growing its window.
  virtual Awaitable<Result<SocksAddress>> ReadPacket(buf::IOBuffer& buffer) = 0;
  virtual Awaitable<Status> WritePacket(buf::IOBuffer buffer, const SocksAddress& to) = 0;
};

// One packet in pooled storage: `data` is the readable window of `data`'s buffer. Giving it
// back is `data.Release()` (or letting the buffer go out of scope).
struct WaitReadResult {
  buf::IOBuffer data;
  Addr from;
};

// The engine's packet connection with a zero-copy read. An empty datagram gives a result
// whose buffer has no storage, and no error; the caller reads again.
class EnhancePacketConn : public virtual PacketConn {
 public:
  virtual Awaitable<Result<WaitReadResult>> WaitReadFrom() = 0;
};

// --- capabilities, found with FindCapability ---

// Half-close of the write side (FIN after the last byte); reads go on.
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual Status CloseWrite() = 0;
};

// A connection whose protocol handshake completes lazily (after the first write).
class EarlyConn {
 public:
  virtual ~EarlyConn() = default;
  virtual bool NeedHandshake() const = 0;
};

// A wrapper that is not reader-replaceable yet but may become so (a lazy handshake): a copy
// asks again after each chunk while this is true.
class PossiblyReplaceableReader {
 public:
  virtual ~PossiblyReplaceableReader() = default;
  virtual bool ReaderPossiblyReplaceable() const = 0;
};

// Answers whether read deadlines of this connection must be emulated by a wrapper.
class ReadDeadlineNeed {
 public:
  virtual ~ReadDeadlineNeed() = default;
  virtual bool NeedAdditionalReadDeadline() const = 0;
};

// Byte counters of a wrapper that a copy may step around: the copy reports the bytes it
// moved through the wrapper's place here (read side: bytes read from the wrapper's source;
// write side: bytes written to its destination).
class ByteCounter {
 public:
  virtual ~ByteCounter() = default;
  virtual void CountRead(size_t n) = 0;
  virtual void CountWrite(size_t n) = 0;
};

// The first layer of `conn`'s chain that can half-close, or nullptr.
inline WriteCloser* FindWriteCloser(Layer* conn) {
  return FindCapability<WriteCloser>(conn);
}

}  // namespace tessik::net

namespace tessik::net {

// Base for wrappers: owns the wrapped connection and forwards every operation to it, except
// WriteV, which goes through this wrapper's Write (a subclass may change what Write sends); a
// subclass whose writes are the inner connection's forwards WriteV itself.
// Subclasses override what they change and decide ReaderReplaceable/WriterReplaceable
// (false here, the safe default for a wrapper that changes bytes).
class ConnWrapper : public Conn {
 public:
  explicit ConnWrapper(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}

  Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    return inner_->Read(buffer);
  }
  Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    return inner_->Write(bytes);
  }
  Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return inner_->ReadBuffer(buffer);
  }
  Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    return inner_->WriteBuffer(std::move(buffer));
  }
  Status Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  Layer* Upstream() const override { return inner_.get(); }

  Conn& Inner() const { return *inner_; }
  std::unique_ptr<Conn> TakeInner() { return std::move(inner_); }

 protected:
  std::unique_ptr<Conn> inner_;
};

}  // namespace tessik::net

namespace tessik::net {

// Base for packet wrappers: owns the wrapped packet connection and forwards to it.
class PacketConnWrapper : public virtual PacketConn {
 public:
  explicit PacketConnWrapper(std::unique_ptr<PacketConn> inner) : inner_(std::move(inner)) {}

  Awaitable<Result<ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    return inner_->ReadFrom(buffer);
  }
  Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes, const Addr& to) override {
    return inner_->WriteTo(bytes, to);
  }
  Status Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  Layer* Upstream() const override { return inner_.get(); }

  PacketConn& Inner() const { return *inner_; }

 protected:
  std::unique_ptr<PacketConn> inner_;
};

// Moves ownership to a more derived interface; nullptr (and `from` untouched) when `from`
// is not one.
template <typename To, typename From>
std::unique_ptr<To> DowncastOwned(std::unique_ptr<From>& from) {
  auto* to = dynamic_cast<To*>(from.get());
  if (to == nullptr) return nullptr;
  (void)from.release();
  return std::unique_ptr<To>(to);
}

}  // namespace tessik::net
