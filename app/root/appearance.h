#pragma once

// The app's look: the palette of the theme settings (in "system" mode the desktop's
// brightness), the text scale (the setting, or the desktop's factor), and the locale (the
// app's catalogue and the toolkit's own texts). It follows the settings for its whole life and
// the desktop's brightness once told of it.
//
// Threads: the event loop's thread.

#include <QDBusConnection>
#include <QFont>
#include <QLocale>
#include <QPalette>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "l10n/locale_text.h"
#include "model/state.h"
#include "ui/color_scheme.h"

namespace tessik::app::ui {
class AppLocalisation;
class SystemTextScale;
}  // namespace tessik::app::ui

namespace tessik::app::root {

class Appearance {
 public:
  // What the desktop says; read once, when the object is built (the text scale when first
  // needed).
  struct Desktop {
    std::function<std::optional<ui::Argb>()> accent;   // none: the default seed
    std::function<std::optional<double>()> textScale;  // none: 1
    bool darkAtStart = false;
    QFont font;
    // The platform's locale, for a setting that names none.
    QLocale locale = QLocale::system();
  };
  // Where the look goes: the application's palette, font and view caches, the app's catalogue
  // and the toolkit's translations by default; tests hand in their own.
  struct Sinks {
    std::function<void(const QPalette&)> palette;
    std::function<void(const QFont&)> font;
    std::function<void(const l10n::LocaleId&)> loadMessages;
    std::optional<QString> translationsDir;
  };

  Appearance(state::Container& c, Desktop desktop, Sinks sinks = {});
  ~Appearance();
  Appearance(const Appearance&) = delete;
  Appearance& operator=(const Appearance&) = delete;

  // The desktop of this session: its portal's accent colour and text size, its palette's
  // brightness and font.
  static Desktop fromSession(const std::optional<QDBusConnection>& bus);

  // The desktop's brightness changed (its portal's signal).
  void setDesktopDark(bool dark);
  bool desktopDarkAtStart() const { return desktop_.darkAtStart; }

  ui::Argb accent() const { return accent_; }
  double textScale() const { return appliedTextScale_.value_or(1.0); }
  // The catalogue in use (its locale's name).
  const std::string& catalogue() const;

 private:
  void applyTheme();
  void applyLocale();

  state::Container& c_;
  Desktop desktop_;
  Sinks sinks_;
  ui::Argb accent_ = ui::kDefaultSeed;
  bool desktopDark_ = false;
  std::optional<double> appliedTextScale_;
  std::unique_ptr<ui::SystemTextScale> systemTextScale_;
  std::unique_ptr<ui::AppLocalisation> localisation_;
  state::Subscription themeSub_;
  state::Subscription localeSub_;
};

}  // namespace tessik::app::root
