#include "account/navigator.h"

#include <QResizeEvent>
#include <QVBoxLayout>

namespace tessik::app::account {

Navigator::Navigator(Builder builder, std::shared_ptr<Timers> timers, QWidget* parent)
    : QWidget(parent), builder_(std::move(builder)), timers_(std::move(timers)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget(this);
  layout->addWidget(stack_);
  snack_ = new QLabel(this);
  snack_->setWordWrap(true);
  snack_->setMargin(14);
  snack_->hide();
}

Navigator::~Navigator() {
  if (snackTimer_) timers_->cancel(snackTimer_);
}

void Navigator::push(const std::string& route) {
  QWidget* page = builder_(route, *this);
  if (!page) return;
  entries_.emplace_back(route, page);
  stack_->addWidget(page);
  stack_->setCurrentWidget(page);
  shown();
}

void Navigator::pop() {
  if (entries_.size() <= 1) return;
  QWidget* page = entries_.back().second;
  entries_.pop_back();
  stack_->removeWidget(page);
  page->hide();
  page->deleteLater();
  stack_->setCurrentWidget(entries_.back().second);
  shown();
}

void Navigator::replaceTop(const std::string& route) {
  if (entries_.empty()) return push(route);
  QWidget* old = entries_.back().second;
  entries_.pop_back();
  push(route);
  stack_->removeWidget(old);
  old->hide();
  old->deleteLater();
}

void Navigator::replaceAll(const std::string& route) {
  auto old = std::move(entries_);
  entries_.clear();
  push(route);
  for (auto& [name, page] : old) {
    stack_->removeWidget(page);
    page->hide();
    page->deleteLater();
  }
}

std::string Navigator::currentRoute() const {
  return entries_.empty() ? std::string() : entries_.back().first;
}

QWidget* Navigator::currentPage() const {
  return entries_.empty() ? nullptr : entries_.back().second;
}

std::vector<std::string> Navigator::routes() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

void Navigator::shown() {
  snack_->raise();
  if (onRouteChange) onRouteChange(currentRoute());
}

void Navigator::showSnack(const QString& text, int ms, bool primary) {
  snack_->setText(text);
  const QColor bg = primary ? palette().color(QPalette::Highlight) : QColor(0x32, 0x32, 0x32);
  snack_->setStyleSheet(QStringLiteral("QLabel { background: %1; color: white; }").arg(bg.name()));
  placeSnack();
  snack_->show();
  snack_->raise();
  if (snackTimer_) timers_->cancel(snackTimer_);
  snackTimer_ = timers_->start(ms, [this] {
    snackTimer_ = 0;
    snack_->hide();
  });
}

QString Navigator::snackText() const {
  return snack_->isHidden() ? QString() : snack_->text();
}

void Navigator::placeSnack() {
  const int h = snack_->heightForWidth(width());
  const int height = std::max(h, 48);
  snack_->setGeometry(0, this->height() - height, width(), height);
}

void Navigator::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (!snack_->isHidden()) placeSnack();
}

}  // namespace tessik::app::account
