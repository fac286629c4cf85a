#pragma once

// The account centre ("My"): the loading view, the error view with Retry and Logout, "No
// message" without data, else the user card (avatar, e-mail with its mask toggle, plan,
// expiry, traffic with its bar, devices, reset line, the renew button) and the Logout card
// with its confirmation. The work is the flows of account_centre.h.
//
// Threads: the event loop's thread.

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>
#include <memory>

#include "account/account_centre.h"
#include "account/gift_card_section.h"
#include "account/help_support_card.h"

namespace tessik::app::account {

// A page that another area brings, as a titled sheet 450 wide over `context`.
void openTitledPlaceholder(QWidget* context, const QString& title);
// The plan's purchase page through the services' opener, else its titled sheet.
void openPlanPurchaseFor(QWidget* context, const AccountServices& services,
                         const panel::PlanDetail& plan, bool forReset);

// Where a renewal starts: the page or card under whose modal the plan's detail loads.
struct RenewalHost {
  QWidget* widget = nullptr;
  AccountServices services;
  std::function<void(const std::string&)> snack;
  // An expired login logs out (the account centre); else it is one more failure (the card).
  bool expiredLoginLogsOut = true;
  // The failure's message, in the error colour; `snack` when none.
  std::function<void(const std::string&)> errorSnack;
};
// Loads the plan's detail under a modal that closes on every path (also when the host has gone
// meanwhile), then `open` with it while the host is there, or the failure's message.
async::Future<void> openRenewalPlan(RenewalHost host, Int planId,
                                    std::function<void(const panel::PlanDetail&)> open);

class AccountCentrePage : public QWidget {
 public:
  AccountCentrePage(AccountCentre::Options options, QWidget* parent = nullptr);
  ~AccountCentrePage() override;

  AccountCentre& centre() { return *centre_; }
  // The view shown: 0 loading, 1 error, 2 no message, 3 the cards.
  int shownView() const { return stack_->currentIndex(); }
  QLabel* emailLabel() const { return email_; }
  QLabel* errorLabel() const { return errorText_; }
  QPushButton* renewButton() const { return renew_; }
  QLabel* trafficLabel() const { return traffic_; }
  QLabel* expiryLabel() const { return expiry_; }
  GiftCardSection* giftCard() const { return giftCard_; }
  HelpSupportCard* helpCard() const { return help_; }

 private:
  void redraw();
  void confirmLogout();
  QWidget* buildUserCard();
  QWidget* buildLogoutCard();
  QWidget* buildHelpCard(QWidget* parent);
  // A page that another area brings: its titled sheet, 450 wide.
  void openTitledPage(const std::string& titleKey);
  void openCustomerService();
  // The renew button: the plans page without a plan, else the plan's purchase.
  void onAccountPlanButton();

 public:
  // Loads the plan's detail under a modal that closes on every path (also when the page has
  // gone meanwhile), then the purchase, or the failure's message.
  async::Future<void> openRenewalPlan(Int planId);

 private:
  AccountServices s_;
  std::unique_ptr<AccountCentre> centre_;
  bool showFullEmail_ = true;
  QStackedWidget* stack_ = nullptr;
  QLabel* errorText_ = nullptr;
  QLabel* avatar_ = nullptr;
  QLabel* email_ = nullptr;
  QPushButton* eye_ = nullptr;
  QLabel* plan_ = nullptr;
  QLabel* expiry_ = nullptr;
  QLabel* traffic_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* devices_ = nullptr;
  QLabel* reset_ = nullptr;
  QPushButton* renew_ = nullptr;
  GiftCardSection* giftCard_ = nullptr;
  HelpSupportCard* help_ = nullptr;
  state::Subscription layoutSub_;
};

}  // namespace tessik::app::account
