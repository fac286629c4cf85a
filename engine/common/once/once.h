#pragma once
// A run-once guard that can be reset, and wrappers that run a function once.
// The guard's function runs under the guard's lock, so a concurrent caller (and `Reset`) waits
// for it: keep such functions short, since the wait blocks the calling thread. `Reset` must
// not be called from inside the guard's own function. Thread-safe.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessik::once {

class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  // Runs `fn` when no run has completed since construction or the last `Reset`.
  template <typename F>
  void Do(F&& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    // Marked done even when `fn` throws, as a run that ended counts as done.
    struct MarkDone {
      std::atomic<bool>& done;
      ~MarkDone() { done.store(true, std::memory_order_release); }
    } mark{done_};
    std::forward<F>(fn)();
  }

 private:
  friend void Reset(Once& once);
  friend bool Done(const Once& once);
  std::mutex mu_;  // held while the function runs; guards the done flag's transitions
  std::atomic<bool> done_{false};
};

// Clears the done flag under the guard's lock (waiting for a function still running).
inline void Reset(Once& once) {
  std::lock_guard lock(once.mu_);
  once.done_.store(false, std::memory_order_release);
}

inline bool Done(const Once& once) {
  return once.done_.load(std::memory_order_acquire);
}

// A function that runs `fn` on its first call only. Copies share the one run. When `fn`
// throws, that call and every later one throw the same exception.
template <typename F>
std::function<void()> OnceFunc(F fn) {
  struct State {
    explicit State(F f) : fn(std::move(f)) {}
    Once once;
    F fn;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>(std::move(fn));
  return [state] {
    state->once.Do([&] {
      try {
        state->fn();
      } catch (...) {
        state->error = std::current_exception();
      }
    });
    if (state->error) std::rethrow_exception(state->error);
  };
}

// A function that runs `fn` on its first call and returns its result on every call. When `fn`
// throws, that call and every later one throw the same exception.
template <typename F>
auto OnceValue(F fn) -> std::function<std::invoke_result_t<F&>()> {
  using T = std::invoke_result_t<F&>;
  struct State {
    explicit State(F f) : fn(std::move(f)) {}
    Once once;
    F fn;
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>(std::move(fn));
  return [state]() -> T {
    state->once.Do([&] {
      try {
        state->value.emplace(state->fn());
      } catch (...) {
        state->error = std::current_exception();
      }
    });
    if (state->error) std::rethrow_exception(state->error);
    return *state->value;
  };
}

}  // namespace tessik::once
