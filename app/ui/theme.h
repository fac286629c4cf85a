#pragma once

// Icons the shell draws itself: navigation and title-bar glyphs from the Material Icons font,
// the app's badge and the tray icon in its four colours.

#include <QColor>
#include <QIcon>
#include <QPalette>

#include "shell/tray_model.h"
#include "ui/color_scheme.h"

namespace tessik::app::ui::theme {

// The glyph the app names `codePoint`, drawn from the packaged icon font.
QIcon glyphIcon(char32_t codePoint, QColor colour = QColor(0x44, 0x47, 0x4e));
// The text form of the glyph for buttons that show it as text.
QString glyphText(char32_t codePoint);
QFont glyphFont(int pixelSize = 20);
QIcon appIcon();
QIcon trayIcon(shell::TrayIconColor colour);

// The widgets' palette of a generated scheme: surfaces for windows and fields, the primary
// colour for selection and links, and disabled text at 38 % of the text colour.
QPalette paletteFromScheme(const ColorScheme& scheme);

}  // namespace tessik::app::ui::theme
