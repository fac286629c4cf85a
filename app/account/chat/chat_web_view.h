#pragma once

// The web view every support chat runs in: one persistent profile per service, the script
// handlers of the chat behind one channel object (reached from the page through a shim made
// at document creation), answered only while the main frame is on the origin the view opened
// on; a top-level navigation to another origin goes to the browser; permissions by origin,
// camera and microphone only after the user agrees; no native file dialog; console lines to
// a logging category of their own.
//
// Threads: the event loop's thread.

#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>
#include <map>

#include "account/chat/chat_common.h"
#include "core/async.h"
#include "model/json.h"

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

class ChatWebView : public QWebEngineView {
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
  };
  ChatWebView(Options options, QWidget* parent = nullptr);
  ~ChatWebView() override;

  ChatBridge* bridge() const { return bridge_; }
  // Whether the main frame is on the origin the view opened on.
  bool onOpenedOrigin() const;
  const QUrl& start() const { return o_.start; }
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
    QWebEnginePage::Feature feature;
    bool granted;
  };
  const std::vector<PermissionAnswer>& permissionAnswers() const { return answers_; }

 private:
  void answerPermission(const QUrl& origin, QWebEnginePage::Feature feature);
  Options o_;
  ChatBridge* bridge_ = nullptr;
  QStringList console_;
  std::vector<PermissionAnswer> answers_;
  std::map<int, async::Promise<Json>> pendingAsync_;
  int nextAsync_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessik::app::chat
