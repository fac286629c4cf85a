#include "ui/color_scheme.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tessik::app::ui {

namespace {

constexpr double kPi = 3.14159265358979323846;
// D65 white in XYZ, Y = 100.
constexpr double kWhiteX = 95.047, kWhiteY = 100.0, kWhiteZ = 108.883;

double linearised(int channel) {
  const double v = channel / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double delinearised(double v) {
  return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

double labF(double t) {
  constexpr double e = 216.0 / 24389.0, k = 24389.0 / 27.0;
  return t > e ? std::cbrt(t) : (k * t + 16) / 116;
}

double labFInverse(double f) {
  constexpr double e = 216.0 / 24389.0, k = 24389.0 / 27.0;
  const double cube = f * f * f;
  return cube > e ? cube : (116 * f - 16) / k;
}

// Linear sRGB (0..1 each) of a L*a*b* colour; may lie outside 0..1 when out of gamut.
std::array<double, 3> linearFromLab(double l, double a, double b) {
  const double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  const double x = labFInverse(fx) * kWhiteX / 100, y = labFInverse(fy) * kWhiteY / 100,
               z = labFInverse(fz) * kWhiteZ / 100;
  return {3.2404542 * x - 1.5371385 * y - 0.4985314 * z,
          -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
          0.0556434 * x - 0.2040259 * y + 1.0572252 * z};
}

std::array<double, 3> linearFromLch(double l, double c, double h) {
  const double rad = h * kPi / 180;
  return linearFromLab(l, c * std::cos(rad), c * std::sin(rad));
}

bool inGamut(const std::array<double, 3>& rgb) {
  constexpr double slack = 1e-4;
  return std::ranges::all_of(rgb, [](double v) { return v >= -slack && v <= 1 + slack; });
}

Argb argbFromLinear(const std::array<double, 3>& rgb) {
  Argb out = 0xFF000000u;
  for (int i = 0; i < 3; ++i) {
    const double v = std::clamp(delinearised(std::clamp(rgb[i], 0.0, 1.0)), 0.0, 1.0);
    out |= static_cast<Argb>(std::lround(v * 255)) << (16 - 8 * i);
  }
  return out;
}

int channel(Argb argb, int shift) {
  return static_cast<int>((argb >> shift) & 0xFF);
}

double relativeLuminance(Argb argb) {
  return 0.2126 * linearised(channel(argb, 16)) + 0.7152 * linearised(channel(argb, 8)) +
         0.0722 * linearised(channel(argb, 0));
}

double sanitisedHue(double h) {
  h = std::fmod(h, 360);
  return h < 0 ? h + 360 : h;
}

// Hue rotation and chroma of each palette for one variant. Chroma values are in L*C*h° units;
// `seedChroma` means the seed's own chroma, so fidelity and content keep a muted seed muted.
struct PaletteSpec {
  double hueShift;
  double chroma;      // fixed chroma, used when `seedFactor` is 0
  double seedFactor;  // else chroma = seed chroma * factor + chroma
};
struct VariantSpec {
  PaletteSpec primary, secondary, tertiary, neutral, neutralVariant;
};

VariantSpec specOf(SchemeVariant variant) {
  switch (variant) {
    case SchemeVariant::tonalSpot:
      return {{0, 40, 0}, {0, 16, 0}, {60, 28, 0}, {0, 5, 0}, {0, 9, 0}};
    case SchemeVariant::fidelity:
    case SchemeVariant::content:
      return {{0, 0, 1}, {0, 0, 0.4}, {60, 0, 0.55}, {0, 0, 0.08}, {0, 4, 0.08}};
    case SchemeVariant::monochrome:
      return {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    case SchemeVariant::neutral:
      return {{0, 14, 0}, {0, 9, 0}, {0, 18, 0}, {0, 2, 0}, {0, 3, 0}};
    case SchemeVariant::vibrant:
      return {{0, 150, 0}, {15, 28, 0}, {45, 36, 0}, {0, 11, 0}, {0, 13, 0}};
    case SchemeVariant::expressive:
      return {{240, 45, 0}, {330, 28, 0}, {120, 36, 0}, {15, 9, 0}, {15, 13, 0}};
    case SchemeVariant::rainbow:
      return {{0, 54, 0}, {0, 18, 0}, {60, 28, 0}, {0, 0, 0}, {0, 0, 0}};
    case SchemeVariant::fruitSalad:
      return {{-50, 54, 0}, {-50, 40, 0}, {0, 40, 0}, {0, 11, 0}, {0, 18, 0}};
  }
  return specOf(SchemeVariant::tonalSpot);
}

TonalPalette paletteOf(const Lch& seed, const PaletteSpec& spec) {
  const double chroma = spec.seedFactor > 0 ? seed.c * spec.seedFactor + spec.chroma : spec.chroma;
  return TonalPalette(sanitisedHue(seed.h + spec.hueShift), chroma);
}

}  // namespace

Lch lchFromArgb(Argb argb) {
  const double r = linearised(channel(argb, 16)), g = linearised(channel(argb, 8)),
               b = linearised(channel(argb, 0));
  const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) * 100;
  const double y = (0.2126729 * r + 0.7151522 * g + 0.0721750 * b) * 100;
  const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) * 100;
  const double fx = labF(x / kWhiteX), fy = labF(y / kWhiteY), fz = labF(z / kWhiteZ);
  const double l = 116 * fy - 16, a = 500 * (fx - fy), bb = 200 * (fy - fz);
  return {l, std::hypot(a, bb), sanitisedHue(std::atan2(bb, a) * 180 / kPi)};
}

Argb argbFromLch(Lch lch) {
  if (lch.l <= 0) return 0xFF000000u;
  if (lch.l >= 100) return 0xFFFFFFFFu;
  auto best = linearFromLch(lch.l, lch.c, lch.h);
  if (!inGamut(best)) {
    // The most chroma sRGB can show at this lightness and hue: the gamut is convex enough
    // along one hue line for bisection.
    double low = 0, high = lch.c;
    best = linearFromLch(lch.l, 0, lch.h);
    for (int i = 0; i < 32; ++i) {
      const double mid = (low + high) / 2;
      auto rgb = linearFromLch(lch.l, mid, lch.h);
      if (inGamut(rgb)) {
        low = mid;
        best = rgb;
      } else {
        high = mid;
      }
    }
  }
  return argbFromLinear(best);
}

Argb TonalPalette::tone(double t) const {
  return argbFromLch({t, chroma_, hue_});
}

ColorScheme generateColorScheme(Argb seed, SchemeVariant variant, bool dark) {
  const Lch seedLch = lchFromArgb(seed | 0xFF000000u);
  const VariantSpec spec = specOf(variant);
  const TonalPalette p = paletteOf(seedLch, spec.primary), s = paletteOf(seedLch, spec.secondary),
                     t = paletteOf(seedLch, spec.tertiary), n = paletteOf(seedLch, spec.neutral),
                     nv = paletteOf(seedLch, spec.neutralVariant);
  // A fixed red, whatever the seed: errors must look like errors.
  const TonalPalette e(40, 80);
  ColorScheme c;
  c.dark = dark;
  // Accent roles: the colour at 40 (light) or 80 (dark), the text on it at the far end, the
  // container a quiet 90 / 30 with its text at 10 / 90.
  const auto accent = [dark](const TonalPalette& pal, Argb& base, Argb& on, Argb& container,
                             Argb& onContainer) {
    base = pal.tone(dark ? 80 : 40);
    on = pal.tone(dark ? 20 : 100);
    container = pal.tone(dark ? 30 : 90);
    onContainer = pal.tone(dark ? 90 : 10);
  };
  accent(p, c.primary, c.onPrimary, c.primaryContainer, c.onPrimaryContainer);
  accent(s, c.secondary, c.onSecondary, c.secondaryContainer, c.onSecondaryContainer);
  accent(t, c.tertiary, c.onTertiary, c.tertiaryContainer, c.onTertiaryContainer);
  accent(e, c.error, c.onError, c.errorContainer, c.onErrorContainer);
  c.surface = n.tone(dark ? 6 : 98);
  c.onSurface = n.tone(dark ? 90 : 10);
  c.surfaceContainer = n.tone(dark ? 12 : 94);
  c.surfaceVariant = nv.tone(dark ? 30 : 90);
  c.onSurfaceVariant = nv.tone(dark ? 80 : 30);
  c.outline = nv.tone(dark ? 60 : 50);
  c.outlineVariant = nv.tone(dark ? 30 : 80);
  c.inverseSurface = n.tone(dark ? 90 : 20);
  c.onInverseSurface = n.tone(dark ? 20 : 95);
  c.inversePrimary = p.tone(dark ? 40 : 80);
  c.shadow = n.tone(0);
  c.scrim = n.tone(0);
  return c;
}

Argb darken(Argb colour, int amount) {
  if (amount < 1) return colour;
  if (amount > 100) return 0xFF000000u;
  const double r = channel(colour, 16) / 255.0, g = channel(colour, 8) / 255.0,
               b = channel(colour, 0) / 255.0;
  const double high = std::max({r, g, b}), low = std::min({r, g, b});
  double l = (high + low) / 2;
  double h = 0, s = 0;
  if (high != low) {
    const double d = high - low;
    s = l > 0.5 ? d / (2 - high - low) : d / (high + low);
    if (high == r) {
      h = (g - b) / d + (g < b ? 6 : 0);
    } else if (high == g) {
      h = (b - r) / d + 2;
    } else {
      h = (r - g) / d + 4;
    }
    h /= 6;
  }
  l = std::clamp(l - amount / 100.0, 0.0, 1.0);
  const auto hueToRgb = [](double p, double q, double t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0 / 6) return p + (q - p) * 6 * t;
    if (t < 1.0 / 2) return q;
    if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
  };
  double nr = l, ng = l, nb = l;
  if (s != 0) {
    const double q = l < 0.5 ? l * (1 + s) : l + s - l * s, p = 2 * l - q;
    nr = hueToRgb(p, q, h + 1.0 / 3);
    ng = hueToRgb(p, q, h);
    nb = hueToRgb(p, q, h - 1.0 / 3);
  }
  const auto byte = [](double v) { return static_cast<Argb>(std::lround(v * 255)); };
  return (colour & 0xFF000000u) | byte(nr) << 16 | byte(ng) << 8 | byte(nb);
}

ColorScheme pureBlackScheme(ColorScheme scheme, bool pureBlack) {
  if (!pureBlack) return scheme;
  scheme.surfaceContainer = darken(scheme.surfaceContainer.value_or(scheme.surface), 10);
  scheme.surface = 0xFF000000u;
  return scheme;
}

ColorScheme schemeForTheme(const ThemeProps& theme, bool desktopPrefersDark, Argb systemAccent) {
  const bool dark = theme.themeMode == ThemeMode::dark ||
                    (theme.themeMode == ThemeMode::system && desktopPrefersDark);
  const Argb seed = theme.primaryColor ? static_cast<Argb>(*theme.primaryColor) : systemAccent;
  ColorScheme scheme = generateColorScheme(seed, theme.schemeVariant, dark);
  return dark ? pureBlackScheme(scheme, theme.pureBlack) : scheme;
}

double contrastRatio(Argb a, Argb b) {
  const double la = relativeLuminance(a), lb = relativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace tessik::app::ui
