#include "common/runtime.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "common/worker_context.h"
#include "log/log.h"

namespace tessik {

namespace {

thread_local asio::io_context* tWorkerContext = nullptr;
thread_local std::chrono::steady_clock::time_point tAwakeUntil{};

// Runs `context` until it is stopped. A worker asked to stay awake polls through its idle spells
// before sleeping: on this path the sleep and the wake-up cost more than the wait, both here and
// in the peer whose event has to wake us.
void Serve(asio::io_context& context) {
  using Clock = std::chrono::steady_clock;
  while (!context.stopped()) {
    if (auto now = Clock::now(); now < tAwakeUntil) {
      const auto until = now + kWorkerSpin;
      size_t ran = 0;
      do {
        ran = context.poll();
      } while (ran == 0 && !context.stopped() && Clock::now() < until);
      if (ran != 0) continue;
    }
    context.run_one();
  }
}

std::string DescribeException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<size_t>(n);
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

size_t ReaderWorkers() {
  return std::min(Workers::Default().Size(), UsableCores());
}

struct Workers::Guard {
  explicit Guard(asio::io_context& context) : work(asio::make_work_guard(context)) {}
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

Workers& Workers::Default() {
  // Deliberately leaked: detached tasks may still run while static objects are destroyed at
  // exit, so the workers must outlive every other static.
  static Workers* const workers = new Workers(UsableCores());
  return *workers;
}

Workers::Workers(size_t n) {
  n = std::max<size_t>(1, n);
  contexts_.reserve(n);
  guards_.reserve(n);
  threads_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Each io_context is driven by exactly one thread, which lets asio skip internal locking.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(std::make_unique<Guard>(*contexts_.back()));
  }
  for (size_t i = 0; i < n; ++i) {
    threads_.emplace_back([context = contexts_[i].get()] {
      tWorkerContext = context;
      // A handler that throws would end the loop; a worker must keep serving its other tasks.
      for (;;) {
        try {
          Serve(*context);
          return;
        } catch (...) {
          log::Errorln("worker: uncaught exception in a handler: {}",
                       DescribeException(std::current_exception()));
        }
      }
    });
  }
}

Workers::~Workers() {
  Stop();
}

asio::any_io_executor Workers::Next() {
  size_t index = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[index]->get_executor();
}

asio::io_context& Workers::At(size_t index) {
  return *contexts_.at(index);
}

void Workers::Stop() {
  if (stopped_.exchange(true)) return;
  guards_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool Workers::OnWorkerThread() {
  return tWorkerContext != nullptr;
}

void KeepWorkerAwake(std::chrono::steady_clock::time_point until) {
  if (until > tAwakeUntil) tAwakeUntil = until;
}

std::chrono::steady_clock::time_point WorkerAwakeUntil() {
  return tAwakeUntil;
}

asio::io_context* CurrentWorkerContext() {
  return tWorkerContext;
}

void Spawn(asio::any_io_executor executor, Task<void> task) {
  asio::co_spawn(std::move(executor), std::move(task), [](std::exception_ptr error) {
    if (error) log::Errorln("task ended by an exception: {}", DescribeException(error));
  });
}

namespace {

// `keep` is never read: as a parameter it lives in the frame, so what it owns outlives the task.
DetachedStack Bottom(Task<void> task, [[maybe_unused]] std::shared_ptr<const void> keep) {
  try {
    co_await std::move(task);
  } catch (...) {
    log::Errorln("task ended by an exception: {}", DescribeException(std::current_exception()));
  }
}

}  // namespace

void StartHere(const asio::any_io_executor& executor, DetachedStack stack) {
  asio::detail::awaitable_thread<asio::any_io_executor>(
      std::move(stack), executor, asio::cancellation_slot(), asio::cancellation_state())
      .launch();
}

void SpawnDetached(const asio::any_io_executor& executor, Task<void> task,
                   std::shared_ptr<const void> keep) {
  asio::dispatch(executor, [executor, task = std::move(task), keep = std::move(keep)]() mutable {
    StartHere(executor, Bottom(std::move(task), std::move(keep)));
  });
}

Task<Status> SleepUntil(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(Error::FromCode(std::error_code(ec)));
  co_return Status{};
}

Task<Status> SleepFor(std::chrono::steady_clock::duration duration) {
  co_return co_await SleepUntil(std::chrono::steady_clock::now() + duration);
}

Error CanceledError() {
  return Error::FromCode(
      std::error_code(asio::error::make_error_code(asio::error::operation_aborted)));
}

bool IsCanceled(const Error& err) {
  return IsCode(err, std::error_code(asio::error::make_error_code(asio::error::operation_aborted)));
}

}  // namespace tessik
