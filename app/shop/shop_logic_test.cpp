// The shop's rules as tables of cases: money, fees, coupons, periods and the reset package,
// checkout answers, payment addresses, the refresh throttle, transfer amounts, invite links,
// and the QR encoder's limits decoded independently (zbarimg) where it is installed.
#include "shop/shop_logic.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "shop/qr_code.h"

namespace tessik::app::shop {
namespace {

const std::string kYen = "¥";

TEST(ShopMoney, FormatMoneyWritesCentsBehindTheSymbol) {
  EXPECT_EQ(formatMoney(1990, kYen), "¥19.90");
  EXPECT_EQ(formatMoney(-5, kYen), "¥-0.05");
  EXPECT_EQ(formatMoney(5, kYen), "¥0.05");
  EXPECT_EQ(formatMoney(0, "$"), "$0.00");
  EXPECT_EQ(formatMoney(std::nullopt, kYen), "Not available");
  EXPECT_EQ(formatMoney(INT64_MIN, kYen), "¥-92233720368547758.08");
}

TEST(ShopMoney, OrderStatusAndPeriodKeys) {
  const std::vector<std::pair<Int, std::string>> statuses{
      {0, "waitingPayment"}, {1, "openingService"}, {2, "canceled"},      {3, "completed"},
      {4, "deduction"},      {5, "unknownStatus"},  {-1, "unknownStatus"}};
  for (const auto& [status, key] : statuses) EXPECT_EQ(orderStatusKey(status), key) << status;
  EXPECT_EQ(std::string(orderPeriodKey("year_price")), "yearPrice");
  EXPECT_EQ(std::string(orderPeriodKey("reset_price")), "resetPrice");
  EXPECT_EQ(std::string(orderPeriodKey("YEAR_PRICE")), "unknownPeriod");
  EXPECT_EQ(std::string(orderPeriodKey("year")), "unknownPeriod");
  EXPECT_TRUE(isPaidStatus(1) && isPaidStatus(3) && !isPaidStatus(0) && !isPaidStatus(4));
}

panel::PaymentMethod method(std::optional<std::string> percent, std::optional<std::string> fixed) {
  panel::PaymentMethod m;
  m.id = 1;
  m.name = "Card";
  m.handlingFeePercent = std::move(percent);
  m.handlingFeeFixed = std::move(fixed);
  return m;
}

TEST(ShopFees, AmountToPayAddsBothFeesToTheBase) {
  struct Case {
    Int base;
    std::optional<std::string> percent, fixed;
    Int expected;
  };
  const std::vector<Case> cases{
      {1000, "2.5", "30", 1055},          {10, "5", std::nullopt, 11},  // 0.5 rounds away from zero
      {1000, "2.5%", std::nullopt, 1000}, {1000, "0", "0", 1000},
      {1000, std::nullopt, "-10", 1000},  // a negative fee counts 0
      {1000, "nan", std::nullopt, 1000},  {1000, "inf", std::nullopt, 1000},
      {1000, "-inf", "5", 1005},          {1000, "1e300", std::nullopt, 1000},
      {1000, std::nullopt, "abc", 1000},
  };
  for (const Case& c : cases) {
    const auto m = method(c.percent, c.fixed);
    EXPECT_EQ(computeAmountToPay(c.base, &m), c.expected)
        << c.percent.value_or("-") << " " << c.fixed.value_or("-");
  }
  EXPECT_EQ(computeAmountToPay(1000, nullptr), 1000);
}

TEST(ShopFees, FeeLineNamesTheFeesOrNotAvailable) {
  EXPECT_EQ(describeHandlingFee(method("2.5", "30"), kYen), "Handling amount:2.5% + ¥0.30");
  EXPECT_EQ(describeHandlingFee(method("2", std::nullopt), kYen), "Handling amount:2%");
  EXPECT_EQ(describeHandlingFee(method("0", "0"), kYen), "Handling amount:Not available");
  EXPECT_EQ(describeHandlingFee(method(std::nullopt, "-10"), kYen),
            "Handling amount:Not available");
  EXPECT_FALSE(describeHandlingFee(method(std::nullopt, std::nullopt), kYen));
}

TEST(ShopFees, AmountRowShowsOnlyWhenSomethingChangedThePrice) {
  EXPECT_FALSE(shouldShowAmountToPay(1000, 1000, nullptr));
  EXPECT_TRUE(shouldShowAmountToPay(1000, 900, nullptr));
  panel::OrderDetail detail;
  EXPECT_FALSE(shouldShowAmountToPay(1000, 1000, &detail));
  detail.discountAmount = 0;  // present counts, even 0
  EXPECT_TRUE(shouldShowAmountToPay(1000, 1000, &detail));
}

panel::Coupon coupon(Int type, Int value) {
  return {"C", "Coupon", type, value};
}

TEST(ShopCoupons, PriceAfterCouponAndDiscountText) {
  EXPECT_EQ(applyCouponToPrice(1000, coupon(1, 5000)), 0);
  EXPECT_EQ(applyCouponToPrice(1999, coupon(2, 15)), 1699);
  EXPECT_EQ(applyCouponToPrice(1999, coupon(3, 15)), 1999);
  EXPECT_EQ(applyCouponToPrice(1999, std::nullopt), 1999);
  EXPECT_EQ(couponDiscountText(coupon(2, 15), kYen), "8.5折");
  EXPECT_EQ(couponDiscountText(coupon(2, 20), kYen), "8折");
  EXPECT_EQ(couponDiscountText(coupon(1, 500), kYen), "-¥5.00");
  EXPECT_EQ(couponDiscountText(coupon(3, 20), kYen), "");
}

panel::PlanDetail resetPlan() {
  panel::PlanDetail p;
  p.id = 7;
  p.renew = 1;
  p.monthPrice = 1000;
  p.yearPrice = 9000;
  p.resetPrice = 500;
  return p;
}

SubscribeInfo subscription(Int usedPercent, std::optional<Int> expiredAt) {
  SubscribeInfo info;
  info.plan.id = 7;
  info.transferEnable = 100;
  info.u = usedPercent / 2;
  info.d = usedPercent - usedPercent / 2;
  info.expiredAt = expiredAt;
  return info;
}

std::vector<std::string> typesOf(const std::vector<PeriodOption>& options) {
  std::vector<std::string> types;
  for (const auto& o : options) types.push_back(o.type + (o.isLoading ? "*" : ""));
  return types;
}

TEST(ShopPeriods, ResetPackageFollowsTheSubscription) {
  const Int now = 1'700'000'000'000;
  const Int future = 1'800'000'000;  // seconds
  const auto plan = resetPlan();
  using V = std::vector<std::string>;
  EXPECT_EQ(typesOf(buildPeriodOptions(plan, subscription(85, future), now)),
            (V{"month_price", "year_price", "reset_price"}));
  EXPECT_EQ(typesOf(buildPeriodOptions(plan, subscription(79, future), now)),
            (V{"month_price", "year_price"}));
  EXPECT_EQ(typesOf(buildPeriodOptions(plan, std::nullopt, now)),
            (V{"month_price", "year_price", "reset_price*"}));
  EXPECT_FALSE(isResetPackageEligible(subscription(85, std::nullopt), plan, now));
  EXPECT_FALSE(isResetPackageEligible(subscription(85, 1'600'000'000), plan, now));
  auto noRenew = plan;
  noRenew.renew = 0;
  EXPECT_FALSE(isResetPackageEligible(subscription(85, future), noRenew, now));
  auto other = subscription(85, future);
  other.plan.id = 8;
  EXPECT_FALSE(isResetPackageEligible(other, plan, now));
  EXPECT_TRUE(buildPeriodOptions(panel::PlanDetail{}, std::nullopt, now).empty());
}

TEST(ShopCheckout, AnswerKinds) {
  using K = CheckoutAction::Kind;
  EXPECT_EQ(checkoutActionOf({0, "success"}).kind, K::alreadyPaid);
  EXPECT_EQ(checkoutActionOf({1, "true"}).kind, K::alreadyPaid);
  EXPECT_EQ(checkoutActionOf({5, "1"}).kind, K::alreadyPaid);
  EXPECT_EQ(checkoutActionOf({0, "weixin://pay?x"}).kind, K::qrCode);
  EXPECT_EQ(checkoutActionOf({1, "https://pay/x"}).kind, K::paymentUrl);
}

TEST(ShopCheckout, OnlyWebAddressesAreLaunched) {
  EXPECT_TRUE(isLaunchablePaymentUrl("https://pay.example/p?x=1"));
  EXPECT_TRUE(isLaunchablePaymentUrl("HTTP://127.0.0.1:8080/"));
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "weixin://x", "", "http://",
                          "not a url", "data:text/html,hi"}) {
    EXPECT_FALSE(isLaunchablePaymentUrl(bad)) << bad;
  }
}

TEST(ShopCheckout, SuccessAddressesAreSubstringTests) {
  for (const char* yes :
       {"http://h/Pay/Success/", "http://h/x?trade_status=TRADE_SUCCESS", "http://h/?is_success=1",
        "http://h/payment/success", "http://h/order/success?a", "http://h/?status=success",
        "http://h/?resultCode=SUCCESS"}) {
    EXPECT_TRUE(isPaymentSuccessUrl(yes)) << yes;
  }
  for (const char* no : {"", "http://h/pay/", "http://h/?success=0", "http://h/paysuccess"}) {
    EXPECT_FALSE(isPaymentSuccessUrl(no)) << no;
  }
}

TEST(ShopThrottle, WaitSecondsTruncated) {
  EXPECT_FALSE(refreshWaitSeconds(std::nullopt));
  EXPECT_EQ(refreshWaitSeconds(300'000), 1);
  EXPECT_EQ(refreshWaitSeconds(800'000), 0);
  EXPECT_EQ(refreshWaitSeconds(1'200'000), 0);
  EXPECT_FALSE(refreshWaitSeconds(1'500'000));
}

TEST(ShopTransfer, TypedAmountBecomesCentsFromItsDigits) {
  const Int balance = 1234;
  struct Case {
    const char* typed;
    std::variant<Int, std::string> expected;
  };
  const std::vector<Case> cases{
      {"12.34", Int{1234}},
      {" 12.34 ", Int{1234}},
      {"12.345", std::string("amountMoreThanBalance")},
      {"12.35", std::string("amountMoreThanBalance")},
      {"12.3400", Int{1234}},
      {"3.456", Int{346}},
      {"1.005", Int{101}},
      {"0.004", Int{0}},
      {".5", Int{50}},
      {"0", std::string("pleaseInputAmount")},
      {"0.00", std::string("pleaseInputAmount")},
      {"-1", std::string("pleaseInputAmount")},
      {"abc", std::string("pleaseInputAmount")},
      {"", std::string("pleaseInputAmount")},
      {".", std::string("pleaseInputAmount")},
      {"1.2.3", std::string("pleaseInputAmount")},
      {"99999999999999999999", std::string("amountMoreThanBalance")},
  };
  for (const Case& c : cases) {
    const auto got = parseTransferAmount(c.typed, balance);
    if (std::holds_alternative<Int>(c.expected)) {
      ASSERT_TRUE(std::holds_alternative<Int>(got)) << c.typed << " " << std::get<1>(got).key;
      EXPECT_EQ(std::get<Int>(got), std::get<Int>(c.expected)) << c.typed;
    } else {
      ASSERT_TRUE(std::holds_alternative<AmountRefused>(got)) << c.typed;
      EXPECT_EQ(std::get<AmountRefused>(got).key, std::get<std::string>(c.expected)) << c.typed;
    }
  }
}

TEST(ShopInvite, InviteLinkRules) {
  const std::string configured = "https://go.example/r?code=";
  EXPECT_EQ(buildInviteLink("AB", &configured, "https://panel/api/v1"),
            "https://go.example/r?code=AB");
  const std::string empty;
  EXPECT_EQ(buildInviteLink("AB", &empty, "https://Panel.Example/api/v1"),
            "https://panel.example/#/register?code=AB");
  EXPECT_EQ(buildInviteLink("AB", nullptr, "http://panel.example:8443/api/v1"),
            "http://panel.example:8443/#/register?code=AB");
  EXPECT_EQ(buildInviteLink("AB", nullptr, "https://panel.example:443/api/v1"),
            "https://panel.example/#/register?code=AB");
  EXPECT_EQ(buildInviteLink("AB", nullptr, "host/a/b/c"), "host/a/b/#/register?code=AB");
  EXPECT_EQ(buildInviteLink("AB", nullptr, "host/a/b"), "host/a/b/#/register?code=AB");
  EXPECT_EQ(buildInviteLink("AB", nullptr, std::nullopt), "AB");
  EXPECT_EQ(buildInviteLink("AB", nullptr, ""), "AB");
  EXPECT_EQ(statEntry({5}, 3), 0);
  EXPECT_EQ(withdrawMethodText(Json(12)), "12");
  EXPECT_EQ(withdrawMethodText(Json("Alipay")), "Alipay");
}

// The code painted as the dialogs paint it, decoded by zbarimg.
std::optional<std::string> decodeWithZbar(const QrMatrix& code) {
  const QString zbar = QStandardPaths::findExecutable("zbarimg");
  if (zbar.isEmpty()) return std::nullopt;
  QImage image(600, 600, QImage::Format_RGB32);
  QPainter p(&image);
  paintQr(p, QRectF(0, 0, 600, 600), code, 20, Qt::black, Qt::white);
  p.end();
  QTemporaryDir dir;
  const QString path = dir.filePath("qr.png");
  image.save(path);
  QProcess proc;
  proc.start(zbar, {"--raw", "-q", "-Sbinary", path});
  proc.waitForFinished(20000);
  QByteArray out = proc.readAllStandardOutput();
  if (out.endsWith('\n')) out.chop(1);
  return out.toStdString();
}

TEST(ShopQr, SizeLimitAtLevelM) {
  const std::string fits(2331, 'a'), tooLong(2332, 'a');
  EXPECT_TRUE(encodeQr(fits));
  EXPECT_FALSE(encodeQr(tooLong));
  EXPECT_TRUE(QrView(tooLong, 220).failed());
}

TEST(ShopQr, PaintedCodeDecodesToTheText) {
  const std::string text = "weixin://wxpay/bizpayurl?pr=Ab12Cd34&amount=¥10.55";
  const auto code = encodeQr(text);
  ASSERT_TRUE(code);
  const auto decoded = decodeWithZbar(*code);
  if (!decoded) GTEST_SKIP() << "zbarimg is not installed";
  EXPECT_EQ(*decoded, text);
}

}  // namespace
}  // namespace tessik::app::shop
