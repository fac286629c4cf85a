#include "ui/desktop_brightness.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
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

  bool startPortal(unsigned colorScheme) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
    portal_.setProcessEnvironment(env);
    portal_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Debian's interpreter: the D-Bus and GLib bindings are its packages.
    portal_.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral(TESSIK_APP_UI_DIR "/testdata/fake_portal.py"),
                   QString::number(colorScheme)});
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

}  // namespace
}  // namespace tessik::app::ui
