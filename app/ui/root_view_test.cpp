#include "ui/root_view.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QPushButton>
#include <cmath>
#include <limits>
#include <vector>

#include "l10n/message_lookup.h"
#include "ui/pages.h"
#include "ui/tray_view.h"

namespace tessik::app::ui {
namespace {

TEST(RootView, TextScaleSettingGivesTheFontSize) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    TextScale setting;
    double system;
    double scale;
    int pixels;
  } cases[] = {
      {"off: the desktop's factor", {false, 1.3}, 1.0, 1.0, 14},
      {"off: a large desktop factor is clamped", {false, 1.0}, 2.0, 1.4, 20},
      {"off: a small desktop factor is clamped", {false, 1.0}, 0.5, 0.8, 11},
      {"on: the setting, not the desktop", {true, 1.2}, 0.5, 1.2, 17},
      {"on at the upper bound", {true, 1.4}, 1.0, 1.4, 20},
      {"on above it", {true, 1.5}, 1.0, 1.4, 20},
      {"on below the lower bound", {true, 0.3}, 1.0, 0.8, 11},
      {"a stored value that is not a number", {true, nan}, 1.0, 1.0, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const double scale = effectiveTextScale(c.setting, c.system);
    EXPECT_DOUBLE_EQ(scale, c.scale);
    EXPECT_EQ(scaledAppFont(QFont(), scale).pixelSize(), c.pixels);
  }
}

TEST(RootView, WidgetsTakeTheScaledFontAndTitlesKeepTheirProportion) {
  const QFont before = QApplication::font();
  QApplication::setFont(scaledAppFont(before, 1.4));
  QLabel label(QStringLiteral("X"));
  EXPECT_EQ(label.fontInfo().pixelSize(), 20);
  EXPECT_EQ(enlargedFont(label.font(), 1.4).pixelSize(), 28);
  QFont points;
  points.setPointSizeF(10);
  EXPECT_DOUBLE_EQ(enlargedFont(points, 1.4).pointSizeF(), 14);
  QApplication::setFont(before);
}

TEST(RootView, PageTitlesFollowAChangeOfTheTextScale) {
  const QFont before = QApplication::font();
  QApplication::setFont(scaledAppFont(before, 1.0));
  PlaceholderPage page("logs");
  auto* title = page.findChild<QLabel*>("pageTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->fontInfo().pixelSize(), 20);  // 14 * 1.4
  EXPECT_TRUE(title->font().bold());
  QApplication::setFont(scaledAppFont(before, 1.4));
  EXPECT_EQ(title->fontInfo().pixelSize(), 28);  // 20 * 1.4
  EXPECT_TRUE(title->font().bold());
  QApplication::setFont(before);
}

TEST(RootView, TheDesktopTextScaleIsReadOnce) {
  int reads = 0;
  double desktop = 2.0;
  SystemTextScale system([&]() -> std::optional<double> {
    ++reads;
    return desktop;
  });
  EXPECT_DOUBLE_EQ(system.value(), 2.0);
  desktop = 1.0;  // the desktop changes while the app runs
  EXPECT_DOUBLE_EQ(system.value(), 2.0);
  EXPECT_EQ(reads, 1);
  EXPECT_DOUBLE_EQ(effectiveTextScale({}, system.value()), 1.4);

  for (std::optional<double> broken :
       {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-1.0)}) {
    SystemTextScale none([&] { return broken; });
    EXPECT_DOUBLE_EQ(none.value(), 1.0);
  }
}

TEST(RootView, LocaleSettingGivesTheCatalogueLocaleAndToolkitTexts) {
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  const QLocale platform(QStringLiteral("ru_RU"));
  const struct {
    const char* what;
    std::optional<std::string> setting;
    const char* catalogue;
    const char* toolkit;  // the translation file, "" for the built-in English
  } cases[] = {
      {"Traditional Chinese", "zh_TW", "zh_TW", "qtbase_zh_TW.qm"},
      {"Simplified Chinese", "zh_CN", "zh_CN", "qtbase_zh_CN.qm"},
      {"with a script", "zh_Hant_TW", "zh_TW", "qtbase_zh_TW.qm"},
      {"Hong Kong reads Traditional", "zh_HK", "zh_TW", "qtbase_zh_TW.qm"},
      {"a bare language", "zh", "zh_CN", "qtbase_zh_CN.qm"},
      {"Japanese", "ja", "ja", "qtbase_ja.qm"},
      {"a country of a supported language", "en_AU", "en", ""},
      {"no toolkit texts for Vietnamese", "vi", "vi", ""},
      {"an unsupported language", "fr", "en", ""},
      {"an unknown language", "xx", "en", ""},
      {"none: the platform's", std::nullopt, "ru", "qtbase_ru.qm"},
      {"empty: the platform's", "", "ru", "qtbase_ru.qm"},
      {"an empty country: the language", "zh_", "zh_CN", "qtbase_zh_CN.qm"},
      {"Macau reads Traditional", "zh_MO", "zh_TW", "qtbase_zh_TW.qm"},
      {"a Traditional script", "zh_Hant_CN", "zh_TW", "qtbase_zh_TW.qm"},
      {"a Simplified script", "zh_Hans_SG", "zh_CN", "qtbase_zh_CN.qm"},
      {"four parts: the platform's", "zh_Hant_TW_x", "ru", "qtbase_ru.qm"},
  };
  const QLocale defaultBefore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> loaded;
    AppLocalisation localisation([&](const l10n::LocaleId& l) { loaded.push_back(l.name()); }, dir);
    localisation.apply(c.setting, platform);
    EXPECT_EQ(loaded, std::vector<std::string>{c.catalogue});
    EXPECT_EQ(localisation.catalogue(), c.catalogue);
    EXPECT_EQ(QLocale().name(), QLocale(QString::fromUtf8(c.catalogue)).name());
    EXPECT_EQ(QFileInfo(localisation.toolkitTranslation()).fileName().toStdString(), c.toolkit);
  }
  QLocale::setDefault(defaultBefore);
}

