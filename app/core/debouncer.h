#pragma once

// Keyed debouncing and throttling of the app's bursts of events (saving after many changes,
// refreshing groups after many latency results). One process-wide object of each, keyed by
// `FunctionTag`; the two keep separate maps, so one tag can be pending in both.
//
// Threads: the event loop's thread only.

#include <functional>
#include <map>
#include <memory>

#include "model/enums.h"
#include "model/timers.h"

namespace tessik::app {

inline constexpr std::int64_t kDefaultDebounceMs = 600;

class Debouncer {
 public:
  explicit Debouncer(std::shared_ptr<Timers> timers) : timers_(std::move(timers)) {}
  // The process's debouncer; on the event loop's clock unless a clock was given first.
  static Debouncer& instance();
  static void useTimers(std::shared_ptr<Timers> timers);

  // Runs `action` once calls for `tag` have stopped for `delayMs`; a pending call of the tag is
  // dropped. The action gets its arguments bound in by the caller, so the last call's win.
  void call(FunctionTag tag, std::function<void()> action,
            std::int64_t delayMs = kDefaultDebounceMs);
  // Drops the tag's pending call, if any.
  void cancel(FunctionTag tag);
  bool pending(FunctionTag tag) const { return timers_map_.count(tag) != 0; }

 private:
  std::shared_ptr<Timers> timers_;
  std::map<FunctionTag, Timers::Id> timers_map_;
};

class Throttler {
 public:
  explicit Throttler(std::shared_ptr<Timers> timers) : timers_(std::move(timers)) {}
  static Throttler& instance();
  static void useTimers(std::shared_ptr<Timers> timers);

  // True when the call was dropped because the tag's window is open; else the action runs
  // once the window of `delayMs` closes.
  bool call(FunctionTag tag, std::function<void()> action,
            std::int64_t delayMs = kDefaultDebounceMs);
  void cancel(FunctionTag tag);

 private:
  std::shared_ptr<Timers> timers_;
  std::map<FunctionTag, Timers::Id> timers_map_;
};

}  // namespace tessik::app
