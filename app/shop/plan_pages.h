#pragma once

// The plans page (the shop window: the panel's plans by category as cards, Buy fetches a plan's
// detail and opens its purchase page) and the plan purchase page (the plan's periods with its
// traffic reset package, a coupon, the summary, and "Buy now", which saves the order and opens
// its payment page).
//
// Threads: the event loop's thread.

#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <map>
#include <memory>
#include <set>
#include <variant>

#include "controls/app_modal.h"
#include "panel/panel_replies.h"
#include "shop/shop_logic.h"
#include "shop/shop_services.h"

namespace tessik::app::shop {

// A plan's content made ready: a feature list, or markup.
struct PlanFeature {
  std::string feature;
  bool support = false;
};
using PlanContent = std::variant<std::vector<PlanFeature>, std::string>;
PlanContent parsePlanContent(const std::string& content);
// The first present price with its period label key; none for a plan without a price.
std::optional<std::pair<Int, const char*>> firstPlanPrice(const Plan& plan);
std::string planTrafficText(std::optional<Int> traffic);
enum class PlanFilter { all, periodic, onetime };
// The pager's page of a category, and back.
int planFilterPage(PlanFilter filter);
PlanFilter planFilterOfPage(int page);
bool planInCategory(const Plan& plan, PlanFilter filter);
// A plan content link opens only when it is a web or mail address.
bool isOpenablePlanLink(const QUrl& url);

// The three category pages side by side, one shown; a change of page slides in 260 ms on the
// ease-out cubic curve.
class CategoryPager : public QWidget {
 public:
  static constexpr int kSlideMs = 260;
  explicit CategoryPager(QWidget* parent = nullptr);
  // `names` name the pages for screen readers: the pager's description is the shown page's
  // name once it has settled, empty while it slides.
  void setPages(std::vector<QWidget*> pages, std::vector<QString> names, int current);
  void slideTo(int page);
  int current() const { return current_; }
  bool sliding() const;
  QWidget* page(int i) const { return pages_.at(static_cast<std::size_t>(i)); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();
  void settled();
  QWidget* strip_;
  std::vector<QWidget*> pages_;
  std::vector<QString> names_;
  int current_ = 0;
  QPointer<QPropertyAnimation> slide_;
};

class PlansPage : public QWidget {
 public:
  explicit PlansPage(ShopServices services, QWidget* parent = nullptr);
  ~PlansPage() override;

  bool loading() const { return loading_; }
  const std::vector<Plan>& plans() const { return all_; }
  // The columns the current category's grid uses.
  int columns() const { return columns_; }
  PlanFilter category() const { return category_; }
  CategoryPager* pager() const { return pager_; }
  void selectCategory(PlanFilter filter);
  // A swipe of the pager: +1 the next category, -1 the previous one.
  void swipeCategory(int step);
  void loadPlanList();
  void refreshPlanList();
  void openPlanFromList(Int planId);
  // The plans benchmark's marks: a load's reply arrived, and the first paint after it.
  std::function<void()> onPlansArrived;
  std::function<void()> onPainted;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  async::Future<void> loadFlow();
  async::Future<void> refreshFlow();
  async::Future<void> openFlow(Int planId);
  void render();
  void checkSegment();
  QWidget* buildCategory(PlanFilter filter);
  QWidget* buildCard(const Plan& plan, int width);

  ShopServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool loading_ = true;
  std::optional<std::string> error_;
  std::vector<Plan> all_;
  std::set<Int> busy_;
  std::map<Int, PlanContent> contents_;
  bool refreshing_ = false;
  PlanFilter category_ = PlanFilter::all;
  int columns_ = 1;
  bool paintPending_ = false;
  QToolButton* refresh_ = nullptr;
  QWidget* body_ = nullptr;
  QWidget* content_ = nullptr;
  CategoryPager* pager_ = nullptr;
  QButtonGroup* segments_ = nullptr;
  // The currency symbol the cards show; a change rebuilds them.
  std::string symbol_;
  panel::BadgeListening sessionSub_;
};

class PlanPurchasePage : public QWidget {
 public:
  PlanPurchasePage(ShopServices services, panel::PlanDetail plan, bool forReset,
                   controls::ModalAnswer<bool> answer, QWidget* parent = nullptr);
  ~PlanPurchasePage() override;

  std::vector<PeriodOption> options() const;
  std::optional<std::string> selectedType() const { return selected_; }
  const std::optional<panel::Coupon>& coupon() const { return coupon_; }
  QLineEdit* couponField() const { return couponField_; }
  QPushButton* buyButton() const { return buy_; }
  QString couponError() const { return couponError_.value_or(QString()); }

  void selectPeriod(const std::string& type);
  void checkCouponCode();
  void buyNow();
  void refreshPlanPurchase();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  async::Future<void> couponFlow();
  async::Future<void> buyFlow();
  async::Future<void> refreshFlow();
  void render();
  void applySelectionRules();

  ShopServices s_;
  panel::PlanDetail plan_;
  bool forReset_;
  controls::ModalAnswer<bool> answer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<std::string> selected_;
  bool checking_ = false;
  std::optional<panel::Coupon> coupon_;
  std::optional<QString> couponError_;
  bool creating_ = false;
  bool refreshing_ = false;
  std::optional<Int> lastRefreshUs_;
  bool firstSelectionScheduled_ = false;
  bool wide_ = false;
  // What the options and prices were built from; a change of either rebuilds the view.
  std::optional<SubscribeInfo> shownInfo_;
  std::string shownSymbol_;
  panel::BadgeListening sessionSub_;
  QToolButton* refresh_ = nullptr;
  QWidget* body_ = nullptr;
  QWidget* content_ = nullptr;
  QLineEdit* couponField_ = nullptr;
  QPushButton* buy_ = nullptr;
};

// Opens the purchase page for a plan over `context` (the account centre and the home card call
// it too; `forReset` for the traffic reset package).
void openPlanPurchasePage(QWidget* context, const ShopServices& services, panel::PlanDetail plan,
                          bool forReset = false);
// The orders page over `context` (the purchase page's "Orders" action); filled by the orders
// page's file.
void openOrdersPage(QWidget* context, const ShopServices& services);

}  // namespace tessik::app::shop
