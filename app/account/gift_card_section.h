#pragma once

// The account centre's gift-card row: a collapsible "Redeem gift card" panel with the code field
// and the Redeem button. The code goes trimmed to the panel's redemption the remote
// configuration's "exchange" names (2: the code endpoint, else the gift-card one); a refusal
// keeps the typed code, a success empties it and runs the on-redeemed operation.
//
// Threads: the event loop's thread.

#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "account/account_services.h"

namespace tessik::app::account {

class GiftCardSection : public QWidget {
 public:
  struct Options {
    panel::PanelServices* panel = nullptr;
    // The remote "exchange" value now (0 without a configuration).
    std::function<Int()> exchangeMode;
    // A 4-second snack message.
    std::function<void(const QString&)> snack;
    std::function<void()> onRedeemed;
  };
  GiftCardSection(Options options, QWidget* parent = nullptr);
  ~GiftCardSection() override;

  async::Future<void> redeemGiftCardFromDialog();

  QLineEdit* codeField() const { return code_; }
  QPushButton* redeemButton() const { return redeem_; }
  bool expanded() const { return expanded_; }
  void setExpanded(bool expanded);
  bool submitting() const { return submitting_; }

 private:
  void refresh();

  Options o_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool expanded_ = false;
  bool submitting_ = false;
  QToolButton* header_ = nullptr;
  QWidget* body_ = nullptr;
  QLineEdit* code_ = nullptr;
  QPushButton* redeem_ = nullptr;
};

}  // namespace tessik::app::account
