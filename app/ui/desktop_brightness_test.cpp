#include "ui/desktop_brightness.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <cmath>
#include <vector>

namespace tessik::app::ui {
namespace {

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// A private session bus and, when asked, a portal on it; both are children of the test,
// killed by their own process handles.
class PrivateBus {
 public:
  PrivateBus() {
    daemon_.setProgram(QStringLiteral("dbus-daemon"));
    daemon_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                          QStringLiteral("--print-address=1"),
                          QStringLiteral("--address=unix:dir=") + dir_.path()});
    daemon_.start();
    if (!daemon_.waitForStarted(10000)) return;
    waitUntil([&] { return daemon_.canReadLine() || daemon_.state() != QProcess::Running; });
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~PrivateBus() {
    QDBusConnection::disconnectFromBus(QStringLiteral("brightness-test"));
    for (QProcess* p : {&portal_, &daemon_}) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(10000);
      }
    }
  }
  bool up() const { return !address_.isEmpty(); }

  bool startPortal(unsigned colorScheme, const QStringList& extra = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
    portal_.setProcessEnvironment(env);
    portal_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Debian's interpreter: the D-Bus and GLib bindings are its packages.
    portal_.start(QStringLiteral("/usr/bin/python3"),
                  QStringList{QStringLiteral(TESSIK_APP_UI_DIR "/testdata/fake_portal.py"),
                              QString::number(colorScheme)} +
                      extra);
    if (!portal_.waitForStarted(10000)) return false;
    waitUntil([&] { return portal_.canReadLine() || portal_.state() != QProcess::Running; });
    return portal_.readLine().trimmed() == "ready";
  }

  QDBusConnection connection() {
    return QDBusConnection::connectToBus(address_, QStringLiteral("brightness-test"));
  }

  // The desktop changes its look.
  void setColorScheme(unsigned value) {
    QDBusMessage set = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"),
        QStringLiteral("/org/freedesktop/portal/desktop"), QStringLiteral("org.tessik.TestPortal"),
        QStringLiteral("Set"));
    set << value;
    const QDBusMessage reply = connection().call(set);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  }

 private:
  QTemporaryDir dir_;
  QProcess daemon_;
  QProcess portal_;
  QString address_;
};

TEST(DesktopBrightness, ColorSchemeValues) {
  EXPECT_EQ(DesktopBrightness::darkFromColorScheme(0), false);  // no preference: light
  EXPECT_EQ(DesktopBrightness::darkFromColorScheme(1), true);
  EXPECT_EQ(DesktopBrightness::darkFromColorScheme(2), false);
  EXPECT_EQ(DesktopBrightness::darkFromColorScheme(3), std::nullopt);  // unknown: keep
}

TEST(DesktopBrightness, FollowsThePortalAndItsChanges) {
  PrivateBus bus;
  if (!bus.up()) GTEST_SKIP() << "dbus-daemon is not available";
  ASSERT_TRUE(bus.startPortal(1));
  std::vector<bool> heard;
  DesktopBrightness brightness(bus.connection(), false, [&](bool dark) { heard.push_back(dark); });
  ASSERT_TRUE(waitUntil([&] { return brightness.prefersDark(); })) << "the first read";
  bus.setColorScheme(2);
  ASSERT_TRUE(waitUntil([&] { return !brightness.prefersDark(); })) << "a change";
  bus.setColorScheme(2);  // the same again, and an unknown value: nothing heard
  bus.setColorScheme(7);
  bus.setColorScheme(1);
  ASSERT_TRUE(waitUntil([&] { return heard.size() == 3; }));
  EXPECT_EQ(heard, (std::vector<bool>{true, false, true}));
}

TEST(DesktopBrightness, WithoutAPortalTheFallbackStays) {
  PrivateBus bus;
  if (!bus.up()) GTEST_SKIP() << "dbus-daemon is not available";
  bool heard = false;
  DesktopBrightness brightness(bus.connection(), true, [&](bool) { heard = true; });
  // The Read call's error reply is the event to wait for: a later call on the same connection
  // is answered after it.
  QDBusMessage ping = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
  bus.connection().call(ping);
  QCoreApplication::processEvents();
  EXPECT_TRUE(brightness.prefersDark());
  EXPECT_FALSE(heard);
}

// The accent colour seeds the palette when the theme has no colour of its own; a portal without
// one (older versions, other desktops), or one that says "none" with channels out of range,
// leaves the default seed.
TEST(DesktopPortal, AccentColourAndTextScale) {
  const struct {
    const char* what;
    QStringList portal;
    std::optional<Argb> accent;
    std::optional<double> textScale;
  } cases[] = {
      {"both set", {"accent=0.2,0.4,0.6", "text-scale=1.25"}, 0xFF336699u, 1.25},
      {"extremes", {"accent=0,1,0", "text-scale=2.0"}, 0xFF00FF00u, 2.0},
      {"no accent chosen", {"accent=-1,-1,-1"}, std::nullopt, std::nullopt},
      {"half out of range", {"accent=0.5,1.5,0.5", "text-scale=0"}, std::nullopt, std::nullopt},
      {"an older portal", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateBus bus;
    if (!bus.up()) GTEST_SKIP() << "dbus-daemon is not available";
    ASSERT_TRUE(bus.startPortal(0, c.portal));
    const QDBusConnection connection = bus.connection();
    const auto accent = readPortalSetting(connection, kAppearanceNamespace, kAccentColorKey, 5000);
    EXPECT_EQ(accent ? accentFromPortal(*accent) : std::nullopt, c.accent);
    const auto scale = readPortalSetting(connection, kInterfaceNamespace, kTextScalingKey, 5000);
    EXPECT_EQ(scale ? textScaleFromPortal(*scale) : std::nullopt, c.textScale);
    // The colour-scheme value is not a colour: asking for the wrong shape gives none.
    const auto scheme =
        readPortalSetting(connection, kAppearanceNamespace, QStringLiteral("color-scheme"), 5000);
    ASSERT_TRUE(scheme.has_value());
    EXPECT_EQ(accentFromPortal(*scheme), std::nullopt);
    EXPECT_EQ(textScaleFromPortal(*scheme), std::nullopt);
  }
}

TEST(DesktopPortal, WithoutAPortalNothingIsStartedAndTheAnswerIsNone) {
  PrivateBus bus;
  if (!bus.up()) GTEST_SKIP() << "dbus-daemon is not available";
  EXPECT_EQ(readPortalSetting(bus.connection(), kAppearanceNamespace, kAccentColorKey, 5000),
            std::nullopt);
}

TEST(DesktopPortal, TheAccentSeedsThePaletteUnlessTheThemeHasAColour) {
  const Argb accent = 0xFF2E7D32;  // a green far from the default blue
  ThemeProps theme;
  const ColorScheme fromAccent = schemeForTheme(theme, false, accent);
  EXPECT_EQ(fromAccent.primary, generateColorScheme(accent, theme.schemeVariant, false).primary);
  EXPECT_LT(std::fabs(lchFromArgb(fromAccent.primary).h - lchFromArgb(accent).h), 15.0);
  EXPECT_EQ(schemeForTheme(theme, false).primary,
            generateColorScheme(kDefaultSeed, theme.schemeVariant, false).primary);
  theme.primaryColor = 0xFF795548;
  EXPECT_EQ(schemeForTheme(theme, true, accent).primary,
            generateColorScheme(0xFF795548, theme.schemeVariant, true).primary);
}

}  // namespace
}  // namespace tessik::app::ui
