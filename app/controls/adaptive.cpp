#include "controls/adaptive.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "model/providers.h"
#include "ui/app_messages.h"
#include "ui/language_change.h"
#include "ui/theme.h"

namespace tessik::app::controls {

bool isNarrowWindow(QWidget* context) {
  return viewModeOfWidth(context->window()->width()) == ViewMode::mobile;
}

QToolButton* makeActionButton(char32_t g, const QString& name, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setIcon(ui::theme::glyphIcon(g, b->palette().color(QPalette::ButtonText)));
  b->setIconSize(QSize(20, 20));
  b->setAutoRaise(true);
  b->setToolTip(name);
  b->setAccessibleName(name);
  return b;
}

QWidget* scrollingBody(QWidget* page) {
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(page);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  scroll->setWidget(body);
  outer->addWidget(scroll);
  return body;
}

SheetFrame::SheetFrame(SheetType type, const QString& title, QWidget* body,
                       const QList<QWidget*>& actions, QWidget* parent)
    : QWidget(parent), body_(body) {
  setObjectName(QStringLiteral("sheetFrame"));
  setBackgroundRole(QPalette::Window);
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QWidget(this);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 6, 8, 6);
  back_ = makeActionButton(type == SheetType::page ? glyph::kBack : glyph::kClose,
                           ui::messages::text(type == SheetType::page ? "confirmReturn" : "cancel"),
                           bar);
  connect(back_, &QToolButton::clicked, this, [this] {
    if (onBack_) onBack_();
  });
  ui::onLanguageChange(back_,
                       [b = back_, key = type == SheetType::page ? "confirmReturn" : "cancel"] {
                         b->setToolTip(ui::messages::text(key));
                         b->setAccessibleName(ui::messages::text(key));
                       });
  title_ = new QLabel(title, bar);
  title_->setObjectName(QStringLiteral("sheetTitle"));
  QFont f = title_->font();
  f.setPointSizeF(f.pointSizeF() * 1.25);
  title_->setFont(f);
  actions_ = new QWidget(bar);
  auto* actionRow = new QHBoxLayout(actions_);
  actionRow->setContentsMargins(0, 0, 0, 0);
  actionRow->setSpacing(2);
  for (QWidget* a : actions) actionRow->addWidget(a);
  row->addWidget(back_);
  row->addWidget(title_, 1);
  row->addWidget(actions_);
  layout->addWidget(bar);
  if (body_) {
    body_->setParent(this);
    layout->addWidget(body_, 1);
  }
}

void SheetFrame::addAction(QWidget* action) {
  actions_->layout()->addWidget(action);
}

}  // namespace tessik::app::controls
