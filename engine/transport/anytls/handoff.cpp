#include "transport/anytls/handoff.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/pool/alloc.h"

namespace tessik::anytls {

namespace {

using HandoffCode = boost::system::error_code;
using HandoffHandler = asio::any_completion_handler<void(HandoffCode)>;

// A suspended side: its resumption and the worker it resumes on.
struct ParkedSide {
  HandoffHandler handler;
  asio::any_io_executor executor;
  uint64_t wait = 0;  // which wait it is, so a late cancellation or timer finds no stranger

  // Resumes it by post, never inline: the caller holds the mutex and may be another worker.
  static void Wake(std::optional<ParkedSide>& side, bool aborted) {
    if (!side) return;
    auto handler = std::move(side->handler);
    auto executor = std::move(side->executor);
    side.reset();
    const HandoffCode ec = aborted ? HandoffCode(asio::error::operation_aborted) : HandoffCode();
    asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  }
};

}  // namespace

struct Handoff::Core {
  std::mutex mu;  // guards every field; never held across a suspension
  bool closed = false;
  net::Deadline readDeadline = net::kNoDeadline;
  uint64_t waits = 0;
  // The loop's parked offer: `offered`'s window, valid while it is parked; readers copy out of
  // it from `offer` on, a buffer reader takes it whole when it holds storage of its own.
  const uint8_t* offer = nullptr;
  size_t offerLeft = 0;
  buf::IOBuffer offered;
  std::optional<ParkedSide> writer;
  // The reader's parked buffer and what the loop put into it; or, parked for a buffer of its
  // own (`wantsBuffer`), what the loop handed it.
  uint8_t* into = nullptr;
  size_t intoSize = 0;
  size_t got = 0;
  bool wantsBuffer = false;
  buf::IOBuffer handed;
  std::optional<ParkedSide> reader;

  bool ReadExpired() const {
    return readDeadline != net::kNoDeadline && net::Clock::now() >= readDeadline;
  }

  // To the parked reader, which it wakes: as much of `bytes` as it takes (all of them when it
  // takes buffers, up to the largest one pooled); how many.
  size_t FillReader(std::span<const uint8_t> bytes) {
    size_t n;
    if (wantsBuffer) {
      n = std::min(bytes.size(), pool::kMaxClassSize - 1);
      handed = buf::NewSize(n);
      handed.Write(bytes.first(n));
    } else {
      n = std::min(bytes.size(), intoSize);
      std::memcpy(into, bytes.data(), n);
      got = n;
      into = nullptr;
    }
    ParkedSide::Wake(reader, false);
    return n;
  }

  // The parked offer's bytes for a buffer reader: the offered buffer itself (its window moved
  // past what readers copied out), a copy of a view; wakes the loop once nothing is left.
  buf::IOBuffer TakeOffer() {
    buf::IOBuffer out;
    if (offered.Managed()) {
      offered.Advance(offered.Len() - offerLeft);
      out = std::move(offered);
      offerLeft = 0;
    } else {
      const size_t n = std::min(offerLeft, pool::kMaxClassSize - 1);
      out = buf::NewSize(n);
      out.Write({offer, n});
      offer += n;
      offerLeft -= n;
    }
    if (offerLeft == 0) ParkedSide::Wake(writer, false);
    return out;
  }
};

namespace {

using HandoffCore = Handoff::Core;

// Resumes the wait `wait` of `side` (failed when `aborted`), if it is still the one parked there.
void WakeWait(const std::weak_ptr<HandoffCore>& weak, std::optional<ParkedSide> HandoffCore::*side,
              uint64_t wait, bool aborted) {
  auto core = weak.lock();
  if (!core) return;
  std::lock_guard lock(core->mu);
  auto& parked = (*core).*side;
  if (parked && parked->wait == wait) ParkedSide::Wake(parked, aborted);
}

struct CancelHandoffWait {
  std::weak_ptr<HandoffCore> core;
  std::optional<ParkedSide> HandoffCore::*side;
  uint64_t wait;

