#include "core/debouncer.h"

namespace tessik::app {
namespace {

std::shared_ptr<Timers>& processTimers() {
  static std::shared_ptr<Timers> timers;
  return timers;
}
std::unique_ptr<Debouncer>& debouncerSlot() {
  static std::unique_ptr<Debouncer> d;
  return d;
}
std::unique_ptr<Throttler>& throttlerSlot() {
  static std::unique_ptr<Throttler> t;
  return t;
}
std::shared_ptr<Timers> timersForInstances() {
  auto& t = processTimers();
  if (!t) t = makeEventLoopTimers();
  return t;
}

}  // namespace

Debouncer& Debouncer::instance() {
  auto& d = debouncerSlot();
  if (!d) d = std::make_unique<Debouncer>(timersForInstances());
  return *d;
}

void Debouncer::useTimers(std::shared_ptr<Timers> timers) {
  processTimers() = timers;
  debouncerSlot() = std::make_unique<Debouncer>(timers);
}

void Debouncer::call(FunctionTag tag, std::function<void()> action, std::int64_t delayMs) {
  cancel(tag);
  timers_map_[tag] = timers_->start(delayMs, [this, tag, action = std::move(action)] {
    // Removed before the action runs: an action that debounces its own tag again schedules a
    // new run instead of being swallowed.
    timers_map_.erase(tag);
    action();
  });
}

void Debouncer::cancel(FunctionTag tag) {
  auto it = timers_map_.find(tag);
  if (it == timers_map_.end()) return;
  timers_->cancel(it->second);
  timers_map_.erase(it);
}

Throttler& Throttler::instance() {
  auto& t = throttlerSlot();
  if (!t) t = std::make_unique<Throttler>(timersForInstances());
  return *t;
}

void Throttler::useTimers(std::shared_ptr<Timers> timers) {
  processTimers() = timers;
  throttlerSlot() = std::make_unique<Throttler>(timers);
}

bool Throttler::call(FunctionTag tag, std::function<void()> action, std::int64_t delayMs) {
  if (timers_map_.count(tag) != 0) return true;
  timers_map_[tag] = timers_->start(delayMs, [this, tag, action = std::move(action)] {
    // The entry goes whether or not the action fails, so a failing action never blocks its tag.
    struct Erase {
      Throttler* self;
      FunctionTag tag;
      ~Erase() { self->timers_map_.erase(tag); }
    } erase{this, tag};
    action();
  });
  return false;
}

void Throttler::cancel(FunctionTag tag) {
  auto it = timers_map_.find(tag);
  if (it == timers_map_.end()) return;
  timers_->cancel(it->second);
  timers_map_.erase(it);
}

}  // namespace tessik::app
