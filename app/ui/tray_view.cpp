#include "ui/tray_view.h"

#include <QAction>

#include "ui/app_messages.h"
#include "ui/app_title.h"
#include "ui/language_change.h"
#include "ui/theme.h"

namespace tessik::app::ui {

namespace {

// The same items in the same places: one menu serves both models.
bool sameShape(const std::vector<shell::TrayMenuItem>& a,
               const std::vector<shell::TrayMenuItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].labelKey != b[i].labelKey ||
        !sameShape(a[i].submenu, b[i].submenu))
      return false;
  }
  return true;
}

}  // namespace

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
  auto next = shell::buildTrayMenu(state, actions);
  if (menu_ && sameShape(model_, next)) {
    model_ = std::move(next);
    refresh(menu_.get(), model_);
  } else if (menu_ && menu_->isVisible()) {
    // A menu replaced while it is on screen would close under the user's pointer (the proxy
    // starting just after a right click did that): the open one is filled again where it is.
    // Nothing of it is delivering a signal now, since Qt hides a menu before it triggers.
    model_ = std::move(next);
    for (QMenu* submenu : menu_->findChildren<QMenu*>(Qt::FindDirectChildrenOnly))
      submenu->deleteLater();
    menu_->clear();
    fill(menu_.get(), model_);
  } else {
    model_ = std::move(next);
    auto menu = std::make_unique<QMenu>();
    fill(menu.get(), model_);
    // The menu is a window of its own, so a load of the catalogue reaches it directly.
    onLanguageChange(menu.get(), [this] { retext(); });
    icon_.setContextMenu(menu.get());
    // The old menu may be the one whose action runs now: it goes once the event loop is back.
    if (menu_) menu_.release()->deleteLater();
    menu_ = std::move(menu);
  }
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
        fill(submenu, item.submenu);
      } break;
      case K::normal:
      case K::checkbox: {
        QAction* action = menu->addAction(messages::text(item.labelKey));
        action->setCheckable(item.kind == K::checkbox);
        action->setChecked(item.checked);
        action->setData(item.id);
        // The id is read when the click comes: an update in place gives the action a new one.
        QObject::connect(action, &QAction::triggered, menu,
                         [this, action] { click(action->data().toInt()); });
        break;
      }
    }
  }
}

void TrayView::refresh(QMenu* menu, const std::vector<shell::TrayMenuItem>& items) {
  using K = shell::TrayMenuItem::Kind;
  const QList<QAction*> actions = menu->actions();
  for (std::size_t i = 0; i < items.size() && i < static_cast<std::size_t>(actions.size()); ++i) {
    const auto& item = items[i];
    QAction* action = actions[static_cast<qsizetype>(i)];
    if (item.kind == K::separator) continue;
    action->setText(messages::text(item.labelKey));
    if (item.kind == K::submenu) {
      if (action->menu()) refresh(action->menu(), item.submenu);
      continue;
    }
    action->setChecked(item.checked);
    action->setData(item.id);
  }
}

void TrayView::retext() {
  if (menu_) refresh(menu_.get(), model_);
}

void TrayView::click(int id) {
  const shell::TrayMenuItem* item = shell::findTrayItem(model_, id);
  if (!item || !item->action) return;
  // The action may rebuild the model (a toggle changes the tray state): run a copy.
  const auto action = item->action;
  action();
  // Qt ticked the box itself; a toggle that changed nothing gets its old tick back.
  if (menu_) refresh(menu_.get(), model_);
  if (afterClick) afterClick();
}

void TrayView::destroy() {
  icon_.hide();
  iconPath_.reset();
  toolTipSet_ = false;
}

}  // namespace tessik::app::ui
