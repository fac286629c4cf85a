#pragma once

// The tray icon and its context menu, drawn from the tray's menu model. The whole menu is
// rebuilt on every change of the tray state; the icon and the tool tip are set again only when
// they change (the tool tip once per run, again after `destroy`).

#include <QMenu>
#include <QPointer>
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
  QSystemTrayIcon icon_;
  std::unique_ptr<QMenu> menu_;
  std::vector<shell::TrayMenuItem> model_;
  // The menu's entries with their message keys, for re-texting.
  std::vector<std::pair<QPointer<QAction>, std::string>> labels_;
  std::optional<std::string> iconPath_;
  bool toolTipSet_ = false;
};

}  // namespace tessik::app::ui
