#pragma once

// The toasts over the app's content: a queue of waiting messages and the one shown, at the
// window's right edge below the top, 3 s each (then `removeMessage`), an optional action
// button, a sideways swipe to dismiss. Every text is also logged. Also the app's one-line
// snack bar at the bottom.
//
// Threads: the event loop's thread.

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <deque>
#include <map>

#include "core/message_layer.h"
#include "model/timers.h"

namespace tessik::app::controls {

struct MessageAction {
  QString label;
  std::function<void()> run;
};

struct CommonMessage {
  QString id;
  QString text;
  std::int64_t durationMs = 3000;
  std::optional<MessageAction> action;
  // A failure: drawn in the scheme's error colour.
  bool error = false;
};

class MessageLayer : public QObject, public app::MessageLayer {
  Q_OBJECT

 public:
  static constexpr std::int64_t kMessageMs = 3000;
  static constexpr int kSideSpace = 12;
  // A horizontal drag this long dismisses the toast.
  static constexpr int kSwipeDistance = 48;

  struct Hooks {
    // The confirm dialog of the core code's messages; none: the app's own confirm dialog.
    std::function<void(const QString& title, const QString& text)> messageDialog;
    // Whether the window is shown and active.
    std::function<bool()> foreground;
    // The overlay's top offset (the title bar, a notice line); none: 0.
    std::function<int()> topOffset;
  };
  MessageLayer(std::shared_ptr<Timers> timers, Hooks hooks, QWidget* host = nullptr);
  ~MessageLayer() override;
  // The toasts draw over `host`; before one is attached, texts are only logged.
  void attach(QWidget* host);

  // Queues a message with a new random id, shown for `durationMs`; answers the id.
  QString showMessage(const QString& text, std::optional<MessageAction> action = std::nullopt,
                      std::int64_t durationMs = kMessageMs, bool error = false);
  void message(CommonMessage m);
  // Ends the shown message with that id and shows the next; nothing for one not shown.
  void removeMessage(const QString& id);
  // The swipe: every waiting message with the id leaves the queue, and a shown one ends.
  void dismissMessage(const QString& id);
  // The action button: runs the action and ends the message.
  void messageActionTap(const QString& id);

  // app::MessageLayer, for the core code.
  void showToast(const std::string& text) override;
  void showMessageDialog(const std::string& title, const std::string& message) override;
  bool isForeground() const override;

  // The shown message, none when none (tests, screenshots).
  std::optional<CommonMessage> shown() const;
  std::size_t queued() const { return queue_.size(); }
  QWidget* toastWidget() const { return toast_; }

  // The layer over `context`'s window, or none.
  static MessageLayer* of(QWidget* context);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void showNext();
  void place();
  void render();

  std::shared_ptr<Timers> timers_;
  Hooks hooks_;
  QPointer<QWidget> host_;
  QFrame* toast_ = nullptr;
  QPalette plain_;
  QLabel* text_ = nullptr;
  QPushButton* action_ = nullptr;
  std::deque<CommonMessage> queue_;
  std::vector<CommonMessage> shownList_;
  std::map<QString, Timers::Id> timerById_;
  bool busy_ = false;
  std::optional<QPoint> pressAt_;
};

// Shows a toast through the layer over `context`'s window (only logged when there is none).
void showMessage(QWidget* context, const QString& text,
                 std::optional<MessageAction> action = std::nullopt);

// A one-line text at the bottom of the window for 3 s; a later one replaces it.
void showAppSnackBar(QWidget* context, const QString& text);

}  // namespace tessik::app::controls
