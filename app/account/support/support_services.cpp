#include "account/support/support_services.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLayout>

#include "shop/shop_services.h"
#include "shop/shop_widgets.h"

namespace tessik::app::support {

void replaceView(QWidget* body, QWidget* view) {
  QLayout* layout = body->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Hidden at once: the old view must not show beside the new one until it goes.
    if (QWidget* old = item->widget()) {
      old->hide();
      old->deleteLater();
    }
    delete item;
  }
  layout->addWidget(view);
}

QWidget* supportStateView(QWidget* parent, bool loading, const std::optional<std::string>& error,
                          bool empty, const QString& emptyText, std::function<void()> retry,
                          const QString& objectName) {
  QWidget* state =
      shop::stateView(parent, loading, error, empty, emptyText, std::move(retry), objectName);
  if (state && error && !loading) {
    if (auto* l = state->findChild<QLabel*>(objectName))
      l->setStyleSheet(QStringLiteral("color: #BA1A1A"));
  }
  return state;
}

void PeriodicTimer::start(std::int64_t periodMs, std::function<void()> tick) {
  stop();
  periodMs_ = periodMs;
  tick_ = std::move(tick);
  arm();
}

void PeriodicTimer::stop() {
  if (id_) timers_->cancel(id_);
  id_ = 0;
}

void PeriodicTimer::arm() {
  id_ = timers_->start(periodMs_, [this] {
    id_ = 0;
    arm();
    // The tick may stop the timer (a poll that sees the ticket closed).
    auto tick = tick_;
    tick();
  });
}

void showSupportSnack(QWidget* context, const SupportServices& s, const QString& text,
                      SnackColour colour) {
  const shop::SnackTone tone = colour == SnackColour::green ? shop::SnackTone::success
                               : colour == SnackColour::red ? shop::SnackTone::failure
                                                            : shop::SnackTone::plain;
  shop::ShopSnack::of(context, s.timers).show(text, 4000, tone);
}

std::vector<QString> supportSnackHistory(QWidget* context, const SupportServices& s) {
  return shop::ShopSnack::of(context, s.timers).history();
}

}  // namespace tessik::app::support
