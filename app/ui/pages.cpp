#include "ui/pages.h"

#include <QApplication>
#include <QEvent>
#include <QVBoxLayout>

#include "l10n/message_loader.h"
#include "ui/app_messages.h"
#include "ui/root_view.h"

namespace tessik::app::ui {

namespace {

const l10n::AppMessages& pageTexts() {
  return l10n::currentMessages();
}

// A page's title: 1.4 times the application font, bold, following a change of the text scale
// (a font set on a widget no longer follows the application's by itself).
class PageTitle : public QLabel {
 public:
  PageTitle(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setObjectName("pageTitle");
    applyFont();
    // The change is announced to the application object (and top-level windows) only.
    qApp->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == qApp && e->type() == QEvent::ApplicationFontChange) applyFont();
    return false;
  }

 private:
  void applyFont() {
    QFont font = enlargedFont(QApplication::font(this), 1.4);
    font.setBold(true);
    setFont(font);
  }
};

QLabel* pageTitle(const QString& text, QWidget* parent) {
  return new PageTitle(text, parent);
}

}  // namespace

PlaceholderPage::PlaceholderPage(std::string titleKey, QWidget* parent)
    : QWidget(parent), titleKey_(std::move(titleKey)) {
  setObjectName("placeholderPage");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 16, 24, 16);
  title_ = pageTitle({}, this);
  layout->addWidget(title_);
  note_ = new QLabel(this);
  note_->setWordWrap(true);
  layout->addWidget(note_);
  layout->addStretch(1);
  retext();
}

void PlaceholderPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retext();
}

void PlaceholderPage::retext() {
  title_->setText(messages::text(titleKey_));
  note_->setText(pageTexts().noAvailable());
}

}  // namespace tessik::app::ui
