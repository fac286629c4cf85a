#include "account/subscription_card.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "account/account_centre.h"
#include "account/account_centre_page.h"
#include "account/account_logic.h"
#include "account/account_status.h"
#include "controls/app_modal.h"
#include "home/home_logic.h"
#include "model/app_controller.h"
#include "model/providers.h"
#include "panel/panel_client.h"
#include "panel/panel_session.h"
#include "ui/language_change.h"

namespace tessik::app::account {
namespace {

void setCardTextColour(QWidget* w, QColor colour) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, colour);
  p.setColor(QPalette::ButtonText, colour);
  w->setPalette(p);
}

async::Future<bool> askNextPeriod(QWidget* over) {
  auto answer =
      controls::showAppModal<bool>(over, [](QWidget* parent, const controls::ModalAnswer<bool>& a) {
        auto* text = new QLabel(pageText("advanceNextPeriodMessage"));
        text->setWordWrap(true);
        auto* cancel = new QPushButton(pageText("cancel"));
        auto* yes = new QPushButton(pageText("confirmAdvanceNextPeriod"));
        QObject::connect(cancel, &QPushButton::clicked, [a] { a.close(false); });
        QObject::connect(yes, &QPushButton::clicked, [a] { a.close(true); });
        return controls::makeDialogCard(parent, pageText("advanceNextPeriodTitle"), text,
                                        {cancel, yes});
      });
  const std::optional<bool> got = co_await answer;
  co_return got.value_or(false);
}

}  // namespace

bool offersNextPeriod(const SubscribeInfo& info, Int nowMillis, bool storeEnabled) {
  const SubscriptionStatus st = subscriptionStatusOf(info, nowMillis, storeEnabled);
  return info.allowNewPeriod && storeEnabled && st.hasPlan && !info.isExpired(nowMillis) &&
         st.totalBytes >= 1 && st.usedBytes >= st.totalBytes;
}

SubscriptionCard::SubscriptionCard(Options options, QWidget* parent)
    : QFrame(parent), o_(std::move(options)) {
  setObjectName(QStringLiteral("subscriptionCard"));
  setFrameShape(QFrame::StyledPanel);
  setAccessibleName(pageText("subscriptionInfo"));
  if (!o_.confirmNextPeriod) o_.confirmNextPeriod = askNextPeriod;
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 12, 16, 12);
  stack_ = new QStackedWidget(this);
  outer->addWidget(stack_);

  auto* loading = new QLabel(pageText("loading"), stack_);
  loading->setAlignment(Qt::AlignCenter);
  stack_->addWidget(loading);

  auto* error = new QWidget(stack_);
  auto* errorRow = new QHBoxLayout(error);
  errorRow->setContentsMargins(0, 0, 0, 0);
  errorText_ = new QLabel(error);
  errorText_->setWordWrap(true);
  setCardTextColour(errorText_, QColor(0xBA, 0x1A, 0x1A));
  auto* retry = new QPushButton(pageText("retry"), error);
  errorRow->addWidget(errorText_, 1);
  errorRow->addWidget(retry);
  stack_->addWidget(error);
  connect(retry, &QPushButton::clicked, this,
          [this] { runDetached(loadHomeSubscriptionCard(false)); });

  auto* body = new QWidget(stack_);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* top = new QHBoxLayout;
  planName_ = new QLabel(body);
  QFont bold = planName_->font();
  bold.setBold(true);
  planName_->setFont(bold);
  expiry_ = new QLabel(body);
  top->addWidget(planName_, 1);
  top->addWidget(new QLabel(pageText("expirationTime"), body));
  top->addWidget(expiry_);
  column->addLayout(top);
  auto* usedRow = new QHBoxLayout;
  usedRow->addWidget(new QLabel(pageText("alreadyTraffic"), body));
  usedRow->addStretch(1);
  traffic_ = new QLabel(body);
  usedRow->addWidget(traffic_);
  column->addLayout(usedRow);
  bar_ = new QProgressBar(body);
  bar_->setRange(0, 1000);
  bar_->setTextVisible(false);
  bar_->setFixedHeight(8);
  column->addWidget(bar_);
  reset_ = new QLabel(body);
  column->addWidget(reset_);
  auto* buttons = new QHBoxLayout;
  plan_ = new QPushButton(body);
  nextPeriod_ = new QPushButton(pageText("advanceNextPeriod"), body);
  nextPeriod_->setAccessibleName(pageText("advanceNextPeriod"));
  buttons->addWidget(plan_, 1);
  buttons->addWidget(nextPeriod_, 1);
  column->addLayout(buttons);
  stack_->addWidget(body);
  connect(plan_, &QPushButton::clicked, this, [this] { onCardPlanButton(); });
  connect(nextPeriod_, &QPushButton::clicked, this,
          [this] { runDetached(confirmStartNextPeriod()); });

  ui::onLanguageChange(this, [this] { redraw(); });
  redraw();
  runDetached(initHomeSubscriptionCard());
  auto alive = alive_;
  refreshTrigger_ = o_.services.container->listen<bool>(
      providers::accountRefreshProvider, [this, alive](const std::optional<bool>&, const bool&) {
        if (*alive) runDetached(loadHomeSubscriptionCard(true));
      });
}

SubscriptionCard::~SubscriptionCard() {
  *alive_ = false;
}

void SubscriptionCard::apply(bool immediate, std::function<void()> change) {
  auto alive = alive_;
  auto run = [this, alive, change = std::move(change)] {
    if (!*alive) return;
    change();
    redraw();
  };
  if (immediate) {
    run();
  } else {
    QTimer::singleShot(0, std::move(run));
  }
}

