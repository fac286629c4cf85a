#include "web/web_pages.h"

#include <QLabel>
#include <QVBoxLayout>

#include "core/app_module.h"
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
  return appModulePath(QStringLiteral("tessik_web"));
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
    const QString path = webModulePath();
    if (auto entry = loadAppModuleEntry<WebPagesEntry>(path, kWebPagesEntryName, &state.error)) {
      state.pages = entry(kWebPagesInterface);
      if (!state.pages) state.error = moduleVersionError(path);
    }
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
