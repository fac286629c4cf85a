#pragma once

// The tray icon and its context menu, drawn from the tray's menu model. The model is rebuilt on
// every change of the tray state; a menu of the same items takes the new labels, ticks and ids
// in place, another one replaces it (or, while it is on screen, is filled again where it is). The icon and the tool tip are set again only when they
// change (the tool tip once per run, again after `destroy`).
//
// A toggle in the menu changes the tray state from inside its own action's signal: nothing of
// the menu Qt is delivering may go before that signal returns, so a replaced menu is deleted
// from the event loop, never at once.

#include <QMenu>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/tray_model.h"

namespace tessik::app::ui {

class TrayView {
 public:
  TrayView();
  void update(const TrayState& state, const shell::TrayActions& actions);
  // Removes the icon; the next `update` sets icon and tool tip again.
  void destroy();
  // Sets the labels of the menu shown now again from the current catalogue (after a load).
  void retext();
  // A click on item `id` of the menu shown now; an id of a replaced menu does nothing.
  void click(int id);
  // Runs after every menu action (the window may be hidden: it draws the change, then pauses).
  std::function<void()> afterClick;

  const std::vector<shell::TrayMenuItem>& menuModel() const { return model_; }
  QMenu* menu() { return menu_.get(); }
  QSystemTrayIcon& icon() { return icon_; }
  const std::optional<std::string>& iconPath() const { return iconPath_; }

 private:
  void fill(QMenu* menu, const std::vector<shell::TrayMenuItem>& items);
  // Labels, ticks and ids of `items` onto the menu built for the same shape.
  void refresh(QMenu* menu, const std::vector<shell::TrayMenuItem>& items);
  QSystemTrayIcon icon_;
  std::unique_ptr<QMenu> menu_;
  std::vector<shell::TrayMenuItem> model_;
  std::optional<std::string> iconPath_;
  bool toolTipSet_ = false;
};

}  // namespace tessik::app::ui
