#pragma once

// The app's asynchronous building blocks: a one-shot future with any number of waiters, and
// coroutines that return one. Everything runs on the event loop's thread; a waiter resumes in
// the call that completes its future.
//
// Lifetime: a coroutine waiting on a future that nobody can complete any more (every promise of
// it is gone) is destroyed then, like a cancelled task, so an abandoned wait never leaks its
// frame, even when the frame itself holds that future. A failure that no waiter ever saw goes to
// the handler of uncaught errors.
//
// GCC 12: never `co_await` a coroutine lambda called in place; name it first (see the engine's
// runtime notes). GCC 12 also awaits a temporary future as if it were kept, so its value is
// copied: name a large result's future and `co_await std::move(it)`. Coroutines here are free or
// member functions taking their inputs by value.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "model/timers.h"

namespace tessik::app::async {

// The value a future of void carries.
struct Unit {};
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

// Where failures nobody awaited end up (the app's handler of uncaught errors).
using UncaughtHandler = std::function<void(const std::string&)>;
void setUncaughtHandler(UncaughtHandler handler);
void reportUncaught(std::exception_ptr error);
// The text of a failure ("what()" of an exception, or a fixed text for anything else).
std::string errorText(const std::exception_ptr& error);

namespace detail {

template <class T>
struct State {
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  bool done = false;
  bool observed = false;
  // Called with the state once it completes; a coroutine waiter also leaves its handle, so it
  // can be destroyed when the state goes without completing.
  struct Waiter {
    std::function<void(State&)> resume;
    std::coroutine_handle<> handle;
  };
  std::vector<Waiter> waiters;
  int promises = 0;  // producing sides still alive
  // Everything that may still read the value: futures, awaiters holding the state and waiters
  // not yet called. When its producer makes no further futures (`settled`), the one reader left
  // may take the value instead of copying it: a large reply then crosses each wait once, not
  // once per wait. A producer that keeps handing out futures (a slot read again later) keeps
  // its value for them.
  int readers = 0;
  bool settled = false;

  // The value for a reader that counts `self` times among the readers.
  Stored<T> valueFor(int self) {
    if (settled && readers == self) return std::move(*value);
    return *value;
  }

