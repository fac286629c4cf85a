#pragma once
// The writing half of an HTTP/2 connection on nghttp2, the same for both roles: drains what
// the session wants to send, in batches, to the stream beneath; sleeps on the connection's
// writer timer while there is nothing to send; and ends once the session has nothing more to
// say (closed, or neither reading nor writing), after a TLS close_notify where there is TLS.
//
// `Core` holds (under `mu`) `session`, `closeErr`, `FailStreamsLocked(err)` and `sendBuf` (the
// batch being gathered: send callbacks that copy data themselves append to it), optionally
// `placed` (DATA frames sent from where their payload lies, see PlacedFrames); and, touched
// only on its worker, `conn`, `connClosed` and `writerSleep`.

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "common/buf/io_buffer.h"
#include "common/error.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/runtime.h"
#include "component/tls/tls_conn.h"

namespace tessik::h2 {

// How much one write of the stream beneath carries at most (frames are not split), unless the
// connection's core names its own `writeBatch`.
inline constexpr size_t kWriteBatch = 64 * 1024;

template <typename Core>
constexpr size_t WriteBatchOf() {
  if constexpr (requires { Core::writeBatch; }) {
    return Core::writeBatch;
  } else {
    return kWriteBatch;
  }
}

// Where the writer waits for work. A wake-up costs one hop to the worker and no system call:
// a timer armed for each sleep and cancelled to wake it cost a timer-descriptor update and
// two hops for every batch. A worker that stops takes the sleeping writer with it (the
// channel's service destroys the waiting operation). Touched only on its worker.
class WriterSleep {
 public:
  explicit WriterSleep(const boost::asio::any_io_executor& executor) : channel_(executor) {}

  // Several wake-ups before the writer sleeps again count as one.
  void Wake() {
    if (parked_) {
      parked_ = false;
      (void)channel_.try_send(boost::system::error_code{});
    } else {
      pending_ = true;
    }
  }

  // Returns at once when a wake-up came since the last return.
  Task<void> Sleep() {
    if (std::exchange(pending_, false)) co_return;
    parked_ = true;
    (void)co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    parked_ = false;
    pending_ = false;
  }

 private:
  boost::asio::experimental::channel<void(boost::system::error_code)> channel_;
  bool parked_ = false;
  bool pending_ = false;
};

// Wakes `core`'s writer from any thread: at once when called on its worker, else by a post.
template <typename Core>
void WakeWriterOf(const std::shared_ptr<Core>& core) {
  boost::asio::dispatch(core->executor, [core] { core->writerSleep.Wake(); });
}

// A connection's watchers (idle, health check) sleep through this: it returns false as soon as
// `ending` closes (the connection is closing), so that no watcher outlives its connection by a
// whole period; true when `until` came first.
inline Task<bool> SleepUnlessEnding(std::shared_ptr<deadline::Signal> ending,
                                    std::chrono::steady_clock::time_point until) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto woke = co_await (ending->Wait() || SleepUntil(until));
  co_return woke.index() == 1 && !ending->IsClosed();
}

// The length of a DATA frame's header without padding.
inline constexpr size_t kFrameHeader = 9;

// DATA frames of a batch that are not copied into it: each frame's header was written into the
// head room of the block its whole payload lies in, so the block is the frame. A frame goes out
// after the first `at` bytes of the batch.
struct PlacedFrames {
  struct Frame {
    size_t at = 0;
    buf::IOBuffer block;
  };
  std::vector<Frame> frames;
  size_t bytes = 0;

  // A frame behind what `batch` holds now: its header into `block`'s head room (at least
  // kFrameHeader bytes), the block taken over.
  void Add(const std::vector<uint8_t>& batch, const uint8_t* framehd, buf::IOBuffer block) {
    std::memcpy(block.ExtendHeader(kFrameHeader).data(), framehd, kFrameHeader);
    bytes += block.Len();
    frames.push_back({batch.size(), std::move(block)});
  }
  bool Empty() const { return frames.empty(); }
  void Clear() {
    frames.clear();
    bytes = 0;
  }
  void Swap(PlacedFrames& other) {
    frames.swap(other.frames);
    std::swap(bytes, other.bytes);
  }
};

template <typename Core>
size_t PlacedBytesOf(const Core& core) {
  if constexpr (requires { core.placed; }) {
    return core.placed.bytes;
  } else {
    return 0;
  }
}

