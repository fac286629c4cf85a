#pragma once

// The payment dialogs: the question asked when the in-app payment page is left without a
// detected success (paid, leave or stay), the scan-to-pay dialog in its QR and confirmation
// modes with its "I have paid" check and "Think again" cancellation, and the cancel warning.
//
// Threads: the event loop's thread.

#include <QLabel>
#include <QPushButton>
#include <functional>
#include <memory>
#include <optional>

#include "controls/app_modal.h"
#include "shop/qr_code.h"
#include "shop/shop_services.h"

namespace tessik::app::shop {

enum class PaymentConfirmChoice { paid, leave, cancel };
// None when dismissed by a tap outside.
async::Future<std::optional<PaymentConfirmChoice>> showPaymentConfirmDialog(QWidget* context);

// True: confirm, false: cancel, none: dismissed.
async::Future<std::optional<bool>> showCancelOrderWarning(QWidget* context, const QString& title,
                                                          const QString& message,
                                                          const QString& confirmText,
                                                          const QString& cancelText);

struct QrPayCalls {
  // After the dialog has closed itself, once it has seen the order paid.
  std::function<void()> onPaymentSucceeded;
  // After the dialog closed itself on a confirmed cancellation.
  std::function<async::Future<bool>()> cancelOrder;
  // The order's status (quiet), -2 when no check was made or it failed.
  std::function<async::Future<Int>(std::string tradeNo)> checkStatus;
};

class QrPayDialog : public QWidget {
 public:
  // `qrText` set: QR mode; none: confirmation mode.
  QrPayDialog(ShopServices services, std::string tradeNo, std::optional<std::string> qrText,
              QrPayCalls calls, controls::ModalAnswer<bool> answer, QWidget* parent = nullptr);
  ~QrPayDialog() override;

  QPushButton* paidButton() const { return paid_; }
  QPushButton* thinkAgainButton() const { return thinkAgain_; }
  QrView* qrView() const { return qr_; }
  QWidget* qrArea() const { return qrArea_; }
  QString statusText() const { return status_->text(); }
  int countdown() const { return countdown_; }

  void confirmPaid();
  void thinkAgain();

 private:
  async::Future<void> confirmPaidFlow();
  async::Future<void> thinkAgainFlow();
  void startPaidButtonCountdown();
  void tick();
  void render();
  void close();

  ShopServices s_;
  std::string tradeNo_;
  bool qrMode_;
  QrPayCalls calls_;
  controls::ModalAnswer<bool> answer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool checking_ = false;
  bool countdownStarted_ = false;
  int countdown_ = 0;
  Timers::Id timer_ = 0;
  std::optional<QString> statusMessage_;
  QrView* qr_ = nullptr;
  QWidget* qrArea_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* paid_ = nullptr;
  QPushButton* thinkAgain_ = nullptr;
};

// Opens the dialog over `context`; a tap outside does not close it.
void openQrPayDialog(QWidget* context, const ShopServices& services, std::string tradeNo,
                     std::optional<std::string> qrText, QrPayCalls calls);

}  // namespace tessik::app::shop
