#include "root/app_exit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace tessik::app::root {
namespace {

// The exit over parts that record what ran, in order; the core, the helper and the desktop's
// proxy end when the test says so (or never).
struct Exit {
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  std::vector<std::string> ran;
  async::Promise<bool> proxyRestored;
  async::Promise<void> coreGone;
  async::Promise<void> helperGone;
  std::unique_ptr<AppExit> exit;

  Exit() {
    const auto note = [this](const char* what) { return [this, what] { ran.emplace_back(what); }; };
    exit = std::make_unique<AppExit>(timers,
                                     AppExit::Parts{note("closeFirst"), note("hide"), note("tray"),
                                                    [this] {
                                                      ran.emplace_back("stopProxy");
                                                      return proxyRestored.future();
                                                    },
                                                    note("releaseGuard"),
                                                    [this] {
                                                      ran.emplace_back("core");
                                                      return coreGone.future();
                                                    },
                                                    [this] {
                                                      ran.emplace_back("helper");
                                                      return helperGone.future();
                                                    },
                                                    note("flush"), note("end")});
  }
  bool ended() const { return !ran.empty() && ran.back() == "end"; }
};

using Ran = std::vector<std::string>;

TEST(AppExit, EveryStepAtOnceThenTheDiskThenTheEnd) {
  Exit x;
  x.exit->handleExit();
  EXPECT_TRUE(x.exit->exiting());
  EXPECT_EQ(x.ran, (Ran{"closeFirst", "hide", "tray", "stopProxy", "core", "helper"}));
  x.exit->handleExit();
  EXPECT_EQ(x.ran.size(), 6u) << "a second request runs nothing";
  // Only a restore read back lets the guard go.
  x.proxyRestored.set(true);
  x.coreGone.set();
  EXPECT_FALSE(x.ended());
  x.helperGone.set();
  EXPECT_EQ(x.ran, (Ran{"closeFirst", "hide", "tray", "stopProxy", "core", "helper", "releaseGuard",
                        "flush", "end"}));
  EXPECT_TRUE(x.exit->timedOut().empty());
}

TEST(AppExit, HungOrFailedStepsHoldNothing) {
  Exit x;
  x.exit->handleExit();
  // The desktop refused the restore: the guard keeps its journal; the helper failed.
  x.proxyRestored.fail(std::make_exception_ptr(std::runtime_error("no desktop")));
  x.helperGone.fail(std::make_exception_ptr(std::runtime_error("no helper")));
  // The core never answers: its limit ends the exit.
  x.timers->advance(AppExit::kCoreMs - 1);
  EXPECT_FALSE(x.ended());
  x.timers->advance(1);
  ASSERT_TRUE(x.ended());
  EXPECT_EQ(std::count(x.ran.begin(), x.ran.end(), "releaseGuard"), 0);
  EXPECT_EQ(x.ran[x.ran.size() - 2], "flush");
  EXPECT_EQ(x.exit->timedOut(), std::vector<std::string>{"core"});
}

}  // namespace
}  // namespace tessik::app::root
