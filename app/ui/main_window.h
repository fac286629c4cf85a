#pragma once

// The shell's window: frameless, with its own 40-pixel title bar laid over the top of the
// content (always on top, minimise, maximise or restore, close). Only the bar's button and a
// double click on the bar maximise it. Geometry changes are reported for the stored settings;
// a close, from the bar or from the window manager, is the app's close request.

#include <QLabel>
#include <QToolButton>
#include <QWidget>
#include <functional>

#include "shell/window_geometry.h"

namespace tessik::app::ui {

class MainWindow : public QWidget {
 public:
  struct Actions {
    std::function<void()> requestClose;
    std::function<void(const shell::Rect&)> resized;
    std::function<void(const shell::Rect&)> moved;
    // The window manager's events by name: "minimize", "restore", "focus".
    std::function<void(const char*)> windowEvent;
  };
  explicit MainWindow(Actions actions);

  // The content below the title bar; the window owns it from here on.
  void setContent(QWidget* content);
  QWidget* titleBar() const { return titleBar_; }
  void toggleMaximize();
  void toggleAlwaysOnTop();
  bool maximizedFlag() const { return isMaximized_; }
  bool alwaysOnTopFlag() const { return isAlwaysOnTop_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void readWindowFlags();
  void refreshTitleButtons();
  shell::Rect bounds() const;

  Actions actions_;
  QWidget* titleBar_ = nullptr;
  QToolButton* pin_ = nullptr;
  QToolButton* maximise_ = nullptr;
  QWidget* content_ = nullptr;
  bool isMaximized_ = false;
  bool isAlwaysOnTop_ = false;
};

}  // namespace tessik::app::ui
