#include "shop/shop_services.h"

#include <QEvent>
#include <QHBoxLayout>

#include "ui/app_messages.h"

namespace tessik::app::shop {

QString shopText(std::string_view key) {
  return ui::messages::text(key);
}

std::string failureText(const std::exception& e) {
  std::string text = e.what();
  static const std::string word = "Exception: ";
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
    text.erase(at, word.size());
  }
  return text;
}

std::string failureText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return failureText(ex);
  } catch (...) {
    return "";
  }
}

void runDetached(async::Future<void> flow) {
  flow.then([](const async::Future<void>& done) {
    if (done.failed()) done.ignoreFailure();
  });
}

Int nowUs(Timers& timers) {
  return timers.nowMs() * 1000;
}

ShopSnack::ShopSnack(QWidget* window, std::shared_ptr<Timers> timers)
    : QFrame(window), timers_(std::move(timers)) {
  setObjectName(QStringLiteral("shopSnack"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 10, 8, 10);
  label_ = new QLabel(this);
  label_->setWordWrap(true);
  action_ = new QPushButton(this);
  action_->setFlat(true);
  row->addWidget(label_, 1);
  row->addWidget(action_);
  connect(action_, &QPushButton::clicked, this, [this] {
    auto action = current_;
    if (timer_) timers_->cancel(timer_);
    timer_ = 0;
    next();
    if (action && action->run) action->run();
  });
  window->installEventFilter(this);
  hide();
}

ShopSnack& ShopSnack::of(QWidget* context, const std::shared_ptr<Timers>& timers) {
  QWidget* window = context->window();
  if (auto* existing =
          window->findChild<ShopSnack*>(QStringLiteral("shopSnack"), Qt::FindDirectChildrenOnly)) {
    return *existing;
  }
  return *new ShopSnack(window, timers);
}

void ShopSnack::show(const QString& text, int ms, SnackTone tone,
                     std::optional<SnackAction> action) {
  history_.push_back(text);
  queue_.push_back({text, ms, tone, std::move(action)});
  if (!busy_) next();
}

QString ShopSnack::text() const {
  return busy_ ? label_->text() : QString();
}

void ShopSnack::next() {
  if (queue_.empty()) {
    busy_ = false;
    current_.reset();
    hide();
    return;
  }
  Entry e = std::move(queue_.front());
  queue_.pop_front();
  busy_ = true;
  tone_ = e.tone;
  label_->setText(e.text);
  setAccessibleName(e.text);
  const char* background = e.tone == SnackTone::success   ? "#388E3C"
                           : e.tone == SnackTone::failure ? "#D32F2F"
                                                          : "#323232";
  setStyleSheet(QStringLiteral("QFrame#shopSnack{background:%1;border-radius:6px;}"
                               "QLabel{color:white;} QPushButton{color:white;font-weight:bold;}")
                    .arg(background));
  current_ = e.action;
  action_->setVisible(e.action.has_value());
  if (e.action) action_->setText(e.action->label);
  place();
  QFrame::show();
  raise();
  timer_ = timers_->start(e.ms, [this] {
    timer_ = 0;
    next();
  });
}

void ShopSnack::place() {
  QWidget* w = parentWidget();
  const int width = std::min(w->width() - 24, 560);
  setFixedWidth(width);
  adjustSize();
  move((w->width() - width) / 2, w->height() - height() - 16);
}

bool ShopSnack::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  // Pages pushed later lie over the window's children; the message stays on top.
  if (watched == parentWidget() && event->type() == QEvent::ChildAdded && isVisible()) raise();
  return false;
}

void showSnack(QWidget* context, const ShopServices& s, const QString& text, int ms, SnackTone tone,
               std::optional<SnackAction> action) {
  if (!context) return;
  ShopSnack::of(context, s.timers).show(text, ms, tone, std::move(action));
}

void PageStack::popAll() {
  auto pages = std::move(pages_);
  pages_.clear();
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
    // Closing dismisses its answer: the page's opener sees none.
    if (*it) delete it->data();
  }
}

int PageStack::depth() const {
  int n = 0;
  for (const auto& p : pages_) n += p ? 1 : 0;
  return n;
}

PageStack& pageStack() {
  static PageStack stack;
  return stack;
}

}  // namespace tessik::app::shop
