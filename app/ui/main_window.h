#pragma once

// The shell's window: frameless with its own title bar (only its button maximises), and the
// dashboard's first cards: the start switch, the system-proxy switch with what the desktop
// shows, and the core's status. Thin: it reads providers and calls the shell's operations.

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>

namespace tessik::app::ui {

class MainWindow : public QWidget {
 public:
  struct Actions {
    std::function<void(bool)> setStarted;
    std::function<void(bool)> setSystemProxy;
    std::function<void()> hideToTray;
  };
  explicit MainWindow(Actions actions);

  void showStarted(bool started);
  void showSystemProxy(bool enabled, const QString& cardText);
  void showCoreStatus(const QString& text);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  Actions actions_;
  QWidget* titleBar_ = nullptr;
  QCheckBox* start_ = nullptr;
  QCheckBox* systemProxy_ = nullptr;
  QLabel* proxyCard_ = nullptr;
  QLabel* coreStatus_ = nullptr;
  bool updating_ = false;
};

}  // namespace tessik::app::ui
