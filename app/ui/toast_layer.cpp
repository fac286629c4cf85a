#include "ui/toast_layer.h"

#include <QEvent>

#include "model/app_log.h"

namespace tessik::app::ui {

namespace {

// Keeps the toast at the top centre when the host changes size.
class Follow : public QObject {
 public:
  Follow(QObject* parent, std::function<void()> place)
      : QObject(parent), place_(std::move(place)) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Resize) place_();
    return false;
  }

 private:
  std::function<void()> place_;
};

}  // namespace

ToastLayer::ToastLayer(std::shared_ptr<Timers> timers, Hooks hooks, QWidget* host)
    : timers_(std::move(timers)), hooks_(std::move(hooks)) {
  if (host) attach(host);
}

void ToastLayer::attach(QWidget* host) {
  host_ = host;
  toast_ = new QLabel(host);
  toast_->setObjectName(QStringLiteral("toast"));
  toast_->setWordWrap(true);
  toast_->setAlignment(Qt::AlignCenter);
  toast_->setMargin(12);
  toast_->setAutoFillBackground(true);
  // The inverse surface of the palette: a toast stands out from whatever lies under it.
  QPalette p = toast_->palette();
  p.setColor(QPalette::Window, p.color(QPalette::ToolTipBase));
  p.setColor(QPalette::WindowText, p.color(QPalette::ToolTipText));
  toast_->setPalette(p);
  toast_->hide();
  host_->installEventFilter(new Follow(toast_, [this] { place(); }));
}

ToastLayer::~ToastLayer() {
  if (timer_) timers_->cancel(timer_);
}

void ToastLayer::showToast(const std::string& text) {
  if (text.empty()) return;
  logApp(text);
  if (!toast_) return;
  queue_.push_back(QString::fromStdString(text));
  if (!showing_) showNext();
}

void ToastLayer::showNext() {
  if (queue_.empty()) {
    showing_ = false;
    toast_->hide();
    return;
  }
  showing_ = true;
  toast_->setText(queue_.front());
  queue_.pop_front();
  place();
  toast_->show();
  toast_->raise();
  timer_ = timers_->start(kToastMs, [this] {
    timer_ = 0;
    showNext();
  });
}

void ToastLayer::place() {
  const int width = std::min(host_->width() - 32, 420);
  if (width <= 0) return;
  toast_->setFixedWidth(width);
  toast_->adjustSize();
  toast_->move((host_->width() - width) / 2, 16);
}

void ToastLayer::showMessageDialog(const std::string& title, const std::string& message) {
  logApp(title + ": " + message);
  if (hooks_.messageDialog) {
    hooks_.messageDialog(QString::fromStdString(title), QString::fromStdString(message));
  }
}

bool ToastLayer::isForeground() const {
  if (hooks_.foreground) return hooks_.foreground();
  return host_ && host_->isVisible();
}

QString ToastLayer::shownText() const {
  return showing_ ? toast_->text() : QString();
}

}  // namespace tessik::app::ui
