#pragma once

// Lies over the home shell while the line check runs: the shell dimmed, a card with a busy
// indicator and "Getting line...". A tap on the dimmed part outside the card hides it.

#include <QWidget>
#include <functional>

namespace tessik::app::ui {

class LineCheckOverlay : public QWidget {
 public:
  LineCheckOverlay(std::function<void()> onOutsideTap, QWidget* parent);
  QWidget* card() const { return card_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void()> onOutsideTap_;
  QWidget* card_ = nullptr;
};

}  // namespace tessik::app::ui
