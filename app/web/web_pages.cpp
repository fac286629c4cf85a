#include "web/web_pages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLibrary>
#include <QVBoxLayout>

#include "ui/app_messages.h"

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

void prepareDisplayForWebPages() {
  if (QCoreApplication::instance()) return;
  // The engine renders into GL contexts it shares with the toolkit's.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Without a GPU the engine renders in software and needs no GL stack, which would otherwise
  // load at every start and leak on the way out of a start that only hands over to the
  // running instance.
  if (!QDir(QStringLiteral("/dev/dri"))
           .entryList({QStringLiteral("renderD*"), QStringLiteral("card*")}, QDir::System)
           .isEmpty())
    return;
  if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
  if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
}

QString webModulePath() {
#ifdef Q_OS_WIN
  const QString name = QStringLiteral("tessik_web.dll");
#else
  const QString name = QStringLiteral("libtessik_web.so");
#endif
  return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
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
