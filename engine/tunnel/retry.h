#pragma once
// Bounded retry of the dial of a new connection or flow: up to 10 attempts, with a growing,
// randomised pause between them, stopping early on errors another attempt cannot change.

#include <functional>
#include <optional>

#include "common/error.h"
#include "common/runtime.h"
#include "component/slowdown/slowdown.h"
#include "context/context.h"

namespace tessik::tunnel {

inline constexpr int kMaxDialAttempts = 10;

// True for "couldn't find ip", "ip version error", "ipv6 disabled" and
// "reject loopback connection", also when wrapped.
bool ShouldStopRetry(const Error& err);

// Calls `dial` until it succeeds, at most 10 times; `onError` (may be empty) sees every failed
// attempt; `slowDown` replaces the default pause schedule (tests). Returns the last dial error,
// never an error of its own: a context that ends during a pause ends the retry with the failure of
// the attempt before it. `failed`: the first attempt was made (and reported) by the caller, who
// tries once before it pays for a retry, and failed with this error, which is not one to stop at.
template <typename T>
Task<Result<T>> Retry(context::ContextPtr ctx,
                      std::function<Task<Result<T>>(context::ContextPtr)> dial,
                      std::function<void(const Error&)> onError,
                      std::shared_ptr<slowdown::SlowDown> slowDown = nullptr,
                      std::optional<Error> failed = std::nullopt) {
  std::optional<Error> last = std::move(failed);
  for (int i = last ? 1 : 0; i < kMaxDialAttempts; ++i) {
    if (last) {
      // Made at the first failure: most dials succeed at once and need no schedule.
      if (slowDown == nullptr) slowDown = slowdown::NewDefault();
      if (auto waited = co_await slowdown::Wait(*slowDown, ctx); !waited) co_return Fail(*last);
    }
    auto r = co_await dial(ctx);
    if (r) co_return r;
    if (onError) onError(r.error());
    if (ShouldStopRetry(r.error())) co_return r;
    last = r.error();
  }
  // The pause after the last attempt, as after every failed one.
  (void)co_await slowdown::Wait(*slowDown, ctx);
  co_return Fail(*last);
}

}  // namespace tessik::tunnel
