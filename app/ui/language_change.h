#pragma once

// Re-texting after a load of the message catalogue. A load announces the toolkit's language
// change to every window, and a widget passes it on to its children; a view that composes
// widgets it does not subclass re-reads its texts through this.

#include <QWidget>
#include <functional>

namespace tessik::app::ui {

// Runs `retext` on every language change that reaches `widget`, for the widget's life.
void onLanguageChange(QWidget* widget, std::function<void()> retext);

}  // namespace tessik::app::ui
