#pragma once

// The app's in-app payment page lives in a module of its own, beside the app, loaded when it
// first opens: the app starts without the web engine's libraries (the support chats run in the
// web host's process instead, web_host_client.h). The module is found by its fixed name in the
// app's own folder, never by a path from settings or the environment. A missing or broken
// module leaves the app running: the page in its place says so.
//
// Threads: the event loop's thread.

#include <QString>
#include <QUrl>
#include <optional>
#include <string>

#include "core/async.h"
#include "web/web_display.h"

class QWidget;

namespace tessik::app::web {

// Raised whenever the interface below changes: a module built for another one is refused.
inline constexpr int kWebPagesInterface = 2;

class WebPages {
 public:
  virtual ~WebPages() = default;
  // Pushes the in-app payment page for `url` over `context`; true when paid.
  virtual async::Future<std::optional<bool>> openPaymentPage(QWidget* context, const QUrl& url) = 0;
};

// The module's entry point, by this name: the pages for `interfaceVersion`, none for another.
using WebPagesEntry = WebPages* (*)(int interfaceVersion);
inline constexpr const char* kWebPagesEntryName = "tessikWebPages";

// The pages, the module loaded on the first call; none when it is missing or broken, with
// the loader's reason in `error`. A failed load is not tried again in the same run.
WebPages* webPages(QString* error = nullptr);
// A program that links the pages in (the tests, the benchmarks) hands them over; no module
// is loaded then.
void provideWebPages(WebPages* pages);
// The module's file: its fixed name in the app's folder.
QString webModulePath();

// What stands in a web page's place when the pages cannot be loaded: the catalogue's text
// and the loader's reason.
QWidget* webPagesUnavailablePage(const QString& error, QWidget* parent = nullptr);

}  // namespace tessik::app::web
