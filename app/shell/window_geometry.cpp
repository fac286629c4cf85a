#include "shell/window_geometry.h"

namespace tessik::app::shell {
namespace {

bool contains(const Rect& r, double x, double y) {
  return r.x <= x && x < r.x + r.width && r.y <= y && y < r.y + r.height;
}

}  // namespace

WindowSize windowSizeOrDefault(const WindowProps& props) {
  if (props.width <= 0 || props.height <= 0) return kDefaultWindowSize;
  return {props.width, props.height};
}

Placement restoreWindowPosition(const WindowProps& props, const std::vector<Rect>& screens) {
  const double left = props.left.value_or(0);
  const double top = props.top.value_or(0);
  if (left == 0 && top == 0) return {true, std::nullopt};
  const WindowSize size = windowSizeOrDefault(props);
  for (const auto& screen : screens) {
    if (contains(screen, left, top) || contains(screen, left + props.width, top + props.height)) {
      return {false, Rect{left, top, size.width, size.height}};
    }
  }
  return {};
}

WindowProps afterResize(WindowProps props, const Rect& bounds) {
  props.width = bounds.width;
  props.height = bounds.height;
  return props;
}

WindowProps afterMove(WindowProps props, const Rect& bounds) {
  props.top = bounds.y;
  props.left = bounds.x;
  return props;
}

}  // namespace tessik::app::shell
