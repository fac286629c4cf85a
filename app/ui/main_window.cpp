#include "ui/main_window.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWindow>

#include "ui/app_messages.h"

namespace tessik::app::ui {

MainWindow::MainWindow(Actions actions) : actions_(std::move(actions)) {
  setWindowFlag(Qt::FramelessWindowHint);
  setWindowTitle(QString::fromUtf8(messages::kAppTitle));
  setObjectName("mainWindow");
  resize(900, 600);

  titleBar_ = new QWidget(this);
  titleBar_->setObjectName("titleBar");
  auto* title = new QLabel(QString::fromUtf8(messages::kAppTitle), titleBar_);
  auto* minimise = new QPushButton(QStringLiteral("—"), titleBar_);
  auto* maximise = new QPushButton(QStringLiteral("□"), titleBar_);
  auto* close = new QPushButton(QStringLiteral("✕"), titleBar_);
  auto* bar = new QHBoxLayout(titleBar_);
  bar->addWidget(title, 1);
  bar->addWidget(minimise);
  bar->addWidget(maximise);
  bar->addWidget(close);
  connect(minimise, &QPushButton::clicked, this, [this] { showMinimized(); });
  connect(maximise, &QPushButton::clicked, this,
          [this] { isMaximized() ? showNormal() : showMaximized(); });
  connect(close, &QPushButton::clicked, this, [this] { this->close(); });

  start_ = new QCheckBox(QString::fromUtf8(messages::kStart), this);
  systemProxy_ = new QCheckBox(QString::fromUtf8(messages::kSystemProxy), this);
  proxyCard_ = new QLabel(this);
  proxyCard_->setWordWrap(true);
  coreStatus_ = new QLabel(QString::fromUtf8(messages::kCoreConnecting), this);
  connect(start_, &QCheckBox::toggled, this, [this](bool on) {
    if (!updating_ && actions_.setStarted) actions_.setStarted(on);
  });
  connect(systemProxy_, &QCheckBox::toggled, this, [this](bool on) {
    if (!updating_ && actions_.setSystemProxy) actions_.setSystemProxy(on);
  });

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(titleBar_);
  auto* body = new QVBoxLayout();
  body->setContentsMargins(24, 16, 24, 16);
  body->addWidget(start_);
  body->addWidget(systemProxy_);
  body->addWidget(proxyCard_);
  body->addWidget(coreStatus_);
  body->addStretch(1);
  layout->addLayout(body, 1);
}

void MainWindow::showStarted(bool started) {
  updating_ = true;
  start_->setChecked(started);
  updating_ = false;
}

void MainWindow::showSystemProxy(bool enabled, const QString& cardText) {
  updating_ = true;
  systemProxy_->setChecked(enabled);
  updating_ = false;
  proxyCard_->setText(cardText);
}

void MainWindow::showCoreStatus(const QString& text) {
  coreStatus_->setText(text);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Closing the window keeps the app in the tray; only the tray's exit ends it.
  event->ignore();
  if (actions_.hideToTray) actions_.hideToTray();
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
  // The title bar drags the frameless window; a double click does not maximise it.
  if (event->button() == Qt::LeftButton &&
      titleBar_->geometry().contains(event->position().toPoint())) {
    if (QWindow* w = windowHandle()) w->startSystemMove();
  }
  QWidget::mousePressEvent(event);
}

}  // namespace tessik::app::ui
