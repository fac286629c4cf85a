// The in-app payment page in the real web engine against a stand-in payment site on loopback
// (tests/app/testdata/payment/server.py): a redirect to a success address closes the page with
// true, back walks the page's own history before it asks, the question's answers, a camera
// request denied; and the permission rule as a table.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWebEngineHistory>
#include <QWebEnginePage>

#include "model/qt_post.h"
#include "panel/standin_testing.h"
#include "shop/order_payment_page.h"
#include "shop/payment_dialogs.h"
#include "shop/payment_web_page.h"
#include "testing/peers.h"
#include "testing/test_util.h"
#include "web/web_engine.h"
#include "web/web_module.h"

namespace tessik::app::web {
namespace {

using app::testing::waitFor;

// A camera that exists, so the page's request reaches the app's answer (the machine has none).
const bool kFakeCamera = [] {
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
          qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --use-fake-device-for-media-stream");
  return true;
}();

TEST(WebPermissions, OwnOriginMayNotifyAndUseTheClipboardNothingElse) {
  const QUrl page("https://pay.example/checkout");
  EXPECT_TRUE(
      answerWebPermissionRequest(page, QUrl("https://pay.example"), WebFeature::notifications));
  EXPECT_TRUE(
      answerWebPermissionRequest(page, QUrl("https://pay.example:443/"), WebFeature::clipboard));
  EXPECT_FALSE(
      answerWebPermissionRequest(page, QUrl("https://ads.example"), WebFeature::notifications));
  EXPECT_FALSE(
      answerWebPermissionRequest(page, QUrl("http://pay.example"), WebFeature::notifications));
  for (WebFeature f : {WebFeature::camera, WebFeature::microphone, WebFeature::location,
                       WebFeature::screenCapture, WebFeature::pointerLock, WebFeature::other}) {
    EXPECT_FALSE(answerWebPermissionRequest(page, QUrl("https://pay.example"), f));
  }
  EXPECT_EQ(webFeatureOf(QWebEnginePage::MediaVideoCapture), WebFeature::camera);
  EXPECT_EQ(webFeatureOf(QWebEnginePage::DesktopVideoCapture), WebFeature::screenCapture);
  EXPECT_TRUE(webEngineSetupFor(true, true).disableSandbox);
  EXPECT_FALSE(webEngineSetupFor(false, true).disableSandbox);
  EXPECT_TRUE(webEngineSetupFor(false, false).softwareRendering);
}

class PaymentSite {
 public:
  PaymentSite() {
    peer = app::testing::Peer::start(
        "python3", {QString(TESSIK_APP_DIR) + "/../tests/app/testdata/payment/server.py"},
        dir.file("site.log"));
    if (peer) port = peer->waitPortLine(20000).value_or(0);
  }
  QUrl url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path));
  }
  app::testing::TempDir dir;
  std::unique_ptr<app::testing::Peer> peer;
  std::uint16_t port = 0;
};

struct OpenPage {
  QWidget window;
  std::optional<std::optional<bool>> result;
  shop::PaymentWebPage* page = nullptr;
  explicit OpenPage(const QUrl& url) {
    window.resize(900, 700);
    window.show();
    shop::openPaymentWebPage(&window, url)
        .then([this](const async::Future<std::optional<bool>>& f) { result = f.get(); });
    for (QWidget* w : window.findChildren<QWidget*>()) {
      if (auto* p = dynamic_cast<shop::PaymentWebPage*>(w)) page = p;
    }
  }
  bool loaded(const QString& pathPart) {
    return waitFor(
        [&] { return page && !page->loading() && page->view()->url().path().contains(pathPart); },
        30000);
  }
  QPushButton* button(const QString& name) {
    for (auto* b : window.findChildren<QPushButton*>()) {
      if (b->isVisible() && b->accessibleName() == name) return b;
    }
    return nullptr;
  }
  QVariant run(const QString& script) {
    std::optional<QVariant> out;
    page->view()->page()->runJavaScript(script, [&](const QVariant& v) { out = v; });
    waitFor([&] { return out.has_value(); }, 10000);
    return out.value_or(QVariant());
  }
};

#define NEED_SITE(site) \
  if (!(site).port) GTEST_SKIP() << "python3 payment site could not start"

TEST(PaymentWebPage, SuccessRedirectClosesWithTrueOnce) {
  PaymentSite site;
  NEED_SITE(site);
  OpenPage open(site.url("/index.html"));
  ASSERT_NE(open.page, nullptr);
  ASSERT_TRUE(open.loaded("/index.html"));
  open.run("document.getElementById('paid').click()");
  ASSERT_TRUE(waitFor([&] { return open.result.has_value(); }, 30000));
  EXPECT_EQ(*open.result, std::optional<bool>(true));
}

