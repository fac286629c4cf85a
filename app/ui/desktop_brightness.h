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

#include "ui/color_scheme.h"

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

// One setting of the desktop portal, answered before this returns (within `timeoutMs`); a
// portal that is not running is not started for it. None when there is no answer.
std::optional<QVariant> readPortalSetting(const QDBusConnection& bus, const QString& nameSpace,
                                          const QString& key, int timeoutMs = 250);
// The appearance's "accent-color" (newer portals): an sRGB triple in 0..1. A channel outside
// that range is the portal's way of saying the desktop has none.
std::optional<Argb> accentFromPortal(const QVariant& value);
inline const QString kAppearanceNamespace = QStringLiteral("org.freedesktop.appearance");
inline const QString kAccentColorKey = QStringLiteral("accent-color");
// The desktop's text size factor, which GNOME keeps and its portal passes on.
std::optional<double> textScaleFromPortal(const QVariant& value);
inline const QString kInterfaceNamespace = QStringLiteral("org.gnome.desktop.interface");
inline const QString kTextScalingKey = QStringLiteral("text-scaling-factor");

// True when the palette's window colour is darker than its text: the desktop's dark look.
bool paletteLooksDark(const class QPalette& palette);

}  // namespace tessik::app::ui
