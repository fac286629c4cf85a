#include "controls/drag_gestures.h"

#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <cstdlib>

#include "ui/app_messages.h"

namespace tessik::app::controls {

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
    mark_->setAccessibleName(ui::messages::text("refresh"));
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

}  // namespace tessik::app::controls
