#include "ui/line_check_overlay.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

#include "l10n/message_loader.h"
#include "ui/language_change.h"

namespace tessik::app::ui {

LineCheckOverlay::LineCheckOverlay(std::function<void()> onOutsideTap, QWidget* parent)
    : QWidget(parent), onOutsideTap_(std::move(onOutsideTap)) {
  setObjectName("lineCheckOverlay");
  setAttribute(Qt::WA_NoSystemBackground);
  card_ = new QWidget(this);
  card_->setObjectName("lineCheckCard");
  card_->setAutoFillBackground(true);
  auto* busy = new QProgressBar(card_);
  busy->setRange(0, 0);  // no end known: a moving bar
  busy->setTextVisible(false);
  busy->setFixedWidth(120);
  auto* text = new QLabel(l10n::currentMessages().checkingSubscription(), card_);
  onLanguageChange(text, [text] { text->setText(l10n::currentMessages().checkingSubscription()); });
  text->setAlignment(Qt::AlignCenter);
  auto* layout = new QVBoxLayout(card_);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->addWidget(busy, 0, Qt::AlignHCenter);
  layout->addWidget(text);
  auto* outer = new QVBoxLayout(this);
  outer->addStretch(1);
  outer->addWidget(card_, 0, Qt::AlignCenter);
  outer->addStretch(1);
  // Follows the shell's size.
  if (parent) {
    parent->installEventFilter(this);
    setGeometry(parent->rect());
  }
  raise();
}

void LineCheckOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0, 0, 0, 77));  // black at 30 %
}

void LineCheckOverlay::mousePressEvent(QMouseEvent* event) {
  if (!card_->geometry().contains(event->position().toPoint()) && onOutsideTap_) onOutsideTap_();
  event->accept();
}

bool LineCheckOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parent() && event->type() == QEvent::Resize)
    setGeometry(static_cast<QWidget*>(parent())->rect());
  return QWidget::eventFilter(watched, event);
}

}  // namespace tessik::app::ui
