#include "root/appearance.h"

#include <fmt/format.h>

#include <QApplication>
#include <QDBusConnection>
#include <QLibraryInfo>

#include "l10n/message_loader.h"
#include "model/app_log.h"
#include "model/providers.h"
#include "ui/desktop_brightness.h"
#include "ui/root_view.h"
#include "ui/theme.h"
#include "ui/view_caches.h"

namespace tessik::app::root {

using namespace providers;

Appearance::Desktop Appearance::fromSession(const std::optional<QDBusConnection>& bus) {
  Desktop d;
  // Each a short bounded call to a running portal; without a session bus the defaults.
  d.accent = [bus]() -> std::optional<ui::Argb> {
    if (!bus) return std::nullopt;
    const auto value = ui::readPortalSetting(*bus, ui::kAppearanceNamespace, ui::kAccentColorKey);
    return value ? ui::accentFromPortal(*value) : std::nullopt;
  };
  d.textScale = [bus]() -> std::optional<double> {
    if (!bus) return std::nullopt;
    const auto value = ui::readPortalSetting(*bus, ui::kInterfaceNamespace, ui::kTextScalingKey);
    return value ? ui::textScaleFromPortal(*value) : std::nullopt;
  };
  // Until the portal's brightness is watched (after the first frame), the desktop's own
  // palette tells it.
  d.darkAtStart = ui::paletteLooksDark(QApplication::palette());
  d.font = QApplication::font();
  return d;
}

Appearance::Appearance(state::Container& c, Desktop desktop, Sinks sinks)
    : c_(c), desktop_(std::move(desktop)), sinks_(std::move(sinks)) {
  if (!sinks_.palette) sinks_.palette = [](const QPalette& p) { QApplication::setPalette(p); };
  if (!sinks_.font) sinks_.font = [](const QFont& f) { QApplication::setFont(f); };
  if (!sinks_.loadMessages)
    sinks_.loadMessages = [](const l10n::LocaleId& l) { l10n::loadAppMessages(l); };
  if (!sinks_.translationsDir)
    sinks_.translationsDir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (desktop_.accent) accent_ = desktop_.accent().value_or(ui::kDefaultSeed);
  desktopDark_ = desktop_.darkAtStart;
  systemTextScale_ = std::make_unique<ui::SystemTextScale>(
      desktop_.textScale ? desktop_.textScale : [] { return std::optional<double>(); });
  applyTheme();
  logApp(
      fmt::format("appearance: accent #{:06X}, text scale {}", accent_ & 0xFFFFFFu, textScale()));
  themeSub_ = c_.listen<ThemeProps>(
      themeSettingProvider,
      [this](const std::optional<ThemeProps>&, const ThemeProps&) { applyTheme(); });
  applyLocale();
}

Appearance::~Appearance() = default;

const std::string& Appearance::catalogue() const {
  return localisation_->catalogue();
}

void Appearance::setDesktopDark(bool dark) {
  if (dark == desktopDark_) return;
  desktopDark_ = dark;
  applyTheme();
}

void Appearance::applyTheme() {
  const ThemeProps theme = c_.read(themeSettingProvider);
  const auto scheme = ui::schemeForTheme(theme, desktopDark_, accent_);
  sinks_.palette(ui::theme::paletteFromScheme(scheme));
  const double scale = ui::effectiveTextScale(theme.textScale, systemTextScale_->value());
  // The font is set again only for a new scale: every widget lays itself out anew.
  if (appliedTextScale_ != scale) {
    appliedTextScale_ = scale;
    sinks_.font(ui::scaledAppFont(desktop_.font, scale));
  }
  // Views measure text and derive colours from these, built again for every theme.
  ui::publishViewCaches(ui::textStylesFrom(desktop_.font), scheme, scale);
}

void Appearance::applyLocale() {
  // First the stored locale or the platform's as they are (a locale without a catalogue of its
  // own, such as zh_HK, installs nothing), then the supported locale the toolkit settles on.
  sinks_.loadMessages(l10n::localeFromString(c_.read(appSettingProvider).locale)
                          .value_or(l10n::LocaleId::fromQLocale(desktop_.locale)));
  localisation_ =
      std::make_unique<ui::AppLocalisation>(sinks_.loadMessages, *sinks_.translationsDir);
  localisation_->apply(c_.read(appSettingProvider).locale, desktop_.locale);
  logApp("locale: " + localisation_->catalogue());
  localeSub_ = c_.listen<AppSettingProps>(
      appSettingProvider,
      [this](const std::optional<AppSettingProps>& before, const AppSettingProps& now) {
        if (before && before->locale == now.locale) return;
        localisation_->apply(now.locale, desktop_.locale);
        logApp("locale: " + localisation_->catalogue());
      });
}

}  // namespace tessik::app::root
