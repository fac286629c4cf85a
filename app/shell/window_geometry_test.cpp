#include "shell/window_geometry.h"

#include <gtest/gtest.h>

namespace tessik::app::shell {
namespace {

WindowProps props(double w, double h, std::optional<double> left, std::optional<double> top) {
  WindowProps p;
  p.width = w;
  p.height = h;
  p.left = left;
  p.top = top;
  return p;
}

TEST(WindowGeometry, SizeAtStart) {
  const std::pair<WindowProps, WindowSize> cases[] = {
      {props(900, 700, {}, {}), {900, 700}},
      {props(0, 0, {}, {}), kDefaultWindowSize},
      {props(-5, 700, {}, {}), kDefaultWindowSize},
      {props(900, 0, {}, {}), kDefaultWindowSize},
  };
  for (const auto& [stored, size] : cases) EXPECT_EQ(windowSizeOrDefault(stored), size);
}

TEST(WindowGeometry, PositionRestoreNeedsAScreenThatShowsACorner) {
  const std::vector<Rect> screens{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    const char* what;
    WindowProps stored;
    Placement expected;
  };
  const Case cases[] = {
      {"nothing stored: centred", props(750, 600, {}, {}), {true, {}}},
      {"0,0 stored counts as nothing", props(750, 600, 0.0, 0.0), {true, {}}},
      {"on the first screen", props(750, 600, 100.0, 50.0), {false, Rect{100, 50, 750, 600}}},
      {"on the second screen", props(750, 600, 2000.0, 10.0), {false, Rect{2000, 10, 750, 600}}},
      {"top-left off screen, bottom-right on it",
       props(750, 600, -700.0, -500.0),
       {false, Rect{-700, -500, 750, 600}}},
      {"both corners off every screen", props(750, 600, 5000.0, 5000.0), {}},
      {"top-left exactly on the right edge of the last screen, bottom-right beyond",
       props(750, 600, 3200.0, 10.0),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(restoreWindowPosition(c.stored, screens), c.expected);
  }
  EXPECT_EQ(restoreWindowPosition(props(750, 600, 100.0, 50.0), {}), Placement{});
}

TEST(WindowGeometry, ResizeKeepsThePositionAndMoveKeepsTheSize) {
  const WindowProps stored = props(750, 600, 100.0, 50.0);
  const WindowProps resized = afterResize(stored, Rect{300, 200, 1024, 768});
  EXPECT_EQ(resized.width, 1024);
  EXPECT_EQ(resized.height, 768);
  EXPECT_EQ(resized.left, 100.0);
  EXPECT_EQ(resized.top, 50.0);
  const WindowProps moved = afterMove(stored, Rect{300, 200, 1024, 768});
  EXPECT_EQ(moved.width, 750);
  EXPECT_EQ(moved.height, 600);
  EXPECT_EQ(moved.left, 300.0);
  EXPECT_EQ(moved.top, 200.0);
}

}  // namespace
}  // namespace tessik::app::shell
