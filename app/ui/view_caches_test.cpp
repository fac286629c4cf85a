#include "ui/view_caches.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetricsF>

namespace tessik::app::ui {
namespace {

TextStyles appTextStyles() {
  return textStylesFrom(QApplication::font());
}

TEST(TextMetricsCache, HeightsFollowTheStyleAndTheScale) {
  TextMetricsCache normal(appTextStyles(), 1.0);
  // The measured height is a laid-out line of the scaled font (whole pixels), whatever the font.
  EXPECT_NEAR(normal.bodyMediumHeight(),
              QFontMetricsF(normal.scaled(appTextStyles().bodyMedium)).height(), 1.0);
  EXPECT_LT(normal.labelSmallHeight(), normal.bodyMediumHeight());
  EXPECT_LE(normal.bodySmallHeight(), normal.bodyMediumHeight());
  EXPECT_GT(normal.titleSmallHeight(), 0);

  // A new build at another scale starts afresh: no height of the old scale survives.
  TextMetricsCache large(appTextStyles(), 1.4);
  TextMetricsCache small(appTextStyles(), 0.8);
  for (auto height : {&TextMetricsCache::labelSmallHeight, &TextMetricsCache::bodySmallHeight,
                      &TextMetricsCache::bodyMediumHeight, &TextMetricsCache::titleSmallHeight}) {
    EXPECT_GT((large.*height)(), (normal.*height)());
    EXPECT_LT((small.*height)(), (normal.*height)());
    // Asked again, the cache answers the same.
    EXPECT_EQ((large.*height)(), (large.*height)());
  }
  EXPECT_EQ(large.scaled(appTextStyles().bodyMedium).pixelSize(), 20);  // 14 px at 1.4
}

TEST(TextMetricsCache, MeasureText) {
  TextMetricsCache cache(appTextStyles(), 1.0);
  const QFont body = appTextStyles().bodyMedium;
  const QSizeF x = measureText(cache, "X", body);
  ASSERT_GT(x.height(), 0);
  ASSERT_GT(x.width(), 0);

  const struct {
    const char* what;
    QString text;
    std::optional<Qt::LayoutDirection> direction;
    std::optional<int> maxLines;
    int lines;
  } cases[] = {
      // No width limit: a long text stays on one line.
      {"long line", QString(400, 'X'), std::nullopt, std::nullopt, 1},
      {"three lines", "X\nXX\nX", std::nullopt, std::nullopt, 3},
      {"cut after two", "X\nXX\nX", std::nullopt, 2, 2},
      {"at least one line", "X\nX", std::nullopt, 0, 1},
      {"right to left", "X\nX", Qt::RightToLeft, std::nullopt, 2},
      {"empty text has a line", "", std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QSizeF size = measureText(cache, c.text, body, c.direction, c.maxLines);
    EXPECT_NEAR(size.height(), c.lines * x.height(), 0.01);
  }
  EXPECT_NEAR(measureText(cache, QString(400, 'X'), body).width(), 400 * x.width(), 400 * 0.5);
  EXPECT_NEAR(measureText(cache, "X\nXX\nX", body).width(), measureText(cache, "XX", body).width(),
              0.01);
  // The cache's scale applies to measured text too.
  TextMetricsCache large(appTextStyles(), 1.4);
  EXPECT_GT(measureText(large, "X", body).height(), x.height());
}

TEST(DerivedColorCache, ContainersMoveTowardsBlackOrWhite) {
  const struct {
    const char* what;
    bool dark;
    Argb secondaryContainer, primaryContainer;
    Argb darken2, darken3;
  } cases[] = {
      // Light: 0.8 and 0.7 of each component; a half-transparent colour gains alpha too.
      {"light", false, 0xFFFFFFFF, 0x80C88000, 0xFFCCCCCC, 0xA68C5A00},
      // Dark: a fifth and three tenths of the way to white.
      {"dark", true, 0xFF000000, 0xFF000000, 0xFF333333, 0xFF4D4D4D},
      {"white stays white in the dark", true, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ColorScheme scheme = generateColorScheme(kDefaultSeed, SchemeVariant::tonalSpot, c.dark);
    scheme.secondaryContainer = c.secondaryContainer;
    scheme.primaryContainer = c.primaryContainer;
    DerivedColorCache cache(scheme, 1.0);
    EXPECT_EQ(cache.darken2SecondaryContainer(), c.darken2);
    EXPECT_EQ(cache.darken3PrimaryContainer(), c.darken3);
    EXPECT_EQ(cache.darken2SecondaryContainer(), c.darken2);
  }
}

TEST(ViewCaches, EachBuildPublishesFreshCaches) {
  // Before any build the views still read usable caches.
  EXPECT_GT(viewCaches().textMetrics.bodyMediumHeight(), 0);

  ColorScheme light = generateColorScheme(kDefaultSeed, SchemeVariant::tonalSpot, false);
  light.secondaryContainer = 0xFFFFFFFF;
  publishViewCaches(appTextStyles(), light, 1.0);
  const double normal = viewCaches().textMetrics.bodyMediumHeight();
  EXPECT_EQ(viewCaches().colours.darken2SecondaryContainer(), 0xFFCCCCCCu);

  ColorScheme dark = generateColorScheme(kDefaultSeed, SchemeVariant::tonalSpot, true);
  dark.secondaryContainer = 0xFF000000;
  publishViewCaches(appTextStyles(), dark, 1.4);
  // Neither the height of scale 1 nor the light scheme's colour is kept.
  EXPECT_EQ(viewCaches().textMetrics.textScale(), 1.4);
  EXPECT_GT(viewCaches().textMetrics.bodyMediumHeight(), normal);
  EXPECT_EQ(viewCaches().colours.darken2SecondaryContainer(), 0xFF333333u);
}

}  // namespace
}  // namespace tessik::app::ui
