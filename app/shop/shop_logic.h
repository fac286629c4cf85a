#pragma once

// The shop's rules that need no widget: money texts, the amount to pay with a payment
// method's handling fee, coupons, the periods a plan is sold in and whether its traffic reset
// package is offered, what a checkout answer asks of the app, which payment addresses are
// launched or loaded and which read as paid, the refresh throttle, the typed transfer amount
// and the invite link of a code.
//
// Money is integer cents throughout; no amount passes through binary floating point except the
// coupon's percent, which the panel defines that way.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/json.h"
#include "model/panel_records.h"
#include "panel/panel_client.h"
#include "panel/panel_replies.h"

namespace tessik::app::shop {

// "¥" and 19.90 for 1990, "¥-0.05" for -5; `noAvailable` for none.
std::string formatMoney(std::optional<Int> cents, const std::string& symbol);

// The message key of an order status (0 to 4, else `unknownStatus`).
const char* orderStatusKey(Int status);
// The message key of an order's period key, compared exactly (else `unknownPeriod`).
const char* orderPeriodKey(const std::string& period);
// Orders in status 1 and 3 are paid.
inline bool isPaidStatus(Int status) {
  return status == 1 || status == 3;
}

// ---- payment methods and handling fees ---------------------------------------------------

// The percentage of a method as a decimal number; absent, unreadable ("2.5%") or not finite
// counts 0.
double handlingPercentOf(const panel::PaymentMethod& method);
// The fixed fee in cents; absent, unreadable or negative counts 0 (a negative fee would lower
// the amount while the fee line hides it).
Int handlingFixedOf(const panel::PaymentMethod& method);
// Base plus the fixed fee plus the percentage of the base rounded half away from zero.
Int computeAmountToPay(Int base, const panel::PaymentMethod* method);
// "Handling amount:2.5% + ¥0.30", "Handling amount:Not available"; none when the method has
// neither fee field.
std::optional<std::string> describeHandlingFee(const panel::PaymentMethod& method,
                                               const std::string& symbol);
// Whether the order summary shows its amount-to-pay row.
bool shouldShowAmountToPay(Int originalPrice, Int totalAmount, const panel::OrderDetail* detail);

// ---- coupons -----------------------------------------------------------------------------

// Type 1 an amount off in cents, type 2 a percent off (rounded half away from zero), any other
// type nothing; never below 0.
Int applyCouponToPrice(Int price, const std::optional<panel::Coupon>& coupon);
// "-¥50.00" for type 1, "8.5折" for type 2 with 15, "" otherwise.
std::string couponDiscountText(const panel::Coupon& coupon, const std::string& symbol);

// ---- periods -----------------------------------------------------------------------------

struct PeriodOption {
  std::string labelKey;
  Int price = 0;
  Int months = 0;
  // The plan's price key, also the period sent with the order.
  std::string type;
  // Only the reset package: the subscription is not loaded yet.
  bool isLoading = false;
};
inline constexpr const char* kResetPriceKey = "reset_price";

// Whether the plan's traffic reset package may be sold to the user now.
bool isResetPackageEligible(const std::optional<SubscribeInfo>& info, const panel::PlanDetail& plan,
                            Int nowMs);
// The options in their order; the reset package only while the subscription is unknown
// (loading) or the user is eligible.
std::vector<PeriodOption> buildPeriodOptions(const panel::PlanDetail& plan,
                                             const std::optional<SubscribeInfo>& info, Int nowMs);

// ---- checkout and payment addresses ------------------------------------------------------

struct CheckoutAction {
  enum class Kind { alreadyPaid, qrCode, paymentUrl };
  Kind kind = Kind::paymentUrl;
  std::string data;
};
// Data "true", "1" or "success" is already paid, whatever the type; type 0 a QR text; else
// a payment address.
CheckoutAction checkoutActionOf(const panel::CheckoutResult& result);
// Only http and https addresses with a host are launched or loaded.
bool isLaunchablePaymentUrl(const std::string& text);
// A success marker anywhere in the lower-cased address (plain substring tests).
bool isPaymentSuccessUrl(const std::string& url);

// ---- refresh throttle --------------------------------------------------------------------

inline constexpr Int kRefreshThrottleUs = 1'500'000;
// None when a refresh may run `elapsedUs` after the last recorded one; else the seconds the
// wait message names (truncated: 1 in the first half second, then 0).
std::optional<Int> refreshWaitSeconds(std::optional<Int> elapsedUs);

// ---- transfer amount ---------------------------------------------------------------------

struct AmountRefused {
  const char* key;  // `pleaseInputAmount` or `amountMoreThanBalance`
};
// The typed amount in currency units as cents, from its decimal digits: a number that does not
// parse, 0 or negative is `pleaseInputAmount`; more than the balance `amountMoreThanBalance`;
// else the cents rounded half away from zero ("1.005" gives 101).
std::variant<Int, AmountRefused> parseTransferAmount(const std::string& typed, Int balanceCents);

// ---- invitations -------------------------------------------------------------------------

// The remote configuration's invite link followed by the code, else the panel's origin (from
// the API base) with "/#/register?code=" and the code, else the bare code.
std::string buildInviteLink(const std::string& code, const std::string* configuredInviteLink,
                            const std::optional<std::string>& apiBaseUrl);
// The statistics entry `index`; a missing one reads 0.
inline Int statEntry(const std::vector<Int>& stat, std::size_t index) {
  return index < stat.size() ? stat[index] : 0;
}
// A withdraw method's text form, whatever JSON kind the panel sends it as.
std::string withdrawMethodText(const Json& method);

}  // namespace tessik::app::shop
