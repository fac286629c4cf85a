#pragma once

// The app's embedded web engine: its set-up before the first web view (no sandbox only when
// the app runs as root, where the engine refuses to start with one; software rendering where
// the display has no GPU, as under Xvfb), and the one answer to a page's permission request
// that every web page of the app shares.
//
// Threads: the event loop's thread.

#include <QString>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>

namespace tessik::app::web {

// Idempotent; runs before the first web view or profile is made.
void ensureWebEngineReady();
// The engine's flags for a process: what `ensureWebEngineReady` sets (tests read it).
struct WebEngineSetup {
  bool disableSandbox = false;
  bool softwareRendering = false;
};
WebEngineSetup webEngineSetupFor(bool runningAsRoot, bool hasGpuDevice);

// What a page may ask for.
enum class WebFeature {
  notifications,
  clipboard,
  camera,
  microphone,
  location,
  screenCapture,
  pointerLock,
  other
};
// Notifications and the clipboard for the page's own origin; everything else denied (camera,
// microphone, location and screen capture never reach a payment or chat page).
bool answerWebPermissionRequest(const QUrl& pageUrl, const QUrl& requestOrigin, WebFeature feature);
WebFeature webFeatureOf(QWebEnginePage::Feature feature);
// Answers every permission request of `page` by the rule above.
void installPermissionAnswers(QWebEnginePage* page);

// The name of a load error's kind ("ConnectionError", "HttpError", ...).
QString loadErrorTypeName(QWebEngineLoadingInfo::ErrorDomain domain);

}  // namespace tessik::app::web
