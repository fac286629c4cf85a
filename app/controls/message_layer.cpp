#include "controls/message_layer.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QRandomGenerator>
#include <QTimer>
#include <QUuid>

#include "controls/app_modal.h"
#include "model/app_log.h"
#include "ui/color_scheme.h"

namespace tessik::app::controls {

namespace {
constexpr char kLayerName[] = "messageLayer";
constexpr char kSnackName[] = "snackBar";
constexpr int kErrorToastRadius = 10;

// The toast's box: the palette's window colour edge to edge, or with rounded corners for a
// failure, the page showing through at the corners.
class ToastFrame : public QFrame {
 public:
  using QFrame::QFrame;
  void setRounded(bool rounded) {
    rounded_ = rounded;
    setAutoFillBackground(!rounded);
    update();
  }
  bool rounded() const { return rounded_; }

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (!rounded_) return QFrame::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(palette().color(QPalette::Window));
    p.drawRoundedRect(QRectF(rect()), kErrorToastRadius, kErrorToastRadius);
  }

 private:
  bool rounded_ = false;
};
}  // namespace

MessageLayer::MessageLayer(std::shared_ptr<Timers> timers, Hooks hooks, QWidget* host)
    : timers_(std::move(timers)), hooks_(std::move(hooks)) {
  setObjectName(QString::fromLatin1(kLayerName));
  if (host) attach(host);
}

MessageLayer::~MessageLayer() {
  for (const auto& [id, timer] : timerById_) timers_->cancel(timer);
  if (host_) host_->setProperty(kLayerName, QVariant());
}

void MessageLayer::attach(QWidget* host) {
  host_ = host;
  // Found by the widgets under the host; the layer itself belongs to whoever made it.
  host->setProperty(kLayerName, QVariant::fromValue(static_cast<QObject*>(this)));
  toast_ = new ToastFrame(host);
  toast_->setObjectName(QStringLiteral("toast"));
  toast_->setAutoFillBackground(true);
  toast_->setFrameShape(QFrame::StyledPanel);
  // The inverse surface of the palette: a toast stands out from whatever lies under it.
  QPalette p = toast_->palette();
  p.setColor(QPalette::Window, p.color(QPalette::ToolTipBase));
  p.setColor(QPalette::WindowText, p.color(QPalette::ToolTipText));
  toast_->setPalette(p);
  plain_ = p;
  auto* row = new QHBoxLayout(toast_);
  row->setContentsMargins(16, 10, 10, 10);
  text_ = new QLabel(toast_);
  text_->setWordWrap(true);
  // Screen readers read the text itself; tests find the label by its description.
  text_->setAccessibleDescription(QStringLiteral("toast"));
  action_ = new QPushButton(toast_);
  action_->setFlat(true);
  row->addWidget(text_, 1);
  row->addWidget(action_);
  connect(action_, &QPushButton::clicked, this, [this] {
    if (auto m = shown()) messageActionTap(m->id);
  });
  toast_->hide();
  toast_->installEventFilter(this);
  text_->installEventFilter(this);
  host->installEventFilter(this);
}

QString MessageLayer::showMessage(const QString& text, std::optional<MessageAction> action,
                                  std::int64_t durationMs, bool error) {
  CommonMessage m;
  m.error = error;
  m.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  m.text = text;
  m.durationMs = durationMs;
  m.action = std::move(action);
  const QString id = m.id;
  message(std::move(m));
  return id;
}

void MessageLayer::message(CommonMessage m) {
  if (m.text.isEmpty()) return;
  logApp(m.text.toStdString());
  if (!toast_) return;
  queue_.push_back(std::move(m));
  if (!busy_) showNext();
}

void MessageLayer::showNext() {
  if (queue_.empty() || busy_) {
    render();
    return;
  }
  busy_ = true;
  CommonMessage m = std::move(queue_.front());
  queue_.pop_front();
  const QString id = m.id;
  const std::int64_t duration = m.durationMs;
  shownList_.push_back(std::move(m));
  timerById_[id] = timers_->start(duration, [this, id] { removeMessage(id); });
  render();
}

void MessageLayer::removeMessage(const QString& id) {
  auto it = std::find_if(shownList_.begin(), shownList_.end(),
                         [&](const CommonMessage& m) { return m.id == id; });
  if (it == shownList_.end()) return;
  if (auto t = timerById_.find(id); t != timerById_.end()) {
    timers_->cancel(t->second);
    timerById_.erase(t);
  }
  shownList_.erase(it);
  busy_ = false;
  showNext();
}

void MessageLayer::dismissMessage(const QString& id) {
  std::erase_if(queue_, [&](const CommonMessage& m) { return m.id == id; });
  if (timerById_.count(id)) removeMessage(id);
}

void MessageLayer::messageActionTap(const QString& id) {
  auto it = std::find_if(shownList_.begin(), shownList_.end(),
                         [&](const CommonMessage& m) { return m.id == id; });
  if (it == shownList_.end()) return;
  auto run = it->action ? it->action->run : nullptr;
  removeMessage(id);
  if (run) run();
}

