#pragma once

// The notice centre: the panel's notices marked to be shown, in the panel's order, as cards
// that expand in place into their rich text; a refresh at most every 2 seconds (counted from
// the start of the previous load), the list kept on screen while a later load runs, an error
// view with Retry, and "No notice" for an empty list. Also the rules the home page's notice
// prompts share with it: which notices are listed, which one pops up, and a notice's texts.
//
// Threads: the event loop's thread.

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account/account_services.h"
#include "controls/adaptive.h"
#include "model/json.h"

class QNetworkAccessManager;

namespace tessik::app::account {

// The product's tag: only notices carrying it pop up on the home page.
inline constexpr const char* kNoticeProductTag = "Fenwix";

// "show" true or the integer 1; absent or anything else false. A "show" that is neither a
// boolean nor an integer throws: the panel's reply is broken and the whole load fails.
bool isShownNotice(const Json& notice);
// The shown ones, in the panel's order; throws as isShownNotice does.
std::vector<Json> shownNotices(std::vector<Json> notices);
// Shown, and "tags" (a list) holds the product tag. "tags" that is not a list throws.
bool isPopupNotice(const Json& notice);
// "title", else the catalogue's "Notice center"; "content", else "".
std::string noticeTitle(const Json& notice);
std::string noticeContent(const Json& notice);
// The local date of "created_at" as "yyyy-MM-dd"; none without an integer timestamp.
std::optional<std::string> noticeDate(const Json& notice);

struct NoticeCentreState {
  std::vector<Json> notices;
  bool loading = true;
  std::optional<std::string> error;
  bool refreshing = false;
  // Positions in `notices` of the expanded cards.
  std::set<std::size_t> expanded;
  // Start of the last load on the page's clock.
  std::optional<std::int64_t> lastRefreshMs;
};

class NoticeCard;

class NoticeCentrePage : public QWidget {
 public:
  struct Options {
    AccountServices services;
    // A 4-second snack message.
    std::function<void(const std::string&)> snack;
    // Off: the page waits for showNotices (a benchmark's own list).
    bool loadOnStart = true;
  };
  NoticeCentrePage(Options options, QWidget* parent = nullptr);
  ~NoticeCentrePage() override;

  // The refresh button, Retry, a pull at the list's top and the page's start: at most one load
  // per 2 seconds.
  async::Future<void> loadNotices();
  void toggle(std::size_t index);
  // A load's success: the shown notices, every card collapsed.
  void showNotices(std::vector<Json> notices);

  const NoticeCentreState& state() const { return state_; }
  // The view shown: 0 loading, 1 the list, 2 no notice, 3 the error.
  int shownView() const { return stack_->currentIndex(); }
  QToolButton* refreshButton() const { return refresh_; }
  QLabel* errorLabel() const { return errorText_; }
  std::vector<NoticeCard*> cards() const { return cards_; }

 private:
  void redraw();
  void rebuildCards();

  Options o_;
  NoticeCentreState state_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QToolButton* refresh_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  QLabel* errorText_ = nullptr;
  QNetworkAccessManager* network_ = nullptr;
  std::vector<NoticeCard*> cards_;
};

// One notice: the tinted header (title, date, expand mark) that toggles it, the picture of
// "img_url" (http and https only), "Click to view details" while collapsed, the rich text once
// expanded (built on the first expansion).
class NoticeCard : public QFrame {
 public:
  NoticeCard(const Json& notice, QNetworkAccessManager* network, std::function<void()> toggle,
             QWidget* parent);
  void setExpanded(bool expanded);
  QString title() const;
  // The header's date, empty without one.
  QString date() const;
  bool hasDetailsRow() const { return details_ != nullptr; }
  bool expanded() const { return expanded_; }
  // The picture box: none without "img_url"; its state once loaded or failed.
  enum class Picture { none, loading, loaded, failed };
  Picture picture() const { return picture_; }
  QWidget* body() const { return body_; }

 private:
  void loadPicture(const QString& address, QNetworkAccessManager* network);
  void showPictureFailure();

  std::string content_;
  bool expanded_ = false;
  QToolButton* header_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* date_ = nullptr;
  QLabel* mark_ = nullptr;
  QLabel* image_ = nullptr;
  QPushButton* details_ = nullptr;
  QWidget* body_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  Picture picture_ = Picture::none;
};

// Opens the centre over `context`: a side sheet 400 wide, or a full page on the mobile layout,
// titled "Notice center" with the refresh button.
void openNoticeCentre(QWidget* context, NoticeCentrePage::Options options);

}  // namespace tessik::app::account
