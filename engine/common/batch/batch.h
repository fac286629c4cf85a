#pragma once
// Runs keyed jobs, each as its own task, with an optional limit on how many run at once;
// records each job's latest result under its key and remembers the first failure, on which
// it ends the context it derived. Waiting for a free slot suspends the job's task.
// Thread-safe: `Launch` may be called from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/error.h"
#include "common/runtime.h"
#include "common/sync/latch.h"
#include "common/sync/semaphore.h"
#include "context/context.h"

namespace tessik::batch {

template <typename T>
struct Result {
  T Value{};
  std::optional<tessik::Error> Err;
};

// The first failure: the job's key and its error.
struct Error {
  std::string Key;
  tessik::Error Err;
};

template <typename T>
class Batch;

template <typename T>
using Option = std::function<void(Batch<T>&)>;

template <typename T>
class Batch {
 public:
  // A batch whose jobs run on `executor`, and the context it ends on its first failure.
  static std::pair<Batch, context::ContextPtr> New(const context::ContextPtr& parent,
                                                   asio::any_io_executor executor,
                                                   std::initializer_list<Option<T>> options = {}) {
    auto [ctx, cancel] = context::WithCancel(parent);
    Batch batch(std::move(executor), std::move(cancel));
    for (const auto& option : options) option(batch);
    return {std::move(batch), ctx};
  }

  // Counts `job` (returning Task<Result<T>>) as running and starts it; returns at once.
  template <typename F>
  void Launch(std::string key, F job) {
    state_->wg.Add();
    Spawn(state_->executor, Run(state_, std::move(key), std::move(job)));
  }

  // Completes once every launched job has finished; gives the first failure, if any.
  Task<std::optional<Error>> Wait() const {
    auto state = state_;
    co_await state->wg.Wait();
    co_return Err();
  }
  // The latest result of each key so far.
  std::unordered_map<std::string, Result<T>> Results() const {
    std::lock_guard lock(state_->mux);
    return state_->result;
  }
  std::optional<Error> Err() const {
    std::lock_guard lock(state_->mux);
    return state_->err;
  }

 private:
  template <typename U>
  friend Option<U> WithConcurrencyNum(size_t n);

  struct State {
    asio::any_io_executor executor;
    context::CancelFunc cancel;
    std::unique_ptr<sync::Semaphore> queue;  // free slots; none means no limit
    sync::Latch wg;
    mutable std::mutex mux;  // guards result and err
    std::unordered_map<std::string, Result<T>> result;
    std::optional<Error> err;
  };

  Batch(asio::any_io_executor executor, context::CancelFunc cancel)
      : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
    state_->cancel = std::move(cancel);
  }

  template <typename F>
  static Task<void> Run(std::shared_ptr<State> state, std::string key, F job) {
    if (state->queue) co_await state->queue->Acquire();
    std::optional<tessik::Result<T>> outcome;
    try {
      outcome.emplace(co_await job());
    } catch (const std::exception& e) {
      outcome.emplace(Fail(Errorf("batch job {} failed: {}", key, e.what())));
    }
    Result<T> result;
    if (outcome->has_value()) {
      result.Value = std::move(**outcome);
    } else {
      result.Err = outcome->error();
    }
    bool first = false;
    {
      std::lock_guard lock(state->mux);
      if (result.Err && !state->err) {
        state->err = Error{key, *result.Err};
        first = true;
      }
      state->result.insert_or_assign(key, std::move(result));
    }
    if (first) state->cancel();
    if (state->queue) state->queue->Release();
    state->wg.CountDown();
  }

  std::shared_ptr<State> state_;
};

// Lets at most `n` jobs run at once (n of 0 is taken as 1).
template <typename T>
Option<T> WithConcurrencyNum(size_t n) {
  return [n](Batch<T>& batch) {
    batch.state_->queue = std::make_unique<sync::Semaphore>(n == 0 ? 1 : n);
  };
}

}  // namespace tessik::batch
