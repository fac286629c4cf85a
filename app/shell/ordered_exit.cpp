#include "shell/ordered_exit.h"

#include <optional>

#include "model/app_log.h"

namespace tessik::app::shell {

OrderedExit::OrderedExit(std::shared_ptr<Timers> timers, std::function<void()> closeFirst,
                         std::vector<Step> steps, std::function<void()> finish,
                         std::int64_t deadlineMs)
    : timers_(std::move(timers)),
      closeFirst_(std::move(closeFirst)),
      steps_(std::move(steps)),
      finish_(std::move(finish)),
      deadlineMs_(deadlineMs) {}

void OrderedExit::handleExit() {
  if (started_) return;
  started_ = true;
  if (closeFirst_) closeFirst_();
  timers_->start(deadlineMs_, [this] { finishOnce(); });
  pending_ = steps_.size();
  if (pending_ == 0) {
    finishOnce();
    return;
  }
  for (const auto& step : steps_) {
    // A step that throws has ended as far as the exit is concerned.
    std::optional<async::Future<void>> done;
    try {
      done = step.run();
    } catch (const std::exception& e) {
      logApp("exit step " + step.name + " failed: " + e.what(), AppLogLevel::warning);
      stepEnded();
      continue;
    }
    auto ended = std::make_shared<bool>(false);
    const std::string name = step.name;
    const auto timer = timers_->start(step.limitMs, [this, ended, name] {
      if (*ended) return;
      *ended = true;
      timedOut_.push_back(name);
      logApp("exit step " + name + " timed out", AppLogLevel::warning);
      stepEnded();
    });
    Timers* clock = timers_.get();
    done->then([this, ended, timer, clock](const async::Future<void>& f) {
      if (f.failed()) f.ignoreFailure();
      if (*ended) return;
      *ended = true;
      clock->cancel(timer);
      stepEnded();
    });
  }
}

void OrderedExit::stepEnded() {
  if (pending_ > 0 && --pending_ == 0) finishOnce();
}

void OrderedExit::finishOnce() {
  if (finished_) return;
  finished_ = true;
  if (finish_) finish_();
}

}  // namespace tessik::app::shell
