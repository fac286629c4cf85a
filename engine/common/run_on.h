#pragma once
// Moving a piece of work to the worker that owns a connection or a session: the QUIC, HTTP/2,
// AnyTLS, SSH and KCP layers each keep their state on one worker and are called from any.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "common/runtime.h"

namespace tessik {

// True when both executors run on the same io_context (and so on the same thread).
inline bool SameWorker(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

// Runs `task` on `executor`: in place when the caller already runs there, else as a task of
// that worker whose result the caller awaits. Cancellation of the caller reaches the task.
template <typename T>
Task<T> RunOn(asio::any_io_executor executor, Task<T> task) {
  auto current = co_await asio::this_coro::executor;
  if (SameWorker(current, executor)) co_return co_await std::move(task);
  co_return co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
}

// Runs `fn` on `executor` now when the caller is there, else later as a posted call.
inline void RunOnSoon(const asio::any_io_executor& executor, std::function<void()> fn) {
  asio::dispatch(executor, std::move(fn));
}

}  // namespace tessik
