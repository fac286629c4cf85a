#pragma once
// `Callback<T>`: a list of subscriber functions for one kind of value. A subscriber registers
// a function and keeps the returned closer to unregister it; `Emit` runs every registered
// function with the value, each in a task of its own on the engine's workers, and returns at
// once (it never waits for them and never sees their outcome). Subscriber functions therefore
// run concurrently with each other, with the announcer and with themselves.
//
// Thread-safe. A default-constructed list is empty and usable. The list must outlive the
// closers it hands out (the engine's lists are process-wide values).

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/utils/closer.h"

namespace tessik::utils {

namespace detail {
// Runs `fn` as a detached task on one of the engine's workers.
void RunDetached(std::function<void()> fn);
}  // namespace detail

template <typename T>
class Callback {
 public:
  using Func = std::function<void(T)>;

  Callback() = default;
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  // Appends `fn`; it runs on every later `Emit` until the closer is closed.
  std::unique_ptr<Closer> Register(Func fn) {
    std::unique_lock lock(mutex_);
    list_.push_back(std::make_shared<const Func>(std::move(fn)));
    return std::make_unique<callbackCloser>(std::prev(list_.end()), this);
  }

  // Starts one task per registered function, in registration order, each called with a copy
  // of `value`.
  void Emit(T value) {
    std::shared_lock lock(mutex_);
    for (const auto& fn : list_) {
      // The task keeps its own reference to the function, so closing the registration while
      // the task runs is safe.
      detail::RunDetached([fn, value] { (*fn)(value); });
    }
  }

 private:
  using List = std::list<std::shared_ptr<const Func>>;

  class callbackCloser final : public Closer {
   public:
    callbackCloser(typename List::iterator element, Callback* callback)
        : element_(element), callback_(callback) {}
    // Removes the function on the first call; always succeeds.
    Status Close() override {
      std::call_once(once_, [this] {
        std::unique_lock lock(callback_->mutex_);
        callback_->list_.erase(element_);
      });
      return {};
    }

   private:
    typename List::iterator element_;
    Callback* callback_;
    std::once_flag once_;
  };

  std::shared_mutex mutex_;  // guards list_; taken by Register, Emit and the closers' Close
  List list_;
};

}  // namespace tessik::utils