TEST(PaymentWebPage, BackWalksHistoryThenAsks) {
  PaymentSite site;
  NEED_SITE(site);
  OpenPage open(site.url("/index.html"));
  ASSERT_TRUE(open.loaded("/index.html"));
  // A camera request from the payment page is asked of the app and denied.
  std::vector<QWebEnginePage::Feature> asked;
  QObject::connect(open.page->view()->page(), &QWebEnginePage::featurePermissionRequested,
                   [&](const QUrl&, QWebEnginePage::Feature f) { asked.push_back(f); });
  open.run("askCamera()");
  ASSERT_TRUE(
      waitFor([&] { return open.run("window.mediaResult").toString() != "pending"; }, 20000));
  EXPECT_EQ(open.run("window.mediaResult").toString(), "denied:NotAllowedError");
  EXPECT_EQ(asked.size(), 1u);
  // A navigation the user made (script-made ones without a gesture are skipped by back).
  open.page->view()->load(site.url("/step2.html"));
  ASSERT_TRUE(open.loaded("/step2.html"))
      << open.page->view()->url().toString().toStdString() << " loading " << open.page->loading();
  open.page->handleBack();
  ASSERT_TRUE(open.loaded("/index.html"))
      << open.page->view()->url().toString().toStdString() << " loading " << open.page->loading();
  EXPECT_FALSE(open.result.has_value());
  // On the first page back asks: "Continue payment" stays, "Give up payment" leaves with false.
  open.page->handleBack();
  QPushButton* stay = nullptr;
  ASSERT_TRUE(waitFor([&] { return (stay = open.button("Continue payment")) != nullptr; }));
  stay->click();
  QCoreApplication::processEvents();
  EXPECT_FALSE(open.result.has_value());
  open.page->handleBack();
  QPushButton* leave = nullptr;
  ASSERT_TRUE(waitFor([&] { return (leave = open.button("Give up payment")) != nullptr; }));
  leave->click();
  ASSERT_TRUE(waitFor([&] { return open.result.has_value(); }));
  EXPECT_EQ(*open.result, std::optional<bool>(false));
}

TEST(PaymentWebPage, MainFrameErrorShowsRetry) {
  PaymentSite site;
  NEED_SITE(site);
  // A port nobody listens on: the main frame fails.
  const QUrl dead(QStringLiteral("http://127.0.0.1:%1/").arg(app::testing::freeLoopbackPort()));
  OpenPage open(dead);
  ASSERT_TRUE(waitFor([&] { return !open.page->errorText().isEmpty(); }, 30000));
  EXPECT_TRUE(open.page->errorText().startsWith("ConnectionError: "));
  EXPECT_NE(open.button("Retry"), nullptr);
}

// Without a launcher the payment page falls back to the in-app page; the success address there
// is checked with the panel first: 0 gives the confirmation dialog, 3 the success.
TEST(PaymentWebPage, FallbackSuccessAddressIsCheckedWithThePanel) {
  // The pages linked in, as the module would hand them over.
  provideWebPages(&enginePages());
  PaymentSite site;
  NEED_SITE(site);
  auto standIn = app::testing::StandIn::start();
  if (!standIn) GTEST_SKIP() << "python3 stand-in could not start";
  app::testing::TempDir dir;
  Preferences prefs(dir.file("prefs.json"), eventLoopPost());
  MemoryCredentialStore secrets;
  panel::PanelServices::Options o;
  o.preferences = &prefs;
  o.secrets = &secrets;
  o.settings.configSources = {standIn->origin() + "/cfg"};
  o.settings.connectivityUrl = "http://127.0.0.1:9/generate_204";
  panel::PanelServices services(o);
  services.client().setApiBaseUrlValue(standIn->origin() + "/api/v1");
  services.client().setTokenValue("TOKEN");
  const auto ok = [](Json data) { return Json{{"json", {{"data", std::move(data)}}}}; };
  standIn->route("GET /api/v1/user/order/detail",
                 ok({{"trade_no", "T1"}, {"total_amount", 1000}, {"status", 0}}));
  standIn->route("GET /api/v1/user/order/getPaymentMethod",
                 ok(Json::array({{{"id", 1}, {"name", "Card"}, {"payment", "x"}}})));
  standIn->route(
      "POST /api/v1/user/order/checkout",
      Json{{"json", {{"type", 1}, {"data", site.url("/redirect").toString().toStdString()}}}});
  standIn->route("GET /api/v1/user/order/check", ok(0));
  state::Container c{{}, eventLoopPost()};
  shop::ShopServices s;
  s.container = &c;
  s.panel = &services;
  s.timers = makeEventLoopTimers();
  s.launchUrl = [](const QUrl&) { return false; };
  int refreshes = 0;
  s.toggleAccountRefresh = [&] { ++refreshes; };
  QWidget window;
  window.resize(900, 700);
  window.show();
  const auto find = [&]<class W>(W*) -> W* {
    W* found = nullptr;
    for (QWidget* w : window.findChildren<QWidget*>()) {
      if (auto* x = dynamic_cast<W*>(w); x && x->isVisible()) found = x;
    }
    return found;
  };
  const auto pay = [&] {
    shop::OrderPaymentPage* page = nullptr;
    EXPECT_TRUE(waitFor([&] {
      page = find(static_cast<shop::OrderPaymentPage*>(nullptr));
      return page && !page->isLoading() && !page->paymentMethods().empty();
    }));
    page->choosePaymentMethod(page->paymentMethods()[0]);
    page->payOrder();
  };
  shop::openOrderPaymentPage(&window, s, {"T1", std::nullopt, 1000, 1000});
  pay();
  // The redirect to /Pay/Success/ closes the web page; the panel says 0: the confirmation.
  ASSERT_TRUE(
      waitFor([&] { return find(static_cast<shop::QrPayDialog*>(nullptr)) != nullptr; }, 30000));
  EXPECT_EQ(standIn->requests("GET /api/v1/user/order/check").size(), 1u);
  EXPECT_EQ(refreshes, 0);
  shop::pageStack().popAll();
  // The dialog's overlay goes with it.
  delete find(static_cast<shop::QrPayDialog*>(nullptr))->parentWidget();
  // The panel says 3: the success path.
  standIn->route("GET /api/v1/user/order/check", ok(3));
  shop::openOrderPaymentPage(&window, s, {"T1", std::nullopt, 1000, 1000});
  pay();
  ASSERT_TRUE(waitFor([&] { return refreshes == 1; }, 30000));
  EXPECT_EQ(find(static_cast<shop::OrderPaymentPage*>(nullptr)), nullptr);
}

}  // namespace
}  // namespace tessik::app::web
