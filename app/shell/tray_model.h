#pragma once

// The tray's content as data: the icon to show and the context menu, rebuilt as a whole from
// the tray state. Ids link a click back to its item; a click on a menu replaced meanwhile finds
// nothing and does nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/view_states.h"

namespace tessik::app::shell {

enum class TrayIconColor { standard, blue, green, red };

struct TrayMenuItem {
  enum class Kind { normal, checkbox, separator, submenu };
  int id = 0;
  Kind kind = Kind::normal;
  std::string labelKey;  // catalogue key; fixed labels (the shells) are their own key
  bool checked = false;
  bool disabled = false;
  std::vector<TrayMenuItem> submenu;
  std::function<void()> action;
};

// What the menu's items do; the shell supplies them.
struct TrayActions {
  std::function<void()> showWindow;
  std::function<void()> toggleTun;
  std::function<void()> toggleSystemProxy;
  std::function<void()> toggleAutoLaunch;
  std::function<void(std::int64_t port, const std::string& shell)> copyEnvironment;
  std::function<void()> exit;
};

// Process-wide ids from 1024, wrapping modulo 65535 and never below 1024.
int nextTrayItemId();
// Where the counter goes next (tests start from a known point).
void resetTrayItemIds(int next);

TrayIconColor trayIconColor(const TrayState& state);
std::string trayIconPath(std::optional<TrayIconColor> color);
std::vector<TrayMenuItem> buildTrayMenu(const TrayState& state, const TrayActions& actions);
// Searches submenus too; none when the id is not in this menu.
const TrayMenuItem* findTrayItem(const std::vector<TrayMenuItem>& menu, int id);
// The text that sets the proxy variables in `shell`; none for a shell it does not know.
std::optional<std::string> proxyEnvironmentText(std::int64_t port, const std::string& shell);

}  // namespace tessik::app::shell
