#include "shell/tray_model.h"

namespace tessik::app::shell {
namespace {

int gNextId = 1024;

TrayMenuItem item(TrayMenuItem::Kind kind, std::string key, std::function<void()> action = {},
                  bool checked = false) {
  TrayMenuItem out;
  out.id = nextTrayItemId();
  out.kind = kind;
  out.labelKey = std::move(key);
  out.checked = checked;
  out.disabled = kind == TrayMenuItem::Kind::separator;
  out.action = std::move(action);
  return out;
}

}  // namespace

int nextTrayItemId() {
  const int id = gNextId;
  gNextId = (gNextId + 1) % 65535;
  if (gNextId < 1024) gNextId = 1024;
  return id;
}

void resetTrayItemIds(int next) {
  gNextId = next;
}

TrayIconColor trayIconColor(const TrayState& state) {
  if (!state.isStart) return TrayIconColor::standard;
  if (state.systemProxy && state.tunEnable) return TrayIconColor::red;
  if (state.systemProxy) return TrayIconColor::blue;
  if (state.tunEnable) return TrayIconColor::green;
  return TrayIconColor::standard;
}

std::string trayIconPath(std::optional<TrayIconColor> color) {
  switch (color.value_or(TrayIconColor::standard)) {
    case TrayIconColor::blue:
      return "assets/images/icon_blue.ico";
    case TrayIconColor::green:
      return "assets/images/icon_green.ico";
    case TrayIconColor::red:
      return "assets/images/icon_red.ico";
    case TrayIconColor::standard:
      break;
  }
  return "assets/images/icon.ico";
}

std::vector<TrayMenuItem> buildTrayMenu(const TrayState& state, const TrayActions& actions) {
  using K = TrayMenuItem::Kind;
  auto run = [](const std::function<void()>& f) {
    return [f] {
      if (f) f();
    };
  };
  std::vector<TrayMenuItem> menu;
  menu.push_back(item(K::normal, "show", run(actions.showWindow)));
  if (state.isStart) {
    menu.push_back(item(K::checkbox, "tun", run(actions.toggleTun), state.tunEnable));
    menu.push_back(
        item(K::checkbox, "systemProxy", run(actions.toggleSystemProxy), state.systemProxy));
    menu.push_back(item(K::separator, ""));
  }
  menu.push_back(item(K::checkbox, "autoLaunch", run(actions.toggleAutoLaunch), state.autoLaunch));
  TrayMenuItem copy = item(K::submenu, "copyEnvVar");
  const std::pair<const char*, const char*> shells[] = {{"Bash", "bash"},
                                                        {"Fish", "fish"},
                                                        {"Nushell", "nushell"},
                                                        {"CMD", "cmd"},
                                                        {"PowerShell", "powershell"}};
  for (const auto& [label, shell] : shells) {
    copy.submenu.push_back(
        item(K::normal, label,
             [copyEnv = actions.copyEnvironment, port = state.port, name = std::string(shell)] {
               if (copyEnv) copyEnv(port, name);
             }));
  }
  menu.push_back(std::move(copy));
  menu.push_back(item(K::separator, ""));
  menu.push_back(item(K::normal, "exit", run(actions.exit)));
  return menu;
}

const TrayMenuItem* findTrayItem(const std::vector<TrayMenuItem>& menu, int id) {
  for (const auto& entry : menu) {
    if (entry.id == id) return &entry;
    if (const auto* inner = findTrayItem(entry.submenu, id)) return inner;
  }
  return nullptr;
}

std::optional<std::string> proxyEnvironmentText(std::int64_t port, const std::string& shell) {
  const std::string u = "http://127.0.0.1:" + std::to_string(port);
  if (shell == "bash") return "export http_proxy=" + u + " https_proxy=" + u + " all_proxy=" + u;
  if (shell == "fish")
    return "set -x http_proxy " + u + "; set -x https_proxy " + u + "; set -x all_proxy " + u;
  if (shell == "nushell")
    return "load-env { http_proxy: \"" + u + "\", https_proxy: \"" + u + "\", all_proxy: \"" + u +
           "\" }";
  if (shell == "cmd") return "set http_proxy=" + u + "\r\nset https_proxy=" + u;
  if (shell == "powershell") return "$env:HTTP_PROXY=\"" + u + "\"; $env:HTTPS_PROXY=\"" + u + "\"";
  return std::nullopt;
}

}  // namespace tessik::app::shell
