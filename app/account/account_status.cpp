#include "account/account_status.h"

#include <QDateTime>
#include <QString>
#include <cmath>
#include <cstdio>

#include "account/account_logic.h"
#include "l10n/app_messages.h"
#include "panel/http_client.h"

namespace tessik::app::account {
namespace {

constexpr Int kDayMs = 24LL * 3600 * 1000;
constexpr const char* kPlanNotExist = "订阅计划不存在";

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace

SubscriptionStatus subscriptionStatusOf(const std::optional<SubscribeInfo>& info, Int nowMillis,
                                        bool storeEnabled) {
  SubscriptionStatus s;
  if (info) {
    s.hasPlan = info->plan.id != 0;
    s.expirySet = info->expiredAt.has_value();
    if (s.expirySet) {
      const Int expiryMs = normalizeEpochMillis(*info->expiredAt);
      // Integer division truncates toward zero: 23 hours ahead and 23 hours past are both 0.
      s.daysLeft = (expiryMs - nowMillis) / kDayMs;
      s.nearExpiry = s.daysLeft >= 0 && s.daysLeft <= 5;
      s.expired = s.daysLeft < 0;
    }
    s.usedBytes = info->u + info->d;
    s.totalBytes = info->transferEnable;
    if (s.totalBytes >= 1) {
      s.ratio = std::clamp(static_cast<double>(s.usedBytes) / static_cast<double>(s.totalBytes),
                           0.0, 1.0);
    }
    s.nearlyUsedUp = s.hasPlan && s.expirySet &&
                     normalizeEpochMillis(*info->expiredAt) >= nowMillis && s.totalBytes > 0 &&
                     static_cast<double>(s.usedBytes) / static_cast<double>(s.totalBytes) >= 0.8;
    s.resetLineShown = s.expirySet && info->resetDay && !s.nearExpiry && s.daysLeft >= 0;
  }
  s.needsRenewal = s.nearExpiry || s.expired;
  s.usage = s.ratio > 0.9   ? UsageLevel::critical
            : s.ratio > 0.7 ? UsageLevel::high
                            : UsageLevel::normal;
  s.renewShown = storeEnabled && (!s.hasPlan || s.needsRenewal || s.nearlyUsedUp ||
                                  (s.expirySet && s.daysLeft > 5));
  if (!s.hasPlan) {
    s.renewLabel = l10nText("buyPlan");
  } else if (s.needsRenewal) {
    s.renewLabel =
        s.expired ? l10nText("alreadyExpired")
        : s.daysLeft != 0
            ? l10n::AppMessages().remainingDaysPrefix(QString::number(s.daysLeft)).toStdString()
            : l10nText("todayExpired");
  } else if (s.nearlyUsedUp) {
    s.renewLabel = l10nText("buyResetPackage");
  } else {
    s.renewLabel = l10nText("renewPlan");
  }
  s.renewAlarming = s.hasPlan && s.needsRenewal;
  return s;
}

std::string usagePercentText(double ratio) {
  return std::to_string(static_cast<Int>(std::lround(ratio * 100))) + "%";
}

std::string formatTrafficGb(Int bytes) {
  char text[48];
  std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1073741824.0);
  return text;
}

std::string formatExpiryDate(const std::optional<Int>& expiredAt, Int nowMillis) {
  if (!expiredAt) return l10nText("noExpired");
  const Int ms = normalizeEpochMillis(*expiredAt);
  if (ms < nowMillis) return l10nText("expired");
  return QDateTime::fromMSecsSinceEpoch(ms)
      .toLocalTime()
      .toString(QStringLiteral("yyyy-MM-dd"))
      .toStdString();
}

std::string trafficResetText(Int resetDay) {
  return l10n::AppMessages().trafficResetDate(QString::number(resetDay)).toStdString();
}

std::string maskEmail(const std::string& email) {
  if (email.empty()) return "";
  const QString e = QString::fromStdString(email);
  if (e.count(u'@') != 1) return email;
  const qsizetype at = e.indexOf(u'@');
  const QString local = e.left(at);
  const QString domain = e.mid(at + 1);
  QString out = local.left(1) + QStringLiteral("****");
  const qsizetype dot = domain.indexOf(u'.');
  if (dot >= 0) {
    const QString label = domain.left(dot);
    if (!label.isEmpty()) out += label.right(1);
    out += domain.mid(dot);
  }
  return out.toStdString();
}

std::string avatarLetter(const std::string& email) {
  const QString e = QString::fromStdString(email);
  if (e.isEmpty()) return "?";
  // A character outside the basic plane is two UTF-16 units; keep it whole.
  const qsizetype n = e.at(0).isHighSurrogate() && e.size() > 1 ? 2 : 1;
  return e.left(n).toUpper().toStdString();
}

std::string formatCommissionBalance(const std::string& symbol, Int cents) {
  char amount[48];
  std::snprintf(amount, sizeof amount, "%.2f", static_cast<double>(cents) / 100.0);
  return symbol + ":" + amount;
}

QColor usageColour(UsageLevel level, QColor primary, QColor error, QColor orange) {
  switch (level) {
    case UsageLevel::critical:
      return error;
    case UsageLevel::high:
      return orange;
    case UsageLevel::normal:
      break;
  }
  return primary;
}

std::string friendlyNetworkError(const std::string& text) {
  const std::string stripped = replaceAll(text, "Exception: ", "");
  if (stripped.find("TimeoutException") != std::string::npos)
    return l10nText("networkConnectionTimeout");
  if (stripped.find("SocketException") != std::string::npos)
    return l10nText("networkConnectionFailed");
  return stripped;
}

bool isPlanNotExistError(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const panel::TransportFailure& f) {
    if (std::string_view(f.what()).find(kPlanNotExist) != std::string_view::npos) return true;
    if (f.response && f.response->body.is_object()) {
      const auto m = f.response->body.find("message");
      return m != f.response->body.end() && m->is_string() &&
             m->get<std::string>() == kPlanNotExist;
    }
    return false;
  } catch (const std::exception& e) {
    return std::string_view(e.what()).find(kPlanNotExist) != std::string_view::npos;
  } catch (...) {
    return false;
  }
}

}  // namespace tessik::app::account
