#include "shop/shop_logic.h"

#include <QUrl>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "ui/app_messages.h"

namespace tessik::app::shop {

namespace {

std::string msg(std::string_view key) {
  return ui::messages::text(key).toStdString();
}

// Half away from zero; the callers' values stay far inside Int.
Int roundHalfAway(double v) {
  return static_cast<Int>(std::llround(v));
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// A whole text as a decimal integer, or none.
std::optional<Int> parseWholeInt(const std::string& text) {
  Int v = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return v;
}

// The first three "/"-separated pieces of a text joined again, one trailing "/" dropped; none
// when it has fewer than `atLeast` pieces.
std::optional<std::string> firstPathPieces(const std::string& text, std::size_t atLeast) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const auto slash = text.find('/', start);
    pieces.push_back(text.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (pieces.size() < atLeast) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < std::min<std::size_t>(3, pieces.size()); ++i) {
    joined += (i ? "/" : "") + pieces[i];
  }
  if (joined.ends_with('/')) joined.pop_back();
  return joined;
}

}  // namespace

std::string formatMoney(std::optional<Int> cents, const std::string& symbol) {
  if (!cents) return msg("noAvailable");
  const Int v = *cents;
  // Unsigned, so the most negative amount has a magnitude too.
  const std::uint64_t magnitude =
      v < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  const std::uint64_t fraction = magnitude % 100;
  return symbol + (v < 0 ? "-" : "") + std::to_string(magnitude / 100) + "." +
         (fraction < 10 ? "0" : "") + std::to_string(fraction);
}

const char* orderStatusKey(Int status) {
  switch (status) {
    case 0:
      return "waitingPayment";
    case 1:
      return "openingService";
    case 2:
      return "canceled";
    case 3:
      return "completed";
    case 4:
      return "deduction";
    default:
      return "unknownStatus";
  }
}

const char* orderPeriodKey(const std::string& period) {
  static constexpr std::array<std::pair<const char*, const char*>, 8> kPeriods{{
      {"month_price", "monthPrice"},
      {"quarter_price", "quarterPrice"},
      {"half_year_price", "halfYearPrice"},
      {"year_price", "yearPrice"},
      {"two_year_price", "twoYearPrice"},
      {"three_year_price", "threeYearPrice"},
      {"onetime_price", "oneTimePrice"},
      {"reset_price", "resetPrice"},
  }};
  for (const auto& [key, label] : kPeriods) {
    if (period == key) return label;
  }
  return "unknownPeriod";
}

double handlingPercentOf(const panel::PaymentMethod& method) {
  if (!method.handlingFeePercent) return 0;
  const std::string text = trimmed(*method.handlingFeePercent);
  if (text.empty()) return 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return 0;
  return v;
}

Int handlingFixedOf(const panel::PaymentMethod& method) {
  if (!method.handlingFeeFixed) return 0;
  return std::max<Int>(0, parseWholeInt(trimmed(*method.handlingFeeFixed)).value_or(0));
}

Int computeAmountToPay(Int base, const panel::PaymentMethod* method) {
  if (!method) return base;
  const double percentFee = static_cast<double>(base) * handlingPercentOf(*method) / 100.0;
  // A percentage so large that the fee leaves Int's range is no usable fee.
  const Int percent = std::fabs(percentFee) < 9e15 ? roundHalfAway(percentFee) : 0;
  return base + handlingFixedOf(*method) + percent;
}

std::optional<std::string> describeHandlingFee(const panel::PaymentMethod& method,
                                               const std::string& symbol) {
  if (!method.handlingFeePercent && !method.handlingFeeFixed) return std::nullopt;
  std::vector<std::string> parts;
  if (method.handlingFeePercent && !method.handlingFeePercent->empty() &&
      *method.handlingFeePercent != "0") {
    parts.push_back(*method.handlingFeePercent + "%");
  }
  if (method.handlingFeeFixed && !method.handlingFeeFixed->empty() &&
      *method.handlingFeeFixed != "0") {
    const Int fixed = parseWholeInt(trimmed(*method.handlingFeeFixed)).value_or(0);
    if (fixed > 0) parts.push_back(formatMoney(fixed, symbol));
  }
  std::string text = msg("handlingAmount") + ":";
  if (parts.empty()) return text + msg("noAvailable");
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? " + " : "") + parts[i];
  return text;
}

bool shouldShowAmountToPay(Int originalPrice, Int totalAmount, const panel::OrderDetail* detail) {
  if (originalPrice != totalAmount) return true;
  if (!detail) return false;
  return detail->surplusAmount || detail->discountAmount || detail->balanceAmount ||
         detail->handlingAmount;
}

Int applyCouponToPrice(Int price, const std::optional<panel::Coupon>& coupon) {
  if (!coupon) return price;
  Int result = price;
  if (coupon->type == 1) {
    result = price - coupon->value;
  } else if (coupon->type == 2) {
    result = roundHalfAway(static_cast<double>(price) * static_cast<double>(100 - coupon->value) /
                           100.0);
  }
  return std::max<Int>(0, result);
}

std::string couponDiscountText(const panel::Coupon& coupon, const std::string& symbol) {
  if (coupon.type == 1) return "-" + formatMoney(coupon.value, symbol);
  if (coupon.type != 2) return "";
  // Tenths of the price that remain: 85 gives "8.5", 80 gives "8".
  const Int tenths = 100 - coupon.value;
  const Int whole = tenths / 10, rest = std::abs(tenths % 10);
  std::string text = (tenths < 0 && whole == 0 ? "-" : "") + std::to_string(whole);
  if (rest != 0) text += "." + std::to_string(rest);
  return text + "折";
}

