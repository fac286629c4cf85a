#include "ui/desktop_brightness.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFileInfo>
#include <QPalette>
#include <cmath>

#include "model/app_log.h"

namespace tessik::app::ui {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kColorScheme = QStringLiteral("color-scheme");

// Read answers the value wrapped in one more variant than SettingChanged carries; unwrap
// whatever nesting arrives.
QVariant unwrap(QVariant v) {
  for (int depth = 0; depth < 4 && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth) {
    v = v.value<QDBusVariant>().variant();
  }
  return v;
}

std::optional<unsigned> unwrapUnsigned(QVariant v) {
  v = unwrap(std::move(v));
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
  read << kAppearanceNamespace << kColorScheme;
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
  if (nameSpace != kAppearanceNamespace || key != kColorScheme) return;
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

std::optional<QVariant> readPortalSetting(const QDBusConnection& bus, const QString& nameSpace,
                                          const QString& key, int timeoutMs) {
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                     kSettingsInterface, QStringLiteral("Read"));
  // Starting a portal on demand can take seconds; the window is waiting for this answer.
  read.setAutoStartService(false);
  read << nameSpace << key;
  const QDBusMessage reply = bus.call(read, QDBus::Block, timeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    return std::nullopt;
  }
  return unwrap(reply.arguments().first());
}

std::optional<Argb> accentFromPortal(const QVariant& value) {
  const QVariant v = unwrap(value);
  if (v.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
  const QDBusArgument arg = v.value<QDBusArgument>();
  if (arg.currentSignature() != QStringLiteral("(ddd)")) return std::nullopt;
  double rgb[3] = {0, 0, 0};
  arg.beginStructure();
  arg >> rgb[0] >> rgb[1] >> rgb[2];
  arg.endStructure();
  Argb argb = 0xFF000000u;
  for (int i = 0; i < 3; ++i) {
    if (!(rgb[i] >= 0.0 && rgb[i] <= 1.0)) return std::nullopt;  // NaN fails too
    argb |= static_cast<Argb>(std::lround(rgb[i] * 255)) << (16 - 8 * i);
  }
  return argb;
}

std::optional<double> textScaleFromPortal(const QVariant& value) {
  const QVariant v = unwrap(value);
  if (v.metaType() != QMetaType::fromType<double>()) return std::nullopt;
  const double factor = v.toDouble();
  if (!std::isfinite(factor) || factor <= 0) return std::nullopt;
  return factor;
}

bool paletteLooksDark(const QPalette& palette) {
  return palette.color(QPalette::Window).lightness() <
         palette.color(QPalette::WindowText).lightness();
}

}  // namespace tessik::app::ui
