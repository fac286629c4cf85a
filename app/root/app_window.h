#pragma once

// The app's one window: the frameless main window at its stored size and place (centred when
// the place is unknown or off every screen), the view size and the stored geometry following
// its resizes and moves, and the render pause of a hidden window (its updates switched off a
// while after it went away, back at once when it returns or the pointer moves over it).
//
// Threads: the event loop's thread.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/debouncer.h"
#include "model/state.h"
#include "model/timers.h"
#include "shell/render_pause.h"
#include "shell/window_geometry.h"
#include "ui/main_window.h"

namespace tessik::app::root {

class AppWindow {
 public:
  struct Options {
    state::Container* container = nullptr;
    Throttler* throttler = nullptr;
    std::shared_ptr<Timers> timers;  // the render pause's
    // The close request of the window and its title bar.
    std::function<void()> requestClose;
    // A minimised window saves the settings (after the debounce).
    std::function<void()> saveSoon;
    // The screens the stored place must be on; none: those of the display.
    std::optional<std::vector<shell::Rect>> screens;
    // Where the window goes without a stored place; none: the primary screen's free area.
    std::optional<shell::Rect> centreIn;
  };
  explicit AppWindow(Options options);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  ui::MainWindow& window() { return *window_; }
  shell::RenderPauser& renderPauser() { return *renderPauser_; }
  // Brought to the front, drawing at once.
  void show();
  // Hidden; it stops drawing a while later.
  void hide();

 private:
  void place();

  Options o_;
  std::unique_ptr<ui::MainWindow> window_;
  std::unique_ptr<shell::RenderPauser> renderPauser_;
  std::unique_ptr<QObject> hoverHook_;
};

}  // namespace tessik::app::root
