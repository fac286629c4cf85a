#pragma once

// Small pieces of the screens: the text-scale helpers, the turning expand arrow, and the
// selectable card of the account lists.
//
// Threads: the event loop's thread.

#include <QCheckBox>
#include <QFrame>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>

namespace tessik::app::controls {

// A size grown by half of the text scale's growth: (scale - 1) * 0.5 + 1.
double applyTextScale(double size, double textScale);
// The same, never larger than the size itself.
double clampedTextScale(double size, double textScale);

// An arrow that turns by half a turn over 200 ms when its flag changes.
class ExpandArrowIcon : public QWidget {
 public:
  static constexpr int kTurnMs = 200;
  explicit ExpandArrowIcon(bool expanded = false, QWidget* parent = nullptr);
  void setExpanded(bool expanded);
  bool expanded() const { return expanded_; }
  // The current angle in degrees: 0 folded, 180 expanded.
  double angle() const { return angle_; }
  QSize sizeHint() const override { return {24, 24}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool expanded_;
  double angle_;
  QVariantAnimation turn_;
};

// A filled card holding a title and, at its end, a 24 x 24 check box ticked while selected.
// A change of the box runs `onCheck` (the new value is not passed on), a tap on the card
// `onTap`.
class SelectableListCard : public QFrame {
 public:
  SelectableListCard(bool selected, QWidget* title, std::function<void()> onCheck,
                     std::function<void()> onTap, QWidget* parent = nullptr);
  void setSelected(bool selected);
  bool selected() const { return selected_; }
  QCheckBox* checkBox() const { return box_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool selected_;
  QCheckBox* box_;
  std::function<void()> onCheck_;
  std::function<void()> onTap_;
};

}  // namespace tessik::app::controls
