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
  // The loop's parked offer: a view of its own bytes, valid while it is parked.
  const uint8_t* offer = nullptr;
  size_t offerLeft = 0;
  std::optional<ParkedSide> writer;
  // The reader's parked buffer and what the loop put into it.
  uint8_t* into = nullptr;
  size_t intoSize = 0;
  size_t got = 0;
  std::optional<ParkedSide> reader;

  bool ReadExpired() const {
    return readDeadline != net::kNoDeadline && net::Clock::now() >= readDeadline;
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
  auto core = core_;
  for (;;) {
    {
      std::lock_guard lock(core->mu);
      if (core->closed) co_return false;
      if (core->reader) {
        // Straight into the parked reader's buffer.
        const size_t n = std::min(bytes.size(), core->intoSize);
        std::memcpy(core->into, bytes.data(), n);
        core->got = n;
        core->into = nullptr;
        ParkedSide::Wake(core->reader, false);
        bytes = bytes.subspan(n);
      }
      if (bytes.empty()) co_return true;
    }
    bool parked = false;
    auto ready = [&core] { return core->closed || core->reader.has_value(); };
    auto prepare = [&core, &parked, bytes](uint64_t) {
      core->offer = bytes.data();
      core->offerLeft = bytes.size();
      parked = true;
    };
    const bool woken = co_await ParkIn(core, &Core::writer, std::move(ready), std::move(prepare));
    if (!parked) continue;  // a reader came or the hand-over closed before it parked
    std::lock_guard lock(core->mu);
    const size_t left = std::exchange(core->offerLeft, 0);
    core->offer = nullptr;
    if (left == 0) co_return true;
    if (!woken || core->closed) co_return false;
    bytes = bytes.last(left);
  }
}

Task<Result<size_t>> Handoff::Take(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  auto core = core_;
  for (;;) {
    net::Deadline deadline;
    {
      std::lock_guard lock(core->mu);
      if (core->closed) co_return Fail(ErrClosedPipe());
      if (core->ReadExpired()) co_return Fail(ErrTimeout());
      if (core->offerLeft > 0) {
        const size_t n = std::min(out.size(), core->offerLeft);
        std::memcpy(out.data(), core->offer, n);
        core->offer += n;
        core->offerLeft -= n;
        if (core->offerLeft == 0) ParkedSide::Wake(core->writer, false);
        co_return n;
      }
      deadline = core->readDeadline;
    }
    std::optional<asio::steady_timer> timer;
    if (deadline != net::kNoDeadline) timer.emplace(co_await asio::this_coro::executor, deadline);
    auto ready = [&core, deadline] {
      return core->closed || core->offerLeft > 0 || core->readDeadline != deadline;
    };
    // Parked: the loop may fill `out`; the timer needs the wait's number to find it.
    auto prepare = [&core, &timer, out](uint64_t wait) {
      core->into = out.data();
      core->intoSize = out.size();
      core->got = 0;
      if (!timer) return;
      timer->async_wait([weak = std::weak_ptr<Core>(core), wait](const HandoffCode& ec) {
        if (!ec) WakeWait(weak, &Core::reader, wait, false);
      });
    };
    const bool woken = co_await ParkIn(core, &Core::reader, std::move(ready), std::move(prepare));
    if (timer) timer->cancel();
    std::lock_guard lock(core->mu);
    core->into = nullptr;
    const size_t got = std::exchange(core->got, 0);
    if (got > 0) co_return got;
    if (!woken) co_return Fail(CanceledError());
  }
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
