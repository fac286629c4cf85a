// Semaphore, Latch and Mutex on the shared waiter machinery.

#include <algorithm>
#include <cassert>
#include <mutex>

#include "common/sync/channel.h"
#include "common/sync/latch.h"
#include "common/sync/mutex.h"
#include "common/sync/semaphore.h"
#include "common/sync/waiter.h"

namespace tessik::sync {

namespace {

// The core's mutex as a pointer that shares the core's lifetime.
template <typename Core>
std::shared_ptr<std::mutex> MutexOf(const std::shared_ptr<Core>& core) {
  return std::shared_ptr<std::mutex>(core, &core->mu);
}

}  // namespace

// ---- Semaphore ----

struct Semaphore::Core {
  mutable std::mutex mu;  // guards everything below
  size_t permits = 0;     // free permits; non-zero only while nobody waits
  detail::WaitList waiters;
};

Semaphore::Semaphore(size_t permits) : core_(std::make_shared<Core>()) {
  core_->permits = permits;
}

Semaphore::~Semaphore() {
  std::lock_guard lock(core_->mu);
  core_->waiters.CompleteAll(true);
}

bool Semaphore::TryAcquire() {
  std::lock_guard lock(core_->mu);
  if (core_->permits == 0) return false;
  --core_->permits;
  return true;
}

Task<Status> Semaphore::Acquire() {
  if (TryAcquire()) co_return Status{};
  auto core = core_;
  auto waiter = std::make_shared<detail::Waiter>();
  bool ok = co_await detail::Park(MutexOf(core), waiter, [&core, &waiter] {
    if (core->permits > 0) {
      --core->permits;
      return false;
    }
    core->waiters.PushBack(*waiter);
    return true;
  });
  if (!ok) co_return Fail(CanceledError());
  co_return Status{};
}

void Semaphore::Release(size_t n) {
  std::lock_guard lock(core_->mu);
  for (; n > 0 && !core_->waiters.Empty(); --n) {
    core_->waiters.Complete(*core_->waiters.Front(), false);
  }
  core_->permits += n;
}

size_t Semaphore::Available() const {
  std::lock_guard lock(core_->mu);
  return core_->permits;
}

// ---- Latch ----

struct Latch::Core {
  mutable std::mutex mu;  // guards everything below
  size_t count = 0;
  detail::WaitList waiters;
};

Latch::Latch(size_t count) : core_(std::make_shared<Core>()) {
  core_->count = count;
}

Latch::~Latch() {
  std::lock_guard lock(core_->mu);
  core_->waiters.CompleteAll(true);
}

void Latch::Add(size_t n) {
  std::lock_guard lock(core_->mu);
  core_->count += n;
}

void Latch::CountDown(size_t n) {
  std::lock_guard lock(core_->mu);
  assert(n <= core_->count && "latch counted below zero");
  core_->count -= std::min(n, core_->count);
  if (core_->count == 0) core_->waiters.CompleteAll(false);
}

size_t Latch::Count() const {
  std::lock_guard lock(core_->mu);
  return core_->count;
}

bool Latch::TryWait() const {
  return Count() == 0;
}

Task<Status> Latch::Wait() {
  if (TryWait()) co_return Status{};
  auto core = core_;
  auto waiter = std::make_shared<detail::Waiter>();
  bool ok = co_await detail::Park(MutexOf(core), waiter, [&core, &waiter] {
    if (core->count == 0) return false;
    core->waiters.PushBack(*waiter);
    return true;
  });
  if (!ok) co_return Fail(CanceledError());
  co_return Status{};
}

// ---- Mutex ----

struct Mutex::Core {
  mutable std::mutex mu;  // guards everything below
  bool locked = false;    // stays set while ownership passes to a waiter
  detail::WaitList waiters;
};

Mutex::Guard& Mutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void Mutex::Guard::Unlock() {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->Unlock();
}

Mutex::Mutex() : core_(std::make_shared<Core>()) {}

Mutex::~Mutex() {
  std::lock_guard lock(core_->mu);
  core_->waiters.CompleteAll(true);
}

std::optional<Mutex::Guard> Mutex::TryLock() {
  std::lock_guard lock(core_->mu);
  if (core_->locked) return std::nullopt;
  core_->locked = true;
  return Guard(this);
}

Task<Result<Mutex::Guard>> Mutex::Lock() {
  if (auto guard = TryLock()) co_return std::move(*guard);
  auto core = core_;
  auto waiter = std::make_shared<detail::Waiter>();
  bool ok = co_await detail::Park(MutexOf(core), waiter, [&core, &waiter] {
    if (!core->locked) {
      core->locked = true;
      return false;
    }
    core->waiters.PushBack(*waiter);
    return true;
  });
  if (!ok) co_return Fail(CanceledError());
  co_return Guard(this);
}

void Mutex::Unlock() {
  std::lock_guard lock(core_->mu);
  assert(core_->locked);
  if (core_->waiters.Empty()) {
    core_->locked = false;
  } else {
    core_->waiters.Complete(*core_->waiters.Front(), false);
  }
}

bool Mutex::IsLocked() const {
  std::lock_guard lock(core_->mu);
  return core_->locked;
}

}  // namespace tessik::sync

namespace tessik::sync {

const Error& ErrClosedChannel() {
  static const Error& e = *new Error(Error::New("send on closed channel"));
  return e;
}

}  // namespace tessik::sync
