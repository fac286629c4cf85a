#pragma once

// The app's exit: runs once, whoever asks (tray, signal, session end, a second time). It first
// closes what must not start new work (the core event dispatcher), then starts every step at
// the same time, each with its own limit; when all have ended or timed out, `finish` runs
// (flush, unlock, end the process). A hard deadline calls `finish` regardless, so no hung step
// holds the exit.
//
// Threads: the event loop's thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/async.h"
#include "model/timers.h"

namespace tessik::app::shell {

inline constexpr std::int64_t kExitDeadlineMs = 3000;

class OrderedExit {
 public:
  struct Step {
    std::string name;
    std::int64_t limitMs = 0;
    std::function<async::Future<void>()> run;
  };
  OrderedExit(std::shared_ptr<Timers> timers, std::function<void()> closeFirst,
              std::vector<Step> steps, std::function<void()> finish,
              std::int64_t deadlineMs = kExitDeadlineMs);

  // The first call starts the exit; later calls do nothing.
  void handleExit();
  bool exiting() const { return started_; }
  // Names of the steps that ran past their limit (for the log).
  const std::vector<std::string>& timedOut() const { return timedOut_; }

 private:
  void stepEnded();
  void finishOnce();
  std::shared_ptr<Timers> timers_;
  std::function<void()> closeFirst_;
  std::vector<Step> steps_;
  std::function<void()> finish_;
  std::int64_t deadlineMs_;
  bool started_ = false;
  bool finished_ = false;
  std::size_t pending_ = 0;
  std::vector<std::string> timedOut_;
};

}  // namespace tessik::app::shell