  void operator()(asio::cancellation_type type) {
    constexpr auto kHonoured = asio::cancellation_type::terminal |
                               asio::cancellation_type::partial | asio::cancellation_type::total;
    if ((type & kHonoured) == asio::cancellation_type::none) return;
    WakeWait(core, side, wait, true);
  }
};

// Suspends the caller in `side` unless `ready()` (checked under the mutex) says its state
// changed meanwhile; `prepare(wait)` runs under the mutex just before it parks. True unless
// the wait was cancelled.
template <typename Ready, typename Prepare>
Task<bool> ParkIn(const std::shared_ptr<HandoffCore>& core,
                  std::optional<ParkedSide> HandoffCore::*side, Ready ready, Prepare prepare) {
  auto executor = co_await asio::this_coro::executor;
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                            void(HandoffCode)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::lock_guard lock(core->mu);
        auto& parked = (*core).*side;
        const uint64_t wait = ++core->waits;
        parked.emplace(ParkedSide{HandoffHandler(std::move(handler)), executor, wait});
        if (ready()) {
          ParkedSide::Wake(parked, false);
          return;
        }
        prepare(wait);
        if (slot.is_connected()) {
          slot.template emplace<CancelHandoffWait>(
              CancelHandoffWait{std::weak_ptr<HandoffCore>(core), side, wait});
        }
      },
      asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace

Handoff::Handoff() : core_(std::make_shared<Core>()) {}

Handoff::~Handoff() {
  Close();
}

Task<bool> Handoff::Give(std::span<const uint8_t> bytes) {
  // A view of the caller's bytes (never written through): a buffer reader gets a copy.
  return Give(buf::As({const_cast<uint8_t*>(bytes.data()), bytes.size()}));
}

Task<bool> Handoff::Give(buf::IOBuffer bytes) {
  auto core = core_;
  for (;;) {
    {
      std::lock_guard lock(core->mu);
      if (core->closed) co_return false;
      if (core->reader && core->wantsBuffer && bytes.Managed()) {
        core->handed = std::move(bytes);
        ParkedSide::Wake(core->reader, false);
        co_return true;
      }
      // Straight into the parked reader's buffer.
      if (core->reader) bytes.Advance(core->FillReader(bytes.Bytes()));
      if (bytes.IsEmpty()) co_return true;
    }
    bool parked = false;
    auto ready = [&core] { return core->closed || core->reader.has_value(); };
    auto prepare = [&core, &parked, &bytes](uint64_t) {
      core->offered = std::move(bytes);
      core->offer = core->offered.Bytes().data();
      core->offerLeft = core->offered.Len();
      parked = true;
    };
    const bool woken = co_await ParkIn(core, &Core::writer, std::move(ready), std::move(prepare));
    if (!parked) continue;  // a reader came or the hand-over closed before it parked
    std::lock_guard lock(core->mu);
    const size_t left = std::exchange(core->offerLeft, 0);
    core->offer = nullptr;
    bytes = std::move(core->offered);  // nothing when a reader took it
    if (left == 0) co_return true;
    if (!woken || core->closed) co_return false;
    bytes.Advance(bytes.Len() - left);
  }
}

namespace {

// The read deadline's timer of the reader's wait `wait`, when it has a deadline.
void ArmReadTimer(const std::shared_ptr<HandoffCore>& core,
                  std::optional<asio::steady_timer>& timer, uint64_t wait) {
  if (!timer) return;
  timer->async_wait([weak = std::weak_ptr<HandoffCore>(core), wait](const HandoffCode& ec) {
    if (!ec) WakeWait(weak, &HandoffCore::reader, wait, false);
  });
}

// The reader's side of both forms. Under the mutex: `fromOffer()` takes from the loop's parked
// offer; `park()` readies what the loop fills while the reader is parked; `taken()`, after the
// wait, gives what the loop put there, if anything.
template <typename T, typename FromOffer, typename Park, typename Taken>
Task<Result<T>> TakeIn(std::shared_ptr<HandoffCore> core, FromOffer fromOffer, Park park,
                       Taken taken) {
  for (;;) {
    net::Deadline deadline;
    {
      std::lock_guard lock(core->mu);
      if (core->closed) co_return Fail(ErrClosedPipe());
      if (core->ReadExpired()) co_return Fail(ErrTimeout());
      if (core->offerLeft > 0) co_return fromOffer();
      deadline = core->readDeadline;
    }
    std::optional<asio::steady_timer> timer;
    if (deadline != net::kNoDeadline) timer.emplace(co_await asio::this_coro::executor, deadline);
    auto ready = [&core, deadline] {
      return core->closed || core->offerLeft > 0 || core->readDeadline != deadline;
    };
    // The timer needs the wait's number to find it.
    auto prepare = [&core, &timer, &park](uint64_t wait) {
      park();
      ArmReadTimer(core, timer, wait);
    };
    const bool woken =
        co_await ParkIn(core, &HandoffCore::reader, std::move(ready), std::move(prepare));
    if (timer) timer->cancel();
    std::lock_guard lock(core->mu);
    if (std::optional<T> got = taken()) co_return std::move(*got);
    if (!woken) co_return Fail(CanceledError());
  }
}

}  // namespace

Task<Result<size_t>> Handoff::Take(std::span<uint8_t> out) {
  if (out.empty()) return []() -> Task<Result<size_t>> { co_return size_t{0}; }();
  HandoffCore* core = core_.get();
  auto fromOffer = [core, out] {
    const size_t n = std::min(out.size(), core->offerLeft);
    std::memcpy(out.data(), core->offer, n);
    core->offer += n;
    core->offerLeft -= n;
    if (core->offerLeft == 0) ParkedSide::Wake(core->writer, false);
    return n;
  };
  // Parked: the loop may fill `out`.
  auto park = [core, out] {
    core->into = out.data();
    core->intoSize = out.size();
    core->got = 0;
  };
  auto taken = [core]() -> std::optional<size_t> {
    core->into = nullptr;
    const size_t got = std::exchange(core->got, 0);
    if (got == 0) return std::nullopt;
    return got;
  };
  return TakeIn<size_t>(core_, fromOffer, park, taken);
}

Task<Result<buf::IOBuffer>> Handoff::TakeBuffer() {
  HandoffCore* core = core_.get();
  auto fromOffer = [core] { return core->TakeOffer(); };
  auto park = [core] { core->wantsBuffer = true; };
  auto taken = [core]() -> std::optional<buf::IOBuffer> {
    core->wantsBuffer = false;
    if (!core->handed.HasStorage()) return std::nullopt;
    return std::move(core->handed);
  };
  return TakeIn<buf::IOBuffer>(core_, fromOffer, park, taken);
}

void Handoff::Close() {
  std::lock_guard lock(core_->mu);
  if (core_->closed) return;
  core_->closed = true;
  ParkedSide::Wake(core_->reader, false);
  ParkedSide::Wake(core_->writer, false);
}

void Handoff::SetReadDeadline(net::Deadline t) {
  std::lock_guard lock(core_->mu);
  core_->readDeadline = t;
  ParkedSide::Wake(core_->reader, false);
}

}  // namespace tessik::anytls
