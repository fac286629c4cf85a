#include "shop/order_payment_page.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "l10n/message_loader.h"
#include "shop/payment_dialogs.h"
#include "shop/shop_logic.h"
#include "shop/shop_widgets.h"
#include "web/web_pages.h"

namespace tessik::app::shop {

OrderPaymentPage::OrderPaymentPage(ShopServices services, OrderPaymentParams params,
                                   controls::ModalAnswer<bool> answer, QWidget* parent)
    : QWidget(parent), s_(std::move(services)), p_(std::move(params)), answer_(std::move(answer)) {
  setObjectName(QStringLiteral("orderPaymentPage"));
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  const TitleBar bar = makeTitleBar(this, shopText("orderPayment"), true);
  refresh_ = bar.refresh;
  auto* backButton = bar.back;
  col->addLayout(bar.layout);
  body_ = new QWidget(this);
  new QVBoxLayout(body_);
  col->addWidget(body_, 1);
  connect(backButton, &QPushButton::clicked, this, [this] { back(); });
  connect(refresh_, &QToolButton::clicked, this, [this] { refreshOrderPayment(); });
  answer_.setOnBack([this] { back(); });
  render();
  runDetached(reloadOrderPayment());
}

OrderPaymentPage::~OrderPaymentPage() {
  *alive_ = false;
}

void OrderPaymentPage::snack(const QString& text, int ms, SnackTone tone) {
  showSnack(this, s_, text, ms, tone);
}

Int OrderPaymentPage::amountToPay() const {
  const Int base = detail_ ? detail_->totalAmount : p_.totalAmount;
  return computeAmountToPay(base, selected_ ? &*selected_ : nullptr);
}

void OrderPaymentPage::render() {
  setRefreshBusy(refresh_, isRefreshing_);
  auto* layout = body_->layout();
  if (content_) {
    content_->hide();
    content_->deleteLater();
  }
  pay_ = nullptr;
  if (isLoading_) {
    content_ = shopLabel(QStringLiteral("…"), body_);
    static_cast<QLabel*>(content_)->setAlignment(Qt::AlignCenter);
    content_->setObjectName(QStringLiteral("orderPaymentLoading"));
  } else if (errorMessage_) {
    content_ = messageView(
        body_, qs(*errorMessage_), [this] { retryOrderPayment(); },
        QStringLiteral("orderPaymentError"));
  } else {
    auto* scroll = new QScrollArea(body_);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(buildContent());
    content_ = scroll;
  }
  layout->addWidget(content_);
}

QWidget* OrderPaymentPage::buildContent() {
  const std::string sym = s_.currencySymbol();
  const auto money = [&](Int cents) { return qs(formatMoney(cents < 0 ? -cents : cents, sym)); };
  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(16, 16, 16, 16);

  // The order information card.
  auto* card = new QFrame(page);
  card->setObjectName(QStringLiteral("orderInfoCard"));
  card->setStyleSheet(
      QStringLiteral("QFrame#orderInfoCard{background:#D6E3FF;border-radius:12px;}"));
  auto* grid = new QGridLayout(card);
  grid->setContentsMargins(16, 16, 16, 16);
  grid->setVerticalSpacing(8);
  grid->addWidget(shopLabel(shopText("orderInfo"), card, true), 0, 0, 1, 2);
  int row = 1;
  const auto addRow = [&](const QString& name, const QString& value, const QString& style,
                          bool bold) {
    auto* l = shopLabel(name, card);
    l->setStyleSheet(QStringLiteral("color:rgba(0,26,65,0.8);"));
    auto* v = shopLabel(value, card, bold);
    v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    if (!style.isEmpty()) v->setStyleSheet(style);
    grid->addWidget(l, row, 0);
    grid->addWidget(v, row, 1);
    ++row;
    return v;
  };
  addRow(shopText("tradeNo"), qs(p_.tradeNo), {}, true);
  if (p_.couponCode) addRow(shopText("couponCode"), qs(*p_.couponCode), {}, true);
  const bool samePrice = p_.originalPrice == p_.totalAmount;
  addRow(
      shopText("originalPrice"), money(p_.originalPrice),
      samePrice ? QString() : QStringLiteral("text-decoration:line-through;color:rgba(0,0,0,0.7);"),
      samePrice);
  const QString green = QStringLiteral("color:#2E7D32;font-weight:bold;");
  if (detail_) {
    if (detail_->surplusAmount.value_or(0) > 0) {
      addRow(shopText("oldPlanDeduction") + ":", "-" + money(*detail_->surplusAmount), green, true);
    }
    if (detail_->discountAmount.value_or(0) > 0) {
      addRow(shopText("couponDeduction"), "-" + money(*detail_->discountAmount), green, true);
    }
    if (detail_->balanceAmount.value_or(0) > 0) {
      addRow(shopText("balanceDeduction"), "-" + money(*detail_->balanceAmount), green, true);
    }
    if (detail_->handlingAmount.value_or(0) > 0) {
      addRow(shopText("handlingAmount"), "+" + money(*detail_->handlingAmount),
             QStringLiteral("color:#B3261E;"), false);
    }
  }
  if (shouldShowAmountToPay(p_.originalPrice, p_.totalAmount, detail_ ? &*detail_ : nullptr)) {
    auto* v = addRow(shopText("amountToPay") + ":", money(amountToPay()),
                     QStringLiteral("color:#1565C0;font-weight:bold;font-size:18px;"), true);
    v->setObjectName(QStringLiteral("amountToPayValue"));
  }
  if (detail_) {
    const Int st = detail_->status;
    const QString color = st == 0   ? QStringLiteral("color:#1565C0;")
                          : st == 2 ? QStringLiteral("color:#C62828;")
                          : st == 3 ? QStringLiteral("color:#2E7D32;")
                                    : QString();
    addRow(shopText("status"), shopText(orderStatusKey(st)), color, false);
  }
  col->addWidget(card);
  col->addSpacing(24);

  // The payment methods.
  col->addWidget(shopLabel(shopText("selectPaymentMethod"), page, true));
  col->addSpacing(12);
  if (methods_.empty()) {
    auto* none = shopLabel(QStringLiteral("⚠ ") + shopText("noPaymentMethod"), page);
    none->setStyleSheet(QStringLiteral(
        "background:rgba(249,222,220,0.5);color:#B3261E;padding:12px;border-radius:8px;"));
    col->addWidget(none);
  } else {
    for (const panel::PaymentMethod& m : methods_) {
      const bool chosen = selected_ && selected_->id == m.id;
      auto* tile = new QPushButton(page);
      tile->setObjectName(QStringLiteral("paymentMethod"));
      tile->setCheckable(true);
      tile->setChecked(chosen);
      tile->setAccessibleName(qs(m.name));
      tile->setStyleSheet(
          chosen ? QStringLiteral(
                       "QPushButton{border:2px solid #1565C0;background:rgba(214,227,255,0.5);"
                       "border-radius:10px;text-align:left;padding:10px;}")
                 : QStringLiteral("QPushButton{border:1px solid rgba(0,0,0,0.3);border-radius:10px;"
                                  "text-align:left;padding:10px;}"));
      QString text = QStringLiteral("▣  ") + qs(m.name);
      if (const auto fee = describeHandlingFee(m, sym)) text += "\n      " + qs(*fee);
      if (chosen) text += QStringLiteral("   ✓");
      tile->setText(text);
      tile->setMinimumHeight(52);
      connect(tile, &QPushButton::clicked, this, [this, m] { choosePaymentMethod(m); });
      col->addWidget(tile);
      col->addSpacing(8);
    }
  }
  col->addSpacing(24);

  pay_ = new QPushButton(page);
  pay_->setObjectName(QStringLiteral("payButton"));
  pay_->setMinimumHeight(50);
  const QString payText = methods_.empty()
                              ? shopText("noPaymentMethod")
                              : shopText("immediatelyPay") + " " + money(amountToPay());
  pay_->setText(payText);
  pay_->setAccessibleName(payText);
  pay_->setStyleSheet(QStringLiteral(
      "QPushButton{background:#1565C0;color:white;border-radius:12px;font-weight:bold;"
      "font-size:16px;} QPushButton:disabled{background:#BDBDBD;}"));
  pay_->setEnabled(selected_.has_value() && !methods_.empty());
  connect(pay_, &QPushButton::clicked, this, [this] { payOrder(); });
  col->addWidget(pay_);
  col->addSpacing(16);

  auto* help = new QFrame(page);
  help->setObjectName(QStringLiteral("paymentInstructions"));
  help->setStyleSheet(
      QStringLiteral("QFrame#paymentInstructions{background:#EEEEEE;border-radius:8px;}"));
  auto* hcol = new QVBoxLayout(help);
  hcol->setContentsMargins(12, 12, 12, 12);
  hcol->addWidget(shopLabel(QStringLiteral("ⓘ ") + shopText("paymentInstructions"), help, true));
  for (const char* key : {"paymentInstructions1", "paymentInstructions2", "paymentInstructions3"}) {
    auto* line = shopLabel(shopText(key), help);
    line->setStyleSheet(QStringLiteral("color:rgba(0,0,0,0.7);font-size:12px;"));
    hcol->addWidget(line);
  }
  col->addWidget(help);
  col->addStretch(1);
  return page;
}

// ---- loading ------------------------------------------------------------------------------

async::Future<void> OrderPaymentPage::reloadOrderPayment() {
  auto detail = loadOrderDetail();
  auto methods = loadPaymentMethods();
  co_await std::move(detail);
  co_await std::move(methods);
}

async::Future<void> OrderPaymentPage::loadOrderDetail() {
  auto alive = alive_;
  try {
    auto reply = co_await s_.client().getOrderDetail(p_.tradeNo);
    if (!*alive) co_return;
    detail_ = std::move(reply);
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    errorMessage_ = shopText("failedGetOrderInfo").toStdString() + failureText(e);
  }
  if (!isLoading_) render();
}

async::Future<void> OrderPaymentPage::loadPaymentMethods() {
  auto alive = alive_;
  try {
    auto list = co_await s_.client().getPaymentMethods();
    if (!*alive) co_return;
    if (list.empty()) {
      isLoading_ = false;
      render();
      snack(shopText("noPaymentMethod"), 2000);
      co_return;
    }
    methods_ = std::move(list);
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    errorMessage_ = shopText("failedGetPaymentMethod").toStdString() + failureText(e);
  }
  isLoading_ = false;
  render();
}

void OrderPaymentPage::retryOrderPayment() {
  isLoading_ = true;
  errorMessage_.reset();
  render();
  runDetached(loadOrderDetail());
  runDetached(loadPaymentMethods());
}

void OrderPaymentPage::refreshOrderPayment() {
  runDetached(refreshFlow());
}

async::Future<void> OrderPaymentPage::refreshFlow() {
  auto alive = alive_;
  if (isRefreshing_ || isPaying_) co_return;
  const Int now = nowUs(*s_.timers);
  if (const auto wait = refreshWaitSeconds(
          lastRefreshUs_ ? std::optional<Int>(now - *lastRefreshUs_) : std::nullopt)) {
    snack(l10n::currentMessages().pleaseWaitSeconds(*wait), 1000);
    co_return;
  }
  isRefreshing_ = true;
  errorMessage_.reset();
  render();
  co_await reloadOrderPayment();
  if (!*alive) co_return;
  isRefreshing_ = false;
  lastRefreshUs_ = nowUs(*s_.timers);
  render();
  if (!errorMessage_) {
    snack(shopText("refreshSuccess"), 1000, SnackTone::success);
  } else {
    snack(l10n::currentMessages().refreshFailed(qs(*errorMessage_)), 2000, SnackTone::failure);
  }
}

void OrderPaymentPage::choosePaymentMethod(const panel::PaymentMethod& method) {
  selected_ = method;
  render();
  if (!detail_) runDetached(loadOrderDetail());
}

// ---- paying -------------------------------------------------------------------------------

void OrderPaymentPage::payOrder() {
  runDetached(payFlow());
}

async::Future<std::optional<bool>> OrderPaymentPage::confirmPlanChange() {
  const QString text =
      shopText(detail_ && detail_->surplusAmount.value_or(0) >= 1 ? "changePlanConfirm"
                                                                  : "changePlanConfirmDesc");
  return showCancelOrderWarning(this, shopText("changePlanConfirmTitle"), text,
                                shopText("confirmChangePlan"), shopText("cancel"));
}

async::Future<void> OrderPaymentPage::payFlow() {
  auto alive = alive_;
  if (isPaying_ || isLoading_) co_return;
  if (!selected_) {
    snack(shopText("selectPaymentMethod"));
    co_return;
  }
  if (detail_ && detail_->type == 3) {
    const auto confirmed = co_await confirmPlanChange();
    if (!*alive || confirmed != true) co_return;
  }
  isLoading_ = true;
  isPaying_ = true;
  render();
  try {
    auto result = co_await s_.client().checkoutOrder(p_.tradeNo, selected_->id);
    if (!*alive) co_return;
    isLoading_ = false;
    isPaying_ = false;
    render();
    const CheckoutAction action = checkoutActionOf(result);
    switch (action.kind) {
      case CheckoutAction::Kind::alreadyPaid:
        onAlreadyPaid();
        break;
      case CheckoutAction::Kind::qrCode:
        showQrPayDialog(action.data);
        break;
      case CheckoutAction::Kind::paymentUrl:
        co_await openPaymentUrl(action.data);
        break;
    }
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    isLoading_ = false;
    isPaying_ = false;
    render();
    snack(shopText("paymentFailed") + ": " + qs(failureText(e)));
  }
}

async::Future<void> OrderPaymentPage::openPaymentUrl(std::string text) {
  auto alive = alive_;
  // Only web addresses are handed to the browser or loaded: a panel that answers with a file
  // or script address opens nothing.
  if (!isLaunchablePaymentUrl(text)) {
    snack(shopText("openPaymentPageFailed") + " " + qs(text));
    co_return;
  }
  const QUrl url(qs(text));
  bool launched = false;
  try {
    launched = s_.launchUrl && s_.launchUrl(url);
  } catch (const std::exception&) {
    launched = false;
  }
  if (!*alive) co_return;
  if (launched) {
    snack(shopText("redirectingToPayment"));
    showQrPayDialog(std::nullopt);
    co_return;
  }
  snack(shopText("openInAppBrowser"), 2000);
  co_await openPaymentWebPage(url);
}

async::Future<void> OrderPaymentPage::openPaymentWebPage(QUrl url) {
  auto alive = alive_;
  // The page runs on the web module, loaded on the first opening; without it the user reads
  // why and pays by the code instead.
  QString error;
  web::WebPages* pages = web::webPages(&error);
  if (!pages) {
    qWarning("in-app payment page unavailable: %s", qUtf8Printable(error));
    snack(shopText("loadingFailed") + QStringLiteral(": ") + error);
    showQrPayDialog(std::nullopt);
    co_return;
  }
  const std::optional<bool> done = co_await pages->openPaymentPage(this, url);
  if (!*alive) co_return;
  if (done != true) {
    showQrPayDialog(std::nullopt);
    co_return;
  }
  // A success address or the user's word is no proof: the panel decides.
  const Int status = co_await checkOrderStatus(p_.tradeNo, true);
  if (!*alive) co_return;
  if (isPaidStatus(status)) {
    onPaymentSucceeded();
  } else {
    showQrPayDialog(std::nullopt);
  }
}

void OrderPaymentPage::showQrPayDialog(std::optional<std::string> text) {
  QrPayCalls calls;
  QPointer<OrderPaymentPage> self(this);
  calls.onPaymentSucceeded = [self] {
    if (self) self->onPaymentSucceeded();
  };
  calls.cancelOrder = [self]() -> async::Future<bool> {
    async::Promise<bool> none;
    if (!self) {
      none.set(false);
      return none.future();
    }
    return self->cancelOrderOnPaymentPage();
  };
  calls.checkStatus = [self](std::string tradeNo) -> async::Future<Int> {
    if (!self) {
      async::Promise<Int> none;
      none.set(-2);
      return none.future();
    }
    return self->checkOrderStatus(std::move(tradeNo), true);
  };
  openQrPayDialog(this, s_, p_.tradeNo, std::move(text), std::move(calls));
}

// ---- success ------------------------------------------------------------------------------

void OrderPaymentPage::showBuySuccessLater(std::optional<QString> text) {
  QPointer<QWidget> window = this->window();
  ShopServices s = s_;
  const QString message = text.value_or(shopText("buySuccess"));
  s_.timers->start(500, [window, s, message] {
    if (window) showSnack(window, s, message, 4000, SnackTone::success);
  });
}

void OrderPaymentPage::onAlreadyPaid() {
  snack(shopText("paymentSuccess"));
  if (s_.toggleAccountRefresh) s_.toggleAccountRefresh();
  if (s_.setPageLabel) s_.setPageLabel(PageLabel::dashboard);
  auto alive = alive_;
  QPointer<OrderPaymentPage> self(this);
  s_.timers->start(1000, [self] {
    if (!self) return;
    self->showBuySuccessLater(std::nullopt);
    pageStack().popAll();
  });
}

void OrderPaymentPage::onPaymentSucceeded() {
  if (s_.toggleAccountRefresh) s_.toggleAccountRefresh();
  if (s_.setPageLabel) s_.setPageLabel(PageLabel::dashboard);
  showBuySuccessLater(std::nullopt);
  pageStack().popAll();
}

void OrderPaymentPage::onOrderStatusPaid() {
  if (s_.toggleAccountRefresh) s_.toggleAccountRefresh();
  if (s_.setPageLabel) s_.setPageLabel(PageLabel::dashboard);
  QPointer<OrderPaymentPage> self(this);
  s_.timers->start(2000, [self] {
    if (!self) return;
    self->showBuySuccessLater(shopText("buySuccessDesc"));
    pageStack().popAll();
  });
}

// ---- status and cancellation --------------------------------------------------------------

async::Future<Int> OrderPaymentPage::checkOrderStatus(std::string tradeNo, bool quiet) {
  auto alive = alive_;
  if (isPaying_) co_return -2;
  if (!quiet) {
    isLoading_ = true;
    render();
  }
  try {
    const Int status = co_await s_.client().checkOrder(tradeNo);
    if (!*alive) co_return -2;
    if (!quiet) {
      isLoading_ = false;
      render();
      co_await loadOrderDetail();
      if (!*alive) co_return status;
      showOrderStatusResult(status);
    }
    co_return status;
  } catch (const std::exception& e) {
    if (!*alive) co_return -2;
    if (!quiet) {
      isLoading_ = false;
      render();
    }
    snack(shopText("checkOrderStatusFailed") + ": " + qs(failureText(e)));
    co_return -2;
  }
}

void OrderPaymentPage::showOrderStatusResult(Int status) {
  const char* key = status == 0   ? "orderPaidWaiting"
                    : status == 1 ? "orderPaidSuccess"
                    : status == 2 ? "orderCanceled"
                    : status == 3 ? "orderCompleted"
                    : status == 4 ? "orderDeduction"
                                  : "orderStatusUpdated";
  snack(shopText(key));
  if (isPaidStatus(status)) onOrderStatusPaid();
}

async::Future<bool> OrderPaymentPage::cancelOrderOnPaymentPage() {
  auto alive = alive_;
  isLoading_ = true;
  render();
  try {
    const bool cancelled = co_await s_.client().cancelOrder(p_.tradeNo);
    if (!*alive) co_return false;
    isLoading_ = false;
    render();
    if (!cancelled) {
      snack(shopText("orderCancelFailed"));
      co_return false;
    }
    snack(shopText("orderCanceled"));
    QPointer<OrderPaymentPage> self(this);
    s_.timers->start(300, [self] {
      if (self) self->answer_.close(false);
    });
    co_return true;
  } catch (const std::exception& e) {
    if (!*alive) co_return false;
    isLoading_ = false;
    render();
    snack(shopText("cancelOrderFailed") + ": " + qs(failureText(e)));
    co_return false;
  }
}

void OrderPaymentPage::back() {
  if (isLoading_ || errorMessage_) {
    answer_.dismiss();
    return;
  }
  runDetached(onOrderPaymentPop());
}

async::Future<void> OrderPaymentPage::onOrderPaymentPop() {
  auto alive = alive_;
  const bool leave = co_await canLeaveOrderPayment();
  if (leave && *alive) answer_.dismiss();
}

async::Future<bool> OrderPaymentPage::canLeaveOrderPayment() {
  auto alive = alive_;
  if (isLoading_ || isPaying_) co_return false;
  if (!detail_) co_return true;
  if (detail_->status != 0) co_return true;
  const auto confirmed = co_await controls::showAppModal<bool>(
      this, [](QWidget* parent, const controls::ModalAnswer<bool>& a) {
        auto* body = shopLabel(shopText("cancelOrderDesc"), nullptr);
        auto* stay = new QPushButton(shopText("confirmReturn"));
        stay->setAccessibleName(shopText("confirmReturn"));
        auto* go = new QPushButton(shopText("continueCancel"));
        go->setAccessibleName(shopText("continueCancel"));
        QObject::connect(stay, &QPushButton::clicked, [a] { a.close(false); });
        QObject::connect(go, &QPushButton::clicked, [a] { a.close(true); });
        auto* card = controls::makeDialogCard(
            parent, QStringLiteral("⚠ ") + shopText("cancelOrderConfirm"), body, {stay, go});
        card->setObjectName(QStringLiteral("leaveOrderDialog"));
        return card;
      });
  if (!*alive || confirmed != true) co_return false;
  co_return co_await cancelOrderOnLeave();
}

async::Future<bool> OrderPaymentPage::cancelOrderOnLeave() {
  auto alive = alive_;
  try {
    const bool cancelled = co_await s_.client().cancelOrder(p_.tradeNo);
    if (!*alive) co_return false;
    snack(shopText(cancelled ? "orderCanceled" : "orderCancelFailed"));
    co_return cancelled;
  } catch (const std::exception& e) {
    if (*alive) snack(shopText("cancelOrderFailed") + ": " + qs(failureText(e)));
    co_return false;
  }
}

void openOrderPaymentPage(QWidget* context, const ShopServices& services,
                          OrderPaymentParams params) {
  auto answer =
      pageStack().push<bool>(context, [&](QWidget* parent, const controls::ModalAnswer<bool>& a) {
        return new OrderPaymentPage(services, std::move(params), a, parent);
      });
  answer.then([](const async::Future<std::optional<bool>>& f) {
    if (f.failed()) f.ignoreFailure();
  });
}

}  // namespace tessik::app::shop
