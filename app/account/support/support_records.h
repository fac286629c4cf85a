#pragma once

// The panel's support records: tickets with their messages, the per-day traffic log, their
// readers, the texts the support pages make of them, the two-second action throttle of the
// ticket pages and the ticket badges they publish.
//
// Threads: the event loop's thread.

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "model/json.h"
#include "model/record.h"
#include "model/timers.h"
#include "panel/panel_session.h"

namespace tessik::app::support {

struct TicketMessage {
  Int id = 0;
  Int userId = 0;
  Int ticketId = 0;
  std::string message;
  Int createdAt = 0;
  Int updatedAt = 0;
  bool isMe = false;
};

struct Ticket {
  Int id = 0;
  Int userId = 0;
  std::string subject;
  Int level = 0;
  Int status = 0;
  Int replyStatus = 0;
  Int createdAt = 0;
  Int updatedAt = 0;
  // Absent when the panel sent no "message" (not the same as an empty list).
  std::optional<std::vector<TicketMessage>> messages;

  bool open() const { return status == 0; }
  bool replyWaiting() const { return open() && replyStatus == 1; }
  std::size_t messageCount() const { return messages ? messages->size() : 0; }
};

struct TrafficLog {
  Int u = 0;
  Int d = 0;
  Int recordAt = 0;
  std::string serverRate = "1.0";
};

// Strict readers: a value of the wrong kind anywhere fails the whole record with a ReadError.
Ticket ticketFromJson(const Json& map);
TicketMessage ticketMessageFromJson(const Json& map);
Json ticketToJson(const Ticket& ticket);
TrafficLog trafficLogFromJson(const Json& map);
Json trafficLogToJson(const TrafficLog& log);

// Catalogue keys of a ticket's priority level and status.
const char* ticketLevelKey(Int level);
const char* ticketStatusKey(Int status);
QString ticketLevelText(Int level);
QString ticketStatusText(Int status);

// A panel time (seconds, or milliseconds above 99,999,999,999), clamped, as local time.
Int panelTimestampToMs(Int timestamp);
// "yyyy-MM-dd HH:mm" with no special text for 0 (the list's header).
QString formatPanelDateTime(Int timestamp);
// "yyyy-MM-dd HH:mm"; 0 or less: "Unknown time" (the detail page).
QString formatTicketTime(Int timestamp);
QString formatTrafficDate(Int timestamp);
// 1023 B, 1.00 KB, ..., 1.00 GB and above in GB.
QString formatTrafficBytes(Int bytes);

// The two seconds between create, close and send presses: a refused press does nothing, a
// let-through press that stops early still counts.
class ActionThrottle {
 public:
  static constexpr std::int64_t kIntervalMs = 2000;
  bool pass(Timers& timers);

 private:
  std::optional<std::int64_t> last_;
};

// The account centre's ticket badges: the reply flag when some open ticket has a reply, the
// number of open tickets.
struct TicketBadges {
  bool replyFlag = false;
  Int openCount = 0;
};
TicketBadges ticketBadgesOf(const std::vector<Ticket>& tickets);
// Writes them to the session; the pending-order count is not touched.
void updateTicketBadges(panel::PanelSession& session, const std::vector<Ticket>& tickets);

// The panel's maps read with `read`; a map that cannot be read fails the whole reply as the
// operation's failure: the prefix text, ": " and the reason.
template <class T>
std::vector<T> readAll(const std::vector<Json>& maps, T (*read)(const Json&),
                       const char* prefixKey);
// One map, the same way.
Ticket readTicket(const Json& map, const char* prefixKey);

}  // namespace tessik::app::support
