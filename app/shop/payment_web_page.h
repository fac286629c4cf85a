#pragma once

// The in-app payment page: the panel's payment address in the app's web view when the
// desktop's browser cannot be opened. It closes with true once a success address was seen (or
// the user says the payment is done) and with false when the user gives up; it never asks the
// panel itself. Back walks the page's own history first, then asks.
//
// Threads: the event loop's thread.

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <memory>

#include "controls/app_modal.h"
#include "shop/shop_services.h"

namespace tessik::app::shop {

class PaymentWebPage : public QWidget {
 public:
  PaymentWebPage(QUrl url, controls::ModalAnswer<bool> answer, QWidget* parent = nullptr);
  ~PaymentWebPage() override;

  QWebEngineView* view() const { return view_; }
  QPushButton* backButton() const { return back_; }
  bool loading() const { return loading_; }
  QString errorText() const { return error_; }
  bool paid() const { return paid_; }

  void handleBack();
  void retry();
  // A success address closes the page with true, once.
  void checkPaymentSuccessUrl(const QString& url);

 private:
  async::Future<void> askOnBack();
  void render();
  controls::ModalAnswer<bool> answer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool loading_ = true;
  QString error_;
  bool paid_ = false;
  double progress_ = 0;
  QWebEngineView* view_;
  QProgressBar* bar_;
  QWidget* errorView_;
  QLabel* errorLabel_;
  QLabel* spinner_;
  QPushButton* back_;
};

// Pushes the page for `url` over `context`; true when paid.
async::Future<std::optional<bool>> openPaymentWebPage(QWidget* context, const QUrl& url);

}  // namespace tessik::app::shop
