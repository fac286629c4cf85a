#include "context/context.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/sync/latch.h"

namespace tessik::context {

const Error& ErrCanceled() {
  static const Error& e = *new Error(Error::Sentinel("context canceled", false));
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error& e = *new Error(Error::Sentinel("context deadline exceeded", true));
  return e;
}

struct Context::Impl {
  // Ends `ctx` with `err` (and `cause`, none meaning `err`); later calls change nothing.
  static void End(Context& ctx, const Error& err, std::optional<Error> cause);
  static Impl& Of(const Context& ctx) { return *ctx.impl_; }
  static ContextPtr Make(std::unique_ptr<Impl> impl) {
    return ContextPtr(new Context(std::move(impl)));
  }

  bool cancellable = true;                    // false only for Background
  std::optional<Clock::time_point> deadline;  // fixed at construction
  mutable std::mutex mu;                      // guards everything below
  std::optional<Error> err;
  std::optional<Error> cause;
  uint64_t nextCallback = 0;
  std::map<uint64_t, std::function<void()>> callbacks;  // in registration order
  std::function<bool()> stopParent;  // unhooks from the parent once this context has ended
  uint64_t timer = 0;                // deadline timer id, 0 for none
};

namespace {

// One thread sleeps until the nearest deadline of all contexts; it only ends contexts, whose
// callbacks must not block, so a single thread serves the whole process.
class DeadlineTimers {
 public:
  static DeadlineTimers& Instance() {
    // Leaked: the thread may still run while statics are destroyed at exit.
    static DeadlineTimers* const timers = new DeadlineTimers();
    return *timers;
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    uint64_t id = ++nextId_;
    entries_.emplace(Key{when, id}, std::move(ctx));
    index_.emplace(id, when);
    if (entries_.begin()->first.second == id) changed_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    entries_.erase(Key{it->second, id});
    index_.erase(it);
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  DeadlineTimers() : thread_([this] { Run(); }) { thread_.detach(); }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may go while the thread sleeps.
      Clock::time_point due = first->first.first;
      if (Clock::now() < due) {
        changed_.wait_until(lock, due);
        continue;
      }
      std::weak_ptr<Context> ended = std::move(first->second);
      index_.erase(first->first.second);
      entries_.erase(first);
      lock.unlock();
      if (auto ctx = ended.lock()) Context::Impl::End(*ctx, ErrDeadlineExceeded(), std::nullopt);
      lock.lock();
    }
  }

  std::mutex mu_;  // guards entries_, index_, nextId_
  std::condition_variable changed_;
  std::map<Key, std::weak_ptr<Context>> entries_;
  std::unordered_map<uint64_t, Clock::time_point> index_;
  uint64_t nextId_ = 0;
  std::thread thread_;
};

}  // namespace

void Context::Impl::End(Context& ctx, const Error& err, std::optional<Error> cause) {
  Impl& impl = *ctx.impl_;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::function<bool()> stopParent;
  uint64_t timer = 0;
  {
    std::lock_guard lock(impl.mu);
    if (impl.err) return;
    impl.err = err;
    impl.cause = cause ? std::move(cause) : std::optional<Error>(err);
    callbacks.swap(impl.callbacks);
    stopParent.swap(impl.stopParent);
    timer = std::exchange(impl.timer, 0);
  }
  if (timer != 0) DeadlineTimers::Instance().Remove(timer);
  if (stopParent) stopParent();
  for (auto& [id, fn] : callbacks) fn();
}

Context::Context(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Context::~Context() {
  if (impl_->timer != 0) DeadlineTimers::Instance().Remove(impl_->timer);
  if (impl_->stopParent) impl_->stopParent();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

std::optional<Error> Context::Cause() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  return impl_->deadline;
}

bool Context::IsDone() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err.has_value();
}

ContextPtr Background() {
  static const ContextPtr background = [] {
    auto impl = std::make_unique<Context::Impl>();
    impl->cancellable = false;
    return Context::Impl::Make(std::move(impl));
  }();
  return background;
}

std::function<bool()> AfterFunc(const ContextPtr& ctx, std::function<void()> fn) {
  Context::Impl& impl = Context::Impl::Of(*ctx);
  // Background never ends: nothing to keep.
  if (!impl.cancellable) return [] { return true; };
  uint64_t id = 0;
  bool registered = false;
  {
    std::lock_guard lock(impl.mu);
    if (!impl.err) {
      id = impl.nextCallback++;
      impl.callbacks.emplace(id, std::move(fn));
      registered = true;
    }
  }
  if (!registered) {
    fn();
    return [] { return false; };
  }
  return [weak = std::weak_ptr<Context>(ctx), id] {
    auto ctx = weak.lock();
    if (!ctx) return false;
    std::lock_guard lock(Context::Impl::Of(*ctx).mu);
    return Context::Impl::Of(*ctx).callbacks.erase(id) > 0;
  };
}

