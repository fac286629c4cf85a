#include "ui/color_scheme.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QColor>
#include <cmath>

namespace tessik::app::ui {
namespace {

// The preset seed colours of the theme settings, a pure primary, a near-black, white and grey:
// hues all around the circle, chroma from none to out of gamut at most tones.
constexpr Argb kSeeds[] = {0xFF795548, 0xFFD8C0C3, 0xFFFFFF00, 0xFFBBC9CC, 0xFFABD397, 0xFF1976D2,
                           0xFF665390, 0xFF0000FF, 0xFF0A0A0A, 0xFFFFFFFF, 0xFF808080};

double hueDistance(double a, double b) {
  const double d = std::fabs(a - b);
  return std::min(d, 360 - d);
}

TEST(ColorScheme, PaletteTonesAreLightnessAtTheSeedsHue) {
  for (Argb seed : kSeeds) {
    const Lch lch = lchFromArgb(seed);
    for (double chroma : {0.0, 16.0, 48.0, lch.c, 200.0}) {
      SCOPED_TRACE(fmt::format("seed {:08X} chroma {}", seed, chroma));
      const TonalPalette palette(lch.h, chroma);
      EXPECT_EQ(palette.tone(0), 0xFF000000u);
      EXPECT_EQ(palette.tone(100), 0xFFFFFFFFu);
      for (int tone = 5; tone <= 95; tone += 5) {
        const Lch got = lchFromArgb(palette.tone(tone));
        // Rounding to 8-bit channels moves L* by well under one unit.
        EXPECT_NEAR(got.l, tone, 0.6) << "tone " << tone;
        EXPECT_LE(got.c, chroma + 1.5) << "tone " << tone;
        if (got.c > 16) {  // below that one 8-bit step turns the hue by degrees
          EXPECT_LT(hueDistance(got.h, lch.h), 3.0) << "tone " << tone;
        }
      }
    }
  }
}

TEST(ColorScheme, GreyTonesAreTheKnownGreys) {
  const TonalPalette grey(0, 0);
  const struct {
    double tone;
    Argb argb;
  } cases[] = {
      {10, 0xFF1B1B1B}, {40, 0xFF5E5E5E}, {50, 0xFF777777}, {90, 0xFFE2E2E2}, {98, 0xFFF9F9F9}};
  for (const auto& c : cases) EXPECT_EQ(grey.tone(c.tone), c.argb) << "tone " << c.tone;
}

TEST(ColorScheme, RolesAreReadableOnEachOtherForEverySeedAndVariant) {
  const SchemeVariant variants[] = {
      SchemeVariant::tonalSpot, SchemeVariant::fidelity, SchemeVariant::monochrome,
      SchemeVariant::neutral,   SchemeVariant::vibrant,  SchemeVariant::expressive,
      SchemeVariant::content,   SchemeVariant::rainbow,  SchemeVariant::fruitSalad};
  for (Argb seed : kSeeds) {
    for (SchemeVariant variant : variants) {
      for (bool dark : {false, true}) {
        SCOPED_TRACE(
            fmt::format("seed {:08X} variant {} dark {}", seed, static_cast<int>(variant), dark));
        const ColorScheme c = generateColorScheme(seed, variant, dark);
        const struct {
          Argb fg, bg;
        } pairs[] = {{c.onPrimary, c.primary},
                     {c.onPrimaryContainer, c.primaryContainer},
                     {c.onSecondary, c.secondary},
                     {c.onTertiaryContainer, c.tertiaryContainer},
                     {c.onError, c.error},
                     {c.onSurface, c.surface},
                     {c.onSurface, *c.surfaceContainer},
                     {c.onSurfaceVariant, c.surfaceVariant},
                     {*c.onInverseSurface, c.inverseSurface},
                     {c.primary, c.surface}};
        for (const auto& pair : pairs) EXPECT_GE(contrastRatio(pair.fg, pair.bg), 4.5);
        EXPECT_EQ(lchFromArgb(c.surface).l < 50, dark);
        if (variant == SchemeVariant::monochrome) {
          for (Argb argb : {c.primary, c.secondaryContainer, c.tertiary, c.surface}) {
            EXPECT_LE(lchFromArgb(argb).c, 1.0) << fmt::format("{:08X} is not grey", argb);
          }
        }
      }
    }
  }
}

TEST(ColorScheme, ErrorsStayRedWhateverTheSeed) {
  for (Argb seed : {0xFF00FF00u, 0xFF1976D2u, 0xFF808080u}) {
    const Lch error = lchFromArgb(generateColorScheme(seed, SchemeVariant::content, false).error);
    EXPECT_LT(hueDistance(error.h, 40), 3.0);
  }
}

TEST(ColorScheme, DarkenLowersHslLightness) {
  const struct {
    Argb colour;
    int amount;
    Argb expected;  // 0 means: compare with the toolkit's HSL
  } cases[] = {
      {0x80123456, 0, 0x80123456},    // below 1: unchanged, alpha too
      {0xFF1976D2, 101, 0xFF000000},  // above 100: opaque black
      {0x800D0D0D, 10, 0x80000000},   // lightness 0.05 - 0.1 clamps to 0, alpha kept
      {0xFFFFFFFF, 100, 0xFF000000}, {0xFF1976D2, 10, 0}, {0xFFD8C0C3, 25, 0}, {0xFFFFFF00, 30, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:08X} by {}", c.colour, c.amount));
    const Argb got = darken(c.colour, c.amount);
    if (c.expected != 0) {
      EXPECT_EQ(got, c.expected);
      continue;
    }
    const QColor before = QColor::fromRgba(c.colour), after = QColor::fromRgba(got);
    EXPECT_NEAR(after.hslHueF(), before.hslHueF(), 0.01);
    EXPECT_NEAR(after.lightnessF(), before.lightnessF() - c.amount / 100.0, 0.01);
    EXPECT_EQ(got >> 24, c.colour >> 24);
  }
}

TEST(ColorScheme, PureBlackDarkensTheContainerOfTheSurface) {
  ColorScheme dark = generateColorScheme(0xFF1976D2, SchemeVariant::content, true);
  EXPECT_EQ(pureBlackScheme(dark, false).surface, dark.surface);
  const ColorScheme black = pureBlackScheme(dark, true);
  EXPECT_EQ(black.surface, 0xFF000000u);
  EXPECT_EQ(black.surfaceContainer, darken(*dark.surfaceContainer, 10));
  EXPECT_EQ(black.primary, dark.primary);
  // A scheme without a container colour falls back to the surface.
  dark.surfaceContainer.reset();
  EXPECT_EQ(pureBlackScheme(dark, true).surfaceContainer, darken(dark.surface, 10));
}

TEST(ColorScheme, ThemeModeDesktopAndPureBlack) {
  const struct {
    ThemeMode mode;
    bool desktopDark;
    bool pureBlack;
    bool dark;
    bool blackSurface;
  } cases[] = {
      {ThemeMode::system, false, false, false, false},
      {ThemeMode::system, true, false, true, false},
      {ThemeMode::system, true, true, true, true},
      {ThemeMode::system, false, true, false, false},  // pure black waits for the dark theme
      {ThemeMode::light, true, true, false, false},
      {ThemeMode::dark, false, false, true, false},
      {ThemeMode::dark, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("mode {} desktop dark {} pure black {}", static_cast<int>(c.mode),
                             c.desktopDark, c.pureBlack));
    ThemeProps theme = defaultThemeProps();
    theme.themeMode = c.mode;
    theme.pureBlack = c.pureBlack;
    const ColorScheme scheme = schemeForTheme(theme, c.desktopDark);
    EXPECT_EQ(scheme.dark, c.dark);
    EXPECT_EQ(scheme.surface == 0xFF000000u, c.blackSurface);
  }
  // No colour of its own: the default seed.
  ThemeProps theme = defaultThemeProps();
  theme.primaryColor.reset();
  theme.themeMode = ThemeMode::light;
  EXPECT_EQ(schemeForTheme(theme, false).primary,
            generateColorScheme(kDefaultSeed, theme.schemeVariant, false).primary);
}

}  // namespace
}  // namespace tessik::app::ui
