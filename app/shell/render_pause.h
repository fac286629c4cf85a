#pragma once

// A hidden or minimised window stops drawing: 5 s after the first hide or minimise of a burst
// the renderer pauses; showing, focusing, restoring, the tray icon and pointer hover bring it
// back. A tray menu action gives 5 s of frames while the window stays hidden.
//
// A window on screen never pauses: a pause is scheduled only while the window is hidden or
// minimised, one that comes due after the window came back is dropped, and a nudge while it is
// shown does nothing.
//
// Threads: the event loop's thread.

#include <functional>

#include "core/debouncer.h"

namespace tessik::app::shell {

inline constexpr std::int64_t kRenderPauseDelayMs = 5000;
inline constexpr std::int64_t kHoverWakeIntervalMs = 200;

class RenderPauser {
 public:
  struct Renderer {
    std::function<void()> pause;   // stop producing frames
    std::function<void()> resume;  // start again
    std::function<void()> requestFrame;
    // The window is on screen: shown and not minimised. None: taken as hidden.
    std::function<bool()> shown;
  };
  RenderPauser(Throttler& throttler, std::shared_ptr<Timers> timers, Renderer renderer);

  bool paused() const { return paused_; }
  void pauseRendering();
  void resumeRendering();
  void scheduleRenderPause();
  void cancelRenderPause();
  void wakeRendering();
  void wakeRenderingForShow();
  void nudgeRendering();
  // Pointer hover: wakes at most once per 200 ms.
  void onHover();

 private:
  bool windowShown() const { return renderer_.shown && renderer_.shown(); }
  Throttler& throttler_;
  std::shared_ptr<Timers> timers_;
  Renderer renderer_;
  bool paused_ = false;
  std::optional<std::int64_t> lastHoverWake_;
};

}  // namespace tessik::app::shell
