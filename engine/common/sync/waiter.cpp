#include "common/sync/waiter.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>

namespace tessik::sync::detail {

using ErrorCode = boost::system::error_code;

struct Waiter::Resume {
  asio::any_io_executor executor;
  asio::any_completion_handler<void(ErrorCode)> handler;
};

Waiter::Waiter() = default;
Waiter::~Waiter() {
  // A linked waiter is owned by a suspended coroutine, which keeps it alive.
  assert(list_ == nullptr);
}

void WaitList::PushBack(Waiter& waiter) {
  assert(waiter.list_ == nullptr);
  waiter.list_ = this;
  waiter.prev_ = tail_;
  waiter.next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = &waiter;
  } else {
    head_ = &waiter;
  }
  tail_ = &waiter;
  ++size_;
}

void WaitList::Complete(Waiter& waiter, bool aborted) {
  assert(waiter.list_ == this);
  if (waiter.prev_ != nullptr) {
    waiter.prev_->next_ = waiter.next_;
  } else {
    head_ = waiter.next_;
  }
  if (waiter.next_ != nullptr) {
    waiter.next_->prev_ = waiter.prev_;
  } else {
    tail_ = waiter.prev_;
  }
  waiter.prev_ = waiter.next_ = nullptr;
  waiter.list_ = nullptr;
  --size_;
  // Resume on the waiter's own executor, never inline: the completing thread may be another
  // worker, and it holds the core's mutex.
  auto resume = std::move(waiter.resume_);
  assert(resume != nullptr);
  ErrorCode ec = aborted ? ErrorCode(asio::error::operation_aborted) : ErrorCode();
  auto executor = resume->executor;
  asio::post(executor,
             [resume = std::move(resume), ec]() mutable { std::move(resume->handler)(ec); });
}

void WaitList::CompleteAll(bool aborted) {
  while (head_ != nullptr) Complete(*head_, aborted);
}

struct Parking {
  static void Set(Waiter& waiter, asio::any_io_executor executor,
                  asio::any_completion_handler<void(ErrorCode)> handler) {
    waiter.resume_ =
        std::make_unique<Waiter::Resume>(Waiter::Resume{std::move(executor), std::move(handler)});
  }
  static WaitList* ListOf(Waiter& waiter) { return waiter.list_; }
};

namespace {

// Installed in the waiting coroutine's cancellation slot. It may run after the wait finished,
// or after the primitive is gone, so it holds nothing strongly and checks the link under the
// core's mutex.
struct CancelWaiter {
  std::weak_ptr<std::mutex> mu;
  std::weak_ptr<Waiter> waiter;

  void operator()(asio::cancellation_type type) {
    constexpr auto kHonoured = asio::cancellation_type::terminal |
                               asio::cancellation_type::partial | asio::cancellation_type::total;
    if ((type & kHonoured) == asio::cancellation_type::none) return;
    auto lockedMu = mu.lock();
    auto lockedWaiter = waiter.lock();
    if (!lockedMu || !lockedWaiter) return;
    std::lock_guard lock(*lockedMu);
    if (WaitList* list = Parking::ListOf(*lockedWaiter)) list->Complete(*lockedWaiter, true);
  }
};

}  // namespace

Task<bool> Park(std::shared_ptr<std::mutex> mu, std::shared_ptr<Waiter> waiter,
                std::function<bool()> park) {
  auto executor = co_await asio::this_coro::executor;
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                            void(ErrorCode)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::lock_guard lock(*mu);
        Parking::Set(*waiter, executor, std::move(handler));
        if (!park()) {
          // Finished at once; go through a list-less completion to resume by post.
          WaitList once;
          once.PushBack(*waiter);
          once.Complete(*waiter, false);
          return;
        }
        if (slot.is_connected()) {
          slot.template emplace<CancelWaiter>(CancelWaiter{mu, waiter});
        }
      },
      asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace tessik::sync::detail