  void complete() {
    done = true;
    auto now = std::move(waiters);
    waiters.clear();
    if (!now.empty()) observed = true;
    // A waiter stops counting as a reader as it runs, so the last one alone may take the value.
    for (auto& w : now) {
      --readers;
      w.resume(*this);
    }
  }
  // The last producing side went without completing: nothing can complete this state any
  // more. Waiting coroutines are destroyed like cancelled tasks and callbacks dropped, which
  // also releases what they held (a waiter that keeps this state's future would otherwise
  // keep both alive for good).
  void abandon() {
    auto now = std::move(waiters);
    waiters.clear();
    readers -= static_cast<int>(now.size());
    for (auto& w : now) {
      if (w.handle) w.handle.destroy();
    }
  }
  ~State() {
    for (auto& w : waiters) {
      if (w.handle) w.handle.destroy();
    }
    if (done && error && !observed) reportUncaught(error);
  }
};

}  // namespace detail

template <class T>
class Promise;

// A value that arrives later. Copies share one state.
template <class T = void>
class Future {
 public:
  using value_type = T;
  Future() = default;
  Future(const Future& other) : state_(other.state_) { hold(); }
  Future(Future&& other) noexcept : state_(std::move(other.state_)) {}
  Future& operator=(const Future& other) {
    if (this != &other) {
      drop();
      state_ = other.state_;
      hold();
    }
    return *this;
  }
  Future& operator=(Future&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Future() { drop(); }

  bool valid() const { return state_ != nullptr; }
  bool ready() const { return state_ && state_->done; }
  bool failed() const { return ready() && state_->error != nullptr; }
  // Only when ready; rethrows the failure.
  const Stored<T>& get() const {
    state_->observed = true;
    if (state_->error) std::rethrow_exception(state_->error);
    return *state_->value;
  }
  // Like get(), but takes the value when this future is its last reader (a large reply then is
  // not copied on its way through).
  Stored<T> take() const {
    state_->observed = true;
    if (state_->error) std::rethrow_exception(state_->error);
    return state_->valueFor(1);
  }
  std::exception_ptr error() const { return state_ ? state_->error : nullptr; }
  // Runs `f(future)` once the value is there (at once when it already is).
  void then(std::function<void(const Future&)> f) const {
    if (state_->done) {
      state_->observed = true;
      f(*this);
      return;
    }
    state_->waiters.push_back({[f = std::move(f)](detail::State<T>& s) {
                                 Future copy;
                                 copy.state_ = std::shared_ptr<detail::State<T>>(
                                     std::shared_ptr<detail::State<T>>{}, &s);
                                 copy.hold();
                                 f(copy);
                               },
                               {}});
    ++state_->readers;
  }
  // Marks a failure as seen (a task started for its effects whose failure is reported
  // elsewhere).
  void ignoreFailure() const {
    if (state_) state_->observed = true;
  }

  // Holds the state as one reader until it suspends (then its waiter is the reader) or resumes.
  struct Awaiter {
    std::shared_ptr<detail::State<T>> state;
    std::optional<Stored<T>> value;
    std::exception_ptr error;

    Awaiter(std::shared_ptr<detail::State<T>> s) : state(std::move(s)) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() { release(); }

    bool await_ready() const { return state->done; }
    void await_suspend(std::coroutine_handle<> h) {
      // Only a weak hold while waiting: the state must be able to go, and take this frame
      // with it, when nothing can complete it any more.
      auto* self = this;
      state->waiters.push_back({[self, h](detail::State<T>& s) {
                                  if (s.error) {
                                    self->error = s.error;
                                  } else {
                                    self->value.emplace(s.valueFor(0));
                                  }
                                  h.resume();
                                },
                                h});
      // The waiter now counts as this reader.
      state.reset();
    }
    Stored<T> await_resume() {
      if (state) {
        state->observed = true;
        if (state->error) std::rethrow_exception(state->error);
        auto v = state->valueFor(1);
        release();
        return v;
      }
      if (error) std::rethrow_exception(error);
      return std::move(*value);
    }
    void release() {
      if (state) --state->readers;
      state.reset();
    }
  };
  // Awaiting a future nobody else keeps (a call's result awaited in place, or a moved named
  // future) may take its value; awaiting a kept one copies it.
  Awaiter operator co_await() const& {
    if (state_) ++state_->readers;
    return Awaiter{state_};
  }
  Awaiter operator co_await() && { return Awaiter{std::move(state_)}; }

  // A future that is ready now.
  static Future ready(Stored<T> v) {
    Future f;
    f.state_ = std::make_shared<detail::State<T>>();
    f.state_->value = std::move(v);
    f.state_->done = true;
    f.state_->settled = true;
    f.hold();
    return f;
  }

  struct promise_type;

 private:
  friend class Promise<T>;
  void hold() {
    if (state_) ++state_->readers;
  }
  void drop() {
    if (state_) --state_->readers;
    state_.reset();
  }
  std::shared_ptr<detail::State<T>> state_;
};

// The producing side. Completing twice keeps the first outcome. When the last copy goes
// without completing, the state is abandoned (see State::abandon).
template <class T = void>
class Promise {
 public:
  Promise() : state_(std::make_shared<detail::State<T>>()) { ++state_->promises; }
  Promise(const Promise& other) : state_(other.state_) { ++state_->promises; }
  // A moved-from promise stays a valid copy: callers may still complete through it.
  Promise(Promise&& other) noexcept : state_(other.state_) { ++state_->promises; }
  Promise& operator=(const Promise& other) {
    if (state_ == other.state_) return *this;
    auto next = other.state_;
    ++next->promises;
    release();
    state_ = std::move(next);
    return *this;
  }
  Promise& operator=(Promise&& other) noexcept {
    return *this = static_cast<const Promise&>(other);
  }
  ~Promise() { release(); }
  Future<T> future() const {
    Future<T> f;
    f.state_ = state_;
    f.hold();
    return f;
  }
  bool done() const { return state_->done; }
  bool set(Stored<T> v = Stored<T>{}) const {
    if (state_->done) return false;
    auto keep = state_;
    keep->value = std::move(v);
    keep->complete();
    return true;
  }
  // Like set(), from a producer that makes no further futures of this promise (a call's own
  // result): its last reader may take the value.
  bool settle(Stored<T> v) const {
    if (state_->done) return false;
    state_->settled = true;
    return set(std::move(v));
  }
  bool fail(std::exception_ptr e) const {
    if (state_->done) return false;
    auto keep = state_;
    keep->error = std::move(e);
    keep->complete();
    return true;
  }

