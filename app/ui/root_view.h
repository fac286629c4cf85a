#pragma once

// What the root view applies to every screen besides the colours: the text scale, the locale
// with the app's catalogue and the toolkit's own texts, and the colours of the text-scale
// slider of the theme settings.
//
// Threads: the event loop's thread.

#include <QFont>
#include <QLocale>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "l10n/message_loader.h"
#include "model/settings.h"
#include "ui/color_scheme.h"

class QTranslator;

namespace tessik::app::ui {

// Text scale. Layouts are drawn for 0.8 to 1.4 times the body text; beyond that, rows clip.
inline constexpr double kMinTextScale = 0.8;
inline constexpr double kMaxTextScale = 1.4;
// The body text the app's layouts are drawn for, in logical pixels at scale 1.
inline constexpr double kBodyTextPixels = 14;

// The setting's scale when it is on, else the desktop's; kept within the range above.
double effectiveTextScale(const TextScale& setting, double systemScale);

// The application font at `scale`, sized in pixels so the platform's own text scaling does
// not come on top of the app's.
QFont scaledAppFont(QFont base, double scale);

// A font `factor` times as large as `font`, whichever unit it is sized in.
QFont enlargedFont(QFont font, double factor);

// The desktop's text scale factor, read once at first use and kept for the run: a change on
// the desktop while the app runs does not move its text (the setting does).
class SystemTextScale {
 public:
  // `read`: the desktop's factor, none when it has none (then 1).
  explicit SystemTextScale(std::function<std::optional<double>()> read) : read_(std::move(read)) {}
  double value();

 private:
  std::function<std::optional<double>()> read_;
  std::optional<double> value_;
};

// The supported locale shown for `wanted` (the toolkit's resolution): the same name; Chinese
// with the Traditional script or of Taiwan, Hong Kong or Macau reads zh_TW, other Chinese zh_CN;
// else the locale of the same language; else English.
std::string resolveSupportedLocale(const l10n::LocaleId& wanted);

// Sends the toolkit's language change to every top-level widget, so that each view takes up
// the texts of the catalogue just loaded (views re-read them in `changeEvent`).
void announceLanguageChange();

// The app's locale as a whole: the toolkit's default locale (numbers, dates), its own texts
// (standard buttons and dialogs) from the packaged translations, and the app's catalogue.
// Catalogue and translator are loaded again only when the locale shown changes, never on a
// theme change.
class AppLocalisation {
 public:
  // `loadCatalogue`: loads the catalogue of the locale. `translationsDir`: where the toolkit's
  // translation files are. While it lives, every load of a catalogue is announced to the
  // windows.
  AppLocalisation(std::function<void(const l10n::LocaleId&)> loadCatalogue,
                  QString translationsDir);
  ~AppLocalisation();

  // The locale setting (none, or a text that does not read: the platform's locale).
  void apply(const std::optional<std::string>& setting, const QLocale& platform);

  const std::string& catalogue() const { return catalogue_; }
  QLocale locale() const;
  // The toolkit's translation file in use; empty when the locale has none (its English).
  QString toolkitTranslation() const;

 private:
  std::function<void(const l10n::LocaleId&)> loadCatalogue_;
  QString translationsDir_;
  std::string catalogue_;
  std::unique_ptr<QTranslator> translator_;
};

// The slider of the text-scale setting. Its colours are read from the scheme of the view that
// made it, once, when first needed, and kept for its life.
class TextScaleSliderTheme {
 public:
  static constexpr int kTrackHeight = 16;

  struct States {
    bool dragged = false;
    bool hovered = false;
    bool focused = false;
  };

  explicit TextScaleSliderTheme(std::function<ColorScheme()> scheme) : source_(std::move(scheme)) {}

  int trackHeight() const { return kTrackHeight; }
  // Active tick marks on a disabled slider, and the value indicator's text.
  Argb disabledActiveTickMarkColor();
  Argb valueIndicatorTextColor() { return disabledActiveTickMarkColor(); }
  // The halo around the thumb: the primary colour, faint, in the first state that holds.
  Argb overlayColor(States states);

 private:
  const ColorScheme& scheme();
  std::function<ColorScheme()> source_;
  std::optional<ColorScheme> scheme_;
};

// The colour with its alpha set to `opacity` (0..1), rounded to the nearest of 256 steps.
Argb withOpacity(Argb colour, double opacity);

}  // namespace tessik::app::ui