async::Future<void> SubscriptionCard::initHomeSubscriptionCard() {
  panel::PanelSession& session = o_.services.panel->session();
  if (session.userInfo() && session.subscribeInfo()) {
    apply(true, [this, sub = session.subscribeInfo()] {
      state_.subscription = sub;
      state_.loading = false;
      state_.error.reset();
      updateCardPlanStatus();
    });
    co_return;
  }
  co_await loadHomeSubscriptionCard();
}

async::Future<void> SubscriptionCard::loadHomeSubscriptionCard(bool immediate) {
  auto alive = alive_;
  apply(immediate, [this] {
    state_.loading = true;
    state_.error.reset();
  });
  panel::PanelServices& panel = *o_.services.panel;
  std::exception_ptr failure;
  try {
    // The dashboard may come up before the panel's address is known.
    co_await ensureApiBase(panel);
    const panel::UserInfoResponse user = co_await panel.client().getUserInfo();
    const SubscribeResponse subscription = co_await panel.session().getSubscribeShared();
    panel.session().setUserInfo(user.data);
    panel.session().setSubscribeInfo(subscription.data);
    if (!*alive) co_return;
    apply(immediate, [this, sub = subscription.data] {
      state_.subscription = sub;
      state_.loading = false;
      updateCardPlanStatus();
    });
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (panel::isLoginExpiredError(failure)) {
    co_await panel.session().logoutAndGoToLogin();
    co_return;
  }
  if (!*alive) co_return;
  apply(immediate, [this, text = async::errorText(failure)] {
    state_.error = text;
    state_.loading = false;
  });
}

void SubscriptionCard::updateCardPlanStatus() {
  if (state_.subscription)
    publishPlanStatus(*o_.services.container, *state_.subscription, o_.services.nowMs());
}

void SubscriptionCard::onCardPlanButton() {
  if (!isStoreEnabled(*o_.services.panel)) return;
  const auto& sub = state_.subscription;
  if (!sub || sub->plan.id == 0) {
    if (AppController::instance().isAttached())
      AppController::instance().setPageLabel(PageLabel::plans);
    return;
  }
  QPointer<SubscriptionCard> self(this);
  const RenewalHost host{this, o_.services, o_.snack, false, o_.errorSnack};
  runDetached(openRenewalPlan(host, sub->plan.id, [self](const panel::PlanDetail& detail) {
    if (!self) return;
    // The traffic as the detail arrives (a reload may have run
    // meanwhile) decides whether the reset package is preselected.
    const AccountServices& s = self->o_.services;
    const bool forReset =
        subscriptionStatusOf(self->state_.subscription, s.nowMs(), isStoreEnabled(*s.panel))
            .nearlyUsedUp;
    openPlanPurchaseFor(self, s, detail, forReset);
  }));
}

async::Future<void> SubscriptionCard::confirmStartNextPeriod() {
  auto alive = alive_;
  if (state_.busy) co_return;
  const bool yes = co_await o_.confirmNextPeriod(this);
  if (!yes || !*alive) co_return;
  state_.busy = true;
  redraw();
  std::optional<std::string> failure;
  try {
    co_await o_.services.panel->client().startNewPeriod();
  } catch (...) {
    failure =
        QString::fromStdString(friendlyNetworkError(async::errorText(std::current_exception())))
            .trimmed()
            .toStdString();
  }
  if (!*alive) co_return;
  if (!failure) {
    // The reload reports its own failure on the card; the period has started all the same.
    co_await loadHomeSubscriptionCard(true);
    if (!*alive) co_return;
    if (o_.snack) o_.snack(l10nText("advanceNextPeriodSuccess"));
  } else if (const auto& failed = o_.errorSnack ? o_.errorSnack : o_.snack) {
    failed(*failure);
  }
  state_.busy = false;
  redraw();
}

void SubscriptionCard::redraw() {
  if (state_.loading) {
    stack_->setCurrentIndex(0);
    return;
  }
  if (state_.error) {
    errorText_->setText(QString::fromStdString(*state_.error));
    stack_->setCurrentIndex(1);
    return;
  }
  if (!state_.subscription) {
    stack_->setCurrentIndex(0);
    return;
  }
  const SubscribeInfo& sub = *state_.subscription;
  const Int now = o_.services.nowMs();
  const bool store = isStoreEnabled(*o_.services.panel);
  const SubscriptionStatus st = subscriptionStatusOf(sub, now, store);
  planName_->setText(st.hasPlan || !sub.plan.name.empty() ? QString::fromStdString(sub.plan.name)
                                                          : pageText("noSubscription"));
  expiry_->setText(QString::fromStdString(formatExpiryDate(sub.expiredAt, now)));
  traffic_->setText(
      QString::fromStdString(formatTrafficGb(st.usedBytes) + "/" + formatTrafficGb(st.totalBytes)));
  const QColor primary = palette().color(QPalette::Highlight);
  const QColor error(0xBA, 0x1A, 0x1A);
  const QColor usage = usageColour(st.usage, primary, error, kCardHighUsage);
  setCardTextColour(traffic_, usage);
  bar_->setValue(static_cast<int>(st.ratio * 1000));
  QPalette barPalette = bar_->palette();
  barPalette.setColor(QPalette::Highlight, usage);
  bar_->setPalette(barPalette);
  reset_->setVisible(st.resetLineShown);
  if (st.resetLineShown) reset_->setText(QString::fromStdString(trafficResetText(*sub.resetDay)));
  plan_->setVisible(st.renewShown);
  plan_->setText(QString::fromStdString(st.renewLabel));
  plan_->setAccessibleName(plan_->text());
  setCardTextColour(plan_, st.renewAlarming ? error : primary);
  nextPeriod_->setVisible(offersNextPeriod(sub, now, store));
  nextPeriod_->setEnabled(!state_.busy);
  stack_->setCurrentIndex(2);
}

}  // namespace tessik::app::account
