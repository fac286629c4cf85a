#pragma once
// Hands blocking work (file system calls, parsing, archive extraction) to a thread that is not
// an engine worker and resumes the calling coroutine on its own executor with the result.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/runtime.h"
#include "common/sync/channel.h"

namespace tessik::sync {

namespace detail {
template <typename R>
Task<R> TakeElsewhereResult(std::shared_ptr<Channel<R>> result) {
  co_return std::move(*co_await result->Receive());
}
}  // namespace detail

// `run` takes the job (a std::function<void()>) and starts it on some other thread.
// Not a coroutine itself: the job is handed over before anything suspends, so `fn` never
// becomes a coroutine parameter (GCC 12 mis-copies closures there). Callers inside a coroutine
// name the lambda and pass it with std::move: GCC 12 destroys a closure temporary of a co_await
// expression twice.
template <typename Run, typename F>
auto RunElsewhere(Run&& run, F&& fn) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  // Capacity 1: the job's one send never waits, and the receiver resumes on its own executor.
  auto result = std::make_shared<Channel<R>>(1);
  std::forward<Run>(run)(std::function<void()>(
      [fn = std::forward<F>(fn), result]() mutable { result->TrySend(fn()); }));
  return detail::TakeElsewhereResult<R>(std::move(result));
}

}  // namespace tessik::sync