namespace {

ContextPtr NewChild(std::optional<Clock::time_point> deadline) {
  auto impl = std::make_unique<Context::Impl>();
  impl->deadline = deadline;
  return Context::Impl::Make(std::move(impl));
}

// Links `child` to `parent` so that the parent's end ends the child with the same error.
void Propagate(const ContextPtr& parent, const ContextPtr& child) {
  auto stop = AfterFunc(parent, [weakParent = std::weak_ptr<Context>(parent),
                                 weakChild = std::weak_ptr<Context>(child)] {
    auto p = weakParent.lock();
    auto c = weakChild.lock();
    if (!p || !c) return;
    Context::Impl::End(*c, *p->Err(), p->Cause());
  });
  std::lock_guard lock(Context::Impl::Of(*child).mu);
  if (!Context::Impl::Of(*child).err) Context::Impl::Of(*child).stopParent = std::move(stop);
}

}  // namespace

WithCancelCauseResult WithCancelCause(const ContextPtr& parent) {
  auto child = NewChild(parent->Deadline());
  Propagate(parent, child);
  CancelCauseFunc cancel = [weak = std::weak_ptr<Context>(child)](std::optional<Error> cause) {
    if (auto c = weak.lock()) Context::Impl::End(*c, ErrCanceled(), std::move(cause));
  };
  return {std::move(child), std::move(cancel)};
}

WithCancelResult WithCancel(const ContextPtr& parent) {
  auto [ctx, cancelCause] = WithCancelCause(parent);
  return {std::move(ctx), [cancelCause = std::move(cancelCause)] { cancelCause(std::nullopt); }};
}

WithCancelResult WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  auto parentDeadline = parent->Deadline();
  // The parent ends first anyway; its own timer serves.
  if (parentDeadline && *parentDeadline <= deadline) return WithCancel(parent);
  auto child = NewChild(deadline);
  Propagate(parent, child);
  if (Clock::now() >= deadline) {
    Context::Impl::End(*child, ErrDeadlineExceeded(), std::nullopt);
  } else {
    uint64_t timer = DeadlineTimers::Instance().Add(deadline, child);
    bool ended = false;
    {
      std::lock_guard lock(Context::Impl::Of(*child).mu);
      if (Context::Impl::Of(*child).err) {
        ended = true;
      } else {
        Context::Impl::Of(*child).timer = timer;
      }
    }
    if (ended) DeadlineTimers::Instance().Remove(timer);
  }
  CancelFunc cancel = [weak = std::weak_ptr<Context>(child)] {
    if (auto c = weak.lock()) Context::Impl::End(*c, ErrCanceled(), std::nullopt);
  };
  return {std::move(child), std::move(cancel)};
}

WithCancelResult WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Task<Status> Wait(ContextPtr ctx) {
  if (ctx->IsDone()) co_return Status{};
  auto latch = std::make_shared<sync::Latch>(1);
  auto stop = AfterFunc(ctx, [latch] { latch->CountDown(); });
  auto status = co_await latch->Wait();
  stop();
  co_return status;
}

namespace detail {

namespace {

// Runs `op` as the entry of its own coroutine thread with throw-on-cancelled off: once
// cancelled, the operation sees operation_aborted as an error value from the wait that was
// cancelled and may still await its own clean-up, instead of every later co_await throwing.
Task<void> Cancellable(Task<void> op) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await std::move(op);
}

}  // namespace

Task<std::optional<Error>> RunBounded(ContextPtr ctx, Task<void> op) {
  if (auto err = ctx->Err()) co_return err;
  auto executor = co_await asio::this_coro::executor;
  auto [order, opError, waitError, waitStatus] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, Cancellable(std::move(op)), asio::deferred),
          asio::co_spawn(executor, Wait(ctx), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (opError) std::rethrow_exception(opError);
  if (order[0] == 0) co_return std::nullopt;
  if (auto err = ctx->Err()) co_return err;
  // The wait ended without the context: the caller itself was cancelled.
  co_return CanceledError();
}

}  // namespace detail

}  // namespace tessik::context
