#include "root/appearance.h"

#include <gtest/gtest.h>

#include <QApplication>

#include "l10n/message_loader.h"
#include "model/providers.h"
#include "ui/desktop_brightness.h"

namespace tessik::app::root {
namespace {

using namespace providers;

// An appearance over a desktop the test describes, with the palettes, fonts and catalogues it
// would set recorded.
struct Look {
  state::Container c;
  std::vector<QPalette> palettes;
  std::vector<QFont> fonts;
  std::vector<std::string> catalogues;
  int desktopScaleReads = 0;
  std::unique_ptr<Appearance> appearance;

  explicit Look(std::optional<ui::Argb> accent = std::nullopt, double desktopScale = 1.0,
                bool darkAtStart = false) {
    Appearance::Desktop d;
    d.accent = [accent] { return accent; };
    d.textScale = [this, desktopScale]() -> std::optional<double> {
      ++desktopScaleReads;
      return desktopScale;
    };
    d.darkAtStart = darkAtStart;
    d.font = QApplication::font();
    d.locale = QLocale(QLocale::English, QLocale::UnitedStates);
    Appearance::Sinks s;
    s.palette = [this](const QPalette& p) { palettes.push_back(p); };
    s.font = [this](const QFont& f) { fonts.push_back(f); };
    s.loadMessages = [this](const l10n::LocaleId& l) {
      catalogues.push_back(l10n::localeText(l));
      l10n::loadAppMessages(l);
    };
    s.translationsDir = QString();
    appearance = std::make_unique<Appearance>(c, d, s);
  }
  ~Look() { l10n::loadAppMessages(*l10n::localeFromString("en")); }
  bool lastDark() const { return ui::paletteLooksDark(palettes.back()); }
  void theme(std::function<void(ThemeProps&)> change) {
    c.update(themeSettingProvider, [&](ThemeProps t) {
      change(t);
      return t;
    });
  }
};

TEST(Appearance, ThePaletteFollowsTheThemeAndInSystemModeTheDesktop) {
  Look look(0xFF8E24AA, 1.0, true);
  EXPECT_EQ(look.appearance->accent(), 0xFF8E24AAu);
  ASSERT_EQ(look.palettes.size(), 1u);
  EXPECT_TRUE(look.lastDark()) << "system mode on a dark desktop";

  look.appearance->setDesktopDark(false);
  ASSERT_EQ(look.palettes.size(), 2u);
  EXPECT_FALSE(look.lastDark());
  look.appearance->setDesktopDark(false);
  EXPECT_EQ(look.palettes.size(), 2u) << "the same brightness again changes nothing";

  // A fixed mode no longer follows the desktop.
  look.theme([](ThemeProps& t) { t.themeMode = ThemeMode::dark; });
  EXPECT_TRUE(look.lastDark());
  look.appearance->setDesktopDark(true);
  look.appearance->setDesktopDark(false);
  EXPECT_TRUE(look.lastDark());
  // No desktop accent: the default seed.
  EXPECT_EQ(Look().appearance->accent(), ui::kDefaultSeed);
}

TEST(Appearance, TheFontIsSetOnlyForANewScale) {
  Look look(std::nullopt, 1.25);
  ASSERT_EQ(look.fonts.size(), 1u);
  EXPECT_DOUBLE_EQ(look.appearance->textScale(), 1.25) << "the desktop's factor by default";
  look.theme([](ThemeProps& t) { t.themeMode = ThemeMode::light; });
  EXPECT_EQ(look.fonts.size(), 1u) << "a palette change lays nothing out again";
  look.theme([](ThemeProps& t) { t.textScale = TextScale{true, 1.4}; });
  ASSERT_EQ(look.fonts.size(), 2u);
  EXPECT_DOUBLE_EQ(look.appearance->textScale(), 1.4);
  EXPECT_GT(look.fonts.back().pixelSize(), look.fonts.front().pixelSize());
  look.theme([](ThemeProps& t) { t.textScale = TextScale{false, 1.4}; });
  EXPECT_DOUBLE_EQ(look.appearance->textScale(), 1.25);
  EXPECT_EQ(look.desktopScaleReads, 1) << "the desktop's factor is read once";
}

TEST(Appearance, TheLocaleFollowsTheSettingAndOnlyItsChanges) {
  Look look;
  EXPECT_EQ(look.appearance->catalogue(), "en");
  const std::size_t loads = look.catalogues.size();
  look.c.update(appSettingProvider, [](AppSettingProps a) {
    a.locale = "zh_CN";
    return a;
  });
  EXPECT_EQ(look.appearance->catalogue(), "zh_CN");
  EXPECT_GT(look.catalogues.size(), loads);
  EXPECT_EQ(look.catalogues.back(), "zh_CN");
  const std::size_t after = look.catalogues.size();
  look.c.update(appSettingProvider, [](AppSettingProps a) {
    a.autoRun = !a.autoRun;
    return a;
  });
  EXPECT_EQ(look.catalogues.size(), after) << "another setting loads nothing";
}

}  // namespace
}  // namespace tessik::app::root
