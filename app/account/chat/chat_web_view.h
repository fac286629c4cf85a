#pragma once

// The web view every support chat runs in. The page itself runs in the app's web host (a
// process of its own, which ends with the last chat, web_host_client.h) and, on a real
// display, shows in this widget; everything the chat decides stays here: one persistent
// profile per service, the script handlers of the chat behind one channel object (reached
// from the page through a shim made at document creation), answered only while the main
// frame is on the origin the view opened on; a top-level navigation to another origin goes
// to the browser; permissions by origin, camera and microphone only after the user agrees;
// no native file dialog; console lines to a logging category of their own.
//
// Threads: the event loop's thread.

#include <QImage>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>

#include "account/chat/chat_common.h"
#include "core/async.h"
#include "model/json.h"
#include "web/web_host_client.h"

Q_DECLARE_LOGGING_CATEGORY(tessikChatConsole)

namespace tessik::app::chat {

// The object the page's shim talks to: `call` runs the named handler with the arguments (a
// JSON list) and answers the result through `answered` with the call's id.
class ChatBridge : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<async::Future<Json>(const Json& args)>;
  // `senderAllowed` says whether the page is still on the opened origin.
  ChatBridge(std::function<bool()> senderAllowed, QObject* parent);
  void setHandler(const QString& name, Handler handler);
  void removeHandler(const QString& name) { handlers_.erase(name); }
  // Calls that were refused for their sender (tests).
  int refusedCalls() const { return refused_; }

  Q_INVOKABLE void call(const QString& name, const QString& argsJson, int callId);

 signals:
  void answered(int callId, const QString& resultJson);

 private:
  std::function<bool()> senderAllowed_;
  std::map<QString, Handler> handlers_;
  int refused_ = 0;
};

class ChatWebView : public QWidget, private web::WebHostListener {
 public:
  struct Options {
    // The profile's name and folder: one per service, kept across runs, below `storageRoot`
    // (none: the app's data folder).
    QString service;
    QString storageRoot;
    QUrl start;
    // The prefix of the console lines ("Chatwoot: ").
    QString consolePrefix;
    DeviceQuestion askDevice;
    // The profile's user agent; empty: the engine's own.
    QString userAgent;
    // The chat's own URL scheme ("crisp"), none without one: its addresses stay in the view,
    // those of the expected form kept, any other refused (`ownSchemeRefusal`), each with a
    // console line.
    QString ownScheme;
  };
  // A main-frame load: its state, and for a failure the kind ("HttpError") and the reason.
  struct LoadEvent {
    enum class Status { started, succeeded, failed, stopped };
    Status status = Status::started;
    QString errorType;
    QString errorText;
  };
  ChatWebView(Options options, QWidget* parent = nullptr);
  ~ChatWebView() override;

  ChatBridge* bridge() const { return bridge_; }
  // Whether the main frame is on the origin the view opened on.
  bool onOpenedOrigin() const;
  const QUrl& start() const { return o_.start; }
  // A script run at the creation of each main-frame document; added before `open`.
  void addDocumentScript(const QString& name, const QString& source);
  void onLoading(std::function<void(const LoadEvent&)> listener);
  // The web host could not start or ended: the page is gone, with the reason.
  void onHostLost(std::function<void(const QString& reason)> listener);
  // Runs `script` in the page; the answer is its value as JSON (none on a failure).
  async::Future<Json> evaluate(const QString& script);
  // Runs `body` as the body of an async page function; the answer is what it returns, and a
  // failure its error's text. The page answers through the channel with the call's id.
  async::Future<Json> evaluateAsync(const QString& body);
  // Opens the start address (again).
  void open();
  // The pages' own console lines seen so far (tests).
  const QStringList& consoleLines() const { return console_; }
  // The answers given to the page's permission requests (tests).
  struct PermissionAnswer {
    QString origin;
    QString feature;
    bool granted;
  };
  const std::vector<PermissionAnswer>& permissionAnswers() const { return answers_; }
  // The page's requests for addresses of the chat's own scheme and whether each was kept
  // (tests).
  struct OwnSchemeAnswer {
    QString url;
    bool navigation;
    bool kept;
  };
  const std::vector<OwnSchemeAnswer>& ownSchemeAnswers() const { return schemeAnswers_; }
  // What the page draws, from the web host (the pictures of the page's tests, where the
  // host's window is not shown in this widget); a null image when it cannot.
  async::Future<QImage> grabPage();
  // The web host's process the page runs in (tests); 0 once it is gone.
  qint64 hostProcessId() const { return host_ && !host_->lost() ? host_->processId() : 0; }

 private:
  void resizeEvent(QResizeEvent* event) override;
  void hostMessage(const web::HostMessage& message) override;
  void hostLost(const QString& reason) override;
  // Every call still waiting hears that the page is gone.
  void answerPending(const QString& reason);
  void embed(qulonglong windowId);
  void answerPermission(const QUrl& origin, const QString& kind, int code);
  void console(const QString& level, const QString& message);
  void answerOwnScheme(const web::HostMessage& request);
  Options o_;
  std::shared_ptr<web::WebHost> host_;
  int id_ = 0;
  bool created_ = false;
  Json scripts_ = Json::array();
  QUrl url_;
  ChatBridge* bridge_ = nullptr;
  QWidget* container_ = nullptr;
  QStringList console_;
  std::vector<PermissionAnswer> answers_;
  std::vector<OwnSchemeAnswer> schemeAnswers_;
  std::vector<std::function<void(const LoadEvent&)>> loadListeners_;
  std::vector<std::function<void(const QString&)>> lostListeners_;
  std::map<int, async::Promise<Json>> pendingEval_;
  int nextEval_ = 0;
  std::map<int, async::Promise<Json>> pendingAsync_;
  std::map<int, async::Promise<QImage>> pendingGrab_;
  int nextAsync_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessik::app::chat
