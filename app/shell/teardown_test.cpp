// The root's core listener at its end: events of the core that come after it is gone reach no
// listener, and its pending flush of connection events never fires.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "core/core_controller.h"
#include "core/core_events.h"
#include "model/providers.h"
#include "model/qt_post.h"
#include "testing/test_util.h"

namespace tessik::app::shell {
namespace {

TEST(RootTeardown, CoreEventsAfterTheListenerIsGoneReachNothingAndNoFlushFires) {
  auto timers = std::make_shared<FakeTimers>();
  state::Container c({state::overrideWithValue(providers::timersProvider,
                                               std::static_pointer_cast<Timers>(timers))},
                     eventLoopPost());
  CoreConnection::Options co;
  co.timers = timers;
  CoreController core(co);
  CoreEventDispatcher dispatcher;
  GroupUpdater groups(c, core);
  auto observer = std::make_unique<CoreObserver>(c, core, dispatcher, groups, nullptr);
  TrackerInfo connection;
  connection.id = "c1";
  observer->onRequest(connection);
  ASSERT_EQ(timers->pending(), 1u);
  observer.reset();
  EXPECT_EQ(timers->pending(), 0u);
  timers->advance(10'000);
  // An event the core sends now is dropped: no listener left to take it.
  dispatcher.add(CoreEvent{CoreEventType::log, Json{{"LogLevel", "info"}, {"Payload", "late"}}});
  QCoreApplication::processEvents();
  EXPECT_TRUE(c.read(providers::logsProvider).empty());
  EXPECT_TRUE(c.read(providers::requestsProvider).empty());
}

}  // namespace
}  // namespace tessik::app::shell
