#pragma once

// "My tickets" and one ticket's conversation. The list shows the user's tickets with their
// level, status and last message, marks the open ones with a reply the user has not opened,
// creates a ticket through a dialog, closes an open one after a confirmation, polls every
// 15 s while the app is active and publishes the ticket badges. The detail page shows the
// conversation, sends replies and closes an open ticket; it polls every 8 s until the ticket
// is no longer open.
//
// Threads: the event loop's thread.

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account/support/support_records.h"
#include "account/support/support_services.h"
#include "core/async.h"
#include "model/enums.h"

namespace tessik::app::support {

// The subject, level and message of the new-ticket dialog; kept after a refused create, so
// the next dialog starts with them.
struct TicketDraft {
  QString subject;
  Int level = 0;
  QString message;
};

class TicketListPage : public QWidget {
 public:
  explicit TicketListPage(SupportServices services, QWidget* parent = nullptr);
  ~TicketListPage() override;

  // Later loads (Refresh, Retry, pull, after a detail page or a create or close).
  async::Future<void> loadTicketList(bool first = false);
  void submitNewTicket();
  void closeTicketFromList(Int id);
  void openTicketDetail(Int id);

  bool loading() const { return loading_; }
  bool refreshing() const { return refreshing_; }
  bool creating() const { return creating_; }
  bool closing() const { return closing_; }
  bool polling() const { return polling_; }
  bool autoRefreshRunning() const { return timer_.running(); }
  const std::optional<std::string>& errorText() const { return error_; }
  const std::vector<Ticket>& tickets() const { return tickets_; }
  const std::set<Int>& replyWaitingIds() const { return replyWaiting_; }
  const TicketDraft& draft() const { return draft_; }
  // Runs whenever the badges were written (the account centre redraws its rows).
  std::function<void()> onBadges;

 private:
  async::Future<void> createFlow();
  async::Future<void> closeFlow(Int id);
  async::Future<void> pollTicketList();
  void startAutoRefresh();
  void stopAutoRefresh() { timer_.stop(); }
  void addReplyWaiting(const std::vector<Ticket>& tickets);
  void publishBadges();
  void render();
  QWidget* ticketCard(const Ticket& t, QWidget* parent);

  SupportServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<Ticket> tickets_;
  bool loading_ = true;
  std::optional<std::string> error_;
  bool refreshing_ = false;
  bool creating_ = false;
  bool closing_ = false;
  bool loadInFlight_ = false;
  bool polling_ = false;
  std::set<Int> replyWaiting_;
  ActionThrottle throttle_;
  PeriodicTimer timer_;
  TicketDraft draft_;
  std::unique_ptr<ActivityWatch> watch_;
  QWidget* body_ = nullptr;
  QToolButton* refresh_ = nullptr;
  QPushButton* create_ = nullptr;
};

class TicketDetailPage : public QWidget {
 public:
  TicketDetailPage(SupportServices services, Int ticketId, SheetType type,
                   QWidget* parent = nullptr);
  ~TicketDetailPage() override;

  async::Future<void> loadTicketDetail(bool first = false);
  void sendTicketReply();
  void closeTicketFromDetail();

  bool loading() const { return loading_; }
  bool sending() const { return sending_; }
  bool polling() const { return polling_; }
  bool autoRefreshRunning() const { return timer_.running(); }
  const std::optional<Ticket>& ticket() const { return ticket_; }
  const std::optional<std::string>& errorText() const { return error_; }
  QLineEdit* replyField() const { return reply_; }
  QPushButton* sendButton() const { return send_; }
  QScrollArea* conversation() const { return scroll_; }
  // Scrolls to the end run so far (tests).
  int scrollsToBottom() const { return scrolls_; }
  // The page closes itself after a close: the answer true.
  std::function<void(bool)> onClose;

 private:
  async::Future<void> pollTicketDetail();
  async::Future<void> sendFlow();
  async::Future<void> closeFlow();
  void startAutoRefresh();
  void stopAutoRefresh() { timer_.stop(); }
  void apply(Ticket ticket);
  void scrollToBottom();
  void render();

  SupportServices s_;
  Int id_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<Ticket> ticket_;
  bool loading_ = true;
  std::optional<std::string> error_;
  bool sending_ = false;
  bool polling_ = false;
  std::size_t messageCount_ = 0;
  ActionThrottle throttle_;
  PeriodicTimer timer_;
  std::unique_ptr<ActivityWatch> watch_;
  int scrolls_ = 0;
  QWidget* body_ = nullptr;
  QWidget* replyBar_ = nullptr;
  QLineEdit* reply_ = nullptr;
  QPushButton* send_ = nullptr;
  QToolButton* close_ = nullptr;
  QScrollArea* scroll_ = nullptr;
};

// Opens the list (or one ticket) beside `context`: a side sheet 450 wide, or a full page on
// the narrow layout.
void openTicketList(QWidget* context, const SupportServices& s,
                    std::function<void()> badgesChanged = {});
async::Future<std::optional<bool>> openTicketDetailSheet(QWidget* context, const SupportServices& s,
                                                         Int id);

}  // namespace tessik::app::support
