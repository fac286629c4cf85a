#pragma once

// The dashboard's grid metrics: a card of n rows is n rows of 80 with 14 of space between
// them, the row height growing with half of the text scale and the space never above 14.

namespace tessik::app::home {

double dashboardCardHeight(int rows, double textScale);

}  // namespace tessik::app::home
