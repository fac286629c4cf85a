#include "ui/desktop_brightness.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFileInfo>
#include <QPalette>

#include "model/app_log.h"

namespace tessik::app::ui {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// Read answers the value wrapped in one more variant than SettingChanged carries; unwrap
// whatever nesting arrives.
std::optional<unsigned> unwrapUnsigned(QVariant v) {
  for (int depth = 0; depth < 4 && v.canConvert<QDBusVariant>() &&
                      v.metaType() == QMetaType::fromType<QDBusVariant>();
       ++depth) {
    v = v.value<QDBusVariant>().variant();
  }
  if (v.metaType() == QMetaType::fromType<QDBusArgument>()) return std::nullopt;
  bool ok = false;
  const unsigned value = v.toUInt(&ok);
  return ok ? std::optional<unsigned>(value) : std::nullopt;
}

}  // namespace

std::optional<bool> DesktopBrightness::darkFromColorScheme(unsigned value) {
  switch (value) {
    case 1:
      return true;
    case 0:
    case 2:
      return false;
    default:
      return std::nullopt;
  }
}

DesktopBrightness::DesktopBrightness(QDBusConnection bus, bool fallbackDark,
                                     std::function<void(bool)> onChange)
    : bus_(std::move(bus)), dark_(fallbackDark), onChange_(std::move(onChange)) {
  if (!bus_.isConnected()) return;
  // The slot's argument types are found by name: the variant type must be known by then.
  qRegisterMetaType<QDBusVariant>();
  if (!bus_.connect(kPortalService, kPortalPath, kSettingsInterface,
                    QStringLiteral("SettingChanged"), this,
                    SLOT(settingChanged(QString, QString, QDBusVariant)))) {
    logApp("desktop brightness: cannot watch the portal's settings", AppLogLevel::warning);
  }
  // Asked without waiting: a missing portal only costs the error reply.
  QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                     kSettingsInterface, QStringLiteral("Read"));
  read << kAppearance << kColorScheme;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(read), this);
  QObject::connect(
      watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
          return;
        }
        if (auto value = unwrapUnsigned(reply.arguments().first())) {
          if (auto dark = darkFromColorScheme(*value)) apply(*dark);
        }
      });
}

void DesktopBrightness::settingChanged(const QString& nameSpace, const QString& key,
                                       const QDBusVariant& value) {
  if (nameSpace != kAppearance || key != kColorScheme) return;
  if (auto v = unwrapUnsigned(value.variant())) {
    if (auto dark = darkFromColorScheme(*v)) apply(*dark);
  }
}

void DesktopBrightness::apply(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  if (onChange_) onChange_(dark);
}

std::optional<QDBusConnection> desktopSessionBus() {
  QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
  if (address.isEmpty()) {
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtimeDir.isEmpty() || !QFileInfo(runtimeDir + QStringLiteral("/bus")).exists()) {
      return std::nullopt;
    }
    address = QStringLiteral("unix:path=") + runtimeDir + QStringLiteral("/bus");
  }
  QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("tessik-desktop"));
  if (!bus.isConnected()) return std::nullopt;
  return bus;
}

bool paletteLooksDark(const QPalette& palette) {
  return palette.color(QPalette::Window).lightness() <
         palette.color(QPalette::WindowText).lightness();
}

}  // namespace tessik::app::ui
