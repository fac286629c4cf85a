#include "component/slowdown/slowdown.h"

#include <cmath>
#include <random>

namespace tessik::slowdown {

namespace {

double RandomUnit() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

Task<Result<bool>> Sleep(Duration d) {
  auto slept = co_await SleepFor(d);
  if (!slept) co_return Fail(slept.error());
  co_return true;
}

}  // namespace

Backoff::Backoff(Duration min, Duration max, double factor, bool jitter)
    : factor_(factor > 0 ? factor : 2),
      jitter_(jitter),
      min_(min.count() > 0 ? min : std::chrono::milliseconds(100)),
      max_(max.count() > 0 ? max : std::chrono::seconds(10)) {}

Duration Backoff::NextDuration() {
  return ForAttempt(static_cast<double>(attempt_.fetch_add(1)));
}

Duration Backoff::ForAttempt(double attempt) const {
  if (min_ >= max_) return max_;
  double minf = static_cast<double>(min_.count());
  double value = minf * std::pow(factor_, attempt);
  if (jitter_) value = RandomUnit() * (value - minf) + minf;
  if (!std::isfinite(value) || value >= static_cast<double>(max_.count())) return max_;
  Duration d(static_cast<int64_t>(value));
  return d < min_ ? min_ : d;
}

Task<Status> Wait(SlowDown& slowDown, context::ContextPtr ctx) {
  Duration delay = slowDown.backoff.NextDuration();
  if (ctx == nullptr) ctx = context::Background();
  auto slept = co_await context::RunWithContext<bool>(ctx, Sleep(delay));
  if (!slept) co_return Fail(slept.error());
  co_return Status{};
}

namespace detail {

Task<Status> Wait(SlowDown& slowDown, context::ContextPtr ctx) {
  if (slowDown.errTimes.load() <= kFailuresBeforeBackoff) co_return Status{};
  Duration delay = slowDown.backoff.NextDuration();
  if (ctx == nullptr) ctx = context::Background();
  auto slept = co_await context::RunWithContext<bool>(ctx, Sleep(delay));
  if (!slept) co_return Fail(slept.error());
  co_return Status{};
}

void Record(SlowDown& slowDown, bool ok) {
  if (ok) {
    slowDown.errTimes.store(0);
    slowDown.backoff.Reset();
  } else {
    slowDown.errTimes.fetch_add(1);
  }
}

}  // namespace detail

}  // namespace tessik::slowdown
