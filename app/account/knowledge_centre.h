#pragma once

// The knowledge centre ("Usage documentation"): the panel's help articles by category, and one
// article with its rich-text body, each page with its loading, error (Retry) and empty views;
// and its request language: the panel keeps its help articles per language, and Chinese per
// script region.
//
// Threads: the event loop's thread.

#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/account_services.h"
#include "panel/panel_replies.h"

namespace tessik::app::account {

// From the stored locale setting ("zh_CN", "en_US", ...; none: the app follows the system):
// "zh-TW" for Chinese of Taiwan, "zh-CN" for other Chinese and without a setting, else the
// language code alone, deprecated codes replaced by their current ones ("iw" -> "he").
std::string knowledgeLanguage(const std::optional<std::string>& locale);

// "<n> minutes ago" within the hour, "<n> hours ago" within the day, "<n> days ago" within
// the week (whole units, fractions dropped), else the local date "2024-03-05".
std::string formatRelativeTime(Int panelTimestamp, Int nowMillis);
// The local "yyyy-MM-dd HH:mm".
std::string formatPanelDateTime(Int panelTimestamp);

// The view shown by both pages: 0 loading, 1 the error with Retry, 2 nothing, 3 the content.
class KnowledgePageBase : public QWidget {
 public:
  int shownView() const { return stack_->currentIndex(); }
  QLabel* errorLabel() const { return errorText_; }

 protected:
  explicit KnowledgePageBase(AccountServices services, QWidget* parent);
  ~KnowledgePageBase() override;
  // The content view (index 3), filled by the page.
  QWidget* content() const { return content_; }
  void showState(bool loading, const std::optional<std::string>& error, bool hasData);
  std::string language() const;
  virtual void reloadFromRetry() = 0;
  // One load: the loading view, then the reply's value handed to `take` (which fills the content
  // and says whether there is any) or the failure's text; nothing once the page is gone.
  template <class T>
  async::Future<void> loadReply(async::Future<T> reply, std::function<bool(T)> take);

  AccountServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 private:
  QStackedWidget* stack_ = nullptr;
  QLabel* errorText_ = nullptr;
  QWidget* content_ = nullptr;
};

class KnowledgeListPage : public KnowledgePageBase {
 public:
  // `open`: an article's row was tapped (its id and title).
  KnowledgeListPage(AccountServices services, std::function<void(Int, const std::string&)> open,
                    QWidget* parent = nullptr);
  async::Future<void> loadKnowledgeList();
  const std::optional<panel::KnowledgeListResponse>& data() const { return data_; }

 private:
  void reloadFromRetry() override;
  void fill();

  std::function<void(Int, const std::string&)> open_;
  std::optional<panel::KnowledgeListResponse> data_;
  QVBoxLayout* cards_ = nullptr;
};

class KnowledgeDetailPage : public KnowledgePageBase {
 public:
  KnowledgeDetailPage(AccountServices services, Int id, QWidget* parent = nullptr);
  async::Future<void> loadKnowledgeDetail();
  const std::optional<panel::KnowledgeDetail>& data() const { return data_; }

 private:
  void reloadFromRetry() override;
  void fill();

  Int id_;
  std::optional<panel::KnowledgeDetail> data_;
  QVBoxLayout* column_ = nullptr;
};

// The list in a sheet 450 wide (a page on the mobile layout) titled "Usage documentation" with
// a refresh action; a row opens its article in a sheet 600 wide with its own refresh.
void openKnowledgeCentre(QWidget* context, AccountServices services);

}  // namespace tessik::app::account
