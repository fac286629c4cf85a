#include "ui/root_view.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTranslator>
#include <algorithm>
#include <cmath>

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

std::optional<QLocale> localeFromString(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const QStringList parts = QString::fromStdString(*text).split(QLatin1Char('_'));
  if (parts.size() < 1 || parts.size() > 3) return std::nullopt;
  if (std::any_of(parts.begin(), parts.end(), [](const QString& p) { return p.isEmpty(); })) {
    return std::nullopt;
  }
  return QLocale(parts.join(QLatin1Char('_')));
}

bool isSupportedLocale(std::string_view name) {
  return std::find(kSupportedLocales.begin(), kSupportedLocales.end(), name) !=
         kSupportedLocales.end();
}

namespace {
QLocale supported(std::string_view name) {
  return QLocale(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
}
}  // namespace

bool isSupportedLanguage(const QLocale& locale) {
  return std::any_of(kSupportedLocales.begin(), kSupportedLocales.end(), [&](std::string_view s) {
    return supported(s).language() == locale.language();
  });
}

std::string resolveSupportedLocale(const QLocale& wanted) {
  if (!isSupportedLanguage(wanted)) return std::string(kSupportedLocales.front());
  const std::string name = wanted.name().toStdString();
  if (isSupportedLocale(name)) return name;
  for (std::string_view s : kSupportedLocales) {
    const QLocale candidate = supported(s);
    if (candidate.language() == wanted.language() && candidate.script() == wanted.script()) {
      return std::string(s);
    }
  }
  for (std::string_view s : kSupportedLocales) {
    if (supported(s).language() == wanted.language()) return std::string(s);
  }
  return std::string(kSupportedLocales.front());  // not reached: the language is supported
}

AppLocalisation::AppLocalisation(std::function<void(const std::string&)> loadCatalogue,
                                 QString translationsDir)
    : loadCatalogue_(std::move(loadCatalogue)), translationsDir_(std::move(translationsDir)) {}

AppLocalisation::~AppLocalisation() {
  if (translator_) QCoreApplication::removeTranslator(translator_.get());
}

void AppLocalisation::apply(const std::optional<std::string>& setting, const QLocale& platform) {
  const std::string shown = resolveSupportedLocale(localeFromString(setting).value_or(platform));
  if (shown == catalogue_) return;
  catalogue_ = shown;
  if (loadCatalogue_) loadCatalogue_(shown);
  const QLocale locale(QString::fromStdString(shown));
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
