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
// runtime notes). Coroutines here are free or member functions taking their inputs by value.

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

  void complete() {
    done = true;
    auto now = std::move(waiters);
    waiters.clear();
    if (!now.empty()) observed = true;
    for (auto& w : now) w.resume(*this);
  }
  // The last producing side went without completing: nothing can complete this state any
  // more. Waiting coroutines are destroyed like cancelled tasks and callbacks dropped, which
  // also releases what they held (a waiter that keeps this state's future would otherwise
  // keep both alive for good).
  void abandon() {
    auto now = std::move(waiters);
    waiters.clear();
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

  bool valid() const { return state_ != nullptr; }
  bool ready() const { return state_ && state_->done; }
  bool failed() const { return ready() && state_->error != nullptr; }
  // Only when ready; rethrows the failure.
  const Stored<T>& get() const {
    state_->observed = true;
    if (state_->error) std::rethrow_exception(state_->error);
    return *state_->value;
  }
  std::exception_ptr error() const { return state_ ? state_->error : nullptr; }
  // Runs `f(future)` once the value is there (at once when it already is).
  void then(std::function<void(const Future&)> f) const {
    if (state_->done) {
      state_->observed = true;
      f(*this);
      return;
    }
    auto weak = std::weak_ptr<detail::State<T>>(state_);
    state_->waiters.push_back({[f = std::move(f)](detail::State<T>& s) {
                                 Future copy;
                                 copy.state_ = std::shared_ptr<detail::State<T>>(
                                     std::shared_ptr<detail::State<T>>{}, &s);
                                 f(copy);
                               },
                               {}});
  }
  // Marks a failure as seen (a task started for its effects whose failure is reported
  // elsewhere).
  void ignoreFailure() const {
    if (state_) state_->observed = true;
  }

  struct Awaiter {
    std::shared_ptr<detail::State<T>> state;
    std::optional<Stored<T>> value;
    std::exception_ptr error;

    bool await_ready() const { return state->done; }
    void await_suspend(std::coroutine_handle<> h) {
      // Only a weak hold while waiting: the state must be able to go, and take this frame
      // with it, when nothing can complete it any more.
      auto* self = this;
      state->waiters.push_back({[self, h](detail::State<T>& s) {
                                  if (s.error) {
                                    self->error = s.error;
                                  } else {
                                    self->value = s.value;
                                  }
                                  h.resume();
                                },
                                h});
      state.reset();
    }
    Stored<T> await_resume() {
      if (state) {
        state->observed = true;
        if (state->error) std::rethrow_exception(state->error);
        return *state->value;
      }
      if (error) std::rethrow_exception(error);
      return std::move(*value);
    }
  };
  Awaiter operator co_await() const { return Awaiter{state_, {}, {}}; }

  // A future that is ready now.
  static Future ready(Stored<T> v) {
    Future f;
    f.state_ = std::make_shared<detail::State<T>>();
    f.state_->value = std::move(v);
    f.state_->done = true;
    return f;
  }

  struct promise_type;

 private:
  friend class Promise<T>;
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
    promise.set(std::forward<V>(v));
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
      out.set(done.get());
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
        postToEventLoop([p, value] { p.set(std::move(*value)); });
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
