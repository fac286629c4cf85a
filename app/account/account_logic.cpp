#include "account/account_logic.h"

#include <QRegularExpression>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>

#include "ui/app_messages.h"

namespace tessik::app::account {

namespace {

std::string msgText(const char* key) {
  return ui::messages::text(key).toStdString();
}

bool startsWithNoCase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The "code" of a query string, "+" as a blank and percent-escapes decoded.
std::optional<std::string> codeOfQuery(QString query) {
  query.replace(QLatin1Char('+'), QLatin1Char(' '));
  const QUrlQuery q(query);
  if (!q.hasQueryItem(QStringLiteral("code"))) return std::nullopt;
  const QString code = q.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
  if (code.isEmpty()) return std::nullopt;
  return code.toStdString();
}

// A panel number that is numerically 1 (1 and 1.0; not "1", not true).
bool isNumericOne(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<double>() == 1.0;
  if (value.is_number_float()) return value.get<double>() == 1.0;
  return false;
}

}  // namespace

std::string l10nText(std::string_view key) {
  return ui::messages::text(key).toStdString();
}

int configRetryDelaySeconds(int attempt) {
  if (attempt >= 5) return 32;
  return std::clamp(2 << std::max(attempt, 0), 2, 32);
}

std::string configRetryChipText(int seconds, int attempt, int limit) {
  return std::to_string(seconds) + "秒后重试 (" + std::to_string(attempt) + "/" +
         std::to_string(limit) + ")";
}

std::string maxRetriesBannerText(const std::optional<std::string>& current) {
  const std::string head = current && !current->empty() ? *current : msgText("loadingFailed");
  return head + "\n" + msgText("maxRetriesReached");
}

std::string configErrorText(const std::optional<std::string>& code) {
  if (code == "CONFIG_ERROR") return msgText("cannotGetConfig");
  if (code == "API_HOST_ERROR") return msgText("cannotConnectApiHost");
  return msgText("cannotGetConfigError");
}

std::string withoutExceptionWord(std::string text) {
  static constexpr std::string_view kWord = "Exception: ";
  for (auto at = text.find(kWord); at != std::string::npos; at = text.find(kWord, at))
    text.erase(at, kWord.size());
  return text;
}

CustomerServiceLink parseCustomerServiceLink(const std::string& value) {
  using Kind = CustomerServiceLink::Kind;
  CustomerServiceLink link;
  if (value.empty()) return link;
  static constexpr std::string_view kChatwoot = "chatwoot://";
  static constexpr std::string_view kSalesmartly = "salesmartly://";
  if (startsWithNoCase(value, kChatwoot)) {
    const QStringList parts =
        QString::fromStdString(value.substr(kChatwoot.size())).split(QLatin1Char('/'));
    if (parts.size() < 2) {
      link.kind = Kind::formatError;
      link.errorKey = "chatwootConfigFormatError";
      return link;
    }
    link.kind = Kind::chatwoot;
    const QString first = parts.front();
    link.base =
        (first.startsWith(QStringLiteral("http")) ? first : QStringLiteral("https://") + first)
            .toStdString();
    link.token = parts.mid(1).join(QLatin1Char('/')).toStdString();
    return link;
  }
  if (startsWithNoCase(value, kSalesmartly)) {
    link.token = value.substr(kSalesmartly.size());
    if (link.token.empty()) {
      link.kind = Kind::formatError;
      link.errorKey = "salesmartlyConfigFormatError";
      return link;
    }
    link.kind = Kind::salesmartly;
    return link;
  }
  link.kind = Kind::crisp;
  link.token = value;
  return link;
}

std::optional<std::string> extractInviteCode(const std::string& text) {
  const QString t = QString::fromStdString(text);
  if (t.contains(QLatin1Char('#'))) {
    const QStringList parts = t.split(QLatin1Char('#'));
    if (parts.size() >= 2 && parts[1].contains(QLatin1Char('?'))) {
      const QString afterMark = parts[1].section(QLatin1Char('?'), 1, 1);
      if (auto code = codeOfQuery(afterMark)) return code;
    }
  }
  const QUrl url(t, QUrl::StrictMode);
  if (!url.isValid() || !url.hasQuery()) return std::nullopt;
  return codeOfQuery(url.query(QUrl::FullyEncoded));
}

Json normaliseGuestConfig(Json config) {
  if (!config.is_object()) return config;
  auto it = config.find("email_whitelist_suffix");
  if (it == config.end() || !it->is_array()) return config;
  Json list = Json::array();
  for (const Json& entry : *it) {
    std::string text;
    if (entry.is_string()) {
      text = entry.get<std::string>();
    } else if (!entry.is_null()) {
      text = entry.dump();
    }
    if (text.empty()) continue;
    if (text.front() != '@') text.insert(text.begin(), '@');
    list.push_back(text);
  }
  *it = std::move(list);
  return config;
}

RegisterRules registerRulesOf(const Json& config) {
  RegisterRules rules;
  if (!config.is_object()) return rules;
  if (auto it = config.find("is_email_verify"); it != config.end())
    rules.emailVerify = isNumericOne(*it);
  if (auto it = config.find("is_invite_force"); it != config.end())
    rules.inviteForced = isNumericOne(*it);
  if (auto it = config.find("email_whitelist_suffix"); it != config.end() && it->is_array()) {
    for (const Json& entry : *it) {
      if (entry.is_string() && !entry.get<std::string>().empty())
        rules.whitelist.push_back(entry.get<std::string>());
    }
  }
  return rules;
}

RegisterEmail composeRegisterEmail(const std::string& typed,
                                   const std::vector<std::string>& whitelist,
                                   const std::optional<std::string>& chosen) {
  if (!whitelist.empty() && chosen) {
    const std::string local =
        QString::fromStdString(typed.substr(0, typed.find('@'))).trimmed().toStdString();
    return {local, local + *chosen};
  }
  const std::string trimmed = QString::fromStdString(typed).trimmed().toStdString();
  return {trimmed, trimmed};
}

std::string registerEmailProblem(const std::string& typed,
                                 const std::vector<std::string>& whitelist) {
  if (typed.empty()) return "emailInput";
  if (whitelist.empty()) {
    static const QRegularExpression pattern(
        QStringLiteral("^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$"));
    return pattern.match(QString::fromStdString(typed)).hasMatch() ? "" : "pleaseInputEmail";
  }
  if (typed.substr(0, typed.find('@')).empty()) return "emailInput";
  if (std::count(typed.begin(), typed.end(), '@') > 1) return "emailInputError";
  return "";
}

home::PlanStatus planStatusOf(const SubscribeInfo& info, Int nowMillis) {
  const bool expired = info.isExpired(nowMillis);
  if (info.plan.id != 0 && !expired) return {true, ""};
  return {false, msgText(expired ? "planExpired" : "noPlan")};
}

}  // namespace tessik::app::account