TEST(RootView, ToolkitButtonsSpeakTheLocaleAndEnglishComesBack) {
  AppLocalisation localisation([](const l10n::LocaleId& l) { l10n::loadAppMessages(l); },
                               QLibraryInfo::path(QLibraryInfo::TranslationsPath));
  const auto cancelText = [] {
    QDialogButtonBox box(QDialogButtonBox::Cancel);
    return box.button(QDialogButtonBox::Cancel)->text().remove(QLatin1Char('&'));
  };
  localisation.apply("zh_CN", QLocale::c());
  EXPECT_EQ(l10n::lookup::currentName(), "zh_CN");
  EXPECT_EQ(cancelText(), QString::fromUtf8("取消"));
  localisation.apply("en", QLocale::c());
  EXPECT_EQ(l10n::lookup::currentName(), "en");
  EXPECT_EQ(cancelText(), QStringLiteral("Cancel"));
  QLocale::setDefault(QLocale::c());
}

TEST(RootView, OpenScreensAndTheTrayTakeUpANewLanguageAtOnce) {
  PlaceholderPage page("logs");
  page.show();
  TrayView tray;
  tray.update(TrayState{}, {});
  auto* title = page.findChild<QLabel*>("pageTitle");
  ASSERT_NE(title, nullptr);
  AppLocalisation localisation([](const l10n::LocaleId& l) { l10n::loadAppMessages(l); }, {});
  localisation.apply("en", QLocale::c());
  EXPECT_EQ(title->text(), "Logs");
  EXPECT_EQ(tray.menu()->actions().front()->text(), "Show");
  localisation.apply("zh_CN", QLocale::c());
  EXPECT_EQ(title->text(), QString::fromUtf8("日志"));
  EXPECT_EQ(tray.menu()->actions().front()->text(), QString::fromUtf8("显示"));
  localisation.apply("ja", QLocale::c());
  EXPECT_EQ(title->text(), QString::fromUtf8("ログ"));
  localisation.apply("en", QLocale::c());
  EXPECT_EQ(tray.menu()->actions().front()->text(), "Show");
  QLocale::setDefault(QLocale::c());
}

