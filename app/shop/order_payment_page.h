#pragma once

// The order payment page: one order's summary, the panel's payment methods with their
// handling fees, the pay button and the instructions; the checkout and what follows it (already
// paid, a QR code to scan, or a payment address for the desktop's browser with the in-app page
// as the fallback); the status check the payment dialog asks for; the cancellation; and the
// question when the page is left while the order waits for payment. A payment seen to succeed
// reloads the account, shows the dashboard and closes every shop page.
//
// Threads: the event loop's thread.

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <memory>
#include <optional>

#include "controls/app_modal.h"
#include "panel/panel_replies.h"
#include "shop/shop_services.h"

namespace tessik::app::shop {

struct OrderPaymentParams {
  std::string tradeNo;
  std::optional<std::string> couponCode;
  Int originalPrice = 0;
  Int totalAmount = 0;
};

class OrderPaymentPage : public QWidget {
 public:
  OrderPaymentPage(ShopServices services, OrderPaymentParams params,
                   controls::ModalAnswer<bool> answer, QWidget* parent = nullptr);
  ~OrderPaymentPage() override;

  bool isLoading() const { return isLoading_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  const std::vector<panel::PaymentMethod>& paymentMethods() const { return methods_; }
  const std::optional<panel::OrderDetail>& orderDetail() const { return detail_; }
  QPushButton* payButton() const { return pay_; }
  QToolButton* refreshButton() const { return refresh_; }
  Int amountToPay() const;

  void choosePaymentMethod(const panel::PaymentMethod& method);
  void payOrder();
  void refreshOrderPayment();
  void retryOrderPayment();
  // Back in the content state asks first while the order waits for payment.
  void back();
  async::Future<Int> checkOrderStatus(std::string tradeNo, bool quiet);

 private:
  async::Future<void> reloadOrderPayment();
  async::Future<void> loadOrderDetail();
  async::Future<void> loadPaymentMethods();
  async::Future<void> refreshFlow();
  async::Future<void> payFlow();
  async::Future<void> openPaymentUrl(std::string text);
  async::Future<void> openPaymentWebPage(QUrl url);
  async::Future<bool> cancelOrderOnPaymentPage();
  async::Future<void> onOrderPaymentPop();
  async::Future<bool> canLeaveOrderPayment();
  async::Future<bool> cancelOrderOnLeave();
  async::Future<std::optional<bool>> confirmPlanChange();
  void showQrPayDialog(std::optional<std::string> text);
  void onAlreadyPaid();
  void onPaymentSucceeded();
  void onOrderStatusPaid();
  void showOrderStatusResult(Int status);
  // Shows the success message on the window 500 ms later, when the shop pages are gone.
  void showBuySuccessLater(std::optional<QString> text);
  void snack(const QString& text, int ms = 4000, SnackTone tone = SnackTone::plain);
  void render();
  QWidget* buildContent();

  ShopServices s_;
  OrderPaymentParams p_;
  controls::ModalAnswer<bool> answer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool isLoading_ = true;
  std::optional<std::string> errorMessage_;
  std::vector<panel::PaymentMethod> methods_;
  std::optional<panel::OrderDetail> detail_;
  std::optional<panel::PaymentMethod> selected_;
  bool isPaying_ = false;
  bool isRefreshing_ = false;
  std::optional<Int> lastRefreshUs_;
  QToolButton* refresh_ = nullptr;
  QWidget* body_ = nullptr;
  QWidget* content_ = nullptr;
  QPushButton* pay_ = nullptr;
};

// Pushes the page over `context`.
void openOrderPaymentPage(QWidget* context, const ShopServices& services,
                          OrderPaymentParams params);

}  // namespace tessik::app::shop
