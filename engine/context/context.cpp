#include "context/context.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <condition_variable>
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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
  // Ends a context whose own deadline has passed and that has not ended otherwise yet.
  static void Expire(const Context& ctx);
  // Gives a context with a deadline of its own its timer, once something waits for its end.
  static void Arm(Context& ctx);
  // A new context with its state and its count, in one allocation: a dial makes one per
  // connection.
  struct Holder;
  struct Made;
  static ContextPtr Make(std::optional<Clock::time_point> deadline, bool cancellable = true);

  bool cancellable = true;                    // false only for Background
  std::optional<Clock::time_point> deadline;  // fixed at construction
  mutable std::mutex mu;                      // guards everything below
  std::optional<Error> err;
  std::optional<Error> cause;
  uint64_t nextCallback = 0;
  // In registration order (ids ascending); short, so a vector beats a tree.
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  std::function<bool()> stopParent;  // unhooks from the parent once this context has ended
  // The deadline is this context's own (not only a parent's): a timer ends it then. The timer
  // is set when the first callback is registered (a waiter, a child, a dial that waits): most
  // contexts end before their deadline without anyone waiting, and then never touch the
  // timers' table; the others see it passed when they ask (Err, IsDone, Cause).
  bool ownDeadline = false;
  uint64_t timer = 0;                // deadline timer id, 0 for none
  uint32_t timerShard = 0;           // the timers' shard that holds it
};

// The state of a context as the first base of the object that holds both: made before the
// context and destroyed after it, whose destructor still reads it.
struct Context::Impl::Holder {
  Impl state;
};

struct Context::Impl::Made final : Holder, Context {
  Made() : Context(&state) {}
};

ContextPtr Context::Impl::Make(std::optional<Clock::time_point> deadline, bool cancellable) {
  auto made = std::make_shared<Made>();
  made->state.deadline = deadline;
  made->state.cancellable = cancellable;
  return made;
}

namespace {

// One thread sleeps until the nearest deadline of all contexts; it only ends contexts, whose
// callbacks must not block, so a single thread serves the whole process. Deadlines are kept in
// shards, each thread adding to its own, so that workers creating and cancelling deadlines on
// every connection do not queue on one lock; the thread only looks at the shards when the
// earliest deadline it knows of is due or an earlier one arrives.
class DeadlineTimers {
 public:
  struct Handle {
    uint32_t shard = 0;
    uint64_t id = 0;
  };

  static DeadlineTimers& Instance() {
    // Leaked: the thread may still run while statics are destroyed at exit.
    static DeadlineTimers* const timers = new DeadlineTimers();
    return *timers;
  }

  Handle Add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    uint32_t index = ThisThreadShard();
    Shard& shard = shards_[index];
    uint64_t id;
    {
      std::lock_guard lock(shard.mu);
      id = ++shard.nextId;
      shard.entries.emplace(Key{when, id}, std::move(ctx));
    }
    // Only a deadline before the one the thread sleeps until needs to wake it.
    Clock::rep at = when.time_since_epoch().count();
    if (at < armed_.load()) {
      std::lock_guard lock(wakeMu_);
      if (at < armed_.load()) {
        armed_.store(at);
        changed_.notify_one();
      }
    }
    return {index, id};
  }

  // `when` is the deadline given to Add. Nothing happens when the entry is gone (it came due).
  void Remove(Handle handle, Clock::time_point when) {
    Shard& shard = shards_[handle.shard];
    std::lock_guard lock(shard.mu);
    shard.entries.erase(Key{when, handle.id});
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;
  static constexpr uint32_t kShards = 16;
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();

  struct alignas(64) Shard {
    std::mutex mu;  // guards entries, nextId
    std::map<Key, std::weak_ptr<Context>> entries;
    uint64_t nextId = 0;
  };

  static uint32_t ThisThreadShard() {
    static std::atomic<uint32_t> next{0};
    thread_local const uint32_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
  }

  DeadlineTimers() : thread_([this] { Run(); }) { thread_.detach(); }

  void Run() {
    std::vector<std::weak_ptr<Context>> due;
    for (;;) {
      {
        // From here on every Add wakes the thread (or leaves its deadline in armed_), so an
        // entry added to a shard already scanned below is not missed.
        std::lock_guard lock(wakeMu_);
        armed_.store(kNever);
      }
      auto now = Clock::now();
      Clock::rep next = kNever;
      for (Shard& shard : shards_) {
        std::lock_guard lock(shard.mu);
        auto& entries = shard.entries;
        while (!entries.empty() && entries.begin()->first.first <= now) {
          due.push_back(std::move(entries.begin()->second));
          entries.erase(entries.begin());
        }
        if (!entries.empty()) {
          next = std::min(next, entries.begin()->first.first.time_since_epoch().count());
        }
      }
      if (!due.empty()) {
        for (auto& weak : due) {
          if (auto ctx = weak.lock()) Context::Impl::End(*ctx, ErrDeadlineExceeded(), std::nullopt);
        }
        due.clear();
        continue;
      }
      std::unique_lock lock(wakeMu_);
      next = std::min(next, armed_.load());
      armed_.store(next);
      if (next == kNever) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, Clock::time_point(Clock::duration(next)));
      }
    }
  }

  std::array<Shard, kShards> shards_;
  std::mutex wakeMu_;  // orders armed_ changes with the thread's wait
  std::condition_variable changed_;
  // The deadline the thread sleeps until, kNever while it scans or has nothing to wait for.
  std::atomic<Clock::rep> armed_{kNever};
  std::thread thread_;
};

}  // namespace

