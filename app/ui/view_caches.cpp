#include "ui/view_caches.h"

#include <QApplication>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <cmath>
#include <utility>

#include "shell/formatting.h"
#include "ui/root_view.h"

namespace tessik::app::ui {
namespace {

QFont textStyle(QFont font, int pixels, QFont::Weight weight) {
  font.setPixelSize(pixels);
  font.setWeight(weight);
  return font;
}

shell::Argb argbComponents(Argb colour) {
  const auto part = [colour](int shift) { return ((colour >> shift) & 0xFF) / 255.0; };
  return {part(24), part(16), part(8), part(0)};
}

// Kept to the process's end on purpose: its fonts must not be freed after the application
// object.
ViewCaches*& publishedViewCaches() {
  static ViewCaches* caches = nullptr;
  return caches;
}

Argb packedArgb(const shell::Argb& c) {
  const auto part = [](double v, int shift) {
    return static_cast<Argb>(std::lround(std::clamp(v, 0.0, 1.0) * 255)) << shift;
  };
  return part(c.a, 24) | part(c.r, 16) | part(c.g, 8) | part(c.b, 0);
}

}  // namespace

TextStyles textStylesFrom(const QFont& base) {
  return {textStyle(base, 11, QFont::Medium), textStyle(base, 12, QFont::Normal),
          textStyle(base, static_cast<int>(kBodyTextPixels), QFont::Normal),
          textStyle(base, 14, QFont::Medium)};
}

TextMetricsCache::TextMetricsCache(TextStyles styles, double textScale)
    : styles_(std::move(styles)), textScale_(textScale) {}

QFont TextMetricsCache::scaled(const QFont& style) const {
  return enlargedFont(style, textScale_);
}

double TextMetricsCache::heightOfX(const std::string& key, const QFont& style) {
  return shell::getOrPut(heights_, key,
                         [&] { return measureText(*this, QStringLiteral("X"), style).height(); });
}

double TextMetricsCache::labelSmallHeight() {
  return heightOfX("labelSmallHeight", styles_.labelSmall);
}
double TextMetricsCache::bodySmallHeight() {
  return heightOfX("bodySmallHeight", styles_.bodySmall);
}
double TextMetricsCache::bodyMediumHeight() {
  return heightOfX("bodyMediumHeight", styles_.bodyMedium);
}
double TextMetricsCache::titleSmallHeight() {
  return heightOfX("titleSmallHeight", styles_.titleSmall);
}

QSizeF measureText(const TextMetricsCache& cache, const QString& text, const QFont& style,
                   std::optional<Qt::LayoutDirection> direction, std::optional<int> maxLines) {
  QString laidOut = text;
  // The layout breaks lines only at the Unicode line separator.
  laidOut.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(laidOut, cache.scaled(style));
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  option.setTextDirection(direction.value_or(Qt::LeftToRight));
  layout.setTextOption(option);
  const int lineLimit = maxLines ? std::max(*maxLines, 1) : -1;
  double width = 0, height = 0;
  int lines = 0;
  layout.beginLayout();
  for (;;) {
    if (lineLimit > 0 && lines == lineLimit) break;
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // No width limit: the line is as long as its text.
    line.setLineWidth(1e7);
    width = std::max(width, line.naturalTextWidth());
    height += line.height();
    ++lines;
  }
  layout.endLayout();
  return {width, height};
}

DerivedColorCache::DerivedColorCache(ColorScheme scheme, double textScale)
    : scheme_(std::move(scheme)), textScale_(textScale) {}

Argb DerivedColorCache::derived(const std::string& key, Argb base, double weight) {
  return shell::getOrPut(colours_, key, [&] {
    const shell::Argb towards = scheme_.dark ? shell::Argb{1, 1, 1, 1} : shell::Argb{1, 0, 0, 0};
    return packedArgb(shell::mixTowards(argbComponents(base), towards, weight));
  });
}

Argb DerivedColorCache::darken2SecondaryContainer() {
  return derived("darken2SecondaryContainer", scheme_.secondaryContainer, 0.2);
}
Argb DerivedColorCache::darken3PrimaryContainer() {
  return derived("darken3PrimaryContainer", scheme_.primaryContainer, 0.3);
}

void publishViewCaches(TextStyles styles, ColorScheme scheme, double textScale) {
  auto* fresh = new ViewCaches{TextMetricsCache(std::move(styles), textScale),
                               DerivedColorCache(std::move(scheme), textScale)};
  delete std::exchange(publishedViewCaches(), fresh);
}

ViewCaches& viewCaches() {
  if (publishedViewCaches() == nullptr) {
    publishViewCaches(textStylesFrom(QApplication::font()),
                      generateColorScheme(kDefaultSeed, SchemeVariant::tonalSpot, false), 1.0);
  }
  return *publishedViewCaches();
}

}  // namespace tessik::app::ui
