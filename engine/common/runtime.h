#pragma once
// The engine's runtime: worker threads and coroutine tasks.
//
// Threading rules (binding for all engine code):
//  - Work runs on `Workers`: one io_context per worker thread, one worker per core. An accepted
//    connection or a packet flow is handed to one worker (`Next()`) and every coroutine of it
//    runs there, so per-connection state needs no lock.
//  - State shared across workers is guarded by the locks and atomics its owner names; a lock is
//    never held across a suspension point (`co_await`) or any I/O.
//  - Nothing blocks a worker thread: no sleeping, no std::future::get, no condition variables,
//    no blocking socket or file calls. Every wait is an awaitable operation (timers, sockets,
//    the primitives of common/sync, context::Wait).
//  - Every task is a `Task<T>` coroutine started with `Spawn` (detached) or awaited by its owner.
//    An exception escaping a detached task is logged, never rethrown.
//  - Cancellation is per operation (asio cancellation slots, context::RunWithContext); code never
//    cancels a whole socket to stop one wait.
//  - `BlockOn` is for code outside the workers (main, tests, the control plane's threads).
//  - Compiler fault (GCC 12): inside a coroutine, never `co_await` a coroutine that is a member
//    function called on a temporary object, such as a capturing lambda called in place:
//    `co_await [p]() -> Task<> {...}()` destroys the closure twice. Name the lambda first
//    (`auto f = [p]() -> Task<> {...}; co_await f();`). Likewise, a coroutine lambda's captures
//    live only as long as its closure object: use `Spawn(executor, lambda)` to start one.
//    And never pass a lambda written in place (a prvalue closure) as a by-value argument of a
//    coroutine called inside a coroutine: GCC 12 copies the closure's members bitwise into the
//    callee's frame, so a captured std::string later frees the caller's buffer. Name the lambda
//    and pass it with std::move, or hand it to a plain function first.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"

namespace boost::asio {
class io_context;
}

namespace tessik {

namespace asio = boost::asio;

// A coroutine of the engine. Its executor is the worker it was spawned on.
template <typename T = void>
using Task = asio::awaitable<T>;

// The cores this process may run on now (its affinity mask: taskset, a cgroup's cpuset), at
// least one. One worker per core of the machine would put several workers on each core such a
// process has, taking turns with each other for every connection they serve.
size_t UsableCores();

// How many workers the readers of one busy socket spread over: one per core the process may run
// on now, up to the default workers (the affinity may have narrowed since they started). More
// readers than cores only share the same cores, each taking a smaller share in smaller batches.
size_t ReaderWorkers();

// A fixed set of worker threads, each running its own io_context. Thread-safe.
class Workers {
 public:
  // The process-wide workers: one per core the process may run on (at least one), started at
  // first use and never stopped (they live for the process).
  static Workers& Default();

  // Starts `n` workers (at least one).
  explicit Workers(size_t n);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Stops and joins the workers.
  ~Workers();

  // The executor of the next worker, round-robin. Lock-free.
  asio::any_io_executor Next();
  // The io_context of worker `index` (index < Size()).
  asio::io_context& At(size_t index);
  size_t Size() const { return contexts_.size(); }
  // Stops every io_context and joins the threads. Idempotent; must not be called from one of
  // these workers.
  void Stop();

  // True when the calling thread is a worker thread of any `Workers`.
  static bool OnWorkerThread();

 private:
  struct Guard;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::unique_ptr<Guard>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stopped_{false};
};

// Starts `task` detached on `executor`. An exception that escapes it is logged and dropped.
void Spawn(asio::any_io_executor executor, Task<void> task);

// The bottom of a coroutine stack of its own (a thread of execution of asio's), for a task that
// is started with StartHere rather than Spawn. Spawn's task runs under an entry of asio's that
// keeps two work guards, a completion handler and a frame of its own for the task's whole life,
// about 430 bytes that every idle connection would hold; a stack like this one holds only its
// frames. Nothing may escape it: an exception out of the bottom of a stack ends its worker.
using DetachedStack =
    asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor>;

// Runs `stack` on the calling thread, which runs `executor`, until its first wait. Its waits
// count as its executor's outstanding work, the stack itself does not: only for executors whose
// contexts are kept running (the Workers'), or whose owner waits for the stack's end.
void StartHere(const asio::any_io_executor& executor, DetachedStack stack);

// Starts `task` detached on `executor` as Spawn does (at once when called on the executor's
// thread, else posted there), as a stack of its own (see DetachedStack and StartHere's
// conditions): for the tasks an idle connection keeps. `keep` lives until the task ends (what
// the task's callables belong to). An exception that escapes it is logged and dropped.
void SpawnDetached(const asio::any_io_executor& executor, Task<void> task,
                   std::shared_ptr<const void> keep = nullptr);

namespace detail {
template <typename F>
Task<void> CallAndAwait(F fn) {
  co_await fn();
}
}  // namespace detail

// Starts `fn()` (a callable returning Task<void>) detached on `executor`, keeping `fn` alive
// until that task ends. Prefer this for lambdas with captures: a coroutine lambda called in
// place outlives its closure object, and its captures dangle once it first suspends.
template <typename F>
requires std::is_invocable_r_v<Task<void>, F&> void Spawn(asio::any_io_executor executor, F fn) {
  Spawn(std::move(executor), detail::CallAndAwait<F>(std::move(fn)));
}

// Waits `duration` on the calling coroutine's executor. Fails with the cancellation error when
// the wait is cancelled (per operation).
Task<Status> SleepFor(std::chrono::steady_clock::duration duration);
// Waits until `deadline`, as SleepFor.
Task<Status> SleepUntil(std::chrono::steady_clock::time_point deadline);

// The error a cancelled wait reports ("operation canceled", asio's operation_aborted).
Error CanceledError();
// True when `err` is, or wraps, the cancellation error.
bool IsCanceled(const Error& err);

namespace detail {
template <typename T>
Task<void> RunInto(Task<T> task, std::shared_ptr<std::promise<T>> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(task));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}
}  // namespace detail

// Runs `task` on `executor` and blocks the calling thread until it finishes, returning its
// value or rethrowing its exception. Never call it on a worker thread.
template <typename T>
T BlockOn(asio::any_io_executor executor, Task<T> task) {
  assert(!Workers::OnWorkerThread() && "BlockOn would block a worker thread");
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  Spawn(std::move(executor), detail::RunInto<T>(std::move(task), std::move(promise)));
  return future.get();
}

}  // namespace tessik
