#pragma once

// The drag gestures of a scrolling page, watched on `area` (presses its children leave to it):
// a pull down of at least kPullDistance while the area shows its top runs `onPull`; a
// horizontal swipe of at least kSwipeDistance, wider than tall, runs `onSwipe` with +1 for the
// next page (dragged to the left) and -1 for the previous one. While a pull is far enough the
// area shows a refresh mark at its top.
//
// Threads: the event loop's thread.

#include <QLabel>
#include <QObject>
#include <QPoint>
#include <QWidget>
#include <functional>
#include <optional>

namespace tessik::app::controls {

class DragGestures : public QObject {
 public:
  static constexpr int kPullDistance = 72;
  static constexpr int kSwipeDistance = 64;
  static DragGestures* install(QWidget* area, std::function<void()> onPull,
                               std::function<void(int)> onSwipe = {});
  // Scroll areas below `area` whose top the pull needs; none: the area's own, if it scrolls.
  std::function<bool()> atTop;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  DragGestures(QWidget* area, std::function<void()> onPull, std::function<void(int)> onSwipe);
  bool areaAtTop() const;
  void showMark(bool shown);
  QWidget* area_;
  std::function<void()> onPull_;
  std::function<void(int)> onSwipe_;
  std::optional<QPoint> pressed_;
  QLabel* mark_ = nullptr;
};

}  // namespace tessik::app::controls
