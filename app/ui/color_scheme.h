#pragma once

// The app's colours, generated from one seed colour. A tonal palette keeps a hue and a chroma
// and varies only the tone, which is CIE L* (perceived lightness, 0 black to 100 white), so
// two roles whose tones differ by 40 or more stay readable on each other whatever the hue. A
// scheme takes its roles from five palettes (primary, secondary, tertiary, neutral, neutral
// variant) and a fixed error palette, at fixed tones for the light and the dark brightness.
//
// Pure functions, any thread.

#include <cstdint>
#include <optional>

#include "model/enums.h"
#include "model/settings.h"

namespace tessik::app::ui {

using Argb = std::uint32_t;

// CIE L*C*h° under D65, from and to sRGB.
struct Lch {
  double l = 0;  // 0..100
  double c = 0;  // >= 0
  double h = 0;  // degrees, 0..360
};
Lch lchFromArgb(Argb argb);
// The colour of that lightness and hue with the largest chroma up to `c` that sRGB can show;
// opaque.
Argb argbFromLch(Lch lch);

class TonalPalette {
 public:
  TonalPalette(double hue, double chroma) : hue_(hue), chroma_(chroma) {}
  // Tone 0 is black and 100 white; in between the palette's hue at the wanted chroma, or the
  // most chroma the tone allows.
  Argb tone(double t) const;
  double hue() const { return hue_; }
  double chroma() const { return chroma_; }

 private:
  double hue_;
  double chroma_;
};

struct ColorScheme {
  bool dark = false;
  Argb primary, onPrimary, primaryContainer, onPrimaryContainer;
  Argb secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  Argb tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  Argb error, onError, errorContainer, onErrorContainer;
  Argb surface, onSurface, surfaceVariant, onSurfaceVariant;
  // None in a scheme made elsewhere; readers fall back to the surface.
  std::optional<Argb> surfaceContainer;
  Argb outline, outlineVariant;
  Argb inverseSurface, inversePrimary;
  std::optional<Argb> onInverseSurface;
  Argb shadow, scrim;
};

ColorScheme generateColorScheme(Argb seed, SchemeVariant variant, bool dark);

// Lowers the colour's HSL lightness by `amount` percent (clamped at 0); below 1 unchanged,
// above 100 opaque black. Alpha is kept.
Argb darken(Argb colour, int amount = 10);

// For the dark theme's pure-black form: an opaque black surface and a surface container
// darkened by 10 from the scheme's own (or from the surface when it has none).
ColorScheme pureBlackScheme(ColorScheme scheme, bool pureBlack);

// The seed of a theme with no colour of its own.
inline constexpr Argb kDefaultSeed = 0xFF1976D2;

// The scheme the window shows: dark when the theme mode says so or, in "system" mode, when the
// desktop prefers dark; pure black applies to the dark scheme only. Seeded by the theme's own
// colour, else by the desktop's accent colour (the default seed when it has none).
ColorScheme schemeForTheme(const ThemeProps& theme, bool desktopPrefersDark,
                           Argb systemAccent = kDefaultSeed);

// The WCAG contrast ratio of two opaque colours (1 to 21).
double contrastRatio(Argb a, Argb b);

}  // namespace tessik::app::ui
