#include "ui/tray_view.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QPointer>

#include "ui/screenshot_testing.h"

namespace tessik::app::ui {
namespace {

TEST(TrayView, MenuFollowsTheStateAndStaleClicksDoNothing) {
  TrayView tray;
  std::vector<std::string> calls;
  int afterClicks = 0;
  tray.afterClick = [&] { ++afterClicks; };
  shell::TrayActions actions;
  actions.toggleSystemProxy = [&] { calls.push_back("systemProxy"); };
  actions.exit = [&] { calls.push_back("exit"); };
  TrayState s;
  tray.update(s, actions);
  EXPECT_EQ(tray.iconPath(), "assets/images/icon.ico");
  QStringList labels;
  for (QAction* a : tray.menu()->actions()) labels << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(labels,
            (QStringList{"Show", "Auto launch", "Copying environment variables", "-", "Exit"}));
  const int staleExit = tray.menuModel().back().id;

  s.isStart = true;
  s.systemProxy = true;
  tray.update(s, actions);
  EXPECT_EQ(tray.iconPath(), "assets/images/icon_blue.ico");
  QAction* systemProxy = tray.menu()->actions()[2];
  EXPECT_EQ(systemProxy->text(), "System proxy");
  EXPECT_TRUE(systemProxy->isCheckable());
  EXPECT_TRUE(systemProxy->isChecked());
  systemProxy->trigger();
  tray.click(staleExit);  // an id of the replaced menu
  EXPECT_EQ(calls, std::vector<std::string>{"systemProxy"});
  EXPECT_EQ(afterClicks, 1);

  if (qEnvironmentVariableIsSet("TESSIK_SCREENSHOT_DIR")) {
    tray.menu()->popup(QPoint(0, 0));
    QApplication::processEvents();
    testing::screenshot(*tray.menu(), "tray-menu");
    tray.menu()->hide();
  }
  tray.destroy();
  EXPECT_EQ(tray.iconPath(), std::nullopt);
  tray.update(s, actions);  // icon and tool tip are set again
  EXPECT_EQ(tray.iconPath(), "assets/images/icon_blue.ico");
  EXPECT_EQ(tray.icon().toolTip(), "Selvane网络加速器");
}

// The wiring of the app: every toggle changes the tray state, and the state's listener updates
// the tray from inside the toggle's own triggered signal. The menu Qt is delivering that signal
// from must outlive it: the same items are updated in place, another menu replaces it only
// once the event loop is back.
TEST(TrayView, ToggleThatUpdatesTheTrayFromItsOwnSignal) {
  TrayView tray;
  TrayState s;
  s.isStart = true;
  shell::TrayActions actions;
  QPointer<QMenu> during;
  QPointer<QAction> triggered;
  actions.toggleAutoLaunch = [&] {
    s.autoLaunch = !s.autoLaunch;
    tray.update(s, actions);
    during = tray.menu();
  };
  actions.toggleSystemProxy = [&] {
    s.isStart = false;  // a different menu: the TUN and System proxy items go
    tray.update(s, actions);
  };
  tray.update(s, actions);
  QPointer<QMenu> first = tray.menu();
  auto actionOf = [&](const char* text) -> QAction* {
    for (QAction* a : tray.menu()->actions())
      if (a->text() == text) return a;
    return nullptr;
  };

  for (int i = 0; i < 3; ++i) {
    triggered = actionOf("Auto launch");
    ASSERT_TRUE(triggered);
    triggered->trigger();
    EXPECT_EQ(during, first) << "the same items are updated in place";
    EXPECT_TRUE(triggered);
    EXPECT_EQ(triggered->isChecked(), s.autoLaunch);
  }

  triggered = actionOf("System proxy");
  ASSERT_TRUE(triggered);
  triggered->trigger();
  EXPECT_NE(tray.menu(), first.data());
  EXPECT_TRUE(first) << "the replaced menu still exists when its signal returns";
  EXPECT_TRUE(triggered);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(first) << "and goes from the event loop";
  EXPECT_FALSE(actionOf("System proxy"));
  EXPECT_TRUE(actionOf("Auto launch"));
}

// A toggle that changes nothing (the setting could not be made) keeps its old tick, although
// Qt ticked the box when it was clicked.
TEST(TrayView, ToggleThatChangesNothingKeepsItsTick) {
  TrayView tray;
  TrayState s;
  shell::TrayActions actions;
  int calls = 0;
  actions.toggleAutoLaunch = [&] { ++calls; };
  tray.update(s, actions);
  QAction* autoLaunch = tray.menu()->actions()[1];
  ASSERT_EQ(autoLaunch->text(), "Auto launch");
  autoLaunch->trigger();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(autoLaunch->isChecked());
}

// The proxy starting while the user has the menu open (a right click at start-up): the menu on
// screen stays open, the same window, and shows the running proxy's items, which work.
TEST(TrayView, MenuOnScreenStaysOpenWhenItsItemsChange) {
  TrayView tray;
  TrayState s;
  shell::TrayActions actions;
  int systemProxyCalls = 0;
  actions.toggleSystemProxy = [&] { ++systemProxyCalls; };
  tray.update(s, actions);
  QPointer<QMenu> shown = tray.menu();
  shown->popup(QPoint(0, 0));
  QApplication::processEvents();
  ASSERT_TRUE(shown->isVisible());

  s.isStart = true;
  tray.update(s, actions);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(shown);
  EXPECT_EQ(tray.menu(), shown.data());
  EXPECT_TRUE(shown->isVisible());
  QStringList labels;
  for (QAction* a : shown->actions()) labels << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(labels, (QStringList{"Show", "TUN", "System proxy", "-", "Auto launch",
                                 "Copying environment variables", "-", "Exit"}));
  ASSERT_TRUE(shown->actions()[5]->menu());
  EXPECT_EQ(shown->actions()[5]->menu()->actions().size(), 5);
  shown->hide();
  shown->actions()[2]->trigger();
  EXPECT_EQ(systemProxyCalls, 1);

  // Closed again, a change of items replaces the menu as before.
  s.isStart = false;
  tray.update(s, actions);
  EXPECT_NE(tray.menu(), shown.data());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(shown);
}

}  // namespace
}  // namespace tessik::app::ui
