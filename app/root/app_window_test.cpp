#include "root/app_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "model/providers.h"

namespace tessik::app::root {
namespace {

using namespace providers;

bool settle(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

struct Window {
  state::Container c;
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  Throttler throttler{timers};
  int closeRequests = 0, saves = 0;
  std::unique_ptr<AppWindow> w;

  explicit Window(WindowProps stored) {
    c.set(windowSettingProvider, stored);
    AppWindow::Options o;
    o.container = &c;
    o.throttler = &throttler;
    o.timers = timers;
    o.requestClose = [this] { ++closeRequests; };
    o.saveSoon = [this] { ++saves; };
    o.screens = std::vector<shell::Rect>{{0, 0, 1920, 1080}};
    o.centreIn = shell::Rect{0, 0, 1920, 1080};
    w = std::make_unique<AppWindow>(std::move(o));
  }
};

TEST(AppWindow, TheStoredPlaceTheCentreOrNone) {
  const struct {
    const char* what;
    WindowProps stored;
    QSize size;
    QPoint at;
  } cases[] = {
      {"stored", {700, 500, 60.0, 50.0}, {700, 500}, {50, 60}},
      {"never stored", {0, 0, std::nullopt, std::nullopt}, {}, {}},
      // A place no screen shows is left to the window manager.
      {"off every screen", {700, 500, 5000.0, 5000.0}, {700, 500}, {0, 0}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Window x(k.stored);
    ui::MainWindow& w = x.w->window();
    if (k.size.isValid()) {
      EXPECT_EQ(w.size(), k.size);
      EXPECT_EQ(w.pos(), k.at);
    } else {
      // The default size, centred.
      EXPECT_LE(std::abs(w.geometry().center().x() - 960), 1) << w.geometry().center().x();
      EXPECT_LE(std::abs(w.geometry().center().y() - 540), 1) << w.geometry().center().y();
    }
  }
}

TEST(AppWindow, ResizesReachTheViewSizeAndAHiddenWindowStopsDrawing) {
  Window x({700, 500, 60.0, 50.0});
  x.w->show();
  ASSERT_TRUE(settle([&] { return x.w->window().isVisible(); }));
  x.w->window().resize(640, 480);
  EXPECT_TRUE(settle([&] { return x.c.read(viewSizeProvider).width == 640; }));
  EXPECT_EQ(x.c.read(windowSettingProvider).width, 640);
  EXPECT_EQ(x.c.read(windowSettingProvider).height, 480);

  x.w->hide();
  x.timers->advance(shell::kRenderPauseDelayMs - 1);
  EXPECT_TRUE(x.w->window().updatesEnabled());
  x.timers->advance(1);
  EXPECT_FALSE(x.w->window().updatesEnabled()) << "hidden for the pause's delay";
  x.w->show();
  EXPECT_TRUE(x.w->window().updatesEnabled()) << "back on screen, it draws at once";
  EXPECT_FALSE(x.w->window().close()) << "a close is the app's request";
  EXPECT_EQ(x.closeRequests, 1);
}

}  // namespace
}  // namespace tessik::app::root
