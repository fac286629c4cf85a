#pragma once
// Read-deadline wrappers for connections that cannot interrupt a blocked read themselves
// (stream transports over WebSocket, gRPC, HTTP bodies; packet connections built on
// streams). While a read deadline is set, the wrapper hands the actual read to a background
// task and waits for either its result or the deadline; a result that arrives after the
// deadline stays queued and is returned by the next read of the same kind, so stream data
// is never lost. Without a deadline a read goes straight to the inner connection (no task,
// no copy).
//
// The queue has three states: idle (no background read, nothing pending), in flight (a
// background read started and not delivered), pending (a result, or the rest of a stream
// result, waiting for a reader). At most one background read per wrapper is in flight.
//
// If a deadline is set while a direct read is blocked in the inner connection, only the
// inner connection can interrupt it: the deadline goes there, and the wrapper stops
// emulating for good (later reads and deadlines go straight to the inner connection).
//
// `SetDeadline` passes to the inner connection unchanged (it does not touch the emulated
// read deadline). One reader at a time; writers and deadline setters may run beside it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "common/net/conn.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/read_waiter.h"

namespace tessik::deadline {

class Conn;
class NetPacketConn;

// Shared machinery of the wrappers: emulated deadline, the queue and the flags.
class ReadEmulation {
 public:
  struct StreamResult {
    std::vector<uint8_t> data;
    size_t offset = 0;
    std::optional<Error> err;
  };
  struct PacketResult {
    std::vector<uint8_t> data;
    net::Addr addr;
    std::optional<Error> err;
  };
  struct EnhanceResult {
    Result<net::WaitReadResult> result;
  };
  struct BufferResult {
    buf::IOBuffer buffer;
    net::SocksAddress destination;
    std::optional<Error> err;
  };
  struct WaitBufferResult {
    Result<net::PacketBuffer> result;
  };
  using Item =
      std::variant<StreamResult, PacketResult, EnhanceResult, BufferResult, WaitBufferResult>;

  ReadEmulation() = default;

  std::mutex mu;  // guards phase, pending, delivered; never held across a suspension
  enum class Phase { kIdle, kInFlight, kPending } phase = Phase::kIdle;
  std::optional<Item> pending;
  std::shared_ptr<Signal> delivered;  // closed when the in-flight read delivers

  std::atomic<Deadline::rep> deadline{0};
  PipeDeadline pipe_deadline;
  std::atomic<bool> disable_pipe{false};
  std::atomic<bool> in_read{false};

  bool DeadlineSet() const { return deadline.load() != 0; }
  bool Idle() {
    std::lock_guard lock(mu);
    return phase == Phase::kIdle;
  }
  // The deadline part of SetReadDeadline; `pass` forwards to the inner connection.
  template <typename Pass>
  Status SetReadDeadline(Deadline t, Pass pass) {
    if (disable_pipe.load()) return pass(t);
    if (in_read.load()) {
      disable_pipe.store(true);
      return pass(t);
    }
    deadline.store(t.time_since_epoch().count());
    pipe_deadline.Set(t);
    return {};
  }
};

// The stream wrapper.
class Conn final : public net::Conn {
 public:
  explicit Conn(std::unique_ptr<net::Conn> inner);
  ~Conn() override;

  Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override;
  Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override;
  Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override;
  Status Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Status SetDeadline(Deadline t) override;
  Status SetReadDeadline(Deadline t) override;
  Status SetWriteDeadline(Deadline t) override;
  net::Layer* Upstream() const override;
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::unique_ptr<net::Conn> NewConn(std::unique_ptr<net::Conn> inner);
bool IsConn(const net::Layer* conn);
// True for an end of the in-memory pipe.
bool IsPipe(const net::Layer* conn);

// The packet wrapper in its four shapes (plain; with WaitReadFrom; with ReadPacket; both),
// chosen by what the inner connection offers. All answer NeedAdditionalReadDeadline false.
std::unique_ptr<net::PacketConn> NewNetPacketConn(std::unique_ptr<net::PacketConn> inner);
// For an inner EnhancePacketConn: the shape with WaitReadFrom (and ReadPacket when offered).
std::unique_ptr<net::EnhancePacketConn> NewEnhancePacketConn(
    std::unique_ptr<net::EnhancePacketConn> inner);

}  // namespace tessik::deadline
