#include "shell/ordered_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tessik::app::shell {
namespace {

// How a step behaves: ends after `endsAtMs` (-1: never), fails instead of ending, or throws.
struct StepPlan {
  const char* name;
  std::int64_t limitMs;
  std::int64_t endsAtMs;
  bool fails = false;
  bool throws = false;
};

struct Case {
  const char* what;
  std::vector<StepPlan> steps;
  std::int64_t finishAtMs;
  std::vector<std::string> timedOut;
};

TEST(OrderedExit, EndsOnceWhenEveryStepEndedOrTimedOut) {
  const Case cases[] = {
      {"every step ends at once", {{"hide", 500, 0}, {"tray", 800, 0}, {"proxy", 2000, 0}}, 0, {}},
      {"the slowest step sets the end", {{"hide", 500, 100}, {"core", 2000, 1500}}, 1500, {}},
      {"a hung hide ends at its limit", {{"hide", 500, -1}, {"proxy", 2000, 200}}, 500, {"hide"}},
      {"a core ignoring the channel ends at its limit",
       {{"hide", 500, 0}, {"core", 2000, -1}, {"helper", 1000, -1}},
       2000,
       {"helper", "core"}},
      {"the deadline beats a longer limit", {{"slow", 5000, -1}}, 3000, {}},
      {"a failing or throwing step has ended",
       {{"helper", 1000, 10, true}, {"broken", 1000, 0, false, true}},
       10,
       {}},
      {"no steps", {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto timers = std::make_shared<FakeTimers>();
    std::vector<async::Promise<void>> promises(c.steps.size());
    std::vector<OrderedExit::Step> steps;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const StepPlan plan = c.steps[i];
      auto promise = promises[i];
      steps.push_back({plan.name, plan.limitMs, [plan, promise, timers]() -> async::Future<void> {
                         if (plan.throws) throw std::runtime_error("no window");
                         if (plan.endsAtMs == 0 && !plan.fails) {
                           promise.set();
                         } else if (plan.endsAtMs > 0) {
                           timers->start(plan.endsAtMs, [plan, promise] {
                             if (plan.fails) {
                               promise.fail(std::make_exception_ptr(std::runtime_error("down")));
                             } else {
                               promise.set();
                             }
                           });
                         }
                         return promise.future();
                       }});
    }
    int closed = 0;
    int finished = 0;
    std::int64_t finishedAt = -1;
    OrderedExit exit(
        timers, [&] { ++closed; }, steps,
        [&] {
          ++finished;
          finishedAt = timers->nowMs();
        });
    exit.handleExit();
    exit.handleExit();  // a second request (signal after the tray's Exit) is the same exit
    for (int t = 0; t < 4000; t += 10) timers->advance(10);
    exit.handleExit();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(finishedAt, c.finishAtMs);
    EXPECT_EQ(exit.timedOut(), c.timedOut);
  }
}

}  // namespace
}  // namespace tessik::app::shell
