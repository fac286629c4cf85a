#include "controls/app_modal.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/app_messages.h"
#include "ui/page_navigator.h"

namespace tessik::app::controls {

namespace msg = ui::messages;

namespace {
// The surfaces open over one another; the last one gets the keys and the back request.
constexpr const char* kOverlayName = ui::kModalOverlayName;
}  // namespace

namespace {

// A full page goes into the navigator of the page it was opened from; everything else covers
// the window.
QWidget* overlayHost(QWidget* context, ModalOverlay::Placement placement) {
  if (placement == ModalOverlay::Placement::fullPage) {
    if (QWidget* navigator = ui::pageNavigatorOf(context)) return navigator;
  }
  return context->window();
}

ModalOverlay* lastOverlayIn(QWidget* host, bool (*open)(const ModalOverlay*)) {
  ModalOverlay* last = nullptr;
  for (QObject* child : host->children()) {
    auto* o = qobject_cast<ModalOverlay*>(child);
    if (o && open(o) && o->objectName() == QLatin1String(kOverlayName)) last = o;
  }
  return last;
}

}  // namespace

ModalOverlay::ModalOverlay(QWidget* context, Placement placement, int maxWidth,
                           bool barrierDismissible)
    : QWidget(overlayHost(context, placement)),
      placement_(placement),
      maxWidth_(maxWidth),
      barrierDismissible_(barrierDismissible) {
  setObjectName(QString::fromLatin1(kOverlayName));
  setAccessibleName(msg::text("cancel"));
  setFocusPolicy(Qt::StrongFocus);
  parentWidget()->installEventFilter(this);
  setGeometry(parentWidget()->rect());
  // Fades in over 150 ms (a scaled surface would need a graphics scene; it keeps its size).
  auto* fade = new QGraphicsOpacityEffect(this);
  fade->setOpacity(0);
  setGraphicsEffect(fade);
  auto* anim = new QPropertyAnimation(fade, "opacity", this);
  anim->setDuration(kFadeInMs);
  anim->setStartValue(0.0);
  anim->setEndValue(1.0);
  // A finished fade leaves no effect behind: an effect draws the overlay through a pixmap.
  connect(anim, &QPropertyAnimation::finished, this, [this] { setGraphicsEffect(nullptr); });
  anim->start(QAbstractAnimation::DeleteWhenStopped);
  show();
  raise();
  setFocus();
}

ModalOverlay::~ModalOverlay() {
  if (finished_) return;
  finished_ = true;
  if (onDismiss_) onDismiss_();
}

void ModalOverlay::setContent(QWidget* content) {
  content_ = content;
  if (!content_) return;
  content_->setParent(this);
  content_->setAutoFillBackground(true);
  // A dialog that grows (a complaint under its field) keeps its whole content in view.
  content_->installEventFilter(this);
  content_->show();
  place();
  // Laid out now, not on the next pass: a tap may reach the surface before it.
  if (content_->layout()) content_->layout()->activate();
  if (QWidget* first = content_->nextInFocusChain(); first && content_->isAncestorOf(first))
    first->setFocus();
}

void ModalOverlay::requestBack() {
  if (onBack_) {
    onBack_();
    return;
  }
  if (finished_) return;
  finished_ = true;
  auto dismissed = std::move(onDismiss_);
  onDismiss_ = nullptr;
  close();
  if (dismissed) dismissed();
}

void ModalOverlay::finish() {
  if (finished_) return;
  finished_ = true;
  onDismiss_ = nullptr;
  close();
}

void ModalOverlay::close() {
  hide();
  deleteLater();
  // The surface under this one takes the keys again (Escape closes it next).
  if (ModalOverlay* below = topmost(parentWidget())) below->setFocus();
}

ModalOverlay* ModalOverlay::topmost(QWidget* window) {
  if (!window) return nullptr;
  const auto open = [](const ModalOverlay* o) { return !o->finished_; };
  // The window's own lie over every page; then the pages opened in the page shown.
  if (ModalOverlay* o = lastOverlayIn(window->window(), open)) return o;
  for (QWidget* w : window->window()->findChildren<QWidget*>()) {
    if (!ui::isPageNavigator(w) || !w->isVisible()) continue;
    if (ModalOverlay* o = lastOverlayIn(w, open)) return o;
  }
  return nullptr;
}

bool ModalOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    place();
  }
  if (watched == content_ && event->type() == QEvent::LayoutRequest &&
      placement_ == Placement::centre)
    place();
  return false;
}

void ModalOverlay::place() {
  if (!content_) return;
  const QRect area = rect();
  switch (placement_) {
    case Placement::fullPage:
      content_->setGeometry(area);
      break;
    case Placement::sideSheet: {
      const int w = std::min(maxWidth_ > 0 ? maxWidth_ : 360, area.width());
      content_->setGeometry(area.right() - w + 1, 0, w, area.height());
      break;
    }
    case Placement::centre: {
      const int margin = 24;
      const int w = std::min(std::max(content_->sizeHint().width(), 280),
                             std::min(560, area.width() - 2 * margin));
      const int h = std::min(content_->heightForWidth(w) > 0 ? content_->heightForWidth(w)
                                                             : content_->sizeHint().height(),
                             area.height() - 2 * margin);
      content_->setGeometry((area.width() - w) / 2, (area.height() - h) / 2, w, h);
      break;
    }
  }
}

void ModalOverlay::paintEvent(QPaintEvent*) {
  if (placement_ == Placement::fullPage) return;
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 97));  // black at 38 %
}

void ModalOverlay::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (content_ && content_->geometry().contains(event->position().toPoint())) return;
  if (barrierDismissible_) requestBack();
}

void ModalOverlay::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    if (barrierDismissible_ || placement_ == Placement::fullPage) requestBack();
    return;
  }
  QWidget::keyPressEvent(event);
}

QWidget* makeDialogCard(QWidget* parent, const QString& title, QWidget* body,
                        const QList<QWidget*>& buttons) {
  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("dialogCard"));
  card->setFrameShape(QFrame::StyledPanel);
  card->setBackgroundRole(QPalette::Base);
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(16);
  if (!title.isEmpty()) {
    auto* heading = new QLabel(title, card);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    QFont f = heading->font();
    f.setPointSizeF(f.pointSizeF() * 1.3);
    heading->setFont(f);
    heading->setWordWrap(true);
    layout->addWidget(heading);
  }
  if (body) layout->addWidget(body, 1);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  for (QWidget* b : buttons) row->addWidget(b);
  layout->addLayout(row);
  return card;
}

async::Future<bool> showMessageDialog(QWidget* context, const QString& message,
                                      const QString& title) {
  auto answer = showAppModal<bool>(context, [&](QWidget* parent, const ModalAnswer<bool>& a) {
    auto* text = new QLabel(message);
    text->setWordWrap(true);
    text->setTextFormat(Qt::RichText);
    auto* cancel = new QPushButton(msg::text("cancel"));
    auto* confirm = new QPushButton(msg::text("confirm"));
    confirm->setDefault(true);
    QObject::connect(cancel, &QPushButton::clicked, [a] { a.close(false); });
    QObject::connect(confirm, &QPushButton::clicked, [a] { a.close(true); });
    return makeDialogCard(parent, title.isEmpty() ? msg::text("tip") : title, text,
                          {cancel, confirm});
  });
  async::Promise<bool> done;
  answer.then([done](const async::Future<std::optional<bool>>& f) {
    done.set(!f.failed() && f.get().value_or(false));
  });
  return done.future();
}

}  // namespace tessik::app::controls
