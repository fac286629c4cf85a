// The purchase road against the stand-in panel (tests/panel/standin.py) on loopback: plans ->
// Buy -> a period with a coupon -> Buy now -> the payment page -> checkout, paid by a QR code
// (its dialog decoded by zbarimg) or in the desktop's browser, the status check before any
// success, the leave question, and the orders and invitations pages. Page timers run on a fake
// clock; the panel answers over real HTTP.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QProcess>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTest>

#include "model/qt_post.h"
#include "panel/standin_testing.h"
#include "shop/invite_page.h"
#include "shop/order_payment_page.h"
#include "shop/orders_page.h"
#include "shop/payment_dialogs.h"
#include "shop/plan_pages.h"
#include "testing/test_util.h"
#include "web/web_pages.h"

namespace tessik::app::shop {
namespace {

using app::testing::waitFor;

Json plan(Int id, const std::string& name, Json extra = Json::object()) {
  Json p{{"id", id},   {"group_id", 1},          {"name", name},    {"show", 1},
         {"renew", 1}, {"transfer_enable", 100}, {"created_at", 1}, {"updated_at", 1}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

class ShopBench {
 public:
  ShopBench() {
    standIn = app::testing::StandIn::start();
    if (!standIn) return;
    prefs = std::make_unique<Preferences>(dir.file("prefs.json"), eventLoopPost());
    panel::PanelServices::Options o;
    o.preferences = prefs.get();
    o.secrets = &secrets;
    o.settings.configSources = {standIn->origin() + "/cfg"};
    o.settings.connectivityUrl = "http://127.0.0.1:9/generate_204";
    services = std::make_unique<panel::PanelServices>(o);
    services->client().setApiBaseUrlValue(standIn->origin() + "/api/v1");
    services->client().setTokenValue("TOKEN");
    window.resize(1000, 760);
    window.show();
  }
  ~ShopBench() {
    pageStack().popAll();
    services.reset();
  }
  ShopServices shop() {
    ShopServices s;
    s.container = &c;
    s.panel = services.get();
    s.timers = timers;
    s.launchUrl = [this](const QUrl& u) {
      launched.push_back(u.toString().toStdString());
      return launcherPresent;
    };
    s.setClipboard = [this](const QString& t) { clipboard = t; };
    s.nowMs = [] { return Int{1'750'000'000'000}; };
    s.setPageLabel = [this](PageLabel l) { labels.push_back(l); };
    s.toggleAccountRefresh = [this] { ++accountRefreshes; };
    s.downloadsDirPath = [this] { return QString::fromStdString(dir.path()); };
    s.chooseSavePath = [this](const QString& d, const QString& name) {
      async::Promise<std::optional<QString>> p;
      if (savePath) {
        p.set(QDir(d).filePath(name));
      } else {
        p.set(std::nullopt);
      }
      return p.future();
    };
    return s;
  }
  void route(const std::string& key, Json json) {
    standIn->route("" + key, Json{{"json", std::move(json)}});
  }
  std::vector<Json> requests(const std::string& key) { return standIn->requests(key); }
  // The topmost surface of a kind over the window.
  template <class W>
  W* top(const char* name = nullptr) {
    W* found = nullptr;
    // The pages carry no meta-object of their own: find them by their C++ type.
    for (QWidget* any : window.findChildren<QWidget*>()) {
      W* w = dynamic_cast<W*>(any);
      if (w && w->isVisible() && (!name || w->objectName() == name)) found = w;
    }
    return found;
  }
  QPushButton* button(const QString& name) {
    QPushButton* found = nullptr;
    for (auto* b : window.findChildren<QPushButton*>()) {
      if (b->isVisible() && b->accessibleName() == name) found = b;
    }
    return found;
  }
  bool clickWhenEnabled(const QString& name, int ms = 10000) {
    QPushButton* b = nullptr;
    if (!waitFor([&] { return (b = button(name)) && b->isEnabled(); }, ms)) return false;
    b->click();
    return true;
  }
  QString snack() { return ShopSnack::of(&window, timers).text(); }
  bool snackSeen(const QString& text, int ms = 10000) {
    return waitFor(
        [&] {
          const auto& h = ShopSnack::of(&window, timers).history();
          return std::find(h.begin(), h.end(), text) != h.end();
        },
        ms);
  }
  void advance(std::int64_t ms) {
    for (std::int64_t t = 0; t < ms; t += 100) {
      timers->advance(100);
      QCoreApplication::processEvents();
    }
  }

  app::testing::TempDir dir;
  std::unique_ptr<app::testing::StandIn> standIn;
  MemoryCredentialStore secrets;
  std::unique_ptr<Preferences> prefs;
  state::Container c{{}, eventLoopPost()};
  std::unique_ptr<panel::PanelServices> services;
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  QWidget window;
  std::vector<std::string> launched;
  bool launcherPresent = true;
  bool savePath = true;
  QString clipboard;
  std::vector<PageLabel> labels;
  int accountRefreshes = 0;
};

#define NEED_STANDIN(b) \
  if (!(b).standIn) GTEST_SKIP() << "python3 stand-in could not start"

void serveShop(ShopBench& b) {
  const Json plans = Json::array(
      {plan(1, "Basic",
            {{"month_price", 1000},
             {"year_price", 1999},
             {"content", "<p>Fast <strong>nodes</strong> <a href=\"https://x\">x</a></p>"}}),
       plan(2, "Reset only",
            {{"reset_price", 500},
             {"content", R"([{"feature":"A","support":true},{"feature":"B"}])"}}),
       plan(3, "Free")});
  b.standIn->route(
      "GET /api/v1/user/plan/fetch",
      Json{{"json", {{"data", plans}}}, {"times", 1}, {"then", {{"json", {{"data", plans[0]}}}}}});
  b.route("POST /api/v1/user/coupon/check",
          {{"data", {{"code", "SAVE15"}, {"name", "Fifteen off"}, {"type", 2}, {"value", 15}}}});
  b.route("POST /api/v1/user/order/save", {{"data", "T2026"}});
  b.route("GET /api/v1/user/order/detail", {{"data",
                                             {{"trade_no", "T2026"},
                                              {"total_amount", 1000},
                                              {"status", 0},
                                              {"type", 1},
                                              {"period", "year_price"},
                                              {"plan_id", 1}}}});
  b.route("GET /api/v1/user/order/getPaymentMethod",
          {{"data", Json::array({{{"id", 7},
                                  {"name", "Card"},
                                  {"payment", "stripe"},
                                  {"handling_fee_percent", "2.5"},
                                  {"handling_fee_fixed", "30"}}})}});
}

PlansPage* showPlans(ShopBench& b) {
  auto* plans = new PlansPage(b.shop(), &b.window);
  plans->resize(1000, 760);
  plans->show();
  return plans;
}

TEST(ShopRoad, PlansBuyCouponOrderAndPaymentPage) {
  ShopBench b;
  NEED_STANDIN(b);
  serveShop(b);
  PlansPage* plans = showPlans(b);
  ASSERT_TRUE(waitFor([&] { return !plans->loading(); }));
  ASSERT_EQ(plans->plans().size(), 3u);
  EXPECT_EQ(plans->columns(), 3);
  plans->resize(700, 760);
  QCoreApplication::processEvents();
  EXPECT_EQ(plans->columns(), 2);
  plans->resize(1000, 760);
  QCoreApplication::processEvents();

  ASSERT_TRUE(b.clickWhenEnabled("Buy Basic"));
  PlanPurchasePage* purchase = nullptr;
  ASSERT_TRUE(waitFor([&] { return (purchase = b.top<PlanPurchasePage>()) != nullptr; }));
  // The first period is chosen after the first frame.
  ASSERT_TRUE(waitFor([&] { return purchase->selectedType() == "month_price"; }));
  purchase->selectPeriod("year_price");
  purchase->couponField()->setText("  SAVE15 ");
  ASSERT_TRUE(b.clickWhenEnabled("Check"));
  ASSERT_TRUE(waitFor([&] { return purchase->coupon().has_value(); }));
  auto* amount = purchase->findChild<QLabel*>("purchaseAmountToPay");
  ASSERT_TRUE(waitFor([&] {
    amount = purchase->findChild<QLabel*>("purchaseAmountToPay");
    return amount && amount->isVisible();
  }));
  EXPECT_EQ(amount->text(), "¥16.99");
  EXPECT_FALSE(purchase->findChildren<QLabel*>().isEmpty());
  bool discountShown = false;
  for (auto* l : purchase->findChildren<QLabel*>()) discountShown |= l->text().contains("8.5折");
  EXPECT_TRUE(discountShown);

  ASSERT_TRUE(b.clickWhenEnabled("Buy now"));
  OrderPaymentPage* pay = nullptr;
  ASSERT_TRUE(waitFor([&] { return (pay = b.top<OrderPaymentPage>()) != nullptr; }));
  const auto saved = b.requests("POST /api/v1/user/order/save");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["body"]["period"], "year_price");
  EXPECT_EQ(saved[0]["body"]["plan_id"], "1");
  EXPECT_EQ(saved[0]["body"]["coupon_code"], "SAVE15");
  const auto checked = b.requests("POST /api/v1/user/coupon/check");
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0]["body"]["code"], "SAVE15");

