#pragma once

// The two prompts of the home page, each at most once per run of the app and sign-in: the
// first notice tagged for this product in a pop-up, and the daily check-in dialog, offered only
// when the remote configuration turns it on, a plan runs and the user has not claimed today.
// The prompts live with the home page: its timers go with it.
//
// Threads: the event loop's thread.

#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/account_services.h"
#include "model/json.h"

namespace tessik::app::account {

// The process-wide flags: false at the start and after every logout or expired login.
bool noticePopupShown();
bool checkInPromptHandled();
void resetHomePromptFlags();

// "checkin_last_shown_date" + "_" + e-mail, or the bare key without an e-mail.
std::string checkinDateKey(const std::optional<std::string>& email);
// The first 10 characters of the local date-time text: "2025-06-15".
std::string localDateText(const QDateTime& at);

// The first notice in the panel's order that pops up (`isPopupNotice`), or none. A broken
// "show" or "tags" throws.
std::optional<Json> popupNoticeOf(const std::vector<Json>& notices);

class HomePrompts : public QWidget {
 public:
  struct Options {
    AccountServices services;
    // The pop-up of a notice and the check-in dialog with its date key; the app's own dialogs
    // by default (tests watch them).
    std::function<void(QWidget* over, const std::string& title, const std::string& content)>
        showNotice;
    std::function<void(QWidget* over, const std::string& key)> showCheckIn;
    // Local wall-clock time (the check-in date); the system's by default.
    std::function<QDateTime()> now;
  };
  // Starts the prompts: 500 ms after the home page shows.
  HomePrompts(Options options, QWidget* parent);
  ~HomePrompts() override;

  async::Future<void> startHomePrompts();
  async::Future<void> showLatestNoticePopup();
  void maybeStartCheckinPrompt(Int checkInSetting);
  async::Future<void> maybeShowCheckInPrompt();

 private:
  async::Future<void> delay(std::int64_t ms);

  Options o_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<Timers::Id> timers_;
};

// The notice pop-up: the title in bold, a divider, the content as rich text that scrolls, a
// round close button in the corner; at most 0.8 of the window and 800 wide.
void openNoticePopup(QWidget* over, const std::string& title, const std::string& content);

// The daily check-in: "Check In Now" claims the panel's reward once; a claim stores today's
// date under the key, "Later" stores nothing.
class CheckinDialog : public QWidget {
 public:
  CheckinDialog(AccountServices services, std::string key, std::function<QDateTime()> now,
                std::function<void()> close, QWidget* parent = nullptr);
  ~CheckinDialog() override;
  async::Future<void> doDailyCheckIn();
  bool busy() const { return busy_; }
  bool done() const { return done_; }
  QLabel* messageLabel() const { return message_; }
  QPushButton* claimButton() const { return claim_; }
  QPushButton* laterButton() const { return later_; }

 private:
  void redraw();

  AccountServices s_;
  std::string key_;
  std::function<QDateTime()> now_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool busy_ = false;
  bool done_ = false;
  std::optional<std::string> messageText_;
  QLabel* badge_ = nullptr;
  QLabel* desc_ = nullptr;
  QLabel* message_ = nullptr;
  QPushButton* later_ = nullptr;
  QPushButton* claim_ = nullptr;
};

void openCheckinDialog(QWidget* over, AccountServices services, const std::string& key,
                       std::function<QDateTime()> now);

}  // namespace tessik::app::account
