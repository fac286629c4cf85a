#include "root/mount.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tessik::app::root {
namespace {

// Steps that record their turn; the connect, the initialisation and the decision end when the
// test says so.
struct Start {
  std::vector<std::string> ran;
  async::Promise<void> connected, initialised, decided;
  bool exiting = false;
  CoreStartSteps steps() {
    return {[this] {
              ran.emplace_back("connect");
              return connected.future();
            },
            [this] {
              ran.emplace_back("initialise");
              return initialised.future();
            },
            [this] { return exiting; },
            [this] { ran.emplace_back("removeDuplicates"); },
            [this] {
              ran.emplace_back("decide");
              return decided.future();
            },
            [this] { ran.emplace_back("ready"); },
            [this] { ran.emplace_back("updates"); }};
  }
};
using Ran = std::vector<std::string>;
const auto kFailure = [] { return std::make_exception_ptr(std::runtime_error("no core")); };

TEST(CoreStart, InTurnAndReadyOnlyAfterTheDecision) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    Start s;
    const auto done = startCoreAfterFirstFrame(s.steps());
    EXPECT_EQ(s.ran, Ran{"connect"});
    // A core that did not connect or initialise still comes to the decision, which says why.
    failing ? s.connected.fail(kFailure()) : s.connected.set();
    EXPECT_EQ(s.ran, (Ran{"connect", "initialise"}));
    failing ? s.initialised.fail(kFailure()) : s.initialised.set();
    EXPECT_TRUE(done.ready()) << "the mount does not wait for the decision";
    EXPECT_EQ(s.ran, (Ran{"connect", "initialise", "removeDuplicates", "decide", "updates"}));
    failing ? s.decided.fail(kFailure()) : s.decided.set();
    EXPECT_EQ(s.ran.back(), "ready");
  }
}

TEST(CoreStart, AnExitMeanwhileStartsNothingMore) {
  Start s;
  const auto done = startCoreAfterFirstFrame(s.steps());
  s.connected.set();
  s.exiting = true;
  s.initialised.set();
  EXPECT_TRUE(done.ready());
  EXPECT_EQ(s.ran, (Ran{"connect", "initialise"}));
}

}  // namespace
}  // namespace tessik::app::root
