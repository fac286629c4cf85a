#pragma once

// The window's stored geometry: the size at start, where the window goes back to, and how a
// resize or a move updates the stored record. Pure: the widgets feed in screens and bounds.

#include <optional>
#include <vector>

#include "model/settings.h"

namespace tessik::app::shell {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};
struct WindowSize {
  double width = 0, height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

inline constexpr WindowSize kMinimumWindowSize{380, 400};
inline constexpr WindowSize kDefaultWindowSize{750, 600};

WindowSize windowSizeOrDefault(const WindowProps& props);

struct Placement {
  bool centre = false;         // no stored position: centre on the screen
  std::optional<Rect> moveTo;  // a stored position some screen shows
  friend bool operator==(const Placement&, const Placement&) = default;
};
// `screens` are the displays' rectangles (visible position, full size). A stored position
// none of them shows is dropped: the window keeps where the system put it.
Placement restoreWindowPosition(const WindowProps& props, const std::vector<Rect>& screens);

WindowProps afterResize(WindowProps props, const Rect& bounds);
WindowProps afterMove(WindowProps props, const Rect& bounds);

}  // namespace tessik::app::shell
