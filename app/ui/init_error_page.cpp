#include "ui/init_error_page.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace tessik::app::ui {

QString errorDetailsText(const QString& error, const QString& stack) {
  return QStringLiteral("=== ERROR ===\n") + error + QStringLiteral("\n\n=== STACK TRACE ===\n") +
         stack;
}

InitErrorPage::InitErrorPage(QString error, QString stack)
    : error_(std::move(error)), stack_(std::move(stack)) {
  setObjectName("initErrorPage");
  setWindowTitle(QStringLiteral("Init Failed"));
  resize(720, 520);
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(QStringLiteral("Init Failed"), this);
  title->setObjectName("initErrorTitle");
  layout->addWidget(title);

  auto* body = new QWidget();
  auto* bodyLayout = new QVBoxLayout(body);
  auto* lead = new QLabel(QStringLiteral(
      "The application encountered a critical error during startup and cannot continue."));
  lead->setWordWrap(true);
  QFont bold = lead->font();
  bold.setBold(true);
  lead->setFont(bold);
  bodyLayout->addWidget(lead);
  bodyLayout->addWidget(new QLabel(QStringLiteral("Error Details:")));
  auto* errorBox = new QLabel(error_);
  errorBox->setObjectName("initErrorText");
  errorBox->setWordWrap(true);
  errorBox->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bodyLayout->addWidget(errorBox);
  bodyLayout->addWidget(new QLabel(QStringLiteral("Stack Trace:")));
  auto* stackBox = new QLabel(stack_);
  stackBox->setObjectName("initErrorStack");
  stackBox->setTextInteractionFlags(Qt::TextSelectableByMouse);
  stackBox->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  bodyLayout->addWidget(stackBox);
  // Room at the end, so the button never covers the last line.
  bodyLayout->addSpacing(72);
  bodyLayout->addStretch(1);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setWidget(body);
  layout->addWidget(scroll, 1);

  auto* copy = new QPushButton(QStringLiteral("Copy Details"), this);
  copy->setObjectName("copyDetails");
  connect(copy, &QPushButton::clicked, this, [this] { copyErrorDetails(); });
  layout->addWidget(copy, 0, Qt::AlignRight);
}

void InitErrorPage::copyErrorDetails() {
  QApplication::clipboard()->setText(errorDetailsText(error_, stack_));
  auto* snack = new QLabel(QStringLiteral("Error details copied to clipboard"), this);
  snack->setObjectName("snack");
  snack->adjustSize();
  snack->move((width() - snack->width()) / 2, height() - snack->height() - 16);
  snack->show();
  QTimer::singleShot(2000, snack, [snack] { snack->deleteLater(); });
}

}  // namespace tessik::app::ui