TEST(RootView, CataloguesLoadAgainOnlyWhenTheShownLocaleChanges) {
  std::vector<std::string> loaded;
  AppLocalisation localisation([&](const l10n::LocaleId& l) { loaded.push_back(l.name()); }, {});
  localisation.apply("zh_TW", QLocale::c());
  localisation.apply("zh_TW", QLocale::c());  // a rebuild for another reason
  localisation.apply("zh_HK", QLocale::c());  // another setting, same catalogue
  localisation.apply(std::nullopt, QLocale(QStringLiteral("zh_TW")));  // platform, same
  localisation.apply("en", QLocale::c());
  EXPECT_EQ(loaded, (std::vector<std::string>{"zh_TW", "en"}));
  QLocale::setDefault(QLocale::c());
}

TEST(RootView, SupportedLanguagesIgnoreTheCountry) {
  const struct {
    const char* locale;
    bool supported;
  } cases[] = {{"zh_HK", true}, {"en_AU", true}, {"ko_KR", true}, {"fr_FR", false}, {"de", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(l10n::isSupportedLanguage(
                  l10n::LocaleId::fromQLocale(QLocale(QString::fromUtf8(c.locale)))),
              c.supported)
        << c.locale;
  }
  for (const char* name : {"en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"}) {
    EXPECT_TRUE(l10n::isSupportedLocale(name)) << name;
  }
  EXPECT_FALSE(l10n::isSupportedLocale("zh_HK"));
  EXPECT_FALSE(l10n::isSupportedLocale("zh"));
}

TEST(RootView, SliderThemeValues) {
  ColorScheme scheme = generateColorScheme(kDefaultSeed, SchemeVariant::tonalSpot, false);
  int reads = 0;
  TextScaleSliderTheme theme([&] {
    ++reads;
    return scheme;
  });
  EXPECT_EQ(theme.trackHeight(), 16);
  const Argb primary = scheme.primary & 0x00FFFFFFu;
  const struct {
    const char* what;
    TextScaleSliderTheme::States states;
    Argb overlay;
  } cases[] = {
      {"dragged", {true, false, false}, primary | 0x1A000000u},  // 0.1
      {"hovered", {false, true, false}, primary | 0x14000000u},  // 0.08
      {"focused", {false, false, true}, primary | 0x1A000000u},
      {"dragged wins over hovered", {true, true, true}, primary | 0x1A000000u},
      {"hovered wins over focused", {false, true, true}, primary | 0x14000000u},
      {"idle", {}, 0x00000000u},
  };
  for (const auto& c : cases) EXPECT_EQ(theme.overlayColor(c.states), c.overlay) << c.what;
  EXPECT_EQ(theme.disabledActiveTickMarkColor(), *scheme.onInverseSurface);
  EXPECT_EQ(theme.valueIndicatorTextColor(), *scheme.onInverseSurface);
  // Read once and kept: a later change of the scheme does not reach this slider.
  scheme = generateColorScheme(0xFF795548, SchemeVariant::tonalSpot, true);
  EXPECT_EQ(theme.overlayColor({true}), primary | 0x1A000000u);
  EXPECT_EQ(reads, 1);

  // A scheme made elsewhere without the inverse text colour: the surface stands in.
  ColorScheme bare = scheme;
  bare.onInverseSurface.reset();
  TextScaleSliderTheme fallback([&] { return bare; });
  EXPECT_EQ(fallback.disabledActiveTickMarkColor(), bare.surface);
  EXPECT_EQ(fallback.valueIndicatorTextColor(), bare.surface);
}

}  // namespace
}  // namespace tessik::app::ui
