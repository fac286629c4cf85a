#pragma once
// Collapses concurrent calls for the same key into one execution: the first caller runs the
// work, later callers with the key wait for it (suspending, never blocking) and receive the
// same outcome. With `StoreResult` set, a finished outcome stays and answers later calls until
// the key is forgotten or the group reset.
//
// An exception thrown by the work is not swallowed: every `Do` caller of that execution throws
// the same `PanicError` (the thrown value's text and the stack of the task that ran the work);
// `DoChan` queues receive a failed `Result` carrying that text, so no queue is left waiting.
// Thread-safe; any number of tasks on any workers may use one group.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/runtime.h"
#include "common/sync/channel.h"
#include "common/sync/latch.h"
#include "log/log.h"

namespace tessik::singleflight {

// The failure carried to every caller when the work throws.
class PanicError : public std::exception {
 public:
  PanicError(std::exception_ptr value, std::string stack);
  // "<value>\n\n<stack>"
  const char* what() const noexcept override { return text_->c_str(); }
  // The thrown value.
  std::exception_ptr Value() const { return value_; }
  // The thrown value's own text ("unknown exception" when it has none).
  const std::string& ValueText() const { return *valueText_; }
  const std::string& Stack() const { return *stack_; }
  // The thrown value when it was itself an error (a tessik::Error or a std::system_error).
  std::optional<Error> Unwrap() const;

 private:
  std::exception_ptr value_;
  std::shared_ptr<const std::string> valueText_, stack_, text_;
};

// The stack of the calling thread, without the frame of this function.
std::string CurrentStack();

// "singleflight: work ended without a result": given to the callers of an execution whose
// task was torn down before the work returned.
const Error& ErrAbandoned();

template <typename T>
class Group {
 public:
  // One execution's outcome as a caller sees it. `Shared`: more than one caller received it.
  struct Result {
    tessik::Result<T> Val;
    bool Shared = false;
  };
  using ResultQueue = std::shared_ptr<sync::Channel<Result>>;

  // Set before the group is shared; keeps finished outcomes (see above).
  bool StoreResult = false;

  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs `fn` (returning Task<Result<T>>) for `key` in the caller's task, or waits for the
  // execution in flight (or kept) for the key. Throws `PanicError` when the work threw.
  // A cancelled wait returns the cancellation error; the execution goes on for the others.
  template <typename F>
  Task<Result> Do(std::string key, F fn) {
    std::shared_ptr<Call> call;
    {
      std::unique_lock lock(mu_);
      if (auto it = m_.find(key); it != m_.end()) {
        call = it->second;
        ++call->dups;
        lock.unlock();
        if (auto waited = co_await call->wg.Wait(); !waited) {
          co_return Result{Fail(waited.error()), true};
        }
        if (call->panic) throw *call->panic;
        co_return Result{*call->val, true};
      }
      call = std::make_shared<Call>();
      m_.emplace(key, call);
    }
    co_await DoCall(call, std::move(key), std::move(fn), true);
    if (call->panic) throw *call->panic;
    std::lock_guard lock(mu_);
    co_return Result{*call->val, call->dups > 0};
  }

  // Like Do, but returns at once with a queue that receives the one `Result`; a new execution
  // runs as its own task on `executor`.
  template <typename F>
  ResultQueue DoChan(asio::any_io_executor executor, std::string key, F fn) {
    auto queue = std::make_shared<sync::Channel<Result>>(1);
    std::shared_ptr<Call> call;
    {
      std::lock_guard lock(mu_);
      if (auto it = m_.find(key); it != m_.end()) {
        auto& existing = it->second;
        ++existing->dups;
        if (existing->finished) {
          // A kept outcome: answer at once.
          queue->TrySend(Outcome(*existing, true));
        } else {
          existing->chans.push_back(queue);
        }
        return queue;
      }
      call = std::make_shared<Call>();
      call->chans.push_back(queue);
      m_.emplace(key, call);
    }
    Spawn(std::move(executor), DoCall(call, std::move(key), std::move(fn), false));
    return queue;
  }

  // Forgets `key`: an execution in flight goes on for the callers that joined it; the next
  // call starts a new one.
  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    m_.erase(key);
  }

  // Forgets every key.
  void Reset() {
    std::lock_guard lock(mu_);
    m_.clear();
  }

 private:
  struct Call {
    sync::Latch wg{1};
    // Written by the running task before `wg` is released; read by others only after it.
    std::optional<tessik::Result<T>> val;
    std::shared_ptr<PanicError> panic;
    // Guarded by the group's mu_.
    int dups = 0;
    bool finished = false;
    std::vector<ResultQueue> chans;
  };

  static Result Outcome(const Call& call, bool shared) {
    if (call.panic) return Result{Fail(Error::New(call.panic->what())), shared};
    return Result{*call.val, shared};
  }

  // Releases the waiters of `call` and delivers to its queues, once.
  void Finish(const std::shared_ptr<Call>& call, const std::string& key) {
    std::lock_guard lock(mu_);
    call->finished = true;
    call->wg.CountDown();
    if (auto it = m_.find(key); it != m_.end() && it->second == call && !StoreResult) {
      m_.erase(it);
    }
    // Each queue has room for its one result, so nothing here waits.
    Result result = Outcome(*call, call->dups > 0);
    for (auto& queue : call->chans) queue->TrySend(Result(result));
    call->chans.clear();
  }

  template <typename F>
  Task<void> DoCall(std::shared_ptr<Call> call, std::string key, F fn, bool startedByDo) {
    // Ends the execution even when this task is torn down inside the work.
    struct Abandon {
      Group* group;
      const std::shared_ptr<Call>& call;
      const std::string& key;
      bool armed = true;
      ~Abandon() {
        if (!armed) return;
        call->val.emplace(Fail(ErrAbandoned()));
        group->Finish(call, key);
      }
    } abandon{this, call, key};
    try {
      call->val.emplace(co_await fn());
    } catch (...) {
      call->panic = std::make_shared<PanicError>(std::current_exception(), CurrentStack());
    }
    abandon.armed = false;
    Finish(call, key);
    // A Do caller rethrows the failure itself; a task of DoChan has nobody to throw to.
    if (call->panic && !startedByDo) {
      log::Errorln("singleflight: work for {} failed: {}", key, call->panic->ValueText());
    }
  }

  std::mutex mu_;  // guards m_ and each call's dups, finished and chans
  std::unordered_map<std::string, std::shared_ptr<Call>> m_;
};

}  // namespace tessik::singleflight
