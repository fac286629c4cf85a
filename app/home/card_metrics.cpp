#include "home/card_metrics.h"

#include <algorithm>

#include "controls/small_controls.h"

namespace tessik::app::home {

double dashboardCardHeight(int rows, double textScale) {
  const double space = controls::clampedTextScale(14, textScale);
  const double h = rows * (controls::applyTextScale(80, textScale) + space) - space;
  return std::max(h, 0.0);
}

}  // namespace tessik::app::home
