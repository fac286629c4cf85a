#pragma once

// The home page's subscription card: the plan, its expiry, the traffic used of the total with
// its bar, the reset day, the plan button (buy, renew or the reset package) and, once the
// traffic of a plan that allows it is used up, "Start next period early". It shows the account
// data the app already holds without asking the panel, else loads it (a failure with Retry);
// every load keeps the plan status that Start obeys current, and an account refresh anywhere
// in the app reloads it.
//
// Threads: the event loop's thread.

#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/account_services.h"
#include "model/panel_records.h"
#include "model/state.h"

namespace tessik::app::account {

struct SubscriptionCardState {
  std::optional<SubscribeInfo> subscription;
  bool loading = true;
  std::optional<std::string> error;
  bool busy = false;
};

// Whether the card offers "Start next period early": the subscription allows a new period, the
// shop is on, a plan runs and has not expired, and its traffic is used up.
bool offersNextPeriod(const SubscribeInfo& info, Int nowMillis, bool storeEnabled);

class SubscriptionCard : public QFrame {
 public:
  struct Options {
    AccountServices services;
    // A 4-second snack message.
    std::function<void(const std::string&)> snack;
    // The confirmation of "Start next period early"; the app's dialog by default (tests answer
    // it themselves).
    std::function<async::Future<bool>(QWidget* over)> confirmNextPeriod;
    // A 4-second snack message in the error colour (the card's failures); `snack` when none.
    std::function<void(const std::string&)> errorSnack;
  };
  SubscriptionCard(Options options, QWidget* parent = nullptr);
  ~SubscriptionCard() override;

  async::Future<void> initHomeSubscriptionCard();
  async::Future<void> loadHomeSubscriptionCard(bool immediate = false);
  void updateCardPlanStatus();
  void onCardPlanButton();
  async::Future<void> confirmStartNextPeriod();

  const SubscriptionCardState& state() const { return state_; }
  // 0 loading, 1 the error with Retry, 2 the subscription.
  int shownView() const { return stack_->currentIndex(); }
  QLabel* trafficLabel() const { return traffic_; }
  QLabel* expiryLabel() const { return expiry_; }
  QLabel* errorLabel() const { return errorText_; }
  QPushButton* planButton() const { return plan_; }
  QPushButton* nextPeriodButton() const { return nextPeriod_; }

 private:
  void apply(bool immediate, std::function<void()> change);
  void redraw();

  Options o_;
  SubscriptionCardState state_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  state::Subscription refreshTrigger_;
  QStackedWidget* stack_ = nullptr;
  QLabel* errorText_ = nullptr;
  QLabel* planName_ = nullptr;
  QLabel* expiry_ = nullptr;
  QLabel* traffic_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* reset_ = nullptr;
  QPushButton* plan_ = nullptr;
  QPushButton* nextPeriod_ = nullptr;
};

}  // namespace tessik::app::account
