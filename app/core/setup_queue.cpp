#include "core/setup_queue.h"

namespace tessik::app {

async::Future<void> CoreSetupQueue::run(std::function<async::Future<void>()> work) {
  async::Promise<void> done;
  queue_.emplace_back(std::move(work), done);
  if (!busy_) next();
  return done.future();
}

void CoreSetupQueue::next() {
  if (queue_.empty()) {
    busy_ = false;
    return;
  }
  busy_ = true;
  auto [work, done] = std::move(queue_.front());
  queue_.pop_front();
  async::Future<void> running;
  try {
    running = work();
  } catch (...) {
    done.fail(std::current_exception());
    next();
    return;
  }
  running.then([this, done, alive = std::weak_ptr<int>(alive_)](const async::Future<void>& f) {
    if (f.failed()) {
      done.fail(f.error());
      f.ignoreFailure();
    } else {
      done.set();
    }
    if (!alive.expired()) next();
  });
}

}  // namespace tessik::app
