#include "ui/toast_layer.h"

#include <gtest/gtest.h>

#include <QWidget>

#include "ui/screenshot_testing.h"

namespace tessik::app::ui {
namespace {

TEST(ToastLayer, OneAtATimeForThreeSecondsEach) {
  QWidget host;
  host.resize(600, 400);
  auto timers = std::make_shared<FakeTimers>();
  ToastLayer layer(timers, {}, &host);
  layer.showToast("");  // nothing to show
  EXPECT_EQ(layer.shownText(), QString());
  layer.showToast("first");
  layer.showToast("second");
  layer.showToast("third");
  EXPECT_EQ(layer.shownText(), "first");
  EXPECT_EQ(layer.queued(), 2u);
  timers->advance(ToastLayer::kToastMs - 1);
  EXPECT_EQ(layer.shownText(), "first");
  timers->advance(1);
  EXPECT_EQ(layer.shownText(), "second");
  timers->advance(ToastLayer::kToastMs);
  EXPECT_EQ(layer.shownText(), "third");
  timers->advance(ToastLayer::kToastMs);
  EXPECT_EQ(layer.shownText(), QString());
  EXPECT_EQ(timers->pending(), 0u);
  // After a quiet spell the next one shows at once.
  layer.showToast("again");
  EXPECT_EQ(layer.shownText(), "again");
}

TEST(ToastLayer, BeforeAWindowExistsTextsAreOnlyLogged) {
  auto timers = std::make_shared<FakeTimers>();
  ToastLayer layer(timers, {});
  layer.showToast("early");
  EXPECT_EQ(timers->pending(), 0u);
  QWidget host;
  layer.attach(&host);
  EXPECT_EQ(layer.shownText(), QString()) << "not replayed later";
  layer.showToast("late");
  EXPECT_EQ(layer.shownText(), "late");
}

TEST(ToastLayer, StaysAtTheTopOfANarrowWindow) {
  QWidget host;
  host.resize(300, 400);
  host.show();
  auto timers = std::make_shared<FakeTimers>();
  ToastLayer layer(timers, {}, &host);
  layer.showToast("A long message that wraps in a narrow window without leaving it");
  auto* toast = host.findChild<QLabel*>(QStringLiteral("toast"));
  ASSERT_NE(toast, nullptr);
  testing::screenshot(host, "toast");
  EXPECT_LE(toast->geometry().right(), host.width());
  EXPECT_GE(toast->geometry().left(), 0);
  host.resize(900, 400);
  EXPECT_NEAR(toast->geometry().center().x(), 450, 1) << "centred again after a resize";
}

}  // namespace
}  // namespace tessik::app::ui