 private:
  void release() {
    if (--state_->promises > 0 || state_->done) return;
    auto keep = state_;
    keep->abandon();
  }
  std::shared_ptr<detail::State<T>> state_;
};

// A coroutine returning Future<T>: starts at once, runs until its first wait.
template <class T>
struct Future<T>::promise_type {
  Promise<T> promise;
  Future<T> get_return_object() { return promise.future(); }
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() { promise.fail(std::current_exception()); }
  template <class V>
  void return_value(V&& v) requires(!std::is_void_v<T>) {
    promise.settle(std::forward<V>(v));
  }
};
template <>
struct Future<void>::promise_type {
  Promise<void> promise;
  Future<void> get_return_object() { return promise.future(); }
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() { promise.fail(std::current_exception()); }
  void return_void() { promise.set(); }
};

// Completes after the delay on the given clock.
Future<void> delay(Timers& timers, std::int64_t ms);

// The future's value, or none when it has not come within `ms` (or failed).
template <class T>
Future<std::optional<Stored<T>>> withTimeout(Timers& timers, Future<T> f, std::int64_t ms) {
  Promise<std::optional<Stored<T>>> out;
  auto timer = std::make_shared<Timers::Id>(0);
  *timer = timers.start(ms, [out] { out.set(std::nullopt); });
  Timers* clock = &timers;
  f.then([out, timer, clock](const Future<T>& done) {
    if (out.done()) return;
    clock->cancel(*timer);
    if (done.failed()) {
      done.ignoreFailure();
      out.set(std::nullopt);
    } else {
      out.settle(done.take());
    }
  });
  return out.future();
}

// Waits for every future; completes with nothing (failures are the futures' own).
template <class... F>
Future<void> whenAll(F... futures) {
  auto remaining = std::make_shared<int>(static_cast<int>(sizeof...(F)));
  Promise<void> out;
  auto one = [&](auto f) {
    f.then([remaining, out](const auto&) {
      if (--*remaining == 0) out.set();
    });
  };
  (one(futures), ...);
  return out.future();
}

// Runs `work` on a pool thread and completes on the event loop of the application object. The
// work gets only what it captured by value and shares nothing with the event loop's thread.
void postToPool(std::function<void()> work);
void postToEventLoop(std::function<void()> task);
template <class R>
Future<R> runInBackground(std::function<R()> work) {
  Promise<R> p;
  postToPool([p, work = std::move(work)] {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        postToEventLoop([p] { p.set(); });
      } else {
        auto value = std::make_shared<R>(work());
        postToEventLoop([p, value] { p.settle(std::move(*value)); });
      }
    } catch (...) {
      auto e = std::current_exception();
      postToEventLoop([p, e] { p.fail(e); });
    }
  });
  return p.future();
}

// A one-shot slot that may be replaced by a fresh one (the core connection's "connected").
template <class T>
class Completer {
 public:
  Future<T> future() const { return promise_.future(); }
  bool completed() const { return promise_.done(); }
  const std::optional<Stored<T>>& value() const { return value_; }
  void complete(Stored<T> v) {
    value_ = v;
    promise_.set(std::move(v));
  }
  void reset() {
    promise_ = Promise<T>();
    value_.reset();
  }

 private:
  Promise<T> promise_;
  std::optional<Stored<T>> value_;
};

}  // namespace tessik::app::async
