#pragma once
// A bounded set of idle objects of one kind for reuse (typically connections opened ahead or
// returned after use) with a factory for new ones. Objects that are too old when asked for, or
// that find no room when they come back, go to the eviction function (for connections: close).
// Taking and adding idle objects never waits; the factory and the eviction function run in the
// calling task. Thread-safe.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "common/error.h"
#include "common/runtime.h"
#include "context/context.h"

namespace tessik::pool {

using Clock = std::chrono::steady_clock;

template <typename T>
struct Options {
  size_t size = 10;
  int64_t maxAgeMs = 0;  // 0: no limit
  std::function<void(T)> evict;
  std::function<Clock::time_point()> now = &Clock::now;
};

template <typename T>
using Option = std::function<void(Options<T>&)>;

// Room for `n` idle objects.
template <typename T>
Option<T> WithSize(size_t n) {
  return [n](Options<T>& o) { o.size = n; };
}
// The longest time, in milliseconds, an object may stay idle; 0 means no limit.
template <typename T>
Option<T> WithAge(int64_t ms) {
  return [ms](Options<T>& o) { o.maxAgeMs = ms; };
}
template <typename T>
Option<T> WithEvict(std::function<void(T)> evict) {
  return [evict = std::move(evict)](Options<T>& o) { o.evict = evict; };
}
// The clock that stamps and ages idle objects (tests move it by hand).
template <typename T>
Option<T> WithClock(std::function<Clock::time_point()> now) {
  return [now = std::move(now)](Options<T>& o) { o.now = now; };
}

template <typename T>
class Pool {
 public:
  // Makes a new object for a context.
  using Factory = std::function<Task<Result<T>>(context::ContextPtr)>;

  explicit Pool(Factory factory, std::initializer_list<Option<T>> options = {})
      : factory_(std::move(factory)) {
    for (const auto& option : options) option(options_);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Evicts every idle object, oldest first; objects handed out are not the pool's any more.
  ~Pool() {
    std::deque<Entry> idle;
    {
      std::lock_guard lock(mu_);
      idle.swap(ch_);
    }
    for (auto& entry : idle) Evict(std::move(entry.elm));
  }

  Task<Result<T>> Get() { return GetContext(context::Background()); }

  // An idle object young enough, else the factory's result for `ctx`.
  Task<Result<T>> GetContext(context::ContextPtr ctx) {
    const auto now = options_.now();
    for (;;) {
      std::optional<Entry> entry;
      {
        std::lock_guard lock(mu_);
        if (!ch_.empty()) {
          entry.emplace(std::move(ch_.front()));
          ch_.pop_front();
        }
      }
      if (!entry) break;
      auto idleMs = std::chrono::floor<std::chrono::milliseconds>(now - entry->time).count();
      if (options_.maxAgeMs != 0 && idleMs > options_.maxAgeMs) {
        Evict(std::move(entry->elm));
        continue;
      }
      co_return std::move(entry->elm);
    }
    co_return co_await factory_(std::move(ctx));
  }

  // Keeps `object` idle when there is room, else evicts it.
  void Put(T object) {
    {
      std::lock_guard lock(mu_);
      if (ch_.size() < options_.size) {
        ch_.push_back(Entry{std::move(object), options_.now()});
        return;
      }
    }
    Evict(std::move(object));
  }

  size_t IdleCount() const {
    std::lock_guard lock(mu_);
    return ch_.size();
  }

 private:
  struct Entry {
    T elm;
    Clock::time_point time;  // when it was put into the pool
  };

  void Evict(T object) {
    if (options_.evict) options_.evict(std::move(object));
  }

  const Factory factory_;
  Options<T> options_;     // fixed after construction
  mutable std::mutex mu_;  // guards ch_ only; never held while the factory or evict runs
  std::deque<Entry> ch_;   // idle objects, oldest first, at most options_.size
};

}  // namespace tessik::pool
