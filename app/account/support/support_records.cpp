#include "account/support/support_records.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>

#include "account/account_logic.h"
#include "account/account_services.h"
#include "panel/panel_client.h"

namespace tessik::app::support {

namespace {

// A member of `map` as an integer: missing or null 0, a number (a real truncated toward zero),
// anything else fails.
Int intField(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return 0;
  try {
    if (it->is_number_integer() || it->is_number_unsigned()) return it->get<Int>();
    if (it->is_number_float()) {
      const double v = it->get<double>();
      if (!std::isfinite(v) || std::fabs(v) > 9.2e18) throw ReadError("the number is out of range");
      return static_cast<Int>(std::trunc(v));
    }
    throwKindError("a number", *it);
  } catch (ReadError& e) {
    e.prependKey(key);
    throw;
  }
}

std::string textField(const Json& map, const char* key, std::string fallback = "") {
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return fallback;
  if (!it->is_string()) {
    try {
      throwKindError("a text", *it);
    } catch (ReadError& e) {
      e.prependKey(key);
      throw;
    }
  }
  return it->get<std::string>();
}

bool boolField(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return false;
  if (!it->is_boolean()) {
    try {
      throwKindError("true or false", *it);
    } catch (ReadError& e) {
      e.prependKey(key);
      throw;
    }
  }
  return it->get<bool>();
}

void requireMap(const Json& value) {
  if (!value.is_object()) throwKindError("a map", value);
}

[[noreturn]] void failWithPrefix(const char* prefixKey, const std::exception& e) {
  throw panel::PanelError(account::l10nText(prefixKey) + ": " + e.what());
}

}  // namespace

TicketMessage ticketMessageFromJson(const Json& map) {
  requireMap(map);
  TicketMessage m;
  m.id = intField(map, "id");
  m.userId = intField(map, "user_id");
  m.ticketId = intField(map, "ticket_id");
  m.message = textField(map, "message");
  m.createdAt = intField(map, "created_at");
  m.updatedAt = intField(map, "updated_at");
  m.isMe = boolField(map, "is_me");
  return m;
}

Ticket ticketFromJson(const Json& map) {
  requireMap(map);
  Ticket t;
  t.id = intField(map, "id");
  t.userId = intField(map, "user_id");
  t.subject = textField(map, "subject");
  t.level = intField(map, "level");
  t.status = intField(map, "status");
  t.replyStatus = intField(map, "reply_status");
  t.createdAt = intField(map, "created_at");
  t.updatedAt = intField(map, "updated_at");
  const auto it = map.find("message");
  if (it != map.end() && !it->is_null()) {
    try {
      if (!it->is_array()) throwKindError("a list", *it);
      std::vector<TicketMessage> messages;
      for (std::size_t i = 0; i < it->size(); ++i) {
        try {
          messages.push_back(ticketMessageFromJson((*it)[i]));
        } catch (ReadError& e) {
          e.prependIndex(i);
          throw;
        }
      }
      t.messages = std::move(messages);
    } catch (ReadError& e) {
      e.prependKey("message");
      throw;
    }
  }
  return t;
}

Json ticketToJson(const Ticket& t) {
  Json j{{"id", t.id},
         {"user_id", t.userId},
         {"subject", t.subject},
         {"level", t.level},
         {"status", t.status},
         {"reply_status", t.replyStatus},
         {"created_at", t.createdAt},
         {"updated_at", t.updatedAt}};
  if (t.messages) {
    Json list = Json::array();
    for (const auto& m : *t.messages) {
      list.push_back({{"id", m.id},
                      {"user_id", m.userId},
                      {"ticket_id", m.ticketId},
                      {"message", m.message},
                      {"created_at", m.createdAt},
                      {"updated_at", m.updatedAt},
                      {"is_me", m.isMe}});
    }
    j["message"] = std::move(list);
  }
  return j;
}

TrafficLog trafficLogFromJson(const Json& map) {
  requireMap(map);
  TrafficLog log;
  log.u = intField(map, "u");
  log.d = intField(map, "d");
  log.recordAt = intField(map, "record_at");
  log.serverRate = textField(map, "server_rate", "1.0");
  return log;
}

Json trafficLogToJson(const TrafficLog& log) {
  return Json{
      {"u", log.u}, {"d", log.d}, {"record_at", log.recordAt}, {"server_rate", log.serverRate}};
}

const char* ticketLevelKey(Int level) {
  switch (level) {
    case 0:
      return "low";
    case 1:
      return "medium";
    case 2:
      return "high";
    default:
      return "unknown";
  }
}

const char* ticketStatusKey(Int status) {
  switch (status) {
    case 0:
      return "ticketStatusPending";
    case 1:
      return "ticketStatusClosed";
    case 2:
      return "ticketStatusProcessed";
    default:
      return "unknown";
  }
}

QString ticketLevelText(Int level) {
  return account::pageText(ticketLevelKey(level));
}

QString ticketStatusText(Int status) {
  return account::pageText(ticketStatusKey(status));
}

Int panelTimestampToMs(Int timestamp) {
  constexpr Int kLimit = 8'640'000'000'000'000;
  if (timestamp > -99'999'999'999 && timestamp <= 99'999'999'999) return timestamp * 1000;
  return std::clamp(timestamp, -kLimit, kLimit);
}

QString formatPanelDateTime(Int timestamp) {
  return QDateTime::fromMSecsSinceEpoch(panelTimestampToMs(timestamp))
      .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString formatTicketTime(Int timestamp) {
  if (timestamp <= 0) return account::pageText("unknownTime");
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(panelTimestampToMs(timestamp));
  if (!at.isValid()) return account::pageText("timeError");
  const QString text = at.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
  return text.isEmpty() ? account::pageText("timeError") : text;
}

QString formatTrafficDate(Int timestamp) {
  return QDateTime::fromMSecsSinceEpoch(panelTimestampToMs(timestamp))
      .toString(QStringLiteral("yyyy-MM-dd"));
}

QString formatTrafficBytes(Int bytes) {
  constexpr double kKb = 1024.0, kMb = kKb * 1024, kGb = kMb * 1024;
  const auto fixed = [](double v, const char* unit) {
    return QString::number(v, 'f', 2) + QLatin1Char(' ') + QLatin1String(unit);
  };
  if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
  if (bytes < 1024 * 1024) return fixed(static_cast<double>(bytes) / kKb, "KB");
  if (bytes < 1024 * 1024 * 1024) return fixed(static_cast<double>(bytes) / kMb, "MB");
  return fixed(static_cast<double>(bytes) / kGb, "GB");
}

bool ActionThrottle::pass(Timers& timers) {
  const std::int64_t now = timers.nowMs();
  if (last_ && now - *last_ < kIntervalMs) return false;
  last_ = now;
  return true;
}

TicketBadges ticketBadgesOf(const std::vector<Ticket>& tickets) {
  TicketBadges b;
  b.replyFlag =
      std::any_of(tickets.begin(), tickets.end(), [](const Ticket& t) { return t.replyWaiting(); });
  b.openCount =
      std::count_if(tickets.begin(), tickets.end(), [](const Ticket& t) { return t.open(); });
  return b;
}

void updateTicketBadges(panel::PanelSession& session, const std::vector<Ticket>& tickets) {
  const TicketBadges b = ticketBadgesOf(tickets);
  session.badges.ticketReplyFlag.set(b.replyFlag);
  session.openTicketCount = b.openCount;
}

template <class T>
std::vector<T> readAll(const std::vector<Json>& maps, T (*read)(const Json&),
                       const char* prefixKey) {
  std::vector<T> out;
  out.reserve(maps.size());
  try {
    for (std::size_t i = 0; i < maps.size(); ++i) {
      try {
        out.push_back(read(maps[i]));
      } catch (ReadError& e) {
        e.prependIndex(i);
        throw;
      }
    }
  } catch (const ReadError& e) {
    failWithPrefix(prefixKey, e);
  }
  return out;
}

template std::vector<Ticket> readAll(const std::vector<Json>&, Ticket (*)(const Json&),
                                     const char*);
template std::vector<TrafficLog> readAll(const std::vector<Json>&, TrafficLog (*)(const Json&),
                                         const char*);

Ticket readTicket(const Json& map, const char* prefixKey) {
  try {
    return ticketFromJson(map);
  } catch (const ReadError& e) {
    failWithPrefix(prefixKey, e);
  }
}

}  // namespace tessik::app::support
