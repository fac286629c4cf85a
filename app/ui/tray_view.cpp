#include "ui/tray_view.h"

#include "ui/app_messages.h"
#include "ui/app_title.h"
#include "ui/language_change.h"
#include "ui/theme.h"

namespace tessik::app::ui {

TrayView::TrayView() = default;

void TrayView::update(const TrayState& state, const shell::TrayActions& actions) {
  const shell::TrayIconColor colour = shell::trayIconColor(state);
  const std::string path = shell::trayIconPath(colour);
  if (iconPath_ != path) {
    icon_.setIcon(theme::trayIcon(colour));
    iconPath_ = path;
  }
  if (!toolTipSet_) {
    icon_.setToolTip(QString::fromUtf8(kAppTitle));
    toolTipSet_ = true;
  }
  model_ = shell::buildTrayMenu(state, actions);
  auto menu = std::make_unique<QMenu>();
  labels_.clear();
  fill(menu.get(), model_);
  // The menu is a window of its own, so a load of the catalogue reaches it directly.
  onLanguageChange(menu.get(), [this] { retext(); });
  icon_.setContextMenu(menu.get());
  menu_ = std::move(menu);
  if (QSystemTrayIcon::isSystemTrayAvailable()) icon_.show();
}

void TrayView::fill(QMenu* menu, const std::vector<shell::TrayMenuItem>& items) {
  using K = shell::TrayMenuItem::Kind;
  for (const auto& item : items) {
    switch (item.kind) {
      case K::separator:
        menu->addSeparator();
        break;
      case K::submenu: {
        QMenu* submenu = menu->addMenu(messages::text(item.labelKey));
        labels_.emplace_back(submenu->menuAction(), item.labelKey);
        fill(submenu, item.submenu);
      } break;
      case K::normal:
      case K::checkbox: {
        QAction* action = menu->addAction(messages::text(item.labelKey));
        labels_.emplace_back(action, item.labelKey);
        action->setCheckable(item.kind == K::checkbox);
        action->setChecked(item.checked);
        const int id = item.id;
        QObject::connect(action, &QAction::triggered, menu, [this, id] { click(id); });
        break;
      }
    }
  }
}

void TrayView::retext() {
  for (const auto& [action, key] : labels_) {
    if (action) action->setText(messages::text(key));
  }
}

void TrayView::click(int id) {
  const shell::TrayMenuItem* item = shell::findTrayItem(model_, id);
  if (!item || !item->action) return;
  // The action may rebuild the menu (a toggle changes the tray state): run a copy.
  const auto action = item->action;
  action();
  if (afterClick) afterClick();
}

void TrayView::destroy() {
  icon_.hide();
  iconPath_.reset();
  toolTipSet_ = false;
}

}  // namespace tessik::app::ui
