#include "shop/shop_widgets.h"

#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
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

DragGestures* DragGestures::install(QWidget* area, std::function<void()> onPull,
                                    std::function<void(int)> onSwipe) {
  return new DragGestures(area, std::move(onPull), std::move(onSwipe));
}

DragGestures::DragGestures(QWidget* area, std::function<void()> onPull,
                           std::function<void(int)> onSwipe)
    : QObject(area), area_(area), onPull_(std::move(onPull)), onSwipe_(std::move(onSwipe)) {
  area->installEventFilter(this);
}

bool DragGestures::areaAtTop() const {
  if (atTop) return atTop();
  if (auto* scroll = qobject_cast<QScrollArea*>(area_))
    return scroll->verticalScrollBar()->value() == scroll->verticalScrollBar()->minimum();
  return true;
}

void DragGestures::showMark(bool shown) {
  if (!shown) {
    if (mark_) mark_->hide();
    return;
  }
  if (!mark_) {
    mark_ = new QLabel(QStringLiteral("⟳"), area_);
    mark_->setObjectName(QStringLiteral("pullRefreshMark"));
    mark_->setAccessibleName(shopText("refresh"));
    mark_->setAlignment(Qt::AlignCenter);
    mark_->setFixedSize(36, 36);
    mark_->setStyleSheet(
        QStringLiteral("QLabel{background:white;color:#1565C0;border-radius:18px;font-size:20px;"
                       "border:1px solid rgba(0,0,0,0.15);}"));
  }
  mark_->move((area_->width() - mark_->width()) / 2, 8);
  mark_->raise();
  mark_->show();
}

bool DragGestures::eventFilter(QObject* watched, QEvent* event) {
  // Watched, never taken: the presses reach here only when no child wanted them.
  if (watched != area_) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() == Qt::LeftButton) pressed_ = e->globalPosition().toPoint();
      break;
    }
    case QEvent::MouseMove: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (!pressed_ || !(e->buttons() & Qt::LeftButton)) break;
      const QPoint d = e->globalPosition().toPoint() - *pressed_;
      showMark(onPull_ && d.y() >= kPullDistance && std::abs(d.x()) < d.y() && areaAtTop());
      break;
    }
    case QEvent::MouseButtonRelease: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (!pressed_ || e->button() != Qt::LeftButton) break;
      const QPoint d = e->globalPosition().toPoint() - *pressed_;
      pressed_.reset();
      showMark(false);
      // Copies: either may rebuild the page that holds this filter.
      if (onPull_ && d.y() >= kPullDistance && std::abs(d.x()) < d.y() && areaAtTop()) {
        auto pull = onPull_;
        pull();
      } else if (onSwipe_ && std::abs(d.x()) >= kSwipeDistance &&
                 std::abs(d.x()) > std::abs(d.y())) {
        auto swipe = onSwipe_;
        swipe(d.x() < 0 ? 1 : -1);
      }
      break;
    }
    default:
      break;
  }
  return false;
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
