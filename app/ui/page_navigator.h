#pragma once

// In the wide layout each page of the home shell is a navigator of its own: a full page opened
// from inside it covers that page alone, beside the rail, and the back key closes it before
// the app's close request. In the narrow layout full pages cover the window.
//
// Threads: the event loop's thread.

#include <QWidget>

namespace tessik::app::ui {

inline constexpr char kPageNavigatorProperty[] = "pageNavigator";
// The object name of the overlays a dialog, sheet or page opens in (controls/app_modal.h).
inline constexpr char kModalOverlayName[] = "modalOverlay";

inline void setPageNavigator(QWidget* page, bool on) {
  page->setProperty(kPageNavigatorProperty, on);
}

inline bool isPageNavigator(const QWidget* w) {
  return w->property(kPageNavigatorProperty).toBool();
}

// The navigator a page opened from `context` goes into: the nearest page that is one, or none
// (the window's own).
inline QWidget* pageNavigatorOf(QWidget* context) {
  for (QWidget* w = context; w && !w->isWindow(); w = w->parentWidget())
    if (isPageNavigator(w)) return w;
  return nullptr;
}

}  // namespace tessik::app::ui
