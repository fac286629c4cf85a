#include "shop/orders_page.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "controls/adaptive.h"
#include "shop/order_payment_page.h"
#include "shop/plan_pages.h"
#include "shop/shop_logic.h"
#include "shop/shop_widgets.h"

namespace tessik::app::shop {

namespace {

QLabel* line(const QString& t, QWidget* parent, bool bold = false) {
  auto* l = shopLabel(t, parent, bold);
  l->setWordWrap(false);
  return l;
}

}  // namespace

QString formatOrderTime(Int timestamp) {
  constexpr Int kLimit = 8'640'000'000'000'000;
  Int ms = std::abs(timestamp) <= 99'999'999'999 ? timestamp * 1000 : timestamp;
  ms = std::clamp(ms, -kLimit, kLimit);
  return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

OrdersPage::OrdersPage(ShopServices services, QWidget* parent)
    : QWidget(parent), s_(std::move(services)) {
  setObjectName(QStringLiteral("ordersPage"));
  new QVBoxLayout(this);
  layout()->setContentsMargins(0, 0, 0, 0);
  render();
  loadOrderList();
}

OrdersPage::~OrdersPage() {
  *alive_ = false;
}

void OrdersPage::loadOrderList(bool silent) {
  runDetached(loadFlow(silent));
}

async::Future<void> OrdersPage::loadFlow(bool silent) {
  auto alive = alive_;
  if (!silent) {
    loading_ = true;
    error_.reset();
    render();
  }
  try {
    auto reply = co_await s_.client().getOrders();
    if (!*alive) co_return;
    orders_ = std::move(reply.data);
    if (!silent) loading_ = false;
    error_.reset();
    render();
    const Int pending =
        std::count_if(orders_.begin(), orders_.end(), [](const Order& o) { return o.status == 0; });
    s_.panel->session().badges.pendingOrderCount.set(pending);
    if (onPendingCount) onPendingCount(pending);
  } catch (const std::exception& e) {
    if (!*alive || silent) co_return;
    error_ = shopText("failedGetOrderInfo").toStdString() + failureText(e);
    loading_ = false;
    render();
  }
}

void OrdersPage::cancelOrderFromList(const Order& order) {
  runDetached(cancelFlow(order));
}

async::Future<void> OrdersPage::cancelFlow(Order order) {
  auto alive = alive_;
  if (cancelling_.count(order.tradeNo)) co_return;
  cancelling_[order.tradeNo] = true;
  render();
  try {
    const bool cancelled = co_await s_.client().cancelOrder(order.tradeNo);
    if (!*alive) co_return;
    cancelling_.erase(order.tradeNo);
    render();
    if (cancelled) {
      showSnack(this, s_, shopText("orderCancelSuccess"));
      co_await loadFlow(false);
    } else {
      showSnack(this, s_, shopText("orderCancelFailed"));
    }
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    cancelling_.erase(order.tradeNo);
    render();
    showSnack(this, s_, shopText("orderCancelFailed") + ": " + qs(failureText(e)));
  }
}

void OrdersPage::render() {
  if (content_) {
    content_->hide();
    content_->deleteLater();
  }
  const std::string sym = s_.currencySymbol();
  if (QWidget* state = stateView(
          this, loading_, error_, orders_.empty(), shopText("noOrderRecord"),
          [this] { loadOrderList(); }, QStringLiteral("ordersMessage"))) {
    content_ = state;
    layout()->addWidget(content_);
    return;
  }
  QVBoxLayout* col = nullptr;
  QWidget* scroll = scrollingColumn(this, col);
  DragGestures::install(scroll, [this] { loadOrderList(); });
  QWidget* inner = col->parentWidget();
  for (const Order& o : orders_) {
    auto* card = new QFrame(inner);
    card->setObjectName(QStringLiteral("orderCard"));
    card->setStyleSheet(
        QStringLiteral("QFrame#orderCard{border:1px solid rgba(0,0,0,0.15);border-radius:12px;}"));
    auto* c = new QVBoxLayout(card);
    const QString color = o.status == 0                      ? QStringLiteral("#1565C0")
                          : isPaidStatus(o.status)           ? QStringLiteral("#2E7D32")
                          : (o.status == 2 || o.status == 4) ? QStringLiteral("#757575")
                                                             : QStringLiteral("#EF6C00");
    const QString icon = o.status == 0   ? QStringLiteral("◔")
                         : o.status == 2 ? QStringLiteral("✘")
                         : o.status == 3 ? QStringLiteral("✔")
                                         : QStringLiteral("⚙");
    auto* head = new QHBoxLayout;
    auto* ic = line(icon, card);
    ic->setStyleSheet("color:" + color + ";");
    head->addWidget(ic);
    auto* name = line(qs(o.plan ? o.plan->name : unknownPlanName()), card, true);
    head->addWidget(name, 1);
    auto* chip = line(shopText(orderStatusKey(o.status)), card);
    chip->setStyleSheet("color:" + color + ";border-radius:8px;padding:2px 8px;border:1px solid " +
                        color + ";");
    head->addWidget(chip);
    c->addLayout(head);
    auto* amountRow = new QHBoxLayout;
    amountRow->addWidget(line(shopText(orderPeriodKey(o.period)), card), 1);
    amountRow->addWidget(line(qs(formatMoney(o.totalAmount, sym)), card, true));
    c->addLayout(amountRow);
    auto* copy = new QPushButton(shopText("tradeNo") + ": " + qs(o.tradeNo) + "  ⧉", card);
    copy->setFlat(true);
    copy->setObjectName(QStringLiteral("copyTradeNo"));
    copy->setAccessibleName(shopText("tradeNo") + " " + qs(o.tradeNo));
    connect(copy, &QPushButton::clicked, this, [this, t = o.tradeNo] {
      if (s_.setClipboard) s_.setClipboard(qs(t));
      showSnack(this, s_, shopText("copyTradeNo"), 1000);
    });
    c->addWidget(copy, 0, Qt::AlignLeft);
    c->addWidget(line(shopText("createTime") + formatOrderTime(o.createdAt), card));
    if (o.paidAt) c->addWidget(line(shopText("paidTime") + formatOrderTime(*o.paidAt), card));
    if (o.status == 0) {
      auto* buttons = new QHBoxLayout;
      buttons->addStretch(1);
      const bool busy = cancelling_.count(o.tradeNo) != 0;
      auto* cancel = new QPushButton(
          (busy ? QStringLiteral("… ") : QStringLiteral("✘ ")) + shopText("cancel"), card);
      cancel->setAccessibleName(shopText("cancel") + " " + qs(o.tradeNo));
      cancel->setEnabled(!busy);
      auto* pay = new QPushButton(QStringLiteral("▣ ") + shopText("pay"), card);
      pay->setAccessibleName(shopText("pay") + " " + qs(o.tradeNo));
      connect(cancel, &QPushButton::clicked, this, [this, o] { cancelOrderFromList(o); });
      connect(pay, &QPushButton::clicked, this, [this, o] {
        openOrderPaymentPage(
            this, s_,
            {o.tradeNo, std::nullopt, o.totalAmount + o.discountAmount.value_or(0), o.totalAmount});
      });
      buttons->addWidget(cancel);
      buttons->addWidget(pay);
      c->addLayout(buttons);
    }
    col->addWidget(card);
  }
  col->addStretch(1);
  content_ = scroll;
  layout()->addWidget(content_);
}

void openOrdersPage(QWidget* context, const ShopServices& services) {
  openSheetPage(context, shopText("orders"), [&services](const controls::ModalAnswer<bool>&) {
    return SheetPage{new OrdersPage(services), {}};
  });
}

}  // namespace tessik::app::shop