bool isResetPackageEligible(const std::optional<SubscribeInfo>& info, const panel::PlanDetail& plan,
                            Int nowMs) {
  if (!info) return false;
  if (!plan.resetPrice) return false;
  if (info->plan.id != plan.id) return false;
  if (!info->expiredAt || plan.renew != 1) return false;
  if (normalizeEpochMillis(*info->expiredAt) < nowMs) return false;
  if (info->transferEnable <= 0) return false;
  return static_cast<double>(info->u + info->d) / static_cast<double>(info->transferEnable) >= 0.8;
}

std::vector<PeriodOption> buildPeriodOptions(const panel::PlanDetail& plan,
                                             const std::optional<SubscribeInfo>& info, Int nowMs) {
  struct Row {
    const std::optional<Int>* price;
    const char* label;
    Int months;
    const char* type;
  };
  const std::array<Row, 7> rows{{
      {&plan.monthPrice, "month", 1, "month_price"},
      {&plan.quarterPrice, "quarter", 3, "quarter_price"},
      {&plan.halfYearPrice, "halfYear", 6, "half_year_price"},
      {&plan.yearPrice, "year", 12, "year_price"},
      {&plan.twoYearPrice, "twoYear", 24, "two_year_price"},
      {&plan.threeYearPrice, "threeYear", 36, "three_year_price"},
      {&plan.onetimePrice, "oneTime", 0, "onetime_price"},
  }};
  std::vector<PeriodOption> options;
  for (const Row& row : rows) {
    if (*row.price) options.push_back({row.label, **row.price, row.months, row.type, false});
  }
  if (plan.resetPrice && (!info || isResetPackageEligible(info, plan, nowMs))) {
    options.push_back({"resetPrice", *plan.resetPrice, 0, kResetPriceKey, !info});
  }
  return options;
}

CheckoutAction checkoutActionOf(const panel::CheckoutResult& result) {
  if (result.data == "true" || result.data == "1" || result.data == "success") {
    return {CheckoutAction::Kind::alreadyPaid, result.data};
  }
  if (result.type == 0) return {CheckoutAction::Kind::qrCode, result.data};
  return {CheckoutAction::Kind::paymentUrl, result.data};
}

bool isLaunchablePaymentUrl(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  return (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

bool isPaymentSuccessUrl(const std::string& url) {
  if (url.empty()) return false;
  static constexpr std::array<const char*, 7> kMarkers{
      "/pay/success",   "/payment/success",           "/order/success",    "success=1",
      "status=success", "trade_status=trade_success", "resultcode=success"};
  const std::string lower = lowerAscii(url);
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](const char* m) { return lower.find(m) != std::string::npos; });
}

std::optional<Int> refreshWaitSeconds(std::optional<Int> elapsedUs) {
  if (!elapsedUs || *elapsedUs >= kRefreshThrottleUs) return std::nullopt;
  return (kRefreshThrottleUs - *elapsedUs) / 1'000'000;
}

std::variant<Int, AmountRefused> parseTransferAmount(const std::string& typed, Int balanceCents) {
  const AmountRefused noAmount{"pleaseInputAmount"};
  std::string text = trimmed(typed);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.erase(0, 1);
  }
  const auto dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  const auto digitsOnly = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() && fraction.empty()) return noAmount;
  if (!digitsOnly(whole) || !digitsOnly(fraction)) return noAmount;
  const bool zero =
      std::all_of(text.begin(), text.end(), [](char c) { return c == '0' || c == '.'; });
  if (negative || zero) return noAmount;
  // The whole part in cents must fit; an amount that large exceeds any balance.
  const std::string wholeDigits =
      whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
  if (wholeDigits.size() > 15) return AmountRefused{"amountMoreThanBalance"};
  const Int wholeUnits = wholeDigits.empty() ? 0 : *parseWholeInt(wholeDigits);
  const auto digitAt = [&](std::size_t i) -> Int {
    return i < fraction.size() ? fraction[i] - '0' : 0;
  };
  const Int truncatedCents = wholeUnits * 100 + digitAt(0) * 10 + digitAt(1);
  const bool beyondCents =
      fraction.size() > 2 && fraction.find_first_not_of('0', 2) != std::string::npos;
  if (truncatedCents > balanceCents || (truncatedCents == balanceCents && beyondCents)) {
    return AmountRefused{"amountMoreThanBalance"};
  }
  return truncatedCents + (digitAt(2) >= 5 ? 1 : 0);
}

std::string buildInviteLink(const std::string& code, const std::string* configuredInviteLink,
                            const std::optional<std::string>& apiBaseUrl) {
  if (configuredInviteLink && !configuredInviteLink->empty()) return *configuredInviteLink + code;
  if (!apiBaseUrl || apiBaseUrl->empty()) return code;
  const std::string& base = *apiBaseUrl;
  const QUrl url(QString::fromStdString(base));
  if (!url.isValid()) {
    const auto head = firstPathPieces(base, 3);
    return head ? *head + "/#/register?code=" + code : code;
  }
  const std::string host = url.host().toLower().toStdString();
  // No host: the base's first three pieces (or all of them) stand for the panel's address.
  if (host.empty()) return *firstPathPieces(base, 0) + "/#/register?code=" + code;
  std::string scheme = url.scheme().toLower().toStdString();
  if (scheme.empty()) scheme = "https";
  std::string origin = scheme + "://" + host;
  const int port = url.port();
  const int defaultPort = scheme == "http" ? 80 : scheme == "https" ? 443 : -1;
  if (port >= 0 && port != defaultPort) origin += ":" + std::to_string(port);
  return origin + "/#/register?code=" + code;
}

std::string withdrawMethodText(const Json& method) {
  return panel::textForm(method);
}

}  // namespace tessik::app::shop
