#include "ui/root_view.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QStringList>
#include <QTranslator>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "l10n/locale_text.h"

namespace tessik::app::ui {

double effectiveTextScale(const TextScale& setting, double systemScale) {
  const double scale = setting.enable ? setting.scale : systemScale;
  // A stored value that is not a number must not reach the fonts.
  if (!std::isfinite(scale)) return 1.0;
  return std::clamp(scale, kMinTextScale, kMaxTextScale);
}

QFont scaledAppFont(QFont base, double scale) {
  base.setPixelSize(static_cast<int>(std::lround(kBodyTextPixels * scale)));
  return base;
}

QFont enlargedFont(QFont font, double factor) {
  if (font.pixelSize() > 0) {
    font.setPixelSize(static_cast<int>(std::lround(font.pixelSize() * factor)));
  } else {
    font.setPointSizeF(font.pointSizeF() * factor);
  }
  return font;
}

double SystemTextScale::value() {
  if (!value_) {
    const std::optional<double> read = read_ ? read_() : std::nullopt;
    value_ = read && std::isfinite(*read) && *read > 0 ? *read : 1.0;
  }
  return *value_;
}

std::string resolveSupportedLocale(const l10n::LocaleId& wanted) {
  const std::string name = wanted.name();
  if (l10n::isSupportedLocale(name)) return name;
  const std::string language = wanted.currentLanguage();
  if (language == "zh") {
    const std::string country = wanted.country.value_or("");
    const bool traditional =
        wanted.script == "Hant" || country == "TW" || country == "HK" || country == "MO";
    return traditional ? "zh_TW" : "zh_CN";
  }
  for (const l10n::LocaleId& supported : l10n::supportedAppLocales()) {
    if (supported.currentLanguage() == language) return supported.name();
  }
  return "en";
}

void announceLanguageChange() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(window, &change);
  }
}

AppLocalisation::AppLocalisation(std::function<void(const l10n::LocaleId&)> loadCatalogue,
                                 QString translationsDir)
    : loadCatalogue_(std::move(loadCatalogue)), translationsDir_(std::move(translationsDir)) {
  l10n::setLoadObserver(announceLanguageChange);
}

AppLocalisation::~AppLocalisation() {
  l10n::setLoadObserver({});
  if (translator_) QCoreApplication::removeTranslator(translator_.get());
}

void AppLocalisation::apply(const std::optional<std::string>& setting, const QLocale& platform) {
  const std::string shown = resolveSupportedLocale(
      l10n::localeFromString(setting).value_or(l10n::LocaleId::fromQLocale(platform)));
  if (shown == catalogue_) return;
  catalogue_ = shown;
  const QLocale locale(QString::fromStdString(shown));
  // The toolkit's own texts first, so that the windows re-text once with both in place.
  QLocale::setDefault(locale);
  if (translator_) {
    QCoreApplication::removeTranslator(translator_.get());
    translator_.reset();
  }
  auto translator = std::make_unique<QTranslator>();
  // The toolkit ships English built in; only another language needs its file.
  if (locale.language() != QLocale::English &&
      translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), translationsDir_)) {
    QCoreApplication::installTranslator(translator.get());
    translator_ = std::move(translator);
  }
  if (loadCatalogue_) loadCatalogue_(*l10n::localeFromString(shown));
}

QLocale AppLocalisation::locale() const {
  return catalogue_.empty() ? QLocale() : QLocale(QString::fromStdString(catalogue_));
}

QString AppLocalisation::toolkitTranslation() const {
  return translator_ ? translator_->filePath() : QString();
}

Argb withOpacity(Argb colour, double opacity) {
  const auto alpha = static_cast<Argb>(std::lround(std::clamp(opacity, 0.0, 1.0) * 255));
  return (colour & 0x00FFFFFFu) | alpha << 24;
}

const ColorScheme& TextScaleSliderTheme::scheme() {
  if (!scheme_) scheme_ = source_();
  return *scheme_;
}

Argb TextScaleSliderTheme::disabledActiveTickMarkColor() {
  const ColorScheme& s = scheme();
  return s.onInverseSurface.value_or(s.surface);
}

Argb TextScaleSliderTheme::overlayColor(States states) {
  const Argb primary = scheme().primary;
  if (states.dragged) return withOpacity(primary, 0.1);
  if (states.hovered) return withOpacity(primary, 0.08);
  if (states.focused) return withOpacity(primary, 0.1);
  return 0x00000000u;
}

}  // namespace tessik::app::ui
