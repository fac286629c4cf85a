#include "shop/shop_widgets.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include "controls/adaptive.h"

namespace tessik::app::shop {

QLabel* shopLabel(const QString& text, QWidget* parent, bool bold, int pixelSize) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setAccessibleName(text);
  if (bold || pixelSize) {
    QFont f = l->font();
    f.setBold(bold);
    if (pixelSize) f.setPixelSize(pixelSize);
    l->setFont(f);
  }
  return l;
}

TitleBar makeTitleBar(QWidget* page, const QString& title, bool withRefresh) {
  TitleBar bar{new QHBoxLayout, new QPushButton(QStringLiteral("←"), page), nullptr};
  bar.layout->setContentsMargins(8, 6, 8, 6);
  bar.back->setFlat(true);
  bar.back->setAccessibleName(shopText("back"));
  bar.layout->addWidget(bar.back);
  bar.layout->addWidget(shopLabel(title, page, true, 18), 1);
  if (withRefresh) {
    bar.refresh = new QToolButton(page);
    bar.refresh->setToolTip(shopText("refresh"));
    bar.refresh->setAccessibleName(shopText("refresh"));
    setRefreshBusy(bar.refresh, false);
    bar.layout->addWidget(bar.refresh);
  }
  return bar;
}

void setRefreshBusy(QToolButton* refresh, bool busy) {
  refresh->setEnabled(!busy);
  refresh->setText(busy ? QStringLiteral("…") : QStringLiteral("⟳"));
}

QWidget* messageView(QWidget* parent, const QString& text, std::function<void()> retry,
                     const QString& objectName) {
  auto* view = new QWidget(parent);
  auto* col = new QVBoxLayout(view);
  col->addStretch(1);
  auto* l = shopLabel(text, view);
  l->setAlignment(Qt::AlignCenter);
  if (!objectName.isEmpty()) l->setObjectName(objectName);
  col->addWidget(l);
  if (retry) {
    auto* button = new QPushButton(QStringLiteral("⟳ ") + shopText("retry"), view);
    button->setAccessibleName(shopText("retry"));
    QObject::connect(button, &QPushButton::clicked, view, std::move(retry));
    col->addWidget(button, 0, Qt::AlignHCenter);
  }
  col->addStretch(1);
  return view;
}

QWidget* stateView(QWidget* parent, bool loading, const std::optional<std::string>& error,
                   bool empty, const QString& emptyText, std::function<void()> retry,
                   const QString& objectName) {
  if (loading) return messageView(parent, QStringLiteral("…"), {}, objectName);
  if (error) return messageView(parent, qs(*error), std::move(retry), objectName);
  if (empty) return messageView(parent, emptyText, {}, objectName);
  return nullptr;
}

QWidget* scrollingColumn(QWidget* parent, QVBoxLayout*& column) {
  auto* scroll = new QScrollArea(parent);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* inner = new QWidget;
  column = new QVBoxLayout(inner);
  column->setContentsMargins(12, 12, 12, 12);
  scroll->setWidget(inner);
  return scroll;
}

void openSheetPage(QWidget* context, const QString& title,
                   std::function<SheetPage(const controls::ModalAnswer<bool>&)> make) {
  auto answer = controls::openAdaptive<bool>(
      context, {450, false, std::nullopt},
      [&](QWidget* parent, SheetType type, const controls::ModalAnswer<bool>& a) -> QWidget* {
        const SheetPage built = make(a);
        auto* frame = new controls::SheetFrame(type, title, built.page, built.actions, parent);
        frame->setOnBack([a] { a.dismiss(); });
        return frame;
      });
  answer.then([](const async::Future<std::optional<bool>>& f) {
    if (f.failed()) f.ignoreFailure();
  });
}

void onDialogAnswer(async::Future<bool> answer, QPointer<QWidget> page, QPointer<QWidget> dialog,
                    std::function<bool()> dialogOpen, std::vector<QPushButton*> buttons,
                    std::function<void()> done, std::function<void(const QString&)> refused) {
  for (auto* b : buttons) b->setEnabled(false);
  answer.then([=](const async::Future<bool>& f) {
    const bool open = page && dialog && dialogOpen();
    if (!open) {
      if (f.failed()) f.ignoreFailure();
      return;
    }
    if (!f.failed() && f.get()) {
      done();
      return;
    }
    for (auto* b : buttons) b->setEnabled(true);
    refused(f.failed() ? qs(failureText(f.error())) : QString());
  });
}

}  // namespace tessik::app::shop
