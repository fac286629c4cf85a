#pragma once
// Runs an expensive operation once for a crowd of concurrent callers and lets the finished
// result (a failure too) stand for a fixed time, so that callers arriving shortly after share
// it. Waiting for a call in flight suspends the caller, never blocks its thread.
// Thread-safe: callers may sit on any workers.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/error.h"
#include "common/runtime.h"
#include "common/sync/latch.h"

namespace tessik::singledo {

using Clock = std::chrono::steady_clock;

// "singledo: operation ended without a result", given to callers that waited on a call whose
// runner threw or was torn down before finishing.
const Error& ErrAbandoned();

template <typename T>
class Single {
 public:
  // A finished result: `Time` is when the call finished.
  struct Result {
    tessik::Result<T> Val;
    Clock::time_point Time;
  };
  // `result` is the operation's value or error; `shared` is true when this caller did not run
  // the operation itself.
  struct Outcome {
    tessik::Result<T> result;
    bool shared = false;
  };

  explicit Single(Clock::duration wait, std::function<Clock::time_point()> now = &Clock::now)
      : wait_(wait), now_(std::move(now)) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // `op` returns Task<Result<T>>. It runs in the caller's task when no result stands and no
  // call is in flight; otherwise the caller gets the standing result or waits for the call.
  template <typename F>
  Task<Outcome> Do(F op) {
    std::shared_ptr<Call> call;
    {
      std::unique_lock lock(mux_);
      if (result_ && now_() - result_->Time < wait_) {
        co_return Outcome{result_->Val, true};
      }
      result_.reset();
      if (call_) {
        call = call_;
        lock.unlock();
        // A cancelled wait leaves the call to its runner.
        if (auto waited = co_await call->done.Wait(); !waited) {
          co_return Outcome{Fail(waited.error()), true};
        }
        co_return Outcome{*call->val, true};
      }
      call = std::make_shared<Call>();
      call_ = call;
    }
    // Finishes the call even when `op` throws or this task is torn down, so that no waiter is
    // left hanging.
    Finisher finisher{this, call};
    auto value = co_await op();
    finisher.Finish(std::move(value));
    co_return Outcome{*call->val, false};
  }

  // Forgets the call in flight and the standing result; `wait` stays. Callers already waiting
  // on the forgotten call still get its outcome, which is then not stored.
  void Reset() {
    std::lock_guard lock(mux_);
    call_.reset();
    result_.reset();
  }

 private:
  struct Call {
    sync::Latch done{1};
    std::optional<tessik::Result<T>> val;  // set before `done` is released
  };

  struct Finisher {
    Single* single;
    std::shared_ptr<Call> call;
    bool finished = false;

    void Finish(tessik::Result<T> value) {
      finished = true;
      call->val.emplace(std::move(value));
      {
        std::lock_guard lock(single->mux_);
        if (single->call_ == call) {
          single->call_.reset();
          single->result_.emplace(Result{*call->val, single->now_()});
        }
      }
      call->done.CountDown();
    }
    ~Finisher() {
      if (finished) return;
      call->val.emplace(Fail(ErrAbandoned()));
      {
        std::lock_guard lock(single->mux_);
        if (single->call_ == call) single->call_.reset();
      }
      call->done.CountDown();
    }
  };

  std::mutex mux_;  // guards call_ and result_; never held while the operation runs
  const Clock::duration wait_;
  const std::function<Clock::time_point()> now_;
  std::shared_ptr<Call> call_;
  std::optional<Result> result_;
};

template <typename T>
std::unique_ptr<Single<T>> NewSingle(Clock::duration wait) {
  return std::make_unique<Single<T>>(wait);
}

}  // namespace tessik::singledo
