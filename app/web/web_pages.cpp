#include "web/web_pages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLibrary>
#include <QVBoxLayout>

#include "ui/app_messages.h"
#include "web/web_host_channel.h"

namespace tessik::app::web {

namespace {

struct Loaded {
  WebPages* pages = nullptr;
  bool tried = false;
  QString error;
};

Loaded& loaded() {
  static Loaded state;
  return state;
}

}  // namespace

QString webModulePath() {
#ifdef Q_OS_WIN
  return besideTheApp(QStringLiteral("tessik_web.dll"));
#else
  return besideTheApp(QStringLiteral("libtessik_web.so"));
#endif
}

void provideWebPages(WebPages* pages) {
  Loaded& state = loaded();
  state.pages = pages;
  state.tried = true;
  state.error.clear();
}

WebPages* webPages(QString* error) {
  Loaded& state = loaded();
  if (!state.tried) {
    state.tried = true;
    // Kept loaded for the rest of the run: its pages' code and the engine stay in use.
    const QString path = webModulePath();
    auto* library = new QLibrary(path);
    // Every symbol now, so a module from another build fails here and not in a page.
    library->setLoadHints(QLibrary::ResolveAllSymbolsHint);
    // Only the file itself: no other names or folders are tried for it.
    if (!QFileInfo(path).isFile()) {
      state.error = QStringLiteral("%1: no such file").arg(path);
    } else if (!library->load()) {
      state.error = library->errorString();
    } else if (auto entry = reinterpret_cast<WebPagesEntry>(library->resolve(kWebPagesEntryName));
               !entry) {
      state.error = library->errorString();
    } else if (state.pages = entry(kWebPagesInterface); !state.pages) {
      state.error =
          QStringLiteral("%1: built for another version of the app").arg(library->fileName());
    }
    if (!state.pages) delete library;
  }
  if (error) *error = state.error;
  return state.pages;
}

QWidget* webPagesUnavailablePage(const QString& error, QWidget* parent) {
  auto* page = new QWidget(parent);
  page->setObjectName(QStringLiteral("webPagesUnavailable"));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(20, 20, 20, 20);
  column->addStretch(1);
  auto* title = new QLabel(ui::messages::text("loadingFailed"), page);
  title->setObjectName(QStringLiteral("webPagesUnavailableText"));
  title->setAlignment(Qt::AlignCenter);
  title->setWordWrap(true);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  column->addWidget(title);
  auto* reason = new QLabel(error, page);
  reason->setAlignment(Qt::AlignCenter);
  reason->setWordWrap(true);
  reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
  reason->setStyleSheet(QStringLiteral("color: #73777F"));
  column->addWidget(reason);
  column->addStretch(1);
  return page;
}

}  // namespace tessik::app::web
