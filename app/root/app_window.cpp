#include "root/app_window.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>

#include "model/app_log.h"
#include "model/providers.h"

namespace tessik::app::root {

using namespace providers;

namespace {

// The pointer moving over the window wakes a paused renderer, at most once per 200 ms. Moves
// without a button climb to the first widget that tracks them: the window. However the window
// comes back on screen (the title bar, the window manager, a second start), it draws at once.
class HoverHook : public QObject {
 public:
  explicit HoverHook(shell::RenderPauser& pauser) : pauser_(pauser) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::MouseMove && static_cast<QMouseEvent*>(e)->buttons() == Qt::NoButton) {
      pauser_.onHover();
    } else if (e->type() == QEvent::Show) {
      pauser_.wakeRendering();
    }
    return false;
  }

 private:
  shell::RenderPauser& pauser_;
};

}  // namespace

AppWindow::AppWindow(Options options) : o_(std::move(options)) {
  state::Container& c = *o_.container;
  // A hidden window draws nothing: its updates are switched off 5 s after it went away.
  renderPauser_ = std::make_unique<shell::RenderPauser>(
      *o_.throttler, o_.timers,
      shell::RenderPauser::Renderer{
          [this] { window_->setUpdatesEnabled(false); },
          [this] { window_->setUpdatesEnabled(true); }, [this] { window_->update(); },
          [this] { return window_ && window_->isVisible() && !window_->isMinimized(); }});
  window_ = std::make_unique<ui::MainWindow>(ui::MainWindow::Actions{
      [this] {
        if (o_.requestClose) o_.requestClose();
      },
      [this, &c](const shell::Rect& bounds) {
        // After the layout pass: providers are not changed while widgets are laid out.
        QTimer::singleShot(0, window_.get(), [&c, bounds, w = window_.get()] {
          if (w->isMinimized()) return;  // a minimised window keeps the last size
          c.set(viewSizeProvider, Size{bounds.width, bounds.height});
          if (w->isVisible() && !w->isMaximized())
            c.update(windowSettingProvider,
                     [&](WindowProps wp) { return shell::afterResize(wp, bounds); });
        });
      },
      [this, &c](const shell::Rect& bounds) {
        if (window_->isVisible() && !window_->isMaximized() && !window_->isMinimized())
          c.update(windowSettingProvider,
                   [&](WindowProps wp) { return shell::afterMove(wp, bounds); });
      },
      [this](const char* event) {
        const std::string name = event;
        logApp(name);
        if (name == "minimize") {
          if (o_.saveSoon) o_.saveSoon();
          renderPauser_->scheduleRenderPause();
        } else {
          renderPauser_->wakeRendering();
        }
      }});
  place();
  window_->setMouseTracking(true);
  hoverHook_ = std::make_unique<HoverHook>(*renderPauser_);
  window_->installEventFilter(hoverHook_.get());
}

AppWindow::~AppWindow() {
  if (window_) window_->removeEventFilter(hoverHook_.get());
}

void AppWindow::place() {
  const WindowProps stored = o_.container->read(windowSettingProvider);
  const shell::WindowSize size = shell::windowSizeOrDefault(stored);
  window_->resize(static_cast<int>(size.width), static_cast<int>(size.height));
  std::vector<shell::Rect> screens;
  if (o_.screens) {
    screens = *o_.screens;
  } else {
    for (const QScreen* screen : QGuiApplication::screens()) {
      const QRect g = screen->geometry();
      screens.push_back({double(g.x()), double(g.y()), double(g.width()), double(g.height())});
    }
  }
  const shell::Placement placement = shell::restoreWindowPosition(stored, screens);
  if (placement.moveTo) {
    window_->move(static_cast<int>(placement.moveTo->x), static_cast<int>(placement.moveTo->y));
    return;
  }
  if (!placement.centre) return;
  QRect area;
  if (o_.centreIn) {
    area = QRect(int(o_.centreIn->x), int(o_.centreIn->y), int(o_.centreIn->width),
                 int(o_.centreIn->height));
  } else if (QGuiApplication::primaryScreen()) {
    area = QGuiApplication::primaryScreen()->availableGeometry();
  }
  if (!area.isNull()) window_->move(area.center() - window_->rect().center());
}

void AppWindow::show() {
  renderPauser_->wakeRenderingForShow();
  if (window_->isMinimized()) window_->showNormal();
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void AppWindow::hide() {
  window_->hide();
  renderPauser_->scheduleRenderPause();
}

}  // namespace tessik::app::root
