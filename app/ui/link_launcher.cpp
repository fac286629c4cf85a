#include "ui/link_launcher.h"

#include <QDesktopServices>
#include <QProcess>
#include <string>

#include "model/app_log.h"

namespace tessik::app::ui {
namespace {

void logRefusedLink(const QUrl& url, const char* reason) {
  // The link came from outside text: its display form, never the raw bytes, goes to the log.
  logApp(std::string("Unable to open link: ") + reason + ": " +
             url.toDisplayString(QUrl::RemoveUserInfo).left(200).toStdString(),
         AppLogLevel::warning);
}

bool openOnDesktop(const QUrl& url) {
  if (QDesktopServices::openUrl(url)) return true;
#if defined(Q_OS_LINUX)
  // Platform plugins without desktop services (offscreen, some Wayland set-ups) refuse every
  // link; the desktop's own opener is what they would have run. The URL is one argument, never
  // through a shell.
  return QProcess::startDetached(QStringLiteral("xdg-open"),
                                 {QString::fromUtf8(url.toEncoded(QUrl::FullyEncoded))});
#else
  return false;
#endif
}

}  // namespace

bool isLaunchableLink(const QUrl& url) {
  if (!url.isValid() || url.isRelative()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
    return !url.host().isEmpty();
  }
  if (scheme == QLatin1String("mailto")) return !url.path().trimmed().isEmpty();
  return false;
}

LinkLauncher& LinkLauncher::instance() {
  static LinkLauncher launcher;
  return launcher;
}

LinkOpenResult LinkLauncher::open(const QUrl& url) {
  if (url.isEmpty()) return LinkOpenResult::refused;
  if (!isLaunchableLink(url)) {
    logRefusedLink(url, "not a web or mail address");
    return LinkOpenResult::refused;
  }
  const bool opened = desktopOpen_ ? desktopOpen_(url) : openOnDesktop(url);
  if (!opened) {
    logRefusedLink(url, "the desktop could not open it");
    return LinkOpenResult::failed;
  }
  return LinkOpenResult::opened;
}

LinkOpenResult LinkLauncher::open(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return LinkOpenResult::refused;
  return open(QUrl(trimmed, QUrl::StrictMode));
}

LinkOpener LinkLauncher::opener() {
  return [this](const QUrl& url) { return open(url) == LinkOpenResult::opened; };
}

LinkLauncher::Replacement::Replacement(LinkOpener desktopOpen)
    : previous_(std::move(instance().desktopOpen_)) {
  instance().desktopOpen_ = std::move(desktopOpen);
}

LinkLauncher::Replacement::~Replacement() {
  instance().desktopOpen_ = std::move(previous_);
}

}  // namespace tessik::app::ui
