#pragma once

// The support chat pages. `ChatHostPage` is what they share: the web runtime check (the
// missing-runtime view with the download page and "I Have Installed, Retry"; no web engine
// starts without the runtime), the error view with Retry, and the loading cover over the
// chat. `ChatwootChatPage` loads a Chatwoot installation's widget: the stored conversation
// continues, the chat's "loaded" event stores its token and the user's data, locale and
// attributes are posted once per document; three main-frame failures reload after 2, 4 and
// 6 s, the fourth shows the error.
//
// Threads: the event loop's thread.

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>
#include <memory>
#include <optional>

#include "account/chat/chat_common.h"
#include "account/chat/chat_web_view.h"
#include "model/credential_store.h"
#include "model/preferences.h"

namespace tessik::app::chat {

class ChatHostPage : public QWidget {
 public:
  ChatHostPage(ChatServices services, QWidget* parent = nullptr);
  ~ChatHostPage() override;

  // The shown view: 0 missing runtime, 1 error, 2 the chat.
  int shownView() const { return stack_->currentIndex(); }
  bool loading() const { return loading_; }
  QString errorText() const { return error_; }
  ChatWebView* webView() const { return view_; }
  // "I Have Installed, Retry": the check again, not its kept answer.
  void retryRuntimeCheck();
  // The error view's Retry: a new web view from the start.
  virtual void retry();

 protected:
  // Builds the chat's web view (through `setWebView`) or fails through `failed`.
  virtual void startChat() = 0;
  // Called once the runtime is known to be there (the page's first build or a retry).
  void begin();
  void setWebView(ChatWebView* view);
  void loaded();
  void failed(const QString& text);
  // An address the chat may not open (not https, nor http to a loopback host): the error
  // view without Retry, and true.
  bool refusedAddress(const std::string& address);
  // The `selectFile` answer: the picked file as the page takes it; failures are printed
  // behind `errorPrefix`.
  async::Future<Json> pickAttachment(QString errorPrefix);
  // The error view's button (the Salesmartly page counts its retries on it).
  QPushButton* retryButton() {
    buildErrorView();
    return retryButton_;
  }

  // The snapshot chats (Salesmartly, Crisp): their storage key, the `persistChatState`
  // handler that stores a map under it, the last snapshot when the page closes (the view
  // outlives the page until it answers `collectScript`), and the counted retries: a failure
  // reloads after 2, 4 and 6 s with "Retry (n/3)" on the button, none after the third.
  void setStorageKey(std::string key) { key_ = std::move(key); }
  ChatBridge::Handler persistHandler();
  void storeLastSnapshot(const QString& collectScript, std::initializer_list<const char*> handlers);
  void failCounted(const QString& text);
  // Main-frame load failures of `view` as counted failures ("加载错误 (type): description");
  // `stopped` after each successful load.
  void countLoadFailures(ChatWebView* view, std::function<void()> stopped);
  void retryCounted();
  void cancelReload();

 public:
  const std::string& storageKey() const { return key_; }
  int retries() const { return retries_; }

 protected:
  ChatServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 private:
  void render();
  void buildMissingView();
  void buildErrorView();
  bool runtime_ = true;
  bool loading_ = true;
  QString error_;
  QStackedWidget* stack_ = nullptr;
  QWidget* missingView_ = nullptr;
  QWidget* errorView_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  QPushButton* retryButton_ = nullptr;
  QWidget* chatArea_ = nullptr;
  QLabel* cover_ = nullptr;
  ChatWebView* view_ = nullptr;
  std::string key_;
  int retries_ = 0;
  Timers::Id reloadTimer_ = 0;
};

class ChatwootChatPage : public ChatHostPage {
 public:
  ChatwootChatPage(ChatServices services, std::string baseUrl, std::string websiteToken,
                   std::optional<panel::UserInfo> user, std::optional<SubscribeInfo> subscription,
                   QWidget* parent = nullptr);
  ~ChatwootChatPage() override;

  int reloads() const { return reloads_; }

 protected:
  void startChat() override;

 private:
  async::Future<void> startFlow();
  void onLoadFailed(const QString& description);
  async::Future<void> onLoadSucceeded();
  std::string base_;
  std::string token_;
  std::optional<panel::UserInfo> user_;
  std::optional<SubscribeInfo> subscription_;
  int reloads_ = 0;
  Timers::Id reloadTimer_ = 0;
};

// The Salesmartly chat: the chat address as configured with the mobile user agent, the
// service's "sales" storage entries kept in the credential store across openings (restored
// at load, persisted every 10 s, on hide and unload, and once more when the page closes), and
// its file inputs served by the app's picker instead of the native dialog.
class SalesmartlyChatPage : public ChatHostPage {
 public:
  static constexpr const char* kUserAgent =
      "Mozilla/5.0 (iPhone; CPU iPhone OS 14_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
      "Gecko) Version/14.0 Mobile/15E148 Safari/604.1";
  SalesmartlyChatPage(ChatServices services, std::string url, std::optional<panel::UserInfo> user,
                      QWidget* parent = nullptr);
  ~SalesmartlyChatPage() override;

  // The error view's Retry (n/3): the count starts again.
  void retry() override { retryCounted(); }

 protected:
  void startChat() override;

 private:
  async::Future<void> startFlow();
  void buildView();
  async::Future<void> onLoadStopped();
  std::string url_;
  std::optional<Json> snapshot_;
  bool stateLoaded_ = false;
};

// Defines `marker` and `collect()` in the page: the storage entries whose key holds the
// marker word (case ignored), with Crisp's token id when asked, and the time.
QString storageCollectScript(const QString& marker, bool withCrispToken);
// Defines `installInterceptor()` in the page: file inputs (clicked, their click method, or a
// label naming one) go to the `selectFile` handler, one at a time, instead of the native
// dialog; a failure is written to the console behind `errorPrefix`.
QString uploadInterceptorScript(const QString& errorPrefix);
// The Crisp chat: Crisp's embed page (the embed and client hosts are settings), set up from
// the app with the user's e-mail, nickname and plan, its "crisp" storage entries and token id
// kept in the credential store across openings, file inputs served by the app's picker, and
// counted retries after load or set-up failures.
class CrispChatPage : public ChatHostPage {
 public:
  static constexpr const char* kEmbedHostKey = "crisp_embed_host";
  static constexpr const char* kClientHostKey = "crisp_client_host";
  CrispChatPage(ChatServices services, std::string websiteId, std::optional<panel::UserInfo> user,
                std::optional<SubscribeInfo> subscription, std::string appVersion,
                QWidget* parent = nullptr);
  ~CrispChatPage() override;

  // The error view's Retry (n/3): the count starts again.
  void retry() override { retryCounted(); }

 protected:
  void startChat() override;

 private:
  async::Future<void> startFlow();
  void buildView();
  async::Future<void> onLoadStopped();
  std::string websiteId_;
  std::optional<panel::UserInfo> user_;
  Json sessionData_;
  std::optional<Json> state_;
};

// The document-start patch of the chats' requests: form-data uploads carry
// "X-Requested-With" and send their cookies; once per window under `guard`.
QString requestPatchScript(const QString& guard);

}  // namespace tessik::app::chat
