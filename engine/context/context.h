#pragma once
// Cancellation scopes that travel with a call chain across workers.
//
// A context ends once: when its cancel function is called, when its deadline passes, or when
// its parent ends (the child then reports the parent's error). Ending is final; the first
// error stays. Contexts are thread-safe and are shared by pointer.
//
// Waiting on a context from a coroutine: `co_await Wait(ctx)`. Bounding one awaitable
// operation by a context: `co_await RunWithContext(ctx, op())`; when the context ends first,
// the operation is cancelled through its own cancellation slot (only that operation: a socket
// read cancelled this way leaves the socket usable) and the context's error is returned.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/error.h"
#include "common/runtime.h"

namespace tessik::context {

using Clock = std::chrono::steady_clock;

class Context;
using ContextPtr = std::shared_ptr<Context>;
// Ends a context with ErrCanceled(); idempotent, callable from any thread.
using CancelFunc = std::function<void()>;
// Ends a context with ErrCanceled() and records `cause` (none: ErrCanceled()) as its cause.
using CancelCauseFunc = std::function<void(std::optional<Error> cause)>;

// "context canceled"
const Error& ErrCanceled();
// "context deadline exceeded"; reports itself as a time-out.
const Error& ErrDeadlineExceeded();

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // None while the context runs; ErrCanceled() or ErrDeadlineExceeded() once it has ended.
  std::optional<Error> Err() const;
  // The cause given to a cancel-cause function, else the same as Err().
  std::optional<Error> Cause() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;
  bool IsDone() const;

  struct Impl;

 private:
  friend struct Impl;
  // `impl` lives beside the context in the allocation that holds both, and outlives it.
  explicit Context(Impl* impl);
  Impl* impl_;
};

// The root: never ends, has no deadline.
ContextPtr Background();

struct WithCancelResult {
  ContextPtr ctx;
  CancelFunc cancel;
};
struct WithCancelCauseResult {
  ContextPtr ctx;
  CancelCauseFunc cancel;
};

// A child that ends when `cancel` is called or the parent ends. Calling `cancel` when the work
// is done releases the child's link to its parent.
WithCancelResult WithCancel(const ContextPtr& parent);
WithCancelCauseResult WithCancelCause(const ContextPtr& parent);
// A child that also ends with ErrDeadlineExceeded() at `deadline` (at once when that has
// passed). A parent's earlier deadline stays in force.
WithCancelResult WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
WithCancelResult WithTimeout(const ContextPtr& parent, Clock::duration timeout);

// Runs `fn` once `ctx` ends (at once, on this thread, when it already has). `fn` runs on the
// thread that ends the context and must not block: hand real work to an executor. The returned
// function unregisters `fn` and returns true when that kept it from running.
std::function<bool()> AfterFunc(const ContextPtr& ctx, std::function<void()> fn);

// Completes once `ctx` has ended. Itself cancellable per operation (then it fails with the
// cancellation error); otherwise it succeeds.
Task<Status> Wait(ContextPtr ctx);

namespace detail {
// Runs `op` on the calling coroutine's executor until it finishes or `ctx` ends; in the latter
// case `op` is cancelled (terminal cancellation of its slot) and awaited to its end. Returns
// the context's error when the context ended first, else none. An exception of `op` is
// rethrown. Does not start `op` when `ctx` has already ended.
Task<std::optional<Error>> RunBounded(ContextPtr ctx, Task<void> op);

template <typename T>
Task<void> Capture(Task<T> op, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(op));
}
}  // namespace detail

// Runs `op` under `ctx`: its own result when it finishes first, else the context's error
// (ErrCanceled(), ErrDeadlineExceeded()) after `op` was cancelled and has ended.
template <typename T>
Task<Result<T>> RunWithContext(ContextPtr ctx, Task<Result<T>> op) {
  auto out = std::make_shared<std::optional<Result<T>>>();
  auto ended = co_await detail::RunBounded(std::move(ctx), detail::Capture(std::move(op), out));
  if (ended) co_return Fail(std::move(*ended));
  co_return std::move(**out);
}

}  // namespace tessik::context