// Writes a batch whose DATA frames partly lie in `placed`. A connection that seals what one
// call gives it into records of its own (OpenSSL's) gets each piece in a write of its own: a
// gathered write would put together every record that straddles two pieces by a copy, while a
// frame of a whole block (32 KiB) is two whole records. Any other connection takes the batch as
// one gathered write (a socket's writev, the engine's records filled across the parts).
inline Task<bool> WriteWithPlaced(net::Conn& conn, std::span<const uint8_t> batch,
                                  const PlacedFrames& placed) {
  const bool piecePerWrite = dynamic_cast<tls::TlsConn*>(&conn) != nullptr;
  // TcpConn and the engine's records take this many parts in one call.
  constexpr size_t kParts = 16;
  std::vector<std::span<const uint8_t>> parts;
  auto flush = [&]() -> Task<bool> {
    if (parts.empty()) co_return true;
    // Two awaits, not one conditional expression: GCC 12 destroys the result of a co_await
    // inside ?: twice (a failed write's error then outlives its last owner).
    bool written;
    if (parts.size() == 1) {
      written = static_cast<bool>(co_await conn.Write(parts.front()));
    } else {
      written = static_cast<bool>(co_await conn.WriteV(parts));
    }
    parts.clear();
    co_return written;
  };
  auto add = [&](std::span<const uint8_t> piece) -> Task<bool> {
    parts.push_back(piece);
    if (piecePerWrite || parts.size() == kParts) co_return co_await flush();
    co_return true;
  };
  size_t from = 0;
  for (const auto& frame : placed.frames) {
    if (frame.at > from && !co_await add(batch.subspan(from, frame.at - from))) co_return false;
    from = frame.at;
    if (!co_await add(frame.block.Bytes())) co_return false;
  }
  if (batch.size() > from && !co_await add(batch.subspan(from))) co_return false;
  co_return co_await flush();
}

// Adds to `core.sendBuf` what the session has to send, up to a batch; under `core.mu`, on any
// thread. False when the session failed (its streams then fail with that error).
template <typename Core>
bool GatherLocked(Core& core) {
  auto& batch = core.sendBuf;
  while (batch.size() + PlacedBytesOf(core) < WriteBatchOf<Core>()) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(core.session, &data);
    if (n < 0) {
      if (!core.closeErr) core.closeErr = Errorf("http2: {}", nghttp2_strerror(int(n)));
      core.FailStreamsLocked(*core.closeErr);
      return false;
    }
    if (n == 0) break;
    batch.insert(batch.end(), data, data + n);
  }
  return true;
}

// A DATA frame whose payload the session left to its owner (NGHTTP2_DATA_FLAG_NO_COPY), put
// into `batch`: the frame header, the pad length, then `fill(batch, length)` appends the
// payload straight from where it waits, then the padding. False, with `batch` as it was, when
// `fill` appended less than `length` (the bytes went away since the frame was sized).
template <typename Fill>
bool AppendDataFrame(std::vector<uint8_t>& batch, const nghttp2_frame& frame,
                     const uint8_t* framehd, size_t length, Fill fill) {
  const size_t before = batch.size();
  const size_t padding = frame.data.padlen;
  batch.insert(batch.end(), framehd, framehd + 9);
  if (padding > 0) batch.push_back(static_cast<uint8_t>(padding - 1));
  const size_t start = batch.size();
  fill(batch, length);
  if (batch.size() - start != length) {
    batch.resize(before);
    return false;
  }
  if (padding > 1) batch.insert(batch.end(), padding - 1, uint8_t{0});
  return true;
}

// Runs until the session is done; `onWriteFailed` is called (on the worker) when the stream
// beneath refuses a write, and the loop then ends. The caller closes the stream afterwards.
// A batch may already hold frames gathered before the writer's turn (see GatherLocked).
template <typename Core, typename OnWriteFailed>
Task<void> WriterLoop(std::shared_ptr<Core> core, OnWriteFailed onWriteFailed) {
  std::vector<uint8_t> out;
  PlacedFrames placed;
  for (;;) {
    bool finished = false;
    {
      std::lock_guard lock(core->mu);
      finished = !GatherLocked(*core);
      // The two buffers take turns, so neither is allocated again once grown.
      out.clear();
      out.swap(core->sendBuf);
      if constexpr (requires { core->placed; }) {
        placed.Clear();
        placed.Swap(core->placed);
      }
      bool idle =
          !nghttp2_session_want_read(core->session) && !nghttp2_session_want_write(core->session);
      finished = finished || (out.empty() && placed.Empty() && (core->closeErr || idle));
    }
    if (!placed.Empty()) {
      bool written = co_await WriteWithPlaced(*core->conn, out, placed);
      placed.Clear();  // the blocks go back now, not at the next turn
      if (!written) {
        onWriteFailed();
        break;
      }
      continue;
    }
    if (!out.empty()) {
      auto written = co_await core->conn->Write(out);
      if (!written) {
        onWriteFailed();
        break;
      }
      continue;
    }
    if (finished) break;
    co_await core->writerSleep.Sleep();
  }
  // A polite end of TLS first; the owner's grace timer cuts it short when the peer does not
  // read.
  if (!core->connClosed) {
    if (auto* secured = dynamic_cast<tls::TlsConn*>(core->conn.get())) {
      (void)co_await secured->CloseNotify();
    }
  }
}

}  // namespace tessik::h2
