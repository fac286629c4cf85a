#include "ui/tray_view.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>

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

}  // namespace
}  // namespace tessik::app::ui