void Context::Impl::End(Context& ctx, const Error& err, std::optional<Error> cause) {
  Impl& impl = *ctx.impl_;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  std::function<bool()> stopParent;
  DeadlineTimers::Handle timer;
  {
    std::lock_guard lock(impl.mu);
    if (impl.err) return;
    // A deadline without its timer yet that has passed came first.
    if (impl.ownDeadline && impl.timer == 0 && !err.Same(ErrDeadlineExceeded()) &&
        Clock::now() >= *impl.deadline) {
      impl.err = ErrDeadlineExceeded();
      impl.cause = impl.err;
    } else {
      impl.err = err;
      impl.cause = cause ? std::move(cause) : std::optional<Error>(err);
    }
    callbacks.swap(impl.callbacks);
    stopParent.swap(impl.stopParent);
    timer = {impl.timerShard, std::exchange(impl.timer, 0)};
  }
  if (timer.id != 0) DeadlineTimers::Instance().Remove(timer, *impl.deadline);
  if (stopParent) stopParent();
  for (auto& [id, fn] : callbacks) fn();
}

void Context::Impl::Expire(const Context& ctx) {
  Impl& impl = *ctx.impl_;
  if (!impl.ownDeadline || Clock::now() < *impl.deadline) return;
  End(const_cast<Context&>(ctx), ErrDeadlineExceeded(), std::nullopt);
}

void Context::Impl::Arm(Context& ctx) {
  Impl& impl = *ctx.impl_;
  if (!impl.ownDeadline) return;
  // Under the context's lock, which the timers never take while they hold their own: an end
  // meanwhile either comes first (nothing to arm) or finds the timer to remove.
  std::lock_guard lock(impl.mu);
  if (impl.err || impl.timer != 0) return;
  auto timer = DeadlineTimers::Instance().Add(*impl.deadline, ctx.weak_from_this());
  impl.timer = timer.id;
  impl.timerShard = timer.shard;
}

Context::Context(Impl* impl) : impl_(impl) {}

Context::~Context() {
  if (impl_->timer != 0) {
    DeadlineTimers::Instance().Remove({impl_->timerShard, impl_->timer}, *impl_->deadline);
  }
  if (impl_->stopParent) impl_->stopParent();
}

std::optional<Error> Context::Err() const {
  Impl::Expire(*this);
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

std::optional<Error> Context::Cause() const {
  Impl::Expire(*this);
  std::lock_guard lock(impl_->mu);
  return impl_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  return impl_->deadline;
}

bool Context::IsDone() const {
  Impl::Expire(*this);
  std::lock_guard lock(impl_->mu);
  return impl_->err.has_value();
}

ContextPtr Background() {
  static const ContextPtr background = Context::Impl::Make(std::nullopt, false);
  return background;
}

std::function<bool()> AfterFunc(const ContextPtr& ctx, std::function<void()> fn) {
  Context::Impl& impl = Context::Impl::Of(*ctx);
  // Background never ends: nothing to keep.
  if (!impl.cancellable) return [] { return true; };
  Context::Impl::Expire(*ctx);
  Context::Impl::Arm(*ctx);
  uint64_t id = 0;
  bool registered = false;
  {
    std::lock_guard lock(impl.mu);
    if (!impl.err) {
      id = impl.nextCallback++;
      impl.callbacks.emplace_back(id, std::move(fn));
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
    auto& callbacks = Context::Impl::Of(*ctx).callbacks;
    std::lock_guard lock(Context::Impl::Of(*ctx).mu);
    auto it = std::find_if(callbacks.begin(), callbacks.end(),
                           [id](const auto& entry) { return entry.first == id; });
    if (it == callbacks.end()) return false;
    callbacks.erase(it);
    return true;
  };
}

namespace {

ContextPtr NewChild(std::optional<Clock::time_point> deadline) {
  return Context::Impl::Make(deadline);
}

// Links `child` to `parent` so that the parent's end ends the child with the same error.
void Propagate(const ContextPtr& parent, const ContextPtr& child) {
  // Background never ends: nothing to hook.
  if (!Context::Impl::Of(*parent).cancellable) return;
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
  Context::Impl::Of(*child).ownDeadline = true;
  Propagate(parent, child);
  if (Clock::now() >= deadline) Context::Impl::End(*child, ErrDeadlineExceeded(), std::nullopt);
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
