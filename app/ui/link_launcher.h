#pragma once

// Opens links in the desktop's own application (the browser, the mail client) through the
// toolkit's desktop services, which run xdg-open on Linux. Every link the app opens from outside
// text (panel content, the remote configuration, the More document) goes through here: only
// http, https and mailto leave the app; any other scheme (file:, smb:, custom handlers that the
// desktop may hand to a local program) counts as "cannot open" and is logged, so a hostile panel
// cannot make a click start something on the user's machine.
//
// Threads: the event loop's thread.

#include <QString>
#include <QUrl>
#include <functional>

namespace tessik::app::ui {

enum class LinkOpenResult {
  opened,
  // Empty, unparsable, relative, fragment-only, or a scheme the app does not hand out.
  refused,
  // An allowed link that the desktop could not open (no handler, the launcher failed).
  failed,
};

// The signature areas take when they open links, so a test can record instead of launching.
using LinkOpener = std::function<bool(const QUrl&)>;

// True for an absolute http(s) URL with a host, or a mailto URL with an address.
bool isLaunchableLink(const QUrl& url);

class LinkLauncher {
 public:
  // The app's launcher; a test may put a recording opener in its place.
  static LinkLauncher& instance();

  // Checks the link and opens it; a refused or failed link is logged with the reason.
  LinkOpenResult open(const QUrl& url);
  // The text form a panel gives ("https://..."): parsed strictly first.
  LinkOpenResult open(const QString& text);
  // `open` as a `LinkOpener`: true only when the link was opened.
  LinkOpener opener();

  // Replaces the desktop call (desktop services, else xdg-open) until the object goes; the check of
  // the scheme stays in front of it.
  class Replacement {
   public:
    explicit Replacement(LinkOpener desktopOpen);
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

   private:
    LinkOpener previous_;
  };

 private:
  LinkOpener desktopOpen_;
};

}  // namespace tessik::app::ui
