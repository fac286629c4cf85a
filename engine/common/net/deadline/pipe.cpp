#include "common/net/deadline/pipe.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>

#include "common/net/deadline/pipe_deadline.h"
#include "common/sync/mutex.h"

namespace tessik::deadline {

using boost::asio::experimental::awaitable_operators::operator||;

// One direction's rendezvous. A writer posts an offer (a view of its own remaining bytes,
// valid while it waits); readers copy out of it under `mu`; the writer returns once the
// offer is used up, or withdraws what is left on close or deadline. Nothing is buffered.
struct Flow {
  std::mutex mu;  // guards every field below; never held across a suspension
  bool active = false;
  const uint8_t* data = nullptr;
  size_t len = 0;
  size_t taken = 0;
  std::shared_ptr<Signal> posted = std::make_shared<Signal>();  // closed while an offer is up
  std::shared_ptr<Signal> consumed;                             // closed when it is used up
};

struct PipeEnd::Side {
  std::shared_ptr<Signal> local_done = std::make_shared<Signal>();
  PipeDeadline read_deadline;
  PipeDeadline write_deadline;
  sync::Mutex write_mu;   // held for the whole of one write
  std::mutex options_mu;  // guards options
  net::ReadWaitOptions options;
};

struct PipeEnd::Core {
  Side sides[2];
  Flow flows[2];  // flows[i]: bytes written by end i, read by end 1 - i
};

namespace {

net::Addr PipeAddr() {
  return net::Addr::Named("pipe", "pipe");
}

Error ReadError(const Error& e) {
  if (e.Same(ErrEOF()) || e.Same(ErrClosedPipe())) return e;
  return Error::Wrap(e, "read pipe");
}
Error WriteError(const Error& e) {
  if (e.Same(ErrClosedPipe())) return e;
  return Error::Wrap(e, "write pipe");
}

// Waits for an offer on `flow` and takes what `copy(src, offered)` copies out of it; `copy`
// returns nullopt to refuse a non-empty offer (short buffer) without taking anything.
template <typename Copy>
Task<Result<size_t>> TakeOffer(PipeEnd::Core& core, int side, Copy copy) {
  PipeEnd::Side& me = core.sides[side];
  PipeEnd::Side& peer = core.sides[1 - side];
  Flow& flow = core.flows[1 - side];
  if (me.local_done->IsClosed()) co_return Fail(ErrClosedPipe());
  if (peer.local_done->IsClosed()) co_return Fail(ErrEOF());
  auto deadline = me.read_deadline.Wait();
  if (deadline->IsClosed()) co_return Fail(ErrTimeout());
  for (;;) {
    std::shared_ptr<Signal> posted;
    {
      std::lock_guard lock(flow.mu);
      if (flow.active) {
        std::optional<size_t> took = copy(flow.data + flow.taken, flow.len - flow.taken);
        if (!took) co_return Fail(ErrShortBuffer());
        size_t n = *took;
        flow.taken += n;
        if (flow.taken == flow.len) {
          flow.active = false;
          flow.posted = std::make_shared<Signal>();
          flow.consumed->Close();
        }
        co_return n;
      }
      posted = flow.posted;
    }
    if (me.local_done->IsClosed()) co_return Fail(ErrClosedPipe());
    if (peer.local_done->IsClosed()) co_return Fail(ErrEOF());
    if (deadline->IsClosed()) co_return Fail(ErrTimeout());
    (void)co_await (posted->Wait() || me.local_done->Wait() || peer.local_done->Wait() ||
                    deadline->Wait());
    // A deadline moved meanwhile gives a new signal: wait on the current one.
    deadline = me.read_deadline.Wait();
  }
}

}  // namespace

PipeEnd::PipeEnd(std::shared_ptr<Core> core, int side) : core_(std::move(core)), side_(side) {}
PipeEnd::~PipeEnd() {
  (void)Close();
}

std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>> Pipe() {
  auto core = std::make_shared<PipeEnd::Core>();
  return {std::make_unique<PipeEnd>(core, 0), std::make_unique<PipeEnd>(core, 1)};
}

Awaitable<Result<size_t>> PipeEnd::Read(std::span<uint8_t> out) {
  auto core = core_;
  auto r = co_await TakeOffer(*core, side_, [out](const uint8_t* src, size_t offered) {
    size_t n = std::min(out.size(), offered);
    if (n > 0) std::memcpy(out.data(), src, n);
    return std::optional<size_t>(n);
  });
  if (!r) co_return Fail(ReadError(r.error()));
  co_return *r;
}

Awaitable<PipeEnd::PartialWrite> PipeEnd::WritePartial(std::span<const uint8_t> bytes) {
  auto core = core_;
  Side& me = core->sides[side_];
  Side& peer = core->sides[1 - side_];
  Flow& flow = core->flows[side_];
  if (me.local_done->IsClosed() || peer.local_done->IsClosed()) {
    co_return PartialWrite{0, ErrClosedPipe()};
  }
  if (me.write_deadline.Wait()->IsClosed()) co_return PartialWrite{0, WriteError(ErrTimeout())};
  auto guard = co_await me.write_mu.Lock();
  if (!guard) co_return PartialWrite{0, guard.error()};
  std::shared_ptr<Signal> consumed = std::make_shared<Signal>();
  {
    std::lock_guard lock(flow.mu);
    flow.active = true;
    flow.data = bytes.data();
    flow.len = bytes.size();
    flow.taken = 0;
    flow.consumed = consumed;
    flow.posted->Close();
  }
  for (;;) {
    auto deadline = me.write_deadline.Wait();
    if (!consumed->IsClosed() && !me.local_done->IsClosed() && !peer.local_done->IsClosed() &&
        !deadline->IsClosed()) {
      (void)co_await (consumed->Wait() || me.local_done->Wait() || peer.local_done->Wait() ||
                      deadline->Wait());
    }
    std::lock_guard lock(flow.mu);
    if (consumed->IsClosed()) co_return PartialWrite{bytes.size(), std::nullopt};
    bool closed = me.local_done->IsClosed() || peer.local_done->IsClosed();
    if (!closed && !me.write_deadline.Wait()->IsClosed()) continue;  // the deadline moved
    // Withdraw what no reader took; the readers' copies happened under this lock.
    size_t n = flow.taken;
    flow.active = false;
    flow.data = nullptr;
    flow.posted = std::make_shared<Signal>();
    co_return PartialWrite{n, closed ? ErrClosedPipe() : WriteError(ErrTimeout())};
  }
}

Awaitable<Result<size_t>> PipeEnd::Write(std::span<const uint8_t> bytes) {
  auto r = co_await WritePartial(bytes);
  if (r.err) co_return Fail(*r.err);
  co_return r.n;
}

Status PipeEnd::Close() {
  core_->sides[side_].local_done->Close();
  return {};
}

net::Addr PipeEnd::LocalAddr() const {
  return PipeAddr();
}
net::Addr PipeEnd::RemoteAddr() const {
  return PipeAddr();
}

Status PipeEnd::SetDeadline(Deadline t) {
  if (auto s = SetReadDeadline(t); !s) return s;
  return SetWriteDeadline(t);
}

Status PipeEnd::SetReadDeadline(Deadline t) {
  if (core_->sides[0].local_done->IsClosed() || core_->sides[1].local_done->IsClosed()) {
    return Fail(ErrClosedPipe());
  }
  core_->sides[side_].read_deadline.Set(t);
  return {};
}

Status PipeEnd::SetWriteDeadline(Deadline t) {
  if (core_->sides[0].local_done->IsClosed() || core_->sides[1].local_done->IsClosed()) {
    return Fail(ErrClosedPipe());
  }
  core_->sides[side_].write_deadline.Set(t);
  return {};
}

bool PipeEnd::InitializeReadWaiter(const net::ReadWaitOptions& options) {
  std::lock_guard lock(core_->sides[side_].options_mu);
  core_->sides[side_].options = options;
  return false;
}

Awaitable<Result<buf::IOBuffer>> PipeEnd::WaitReadBuffer() {
  auto core = core_;
  net::ReadWaitOptions options;
  {
    std::lock_guard lock(core->sides[side_].options_mu);
    options = core->sides[side_].options;
  }
  // The buffer is made only once bytes are offered (under the flow lock, a pooled block),
  // so a waiting reader holds no memory.
  buf::IOBuffer buffer;
  auto r = co_await TakeOffer(
      *core, side_,
      [&buffer, &options](const uint8_t* src, size_t offered) -> std::optional<size_t> {
        buffer = options.NewBuffer(net::kStreamChunkSize);
        if (offered > 0 && buffer.FreeLen() == 0) {
          buffer.Release();
          return std::nullopt;
        }
        return buffer.Write({src, offered});
      });
  if (!r) {
    buffer.Release();
    co_return Fail(ReadError(r.error()));
  }
  options.PostReturn(buffer);
  co_return std::move(buffer);
}

}  // namespace tessik::deadline
