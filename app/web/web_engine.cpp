#include "web/web_engine.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QWebEngineSettings>

#include "web/web_display.h"

namespace tessik::app::web {

namespace {

bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         a.port(a.scheme() == "https" ? 443 : 80) == b.port(b.scheme() == "https" ? 443 : 80);
}

void appendChromiumFlag(const char* flag) {
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (flags.contains(flag)) return;
  if (!flags.isEmpty()) flags += ' ';
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + flag);
}

bool hasGpuDevice() {
  return !QDir("/dev/dri").entryList({"renderD*", "card*"}, QDir::System).isEmpty();
}

// A program that links the engine in (the pages' tests) sets the display up before its
// application object, as the app's main() does.
const bool kDisplayPrepared = (prepareDisplayForWebPages(), true);

}  // namespace

WebEngineSetup webEngineSetupFor(bool runningAsRoot, bool hasGpuDevice) {
  return {runningAsRoot, !hasGpuDevice};
}

void ensureWebEngineReady() {
  static bool done = false;
  if (done) return;
  done = true;
  const WebEngineSetup setup = webEngineSetupFor(::geteuid() == 0, hasGpuDevice());
  if (setup.disableSandbox) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  if (setup.softwareRendering) {
    appendChromiumFlag("--disable-gpu");
    appendChromiumFlag("--disable-gpu-compositing");
  }
}

WebFeature webFeatureOf(QWebEnginePage::Feature feature) {
  switch (feature) {
    case QWebEnginePage::Notifications:
      return WebFeature::notifications;
    case QWebEnginePage::Geolocation:
      return WebFeature::location;
    case QWebEnginePage::MediaAudioCapture:
      return WebFeature::microphone;
    case QWebEnginePage::MediaVideoCapture:
    case QWebEnginePage::MediaAudioVideoCapture:
      return WebFeature::camera;
    case QWebEnginePage::DesktopVideoCapture:
    case QWebEnginePage::DesktopAudioVideoCapture:
      return WebFeature::screenCapture;
    case QWebEnginePage::MouseLock:
      return WebFeature::pointerLock;
  }
  return WebFeature::other;
}

bool answerWebPermissionRequest(const QUrl& pageUrl, const QUrl& requestOrigin,
                                WebFeature feature) {
  switch (feature) {
    case WebFeature::notifications:
    case WebFeature::clipboard:
      return pageUrl.isValid() && requestOrigin.isValid() && sameOrigin(pageUrl, requestOrigin);
    default:
      return false;
  }
}

void installPermissionAnswers(QWebEnginePage* page) {
  // Script access to the clipboard is the engine's setting, not a request: allowed, as the
  // request would be for the page's own origin.
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  QObject::connect(page, &QWebEnginePage::featurePermissionRequested, page,
                   [page](const QUrl& origin, QWebEnginePage::Feature feature) {
                     const bool grant =
                         answerWebPermissionRequest(page->url(), origin, webFeatureOf(feature));
                     page->setFeaturePermission(origin, feature,
                                                grant ? QWebEnginePage::PermissionGrantedByUser
                                                      : QWebEnginePage::PermissionDeniedByUser);
                   });
}

QString loadErrorTypeName(QWebEngineLoadingInfo::ErrorDomain domain) {
  switch (domain) {
    case QWebEngineLoadingInfo::InternalErrorDomain:
      return QStringLiteral("InternalError");
    case QWebEngineLoadingInfo::ConnectionErrorDomain:
      return QStringLiteral("ConnectionError");
    case QWebEngineLoadingInfo::CertificateErrorDomain:
      return QStringLiteral("CertificateError");
    case QWebEngineLoadingInfo::HttpErrorDomain:
      return QStringLiteral("HttpError");
    case QWebEngineLoadingInfo::FtpErrorDomain:
      return QStringLiteral("FtpError");
    case QWebEngineLoadingInfo::DnsErrorDomain:
      return QStringLiteral("DnsError");
    default:
      return QStringLiteral("UnknownError");
  }
}

}  // namespace tessik::app::web
