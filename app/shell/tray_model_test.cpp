#include "shell/tray_model.h"

#include <gtest/gtest.h>

namespace tessik::app::shell {
namespace {

using K = TrayMenuItem::Kind;

// "key" for an item, "key*" for a ticked checkbox, "-" for a separator, "key>" for a submenu.
std::vector<std::string> shape(const std::vector<TrayMenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) {
    switch (item.kind) {
      case K::separator:
        out.push_back("-");
        break;
      case K::submenu:
        out.push_back(item.labelKey + ">");
        break;
      case K::checkbox:
        out.push_back(item.labelKey + (item.checked ? "*" : ""));
        break;
      case K::normal:
        out.push_back(item.labelKey);
        break;
    }
  }
  return out;
}

TrayState stateOf(bool isStart, bool systemProxy, bool tun, bool autoLaunch = false) {
  TrayState s;
  s.isStart = isStart;
  s.systemProxy = systemProxy;
  s.tunEnable = tun;
  s.autoLaunch = autoLaunch;
  s.port = 7892;
  return s;
}

TEST(TrayModel, IconAndMenuFollowTheState) {
  struct Case {
    const char* what;
    TrayState state;
    std::string icon;
    std::vector<std::string> menu;
  };
  const Case cases[] = {
      {"stopped: no switches even when they are on",
       stateOf(false, true, true, true),
       "assets/images/icon.ico",
       {"show", "autoLaunch*", "copyEnvVar>", "-", "exit"}},
      {"running with the system proxy",
       stateOf(true, true, false),
       "assets/images/icon_blue.ico",
       {"show", "tun", "systemProxy*", "-", "autoLaunch", "copyEnvVar>", "-", "exit"}},
      {"running with both",
       stateOf(true, true, true),
       "assets/images/icon_red.ico",
       {"show", "tun*", "systemProxy*", "-", "autoLaunch", "copyEnvVar>", "-", "exit"}},
      {"running with TUN only",
       stateOf(true, false, true),
       "assets/images/icon_green.ico",
       {"show", "tun*", "systemProxy", "-", "autoLaunch", "copyEnvVar>", "-", "exit"}},
      {"running with neither",
       stateOf(true, false, false),
       "assets/images/icon.ico",
       {"show", "tun", "systemProxy", "-", "autoLaunch", "copyEnvVar>", "-", "exit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trayIconPath(trayIconColor(c.state)), c.icon);
    const auto menu = buildTrayMenu(c.state, {});
    EXPECT_EQ(shape(menu), c.menu);
    for (const auto& item : menu) EXPECT_EQ(item.disabled, item.kind == K::separator);
  }
  EXPECT_EQ(trayIconPath(std::nullopt), "assets/images/icon.ico");
}

TEST(TrayModel, ClicksReachTheirActionsThroughFreshIds) {
  resetTrayItemIds(1024);
  std::vector<std::string> calls;
  TrayActions actions;
  actions.showWindow = [&] { calls.push_back("show"); };
  actions.toggleSystemProxy = [&] { calls.push_back("systemProxy"); };
  actions.copyEnvironment = [&](std::int64_t port, const std::string& shell) {
    calls.push_back(shell + ":" + std::to_string(port));
  };
  actions.exit = [&] { calls.push_back("exit"); };
  const auto first = buildTrayMenu(stateOf(true, true, false), actions);
  EXPECT_EQ(first.front().id, 1024);
  const auto second = buildTrayMenu(stateOf(true, true, false), actions);

  // The submenu's items are found by id; a rebuilt menu's ids are new, so a click on the old
  // menu's id finds nothing in the new one.
  const auto& copy = first[5];
  ASSERT_EQ(copy.submenu.size(), 5u);
  findTrayItem(first, copy.submenu[3].id)->action();
  EXPECT_EQ(findTrayItem(second, copy.submenu[3].id), nullptr);
  findTrayItem(second, second[2].id)->action();
  findTrayItem(second, second.back().id)->action();
  EXPECT_EQ(calls, (std::vector<std::string>{"cmd:7892", "systemProxy", "exit"}));
  // A menu without actions is still clickable (nothing happens).
  buildTrayMenu(stateOf(false, false, false), {}).front().action();

  // The counter wraps to 1024, never below.
  resetTrayItemIds(65534);
  EXPECT_EQ(nextTrayItemId(), 65534);
  EXPECT_EQ(nextTrayItemId(), 1024);
}

TEST(TrayModel, EnvironmentTextsPerShell) {
  const std::pair<const char*, const char*> cases[] = {
      {"bash",
       "export http_proxy=http://127.0.0.1:7892 https_proxy=http://127.0.0.1:7892 "
       "all_proxy=http://127.0.0.1:7892"},
      {"fish",
       "set -x http_proxy http://127.0.0.1:7892; set -x https_proxy http://127.0.0.1:7892; "
       "set -x all_proxy http://127.0.0.1:7892"},
      {"nushell",
       "load-env { http_proxy: \"http://127.0.0.1:7892\", https_proxy: "
       "\"http://127.0.0.1:7892\", all_proxy: \"http://127.0.0.1:7892\" }"},
      {"cmd", "set http_proxy=http://127.0.0.1:7892\r\nset https_proxy=http://127.0.0.1:7892"},
      {"powershell",
       "$env:HTTP_PROXY=\"http://127.0.0.1:7892\"; $env:HTTPS_PROXY=\"http://127.0.0.1:7892\""},
  };
  for (const auto& [shell, text] : cases) EXPECT_EQ(proxyEnvironmentText(7892, shell), text);
  EXPECT_EQ(proxyEnvironmentText(7892, "zsh"), std::nullopt);
  EXPECT_EQ(proxyEnvironmentText(7892, "Bash"), std::nullopt);
}

}  // namespace
}  // namespace tessik::app::shell
