#pragma once

// Whether the desktop prefers a dark look, and when that changes. The toolkit of this release
// tells neither on Linux (its style hints have no colour scheme, and a palette change event
// also fires for the app's own palette), so the desktop portal's appearance setting is asked
// and watched over D-Bus; GNOME, KDE and the other portal back ends keep it. Without a portal
// the answer is read once from the desktop's palette before the app replaces it.
//
// Threads: the event loop's thread.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <functional>
#include <optional>

namespace tessik::app::ui {

class DesktopBrightness : public QObject {
  // The portal's signal reaches a slot only through the meta-object.
  Q_OBJECT

 public:
  // `fallbackDark`: the answer until (or unless) the portal gives one.
  DesktopBrightness(QDBusConnection bus, bool fallbackDark, std::function<void(bool)> onChange);

  bool prefersDark() const { return dark_; }

  // The portal's value of "color-scheme": 1 prefers dark, 2 prefers light, 0 (or anything else)
  // no preference, which the app shows light.
  static std::optional<bool> darkFromColorScheme(unsigned value);

 private slots:
  void settingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

 private:
  void apply(bool dark);

  QDBusConnection bus_;
  bool dark_;
  std::function<void(bool)> onChange_;
};

// The desktop session's bus when one is named or sits at its usual place; none otherwise
// (never a bus started on demand: it would outlive the app).
std::optional<QDBusConnection> desktopSessionBus();

// True when the palette's window colour is darker than its text: the desktop's dark look.
bool paletteLooksDark(const class QPalette& palette);

}  // namespace tessik::app::ui
