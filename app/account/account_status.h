#pragma once

// The subscription status rules that the account centre and the home subscription card apply
// alike: days left, near expiry, nearly used-up traffic, the renew button's label and whether it
// shows, the traffic reset line, and the texts of traffic, expiry, e-mail and balance. No
// widgets, no clock of its own: the caller passes the present moment.

#include <QColor>
#include <exception>
#include <optional>
#include <string>

#include "model/panel_records.h"

namespace tessik::app::account {

enum class UsageLevel { normal, high, critical };

struct SubscriptionStatus {
  bool hasPlan = false;
  bool expirySet = false;
  // Whole days from now to the expiry, truncated toward zero; 0 without an expiry.
  Int daysLeft = 0;
  bool nearExpiry = false;
  bool expired = false;
  bool needsRenewal = false;
  Int usedBytes = 0;
  Int totalBytes = 0;
  // used / total held within 0..1; 0 when the total is below 1.
  double ratio = 0;
  bool nearlyUsedUp = false;
  UsageLevel usage = UsageLevel::normal;
  bool renewShown = false;
  // The renew button's text.
  std::string renewLabel;
  // The button's error colouring: a plan that needs renewal.
  bool renewAlarming = false;
  bool resetLineShown = false;
};

// `nowMillis`: wall-clock milliseconds since 1970; `storeEnabled`: `isStoreEnabled`.
SubscriptionStatus subscriptionStatusOf(const std::optional<SubscribeInfo>& info, Int nowMillis,
                                        bool storeEnabled);

// The ratio as a rounded percentage: "85%".
std::string usagePercentText(double ratio);
// Bytes in GB with two decimals: "1.50 GB".
std::string formatTrafficGb(Int bytes);
// "Infinite" without expiry, "Expired" when passed, else the local date "2025-03-07".
std::string formatExpiryDate(const std::optional<Int>& expiredAt, Int nowMillis);
// "Traffic will reset in <n> days".
std::string trafficResetText(Int resetDay);
// The first character of the local part, "****", the last character of the domain's first
// label and the rest of the domain from its first dot; "" stays "", anything without exactly
// one "@" stays as it is.
std::string maskEmail(const std::string& email);
// The avatar letter: the e-mail's first character in upper case, "?" for an empty one.
std::string avatarLetter(const std::string& email);
// Symbol + ":" + the amount in units of the currency (cents / 100, two decimals).
std::string formatCommissionBalance(const std::string& symbol, Int cents);
// The usage colours: error above 0.9, orange above 0.7, else primary.
QColor usageColour(UsageLevel level, QColor primary, QColor error, QColor orange);
inline const QColor kAccountHighUsage{0xE6, 0x51, 0x00};
inline const QColor kCardHighUsage{0xFB, 0x8C, 0x00};

// Without "Exception: "; a timeout or socket failure as the catalogue's network texts.
std::string friendlyNetworkError(const std::string& text);
// The panel says the plan no longer exists (in the text, or as the "message" of the reply).
bool isPlanNotExistError(std::exception_ptr error);

}  // namespace tessik::app::account
