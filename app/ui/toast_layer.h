#pragma once

// Toasts over the app's content: one at a time at the top, 3 s each, later ones queued. The
// core link's messages and the update check's notes come here; every text is also logged.
//
// Threads: the event loop's thread.

#include <QLabel>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>

#include "core/message_layer.h"
#include "model/timers.h"

namespace tessik::app::ui {

class ToastLayer : public MessageLayer {
 public:
  static constexpr std::int64_t kToastMs = 3000;

  struct Hooks {
    // The confirm dialog (a modal message box in the app).
    std::function<void(const QString& title, const QString& text)> messageDialog;
    // Whether the window is shown and active.
    std::function<bool()> foreground;
  };
  // The toast is a child of `host`, kept at its top edge. Without a host (the window is not
  // built yet) texts are only logged.
  ToastLayer(std::shared_ptr<Timers> timers, Hooks hooks, QWidget* host = nullptr);
  void attach(QWidget* host);
  ~ToastLayer() override;

  void showToast(const std::string& text) override;
  void showMessageDialog(const std::string& title, const std::string& message) override;
  bool isForeground() const override;

  // The text on screen now, empty when none (tests, screenshots).
  QString shownText() const;
  std::size_t queued() const { return queue_.size(); }

 private:
  void showNext();
  void place();

  std::shared_ptr<Timers> timers_;
  Hooks hooks_;
  QWidget* host_ = nullptr;
  QLabel* toast_ = nullptr;
  std::deque<QString> queue_;
  Timers::Id timer_ = 0;
  bool showing_ = false;
};

}  // namespace tessik::app::ui
