#pragma once

// The orders page: the user's orders as the panel sends them, one card each, with the trade
// number to copy and, for an order waiting for payment, Cancel and Pay. It publishes the count
// of orders waiting for payment (the account centre's badge).
//
// Threads: the event loop's thread.

#include <QWidget>
#include <map>
#include <memory>

#include "model/panel_records.h"
#include "shop/shop_services.h"

namespace tessik::app::shop {

// "yyyy-MM-dd HH:mm:ss" in local time of a panel timestamp (seconds or milliseconds).
QString formatOrderTime(Int timestamp);

class OrdersPage : public QWidget {
 public:
  explicit OrdersPage(ShopServices services, QWidget* parent = nullptr);
  ~OrdersPage() override;

  bool loading() const { return loading_; }
  const std::vector<Order>& orders() const { return orders_; }
  const std::optional<std::string>& errorText() const { return error_; }
  void loadOrderList(bool silent = false);
  void cancelOrderFromList(const Order& order);
  // Runs with the count of orders waiting for payment after each successful load.
  std::function<void(Int)> onPendingCount;

 private:
  async::Future<void> loadFlow(bool silent);
  async::Future<void> cancelFlow(Order order);
  void render();

  ShopServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool loading_ = true;
  std::optional<std::string> error_;
  std::vector<Order> orders_;
  std::map<std::string, bool> cancelling_;
  QWidget* content_ = nullptr;
};

}  // namespace tessik::app::shop
