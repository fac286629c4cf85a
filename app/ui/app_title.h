#pragma once

// The product's name, the same in every language: the window's title and the tray's tool tip.

namespace tessik::app::ui {

inline constexpr const char* kAppTitle = "Selvane网络加速器";

}  // namespace tessik::app::ui