  ASSERT_TRUE(waitFor([&] { return !pay->isLoading() && pay->orderDetail().has_value(); }));
  ASSERT_EQ(pay->paymentMethods().size(), 1u);
  EXPECT_FALSE(pay->payButton()->isEnabled());
  pay->choosePaymentMethod(pay->paymentMethods()[0]);
  EXPECT_EQ(pay->payButton()->text(), "Pay now ¥10.55");
  EXPECT_TRUE(pay->payButton()->isEnabled());
}

// A drag of the left button on `w` from `from` by `by`, in steps, as a hand makes it.
void drag(QWidget* w, QPoint from, QPoint by) {
  QTest::mousePress(w, Qt::LeftButton, {}, from);
  for (int i = 1; i <= 4; ++i) QTest::mouseMove(w, from + by * i / 4);
  QTest::mouseRelease(w, Qt::LeftButton, {}, from + by);
  QCoreApplication::processEvents();
}

QWidget* pagerViewport(PlansPage* plans, PlanFilter f) {
  auto* scroll = qobject_cast<QScrollArea*>(plans->pager()->page(planFilterPage(f)));
  return scroll ? scroll->viewport() : nullptr;
}

TEST(ShopRoad, PlansCategoriesSlideFollowSwipesAndPullReloads) {
  ShopBench b;
  NEED_STANDIN(b);
  serveShop(b);
  PlansPage* plans = showPlans(b);
  ASSERT_TRUE(waitFor([&] { return !plans->loading(); }));
  ASSERT_NE(plans->pager(), nullptr);
  EXPECT_EQ(plans->pager()->current(), 0);
  // The segment slides the pager to its page; the strip ends one page width to the left.
  ASSERT_TRUE(b.clickWhenEnabled("Periodic"));
  EXPECT_EQ(plans->category(), PlanFilter::periodic);
  EXPECT_TRUE(plans->pager()->sliding());
  ASSERT_TRUE(waitFor([&] { return !plans->pager()->sliding(); }, 3000));
  QWidget* strip = plans->pager()->page(0)->parentWidget();
  EXPECT_EQ(strip->x(), -plans->pager()->width());
  // A swipe to the left shows the next category and checks its segment; to the right, back.
  drag(pagerViewport(plans, PlanFilter::periodic), {600, 300}, {-200, 10});
  EXPECT_EQ(plans->category(), PlanFilter::onetime);
  EXPECT_TRUE(b.button("One-time")->isChecked());
  drag(pagerViewport(plans, PlanFilter::onetime), {400, 300}, {200, -5});
  EXPECT_EQ(plans->category(), PlanFilter::periodic);
  // A short drag, or one more down than across, changes nothing.
  drag(pagerViewport(plans, PlanFilter::periodic), {400, 300}, {-40, 0});
  EXPECT_EQ(plans->category(), PlanFilter::periodic);
  // Pulled down at the top: the plans load again, and the category stays.
  b.route("GET /api/v1/user/plan/fetch", {{"data", Json::array({plan(9, "Fresh")})}});
  drag(pagerViewport(plans, PlanFilter::periodic), {400, 200}, {8, 120});
  ASSERT_TRUE(waitFor([&] { return !plans->loading() && plans->plans().size() == 1; }));
  EXPECT_EQ(b.requests("GET /api/v1/user/plan/fetch").size(), 2u);
  EXPECT_EQ(plans->category(), PlanFilter::periodic);
  EXPECT_EQ(plans->pager()->current(), planFilterPage(PlanFilter::periodic));
}

TEST(ShopRoad, PurchasePageFollowsTheSubscriptionAndTheCurrencyLive) {
  ShopBench b;
  NEED_STANDIN(b);
  b.route("GET /api/v1/user/getSubscribe", {{"data",
                                             {{"plan", {{"id", 2}, {"name", "Reset only"}}},
                                              {"expired_at", 1'900'000'000},
                                              {"u", 34},
                                              {"d", 45},
                                              {"transfer_enable", 100}}}});
  panel::PlanDetail detail;
  detail.id = 2;
  detail.name = "Reset only";
  detail.renew = 1;
  detail.monthPrice = 1000;
  detail.resetPrice = 500;
  openPlanPurchasePage(&b.window, b.shop(), detail, true);
  PlanPurchasePage* purchase = nullptr;
  ASSERT_TRUE(waitFor([&] { return (purchase = b.top<PlanPurchasePage>()) != nullptr; }));
  // Not loaded: the reset package is still being checked, and the first period is chosen.
  ASSERT_TRUE(waitFor([&] { return purchase->selectedType() == "month_price"; }));
  ASSERT_EQ(purchase->options().size(), 2u);
  EXPECT_TRUE(purchase->options()[1].isLoading);
  // The subscription arrives: this plan, 85 % used, not expired. The tile stops loading and
  // can be chosen without the page being opened again.
  SubscribeInfo info;
  info.plan.id = 2;
  info.expiredAt = 1'900'000'000;
  info.transferEnable = 100;
  info.u = 40;
  info.d = 45;
  b.services->session().setSubscribeInfo(info);
  QCoreApplication::processEvents();
  ASSERT_EQ(purchase->options().size(), 2u);
  EXPECT_FALSE(purchase->options()[1].isLoading);
  bool checking = false;
  for (auto* l : purchase->findChildren<QPushButton*>("periodTile"))
    checking |= l->isVisible() && l->text().contains("验证中");
  EXPECT_FALSE(checking);
  purchase->selectPeriod("reset_price");
  EXPECT_EQ(purchase->selectedType(), "reset_price");
  // A new currency symbol reprices the summary at once.
  b.services->session().setCurrencySymbol("$");
  QCoreApplication::processEvents();
  QLabel* amount = nullptr;
  ASSERT_TRUE(waitFor([&] {
    amount = purchase->findChild<QLabel*>("purchaseAmountToPay");
    return amount && amount->isVisible() && amount->text() == "$5.00";
  }));
  // 79 % used: the package leaves, and the selection falls back to the first period.
  info.u = 34;
  b.services->session().setSubscribeInfo(info);
  ASSERT_TRUE(waitFor([&] { return purchase->selectedType() == "month_price"; }));
  EXPECT_EQ(purchase->options().size(), 1u);
  // Pulled down at its top, the page refreshes the subscription (the panel's answer).
  auto* scroll = purchase->findChild<QScrollArea*>("purchaseScroll");
  ASSERT_NE(scroll, nullptr);
  drag(scroll->viewport(), {200, 60}, {0, 120});
  EXPECT_TRUE(b.snackSeen(shopText("refreshSuccess")));
  EXPECT_EQ(b.requests("GET /api/v1/user/getSubscribe").size(), 1u);
}

TEST(ShopRoad, QrCheckoutConfirmsWithThePanelBeforeSuccess) {
  ShopBench b;
  NEED_STANDIN(b);
  serveShop(b);
  const std::string qrText = "weixin://wxpay/bizpayurl?pr=T2026";
  b.route("POST /api/v1/user/order/checkout", {{"type", 0}, {"data", qrText}});
  b.standIn->route(
      "GET /api/v1/user/order/check",
      Json{{"json", {{"data", 0}}}, {"times", 1}, {"then", {{"json", {{"data", 3}}}}}});
  openOrderPaymentPage(&b.window, b.shop(), {"T2026", std::nullopt, 1000, 1000});
  OrderPaymentPage* pay = nullptr;
  ASSERT_TRUE(waitFor([&] { return (pay = b.top<OrderPaymentPage>()) && !pay->isLoading(); }));
  pay->choosePaymentMethod(pay->paymentMethods()[0]);
  pay->payOrder();
  QrPayDialog* dialog = nullptr;
  ASSERT_TRUE(waitFor([&] { return (dialog = b.top<QrPayDialog>()) != nullptr; }));
  ASSERT_NE(dialog->qrView(), nullptr);
  EXPECT_FALSE(dialog->qrView()->failed());
  const QString zbar = QStandardPaths::findExecutable("zbarimg");
  if (!zbar.isEmpty()) {
    const QString shot = QString::fromStdString(b.dir.file("pay_qr.png"));
    ASSERT_TRUE(dialog->qrArea()->grab().save(shot));
    QProcess p;
    p.start(zbar, {"--raw", "-q", shot});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.readAllStandardOutput().trimmed().toStdString(), qrText);
  }
  // "I have paid": the count holds the button 10 s, once.
  dialog->paidButton()->click();
  EXPECT_EQ(dialog->countdown(), 10);
  EXPECT_FALSE(dialog->paidButton()->isEnabled());
  ASSERT_TRUE(waitFor([&] { return dialog->statusText() == "Order to be paid"; }));
  b.advance(3000);
  EXPECT_EQ(dialog->countdown(), 7);
  EXPECT_EQ(dialog->paidButton()->text(), "I have paid (7s)");
  b.advance(7000);
  EXPECT_EQ(dialog->countdown(), 0);
  ASSERT_TRUE(dialog->paidButton()->isEnabled());
  dialog->paidButton()->click();
  EXPECT_EQ(dialog->countdown(), 0);  // not started again
  // Status 3: the dashboard, every shop page closed, the green success 500 ms later.
  ASSERT_TRUE(waitFor([&] { return b.top<QrPayDialog>() == nullptr; }));
  EXPECT_EQ(b.accountRefreshes, 1);
  ASSERT_FALSE(b.labels.empty());
  EXPECT_EQ(b.labels.back(), PageLabel::dashboard);
  ASSERT_TRUE(waitFor([&] { return b.top<OrderPaymentPage>() == nullptr; }));
  EXPECT_FALSE(b.snackSeen("Purchase successful", 100));
  b.advance(500);
  EXPECT_TRUE(b.snackSeen("Purchase successful"));
  EXPECT_EQ(ShopSnack::of(&b.window, b.timers).tone(), SnackTone::success);
  EXPECT_EQ(b.requests("GET /api/v1/user/order/check").size(), 2u);
}

TEST(ShopRoad, PaymentAddressGoesToTheBrowserOnlyWhenItIsAWebAddress) {
  ShopBench b;
  NEED_STANDIN(b);
  serveShop(b);
  b.route("POST /api/v1/user/order/checkout", {{"type", 1}, {"data", "file:///etc/passwd"}});
  openOrderPaymentPage(&b.window, b.shop(), {"T2026", std::nullopt, 1000, 1000});
  OrderPaymentPage* pay = nullptr;
  ASSERT_TRUE(waitFor([&] { return (pay = b.top<OrderPaymentPage>()) && !pay->isLoading(); }));
  pay->choosePaymentMethod(pay->paymentMethods()[0]);
  pay->payOrder();
  ASSERT_TRUE(b.snackSeen("Failed to open payment page: file:///etc/passwd"));
  EXPECT_TRUE(b.launched.empty());
  EXPECT_EQ(b.top<QrPayDialog>(), nullptr);

  b.route("POST /api/v1/user/order/checkout", {{"type", "1"}, {"data", "https://pay.example/p/1"}});
  b.advance(4000);
  pay->payOrder();
  QrPayDialog* dialog = nullptr;
  ASSERT_TRUE(waitFor([&] { return (dialog = b.top<QrPayDialog>()) != nullptr; }));
  ASSERT_EQ(b.launched.size(), 1u);
  EXPECT_EQ(b.launched[0], "https://pay.example/p/1");
  EXPECT_EQ(dialog->qrView(), nullptr);  // confirmation mode
  // "Think again" with the order unpaid asks; "Return" keeps everything.
  b.route("GET /api/v1/user/order/check", {{"data", 0}});
  dialog->thinkAgainButton()->click();
  ASSERT_TRUE(b.clickWhenEnabled("Return"));
  EXPECT_NE(b.top<QrPayDialog>(), nullptr);
  EXPECT_TRUE(b.requests("POST /api/v1/user/order/cancel").empty());
}

// Without a browser the payment goes to the in-app page, on the web module. This program
// exports none of the app's symbols, so the module beside it (or its absence) cannot load: the
// page says so and offers the code, the order is left as it is.
TEST(ShopRoad, InAppPageWithoutTheWebModuleSaysSoAndOffersTheCode) {
  ShopBench b;
  NEED_STANDIN(b);
  serveShop(b);
  b.launcherPresent = false;
  b.route("POST /api/v1/user/order/checkout", {{"type", 1}, {"data", "https://pay.example/p/1"}});
  openOrderPaymentPage(&b.window, b.shop(), {"T2026", std::nullopt, 1000, 1000});
  OrderPaymentPage* pay = nullptr;
  ASSERT_TRUE(waitFor([&] { return (pay = b.top<OrderPaymentPage>()) && !pay->isLoading(); }));
  pay->choosePaymentMethod(pay->paymentMethods()[0]);
  pay->payOrder();
  ASSERT_TRUE(waitFor([&] { return b.top<QrPayDialog>() != nullptr; }));
  QString error;
  ASSERT_EQ(web::webPages(&error), nullptr);
  EXPECT_TRUE(error.contains(QStringLiteral("libtessik_web.so"))) << error.toStdString();
  EXPECT_TRUE(b.snackSeen(shopText("loadingFailed") + QStringLiteral(": ") + error));
  EXPECT_TRUE(b.requests("POST /api/v1/user/order/cancel").empty());
}

TEST(ShopRoad, LeavingAWaitingOrderAsksAndCancelsOnlyOnSuccess) {
  ShopBench b;
  NEED_STANDIN(b);
  serveShop(b);
  openOrderPaymentPage(&b.window, b.shop(), {"T2026", std::nullopt, 1000, 1000});
  OrderPaymentPage* pay = nullptr;
  ASSERT_TRUE(waitFor([&] {
    return (pay = b.top<OrderPaymentPage>()) && !pay->isLoading() && pay->orderDetail();
  }));
  pay->back();
  ASSERT_TRUE(b.clickWhenEnabled("Return"));
  EXPECT_NE(b.top<OrderPaymentPage>(), nullptr);
  b.route("POST /api/v1/user/order/cancel", {{"data", false}});
  pay->back();
  ASSERT_TRUE(b.clickWhenEnabled("Continue cancel"));
  ASSERT_TRUE(b.snackSeen("Order cancel failed, please try again later"));
  EXPECT_NE(b.top<OrderPaymentPage>(), nullptr);
  b.route("POST /api/v1/user/order/cancel", {{"data", true}});
  pay->back();
  ASSERT_TRUE(b.clickWhenEnabled("Continue cancel"));
  ASSERT_TRUE(waitFor([&] { return b.top<OrderPaymentPage>() == nullptr; }));
  const auto cancels = b.requests("POST /api/v1/user/order/cancel");
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(cancels[1]["body"]["trade_no"], "T2026");
}

TEST(ShopRoad, OrdersListBadgeCopyAndOneCancelAtATime) {
  ShopBench b;
  NEED_STANDIN(b);
  b.route("GET /api/v1/user/order/fetch",
          {{"data", Json::array({{{"trade_no", "A1"},
                                  {"status", 0},
                                  {"total_amount", 5},
                                  {"period", "YEAR_PRICE"},
                                  {"created_at", 1700000000}},
                                 {{"trade_no", "A2"},
                                  {"status", 0.9},
                                  {"total_amount", 0},
                                  {"period", "month_price"},
                                  {"created_at", 1700000000000},
                                  {"plan", plan(1, "Basic")}},
                                 {{"trade_no", "A3"}, {"status", 3}, {"total_amount", 100}}})}});
  b.standIn->route("POST /api/v1/user/order/cancel",
                   Json{{"json", {{"data", true}}}, {"delayMs", 300}});
  auto* page = new OrdersPage(b.shop(), &b.window);
  page->resize(450, 700);
  page->show();
  Int badge = -1;
  page->onPendingCount = [&](Int n) { badge = n; };
  ASSERT_TRUE(waitFor([&] { return !page->loading(); }));
  ASSERT_EQ(page->orders().size(), 3u);
  EXPECT_EQ(page->orders()[1].status, 0);
  EXPECT_EQ(page->orders()[0].plan->name, "Unknown plan");
  EXPECT_EQ(formatOrderTime(1700000000), formatOrderTime(1700000000000));
  ASSERT_TRUE(b.clickWhenEnabled("Trade number A1"));
  EXPECT_EQ(b.clipboard, "A1");
  page->cancelOrderFromList(page->orders()[0]);
  page->cancelOrderFromList(page->orders()[0]);
  ASSERT_TRUE(b.snackSeen("Order canceled successfully"));
  ASSERT_TRUE(waitFor([&] { return badge == 2; }));
  EXPECT_EQ(b.requests("POST /api/v1/user/order/cancel").size(), 1u);

  // A status sent as text fails the whole list.
  b.route("GET /api/v1/user/order/fetch", {{"data", Json::array({{{"status", "1"}}})}});
  page->loadOrderList();
  ASSERT_TRUE(waitFor([&] { return !page->loading() && page->errorText().has_value(); }));
  EXPECT_TRUE(page->errorText()->starts_with("Failed to get order info: "));
}

TEST(ShopRoad, InvitationsCodesStatisticsRecordsAndTransfer) {
  ShopBench b;
  NEED_STANDIN(b);
  Json codes = Json::array();
  for (int i = 0; i < 9; ++i)
    codes.push_back({{"code", "C" + std::to_string(i)}, {"created_at", 1}});
  b.route("GET /api/v1/user/invite/fetch",
          {{"data", {{"codes", codes}, {"stat", {5, 1234, 100, 15}}}}});
  b.route("GET /api/v1/user/info",
          {{"data", {{"email", "me@x"}, {"balance", 0}, {"commission_balance", 1234}}}});
  b.route("GET /api/v1/user/invite/details", {{"data", Json::array()}, {"total", 0}});
  b.route("GET /api/v1/user/comm/config", {{"data", {{"withdraw_methods", {12, "Alipay"}}}}});
  b.route("POST /api/v1/user/ticket/withdraw", {{"data", true}});
  b.route("POST /api/v1/user/transfer", {{"data", true}});
  b.route("GET /api/v1/user/invite/save", {{"data", true}});
  auto* page = new InvitePage(
      b.shop(),
      controls::ModalAnswer<bool>(std::make_shared<controls::ModalAnswer<bool>::Pending>()),
      &b.window);
  page->resize(450, 900);
  page->show();
  ASSERT_TRUE(waitFor([&] { return !page->inviteLoading() && page->inviteData(); }));
  ASSERT_NE(page->createButton(), nullptr);
  EXPECT_EQ(page->findChild<QLabel*>("commissionRateValue")->text(), "15%");
  EXPECT_EQ(page->findChild<QLabel*>("totalCommissionValue")->text(), "¥12.34");
  EXPECT_TRUE(b.requests("GET /api/v1/user/invite/details").empty());
  page->tabs()->setCurrentIndex(1);
  ASSERT_TRUE(waitFor([&] { return page->records().has_value(); }));
  EXPECT_EQ(b.requests("GET /api/v1/user/invite/details").size(), 1u);

  // Creation at most every 3 s: 2.9 s after the first is refused.
  page->createInviteCodeThrottled();
  ASSERT_TRUE(b.snackSeen("Invitation code created successfully"));
  b.timers->advance(2900);
  page->createInviteCodeThrottled();
  EXPECT_TRUE(b.snackSeen("Do not create invitation codes frequently"));
  b.timers->advance(100);
  page->createInviteCodeThrottled();
  ASSERT_TRUE(waitFor([&] { return b.requests("GET /api/v1/user/invite/save").size() == 2u; }));

  // Ten codes hide Create; too few statistics read 0.
  codes.push_back({{"code", "C9"}});
  b.route("GET /api/v1/user/invite/fetch", {{"data", {{"codes", codes}, {"stat", {5}}}}});
  page->loadInviteData();
  ASSERT_TRUE(waitFor([&] {
    return !page->inviteLoading() && page->inviteData() && page->inviteData()->codes.size() == 10;
  }));
  EXPECT_EQ(page->createButton(), nullptr);
  EXPECT_EQ(page->findChild<QLabel*>("commissionRateValue")->text(), "0%");

  // Withdraw: the numeric method is sent as its text.
  page->startWithdraw();
  QLineEdit* account = nullptr;
  ASSERT_TRUE(waitFor([&] {
    for (auto* e : b.window.findChildren<QLineEdit*>()) {
      if (e->isVisible() && e->accessibleName() == "Collection account") account = e;
    }
    return account != nullptr;
  }));
  account->setText("  me@pay  ");
  ASSERT_TRUE(b.clickWhenEnabled("Confirm withdrawal"));
  ASSERT_TRUE(waitFor([&] { return !b.requests("POST /api/v1/user/ticket/withdraw").empty(); }));
  const auto w = b.requests("POST /api/v1/user/ticket/withdraw")[0];
  EXPECT_EQ(w["body"]["withdraw_account"], "me@pay");
  EXPECT_EQ(w["body"]["withdraw_method"], "12");

  // Transfer "3.456" sends 346 cents.
  b.timers->advance(2000);
  ASSERT_TRUE(waitFor([&] { return !page->inviteLoading(); }));
  page->startTransfer();
  QLineEdit* amount = nullptr;
  ASSERT_TRUE(waitFor([&] {
    for (auto* e : b.window.findChildren<QLineEdit*>()) {
      if (e->isVisible() && e->accessibleName() == "Amount to transfer") amount = e;
    }
    return amount != nullptr;
  }));
  amount->setText("12.345");
  ASSERT_TRUE(b.clickWhenEnabled("Confirm transfer"));
  EXPECT_TRUE(
      b.snackSeen("Amount to transfer cannot be greater than the current commission balance"));
  amount->setText("3.456");
  ASSERT_TRUE(b.clickWhenEnabled("Confirm transfer"));
  ASSERT_TRUE(waitFor([&] { return !b.requests("POST /api/v1/user/transfer").empty(); }));
  EXPECT_EQ(b.requests("POST /api/v1/user/transfer")[0]["body"]["transfer_amount"], "346");
}

TEST(ShopRoad, InviteQrSavesA696PngOfTheLinkAndSaysWhenCancelled) {
  ShopBench b;
  NEED_STANDIN(b);
  b.route("GET /api/v1/user/invite/fetch",
          {{"data",
            {{"codes", Json::array({{{"code", "AB12"}, {"created_at", 1}}})},
             {"stat", Json::array()}}}});
  b.route("GET /api/v1/user/info", {{"data", {{"email", "me@x"}, {"commission_balance", 0}}}});
  b.services->client().setApiBaseUrlValue(b.standIn->origin() + "/api/v1");
  auto* page = new InvitePage(
      b.shop(),
      controls::ModalAnswer<bool>(std::make_shared<controls::ModalAnswer<bool>::Pending>()),
      &b.window);
  page->resize(450, 900);
  page->show();
  ASSERT_TRUE(waitFor([&] { return !page->inviteLoading() && page->inviteData(); }));
  // No configuration loaded: copying fails, the QR dialog still opens.
  page->copyInviteLink("AB12");
  EXPECT_TRUE(
      b.snackSeen("Failed to copy invitation code: Cannot get config, please try again later"));
  page->showInviteQrDialog("AB12");
  ASSERT_TRUE(b.clickWhenEnabled("Save"));
  b.advance(200);
  const std::string saved = b.dir.file("invite_code_AB12.png");
  ASSERT_TRUE(waitFor([&] { return QFile::exists(QString::fromStdString(saved)); }));
  EXPECT_TRUE(b.snackSeen("Save成功"));
  const QImage image(QString::fromStdString(saved));
  EXPECT_EQ(image.size(), QSize(696, 696));
  const QString zbar = QStandardPaths::findExecutable("zbarimg");
  if (!zbar.isEmpty()) {
    QProcess p;
    p.start(zbar, {"--raw", "-q", QString::fromStdString(saved)});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.readAllStandardOutput().trimmed().toStdString(),
              b.standIn->origin() + "/#/register?code=AB12");
  }
  b.savePath = false;
  page->showInviteQrDialog("AB12");
  ASSERT_TRUE(b.clickWhenEnabled("Save"));
  b.advance(200);
  EXPECT_TRUE(b.snackSeen("Save失败"));
}

}  // namespace
}  // namespace tessik::app::shop
