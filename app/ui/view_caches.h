#pragma once

// The two caches a build of the root view hands to the views below it: line heights measured
// in the theme's text styles at the current text scale, and colours derived from the current
// colour scheme. Both start empty with every build, so a change of theme or text scale never
// leaves a stale height or colour behind.
//
// Threads: the event loop's thread (fonts are measured there).

#include <QFont>
#include <QSizeF>
#include <QString>
#include <map>
#include <optional>
#include <string>

#include "ui/color_scheme.h"

namespace tessik::app::ui {

// The text styles of the theme, at text scale 1.
struct TextStyles {
  QFont labelSmall;
  QFont bodySmall;
  QFont bodyMedium;
  QFont titleSmall;
};
// The styles in the family of `base`: 11, 12, 14 and 14 pixels, the label and the title in
// medium weight. The body medium size is the body text the layouts are drawn for.
TextStyles textStylesFrom(const QFont& base);

class TextMetricsCache {
 public:
  // `textScale`: the clamped scale of the root view's build; font sizes are multiplied by it.
  TextMetricsCache(TextStyles styles, double textScale);

  double textScale() const { return textScale_; }
  // The style as text is laid out in it at this cache's scale.
  QFont scaled(const QFont& style) const;

  // The height of "X" in each style, measured once per cache.
  double labelSmallHeight();
  double bodySmallHeight();
  double bodyMediumHeight();
  double titleSmallHeight();

 private:
  double heightOfX(const std::string& key, const QFont& style);

  TextStyles styles_;
  double textScale_;
  std::map<std::string, std::optional<double>> heights_;
};

// The size of `text` laid out once at the cache's scale, without a width limit (lines break
// only at line breaks), left to right unless a direction is given, and cut after `maxLines`
// lines when given (at least one).
QSizeF measureText(const TextMetricsCache& cache, const QString& text, const QFont& style,
                   std::optional<Qt::LayoutDirection> direction = std::nullopt,
                   std::optional<int> maxLines = std::nullopt);

class DerivedColorCache {
 public:
  DerivedColorCache(ColorScheme scheme, double textScale);

  double textScale() const { return textScale_; }
  // The container colours moved towards white in a dark scheme, else towards black, by 0.2
  // and 0.3.
  Argb darken2SecondaryContainer();
  Argb darken3PrimaryContainer();

 private:
  Argb derived(const std::string& key, Argb base, double weight);

  ColorScheme scheme_;
  double textScale_;
  std::map<std::string, std::optional<Argb>> colours_;
};

// The caches of the root view's current build, which the views read. The model's global state
// holds no toolkit types, so they are kept here.
struct ViewCaches {
  TextMetricsCache textMetrics;
  DerivedColorCache colours;
};
// Replaces both caches: every build of the root view calls it, with the theme's text styles,
// the scheme shown and the clamped text scale.
void publishViewCaches(TextStyles styles, ColorScheme scheme, double textScale);
// The last published caches, valid until the next publication; before the first build, those of the
// application font, the default light scheme and scale 1.
ViewCaches& viewCaches();

}  // namespace tessik::app::ui
