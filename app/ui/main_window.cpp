#include "ui/main_window.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWindow>

#include "ui/app_title.h"
#include "ui/theme.h"

namespace tessik::app::ui {

namespace {

constexpr int kTitleBarHeight = 40;

QToolButton* titleButton(char32_t glyph, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setAutoRaise(true);
  b->setFont(theme::glyphFont(18));
  b->setText(theme::glyphText(glyph));
  b->setFixedSize(36, 32);
  return b;
}

}  // namespace

MainWindow::MainWindow(Actions actions) : actions_(std::move(actions)) {
  setWindowFlag(Qt::FramelessWindowHint);
  setWindowTitle(QString::fromUtf8(kAppTitle));
  setWindowIcon(theme::appIcon());
  setObjectName("mainWindow");
  setMinimumSize(static_cast<int>(shell::kMinimumWindowSize.width),
                 static_cast<int>(shell::kMinimumWindowSize.height));

  titleBar_ = new QWidget(this);
  titleBar_->setObjectName("titleBar");
  titleBar_->setFixedHeight(kTitleBarHeight);
  auto* title = new QLabel(QString::fromUtf8(kAppTitle), titleBar_);
  title->setObjectName("windowTitle");
  pin_ = titleButton(0xF2D7, titleBar_);
  auto* minimise = titleButton(0xE516, titleBar_);
  maximise_ = titleButton(0xE1AE, titleBar_);
  auto* close = titleButton(0xE16A, titleBar_);
  close->setObjectName("closeButton");
  maximise_->setObjectName("maximiseButton");
  auto* bar = new QHBoxLayout(titleBar_);
  bar->setContentsMargins(12, 0, 4, 0);
  bar->addWidget(title, 1);
  for (QToolButton* b : {pin_, minimise, maximise_, close}) bar->addWidget(b);
  connect(pin_, &QToolButton::clicked, this, [this] { toggleAlwaysOnTop(); });
  connect(minimise, &QToolButton::clicked, this, [this] { showMinimized(); });
  connect(maximise_, &QToolButton::clicked, this, [this] { toggleMaximize(); });
  connect(close, &QToolButton::clicked, this, [this] {
    if (actions_.requestClose) actions_.requestClose();
  });

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(titleBar_);
  readWindowFlags();
}

void MainWindow::setContent(QWidget* content) {
  if (content_) {
    layout()->removeWidget(content_);
    content_->deleteLater();
  }
  content_ = content;
  content_->setParent(this);
  static_cast<QVBoxLayout*>(layout())->addWidget(content_, 1);
}

void MainWindow::toggleMaximize() {
  isMaximized() ? showNormal() : showMaximized();
  readWindowFlags();
}

void MainWindow::toggleAlwaysOnTop() {
  const bool onTop = windowFlags().testFlag(Qt::WindowStaysOnTopHint);
  const bool visible = isVisible();
  setWindowFlag(Qt::WindowStaysOnTopHint, !onTop);
  // Changing a window flag hides the window; it stays where the user had it.
  if (visible) show();
  readWindowFlags();
}

void MainWindow::readWindowFlags() {
  isMaximized_ = isMaximized() || windowState().testFlag(Qt::WindowMaximized);
  isAlwaysOnTop_ = windowFlags().testFlag(Qt::WindowStaysOnTopHint);
  refreshTitleButtons();
}

void MainWindow::refreshTitleButtons() {
  pin_->setText(theme::glyphText(isAlwaysOnTop_ ? 0xE4F4 : 0xF2D7));
  maximise_->setFont(theme::glyphFont(isMaximized_ ? 20 : 18));
  maximise_->setText(theme::glyphText(isMaximized_ ? 0xE282 : 0xE1AE));
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The window manager's close is a request: the app decides between the tray and exit.
  event->ignore();
  if (actions_.requestClose) actions_.requestClose();
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton &&
      titleBar_->geometry().contains(event->position().toPoint())) {
    if (QWindow* w = windowHandle()) w->startSystemMove();
  }
  QWidget::mousePressEvent(event);
}

void MainWindow::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton &&
      titleBar_->geometry().contains(event->position().toPoint())) {
    toggleMaximize();
    return;
  }
  QWidget::mouseDoubleClickEvent(event);
}

shell::Rect MainWindow::bounds() const {
  const QRect g = geometry();
  return {double(g.x()), double(g.y()), double(g.width()), double(g.height())};
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (actions_.resized) actions_.resized(bounds());
}

void MainWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (!actions_.windowEvent) return;
  if (event->type() == QEvent::WindowStateChange) {
    const auto before = static_cast<QWindowStateChangeEvent*>(event)->oldState();
    if (isMinimized()) {
      actions_.windowEvent("minimize");
    } else if (before.testFlag(Qt::WindowMinimized)) {
      actions_.windowEvent("restore");
    }
  } else if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
    actions_.windowEvent("focus");
  }
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (actions_.moved) actions_.moved(bounds());
}

}  // namespace tessik::app::ui
