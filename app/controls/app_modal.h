#pragma once

// The one way the app opens a dialog, a side sheet or a pushed page: an overlay inside the
// window (a barrier of black at 38 % and one surface), answering the value the surface closes
// with, or none when it is dismissed (a tap on the barrier, Escape, the window going away).
// Nothing waits in a nested event loop: the answer is a future.
//
// Threads: the event loop's thread.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "core/async.h"
#include "model/enums.h"

namespace tessik::app::controls {

class ModalOverlay : public QWidget {
  Q_OBJECT

 public:
  enum class Placement { centre, sideSheet, fullPage };
  static constexpr int kFadeInMs = 150;

  // Covers `context`'s window. `onDismiss` runs (once) when the user dismisses the overlay or
  // it is destroyed before an answer; `onBack` (when set) takes the place of a dismissal by
  // the barrier or Escape: the surface decides what going back means.
  ModalOverlay(QWidget* context, Placement placement, int maxWidth, bool barrierDismissible);
  ~ModalOverlay() override;

  void setContent(QWidget* content);
  QWidget* content() const { return content_; }
  Placement placement() const { return placement_; }
  void setOnDismiss(std::function<void()> f) { onDismiss_ = std::move(f); }
  void setOnBack(std::function<void()> f) { onBack_ = std::move(f); }
  // A tap on the barrier or the back key.
  void requestBack();
  // Removes the overlay; `onDismiss` does not run.
  void finish();

  // The overlay shown last over `window`, or none (tests, and the back key of the shell).
  static ModalOverlay* topmost(QWidget* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void place();
  void close();

  Placement placement_;
  int maxWidth_;
  bool barrierDismissible_;
  QWidget* content_ = nullptr;
  std::function<void()> onDismiss_;
  std::function<void()> onBack_;
  bool finished_ = false;
};

// Handed to the builder of a modal surface: closes it with an answer, or dismisses it.
template <class T>
class ModalAnswer {
 public:
  struct Pending {
    async::Promise<std::optional<T>> promise;
    QPointer<ModalOverlay> overlay;
    bool done = false;
    void finish(std::optional<T> value) {
      if (done) return;
      done = true;
      if (overlay) overlay->finish();
      promise.set(std::move(value));
    }
  };
  explicit ModalAnswer(std::shared_ptr<Pending> p) : p_(std::move(p)) {}
  void close(T value) const { p_->finish(std::move(value)); }
  void dismiss() const { p_->finish(std::nullopt); }
  // What going back (barrier, Escape, a back button) does instead of dismissing.
  void setOnBack(std::function<void()> f) const {
    if (p_->overlay) p_->overlay->setOnBack(std::move(f));
  }
  bool done() const { return p_->done; }

 private:
  std::shared_ptr<Pending> p_;
};

template <class T>
using ModalBuilder = std::function<QWidget*(QWidget* parent, const ModalAnswer<T>& answer)>;

template <class T>
async::Future<std::optional<T>> openModal(QWidget* context, ModalOverlay::Placement placement,
                                          int maxWidth, bool barrierDismissible,
                                          const ModalBuilder<T>& build) {
  auto pending = std::make_shared<typename ModalAnswer<T>::Pending>();
  auto* overlay = new ModalOverlay(context, placement, maxWidth, barrierDismissible);
  pending->overlay = overlay;
  overlay->setOnDismiss([weak = std::weak_ptr(pending)] {
    if (auto p = weak.lock()) p->finish(std::nullopt);
  });
  ModalAnswer<T> answer(pending);
  overlay->setContent(build(overlay, answer));
  // The overlay holds the answer's state until it goes: the builder's widgets may keep only
  // a copy of the answer, and the future is completed either way.
  QObject::connect(overlay, &QObject::destroyed, [pending] { pending->finish(std::nullopt); });
  return pending->promise.future();
}

// A dialog in the window's centre, fading and scaling in, over a barrier labelled "Dismiss".
template <class T>
async::Future<std::optional<T>> showAppModal(QWidget* context, const ModalBuilder<T>& build,
                                             bool barrierDismissible = true) {
  return openModal<T>(context, ModalOverlay::Placement::centre, 0, barrierDismissible, build);
}

// The app's confirm dialog: "Cancel" and "Confirm"; true only when confirmed.
async::Future<bool> showMessageDialog(QWidget* context, const QString& message,
                                      const QString& title = {});

// The app's dialog surface: a card with a title, a body and a row of buttons.
QWidget* makeDialogCard(QWidget* parent, const QString& title, QWidget* body,
                        const QList<QWidget*>& buttons);

}  // namespace tessik::app::controls
