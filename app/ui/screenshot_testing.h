#pragma once

// For the widget tests: with TESSIK_SCREENSHOT_DIR set, what a widget draws is saved there as
// <name>.png (the artefacts a reviewer looks at); no check depends on it.

#include <QDir>
#include <QString>
#include <QWidget>

namespace tessik::app::ui::testing {

inline void screenshot(QWidget& w, const char* name) {
  const QString dir = qEnvironmentVariable("TESSIK_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  w.grab().save(dir + "/" + name + ".png");
}

}  // namespace tessik::app::ui::testing