std::optional<CommonMessage> MessageLayer::shown() const {
  if (shownList_.empty()) return std::nullopt;
  return shownList_.front();
}

void MessageLayer::render() {
  if (!toast_) return;
  const auto m = shown();
  if (!m) {
    toast_->hide();
    return;
  }
  text_->setText(m->text);
  QPalette p = plain_;
  if (m->error) {
    const QPalette& window = host_ ? host_->palette() : plain_;
    const ui::ColorScheme scheme =
        ui::generateColorScheme(window.color(QPalette::Highlight).rgba(), SchemeVariant::tonalSpot,
                                window.color(QPalette::Window).lightness() < 128);
    p.setColor(QPalette::Window, QColor::fromRgba(scheme.error));
    p.setColor(QPalette::WindowText, QColor::fromRgba(scheme.onError));
  }
  toast_->setPalette(p);
  static_cast<ToastFrame*>(toast_)->setRounded(m->error);
  text_->setPalette(p);
  action_->setVisible(m->action.has_value());
  if (m->action) action_->setText(m->action->label);
  place();
  toast_->show();
  toast_->raise();
}

void MessageLayer::place() {
  if (!host_ || !toast_) return;
  const int width = std::min(host_->width() - 2 * kSideSpace, 400);
  if (width <= 0) return;
  toast_->setFixedWidth(width);
  toast_->adjustSize();
  const int top = (hooks_.topOffset ? hooks_.topOffset() : 0) + 8;
  toast_->move(host_->width() - kSideSpace - width, top);
}

bool MessageLayer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == host_) {
    if (event->type() == QEvent::Resize) place();
    // Pages and overlays opened later must not cover the toast.
    if (event->type() == QEvent::ChildAdded && toast_ && toast_->isVisible())
      QTimer::singleShot(0, toast_, [t = toast_] { t->raise(); });
    return false;
  }
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      pressAt_ = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
      break;
    case QEvent::MouseMove:
      if (pressAt_) {
        const QPoint at = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        if (std::abs(at.x() - pressAt_->x()) >= kSwipeDistance) {
          pressAt_.reset();
          if (auto m = shown()) dismissMessage(m->id);
          return true;
        }
      }
      break;
    case QEvent::MouseButtonRelease:
      pressAt_.reset();
      break;
    default:
      break;
  }
  return false;
}

void MessageLayer::showToast(const std::string& text) {
  showMessage(QString::fromStdString(text));
}

void MessageLayer::showMessageDialog(const std::string& title, const std::string& message) {
  logApp(title + ": " + message);
  if (hooks_.messageDialog) {
    hooks_.messageDialog(QString::fromStdString(title), QString::fromStdString(message));
  } else if (host_) {
    controls::showMessageDialog(host_, QString::fromStdString(message).toHtmlEscaped(),
                                QString::fromStdString(title));
  }
}

bool MessageLayer::isForeground() const {
  if (hooks_.foreground) return hooks_.foreground();
  return host_ && host_->isVisible();
}

MessageLayer* MessageLayer::of(QWidget* context) {
  for (QWidget* w = context; w; w = w->parentWidget()) {
    if (auto* layer = qobject_cast<MessageLayer*>(w->property(kLayerName).value<QObject*>()))
      return layer;
  }
  return nullptr;
}

void showMessage(QWidget* context, const QString& text, std::optional<MessageAction> action) {
  if (auto* layer = MessageLayer::of(context)) {
    layer->showMessage(text, std::move(action));
  } else if (!text.isEmpty()) {
    logApp(text.toStdString());
  }
}

void showAppSnackBar(QWidget* context, const QString& text) {
  QWidget* window = context->window();
  auto* bar = window->findChild<QLabel*>(QString::fromLatin1(kSnackName));
  if (!bar) {
    bar = new QLabel(window);
    bar->setObjectName(QString::fromLatin1(kSnackName));
    bar->setAutoFillBackground(true);
    bar->setMargin(12);
    QPalette p = bar->palette();
    p.setColor(QPalette::Window, p.color(QPalette::ToolTipBase));
    p.setColor(QPalette::WindowText, p.color(QPalette::ToolTipText));
    bar->setPalette(p);
  }
  bar->setText(text);
  bar->setFixedWidth(std::max(0, window->width() - 2 * MessageLayer::kSideSpace));
  bar->adjustSize();
  bar->move(MessageLayer::kSideSpace, window->height() - bar->height() - 12);
  bar->show();
  bar->raise();
  // A later bar replaces this one; only its own timer hides it.
  const int generation = bar->property("generation").toInt() + 1;
  bar->setProperty("generation", generation);
  QTimer::singleShot(3000, bar, [bar, generation] {
    if (bar->property("generation").toInt() == generation) bar->hide();
  });
}

}  // namespace tessik::app::controls
