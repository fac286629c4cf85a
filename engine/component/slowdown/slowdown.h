#pragma once
// Back-off after repeated failures: once more than 10 operations in a row have failed, each
// further attempt first waits an exponentially growing delay. A success resets both counts.
// Thread-safe: the counts are atomics; one state is shared by every caller of one dialer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/error.h"
#include "common/runtime.h"
#include "context/context.h"

namespace tessik::slowdown {

using Duration = std::chrono::nanoseconds;

// Exponential delays from `min` to `max`: attempt n waits min * factor^n, capped at max; with
// jitter a random point between min and that value.
class Backoff {
 public:
  Backoff(Duration min, Duration max, double factor, bool jitter);

  // The delay of the next attempt; counts the attempt.
  Duration NextDuration();
  // The delay of attempt `attempt` (counting from 0), without counting anything.
  Duration ForAttempt(double attempt) const;
  void Reset() { attempt_.store(0); }
  uint64_t Attempt() const { return attempt_.load(); }

  Duration Min() const { return min_; }
  Duration Max() const { return max_; }
  double Factor() const { return factor_; }
  bool Jitter() const { return jitter_; }

 private:
  std::atomic<uint64_t> attempt_{0};
  double factor_;
  bool jitter_;
  Duration min_;
  Duration max_;
};

// Failures in a row before the back-off starts to wait.
inline constexpr int64_t kFailuresBeforeBackoff = 10;

class SlowDown {
 public:
  SlowDown(Duration min, Duration max, double factor, bool jitter)
      : backoff(min, max, factor, jitter) {}
  static std::shared_ptr<SlowDown> New(Duration min, Duration max, double factor, bool jitter) {
    return std::make_shared<SlowDown>(min, max, factor, jitter);
  }

  std::atomic<int64_t> errTimes{0};
  Backoff backoff;
};

namespace detail {
// Waits the back-off delay when it is due; the context's error when the context ends first.
Task<Status> Wait(SlowDown& slowDown, context::ContextPtr ctx);
void Record(SlowDown& slowDown, bool ok);
}  // namespace detail

// Waits the next delay of the back-off (counting the attempt); the context's error when the
// context ends first.
Task<Status> Wait(SlowDown& slowDown, context::ContextPtr ctx);

// The schedule of a dial retry: 10 ms growing by 2 up to 1 s, with jitter.
inline std::shared_ptr<SlowDown> NewDefault() {
  using namespace std::chrono_literals;
  return SlowDown::New(10ms, 1s, 2, true);
}

// Runs `op` (a callable returning Task<Result<T>>) under the back-off of `slowDown`.
template <typename F>
auto Do(std::shared_ptr<SlowDown> slowDown, context::ContextPtr ctx, F op) -> decltype(op()) {
  if (auto waited = co_await detail::Wait(*slowDown, ctx); !waited) {
    co_return Fail(waited.error());
  }
  auto result = co_await op();
  detail::Record(*slowDown, result.has_value());
  co_return result;
}

}  // namespace tessik::slowdown
