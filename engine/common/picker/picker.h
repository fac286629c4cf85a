#pragma once
// Runs several attempts side by side and keeps the first success, cancelling the others
// through the picker's context; keeps the first failure for reporting when none succeeds.
// Attempts run as their own tasks on the picker's executor. Thread-safe.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/error.h"
#include "common/runtime.h"
#include "common/sync/latch.h"
#include "context/context.h"

namespace tessik::picker {

template <typename T>
class Picker {
 public:
  // A picker whose context is a child of `ctx` that ends after `timeout`; attempts run on
  // `executor`.
  static Picker WithTimeout(asio::any_io_executor executor, const context::ContextPtr& ctx,
                            context::Clock::duration timeout) {
    auto [child, cancel] = context::WithTimeout(ctx, timeout);
    return Picker(std::move(executor), std::move(child), std::move(cancel));
  }

  // The context the attempts should watch; the first success ends it.
  const context::ContextPtr& Context() const { return state_->ctx; }

  // Starts `attempt` (returning Task<Result<T>>) as its own task. The picker keeps its state
  // alive until the attempt ends, even when the picker itself is gone.
  template <typename F>
  void Launch(F attempt) {
    state_->wg.Add();
    Spawn(state_->executor, Run(state_, std::move(attempt)));
  }

  // Waits until every started attempt has ended, ends the context, and returns the first
  // success (T's zero value when none succeeded). An attempt that ignores the context delays
  // this until it returns by itself.
  Task<T> Wait() {
    auto state = state_;
    co_await state->wg.Wait();
    state->Cancel();
    std::lock_guard lock(state->mu);
    co_return state->result ? *state->result : T{};
  }

  // The first failure recorded, if any.
  std::optional<tessik::Error> Error() const {
    std::lock_guard lock(state_->mu);
    return state_->err;
  }

  // Ends the context if that has not happened yet. Callers close a picker when they leave.
  Status Close() {
    state_->Cancel();
    return {};
  }

 private:
  struct State {
    asio::any_io_executor executor;
    context::ContextPtr ctx;
    sync::Latch wg;
    mutable std::mutex mu;             // guards everything below
    context::CancelFunc cancel;        // empty once used
    std::optional<T> result;           // the first success
    std::optional<tessik::Error> err;  // the first failure

    void Cancel() {
      context::CancelFunc fn;
      {
        std::lock_guard lock(mu);
        fn.swap(cancel);
      }
      if (fn) fn();
    }
  };

  Picker(asio::any_io_executor executor, context::ContextPtr ctx, context::CancelFunc cancel)
      : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
    state_->ctx = std::move(ctx);
    state_->cancel = std::move(cancel);
  }

  template <typename F>
  static Task<void> Run(std::shared_ptr<State> state, F attempt) {
    struct Done {
      State& state;
      ~Done() { state.wg.CountDown(); }
    } done{*state};
    std::optional<tessik::Result<T>> outcome;
    try {
      outcome.emplace(co_await attempt());
    } catch (const std::exception& e) {
      outcome.emplace(Fail(Errorf("attempt failed: {}", e.what())));
    }
    if (outcome->has_value()) {
      bool first = false;
      {
        std::lock_guard lock(state->mu);
        if (!state->result) {
          state->result.emplace(std::move(**outcome));
          first = true;
        }
      }
      if (first) state->Cancel();
    } else {
      std::lock_guard lock(state->mu);
      if (!state->err) state->err = outcome->error();
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace tessik::picker
