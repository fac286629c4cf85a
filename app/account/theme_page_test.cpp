// The theme settings page: the colour grid's columns for a width, the delete and reset rules,
// the text-scale label, and the page as a user works it (a tap chooses, a long press marks,
// back leaves delete mode first, the reset offered only off the defaults).
#include "account/theme_page.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QToolButton>

#include "account/auth_widgets.h"
#include "controls/color_controls.h"
#include "model/providers.h"
#include "model/qt_post.h"

namespace tessik::app::account {
namespace {

using providers::themeSettingProvider;

TEST(ThemeColorRules, ColumnsDeletionResetAndTheScaleLabel) {
  for (const auto& [width, columns] :
       std::vector<std::pair<double, int>>{{250, 3}, {400, 5}, {150, 3}}) {
    SCOPED_TRACE(width);
    EXPECT_EQ(themeColorGrid(width).columns, columns);
  }
  EXPECT_NEAR(themeColorGrid(400).cell, 67.2, 1e-9);
  EXPECT_NEAR(themeColorGrid(250).cell, (250 - 32) / 3.0, 1e-9);
  ThemeProps theme = defaultThemeProps();
  EXPECT_TRUE(isDefaultThemeColors(theme));
  theme.schemeVariant = SchemeVariant::vibrant;
  EXPECT_FALSE(isDefaultThemeColors(theme));
  ThemeProps primary = defaultThemeProps();
  ASSERT_EQ(primary.primaryColor, Int{0xFF1976D2});
  const ThemeProps gone = withoutThemeColor(primary, 0xFF1976D2);
  EXPECT_EQ(gone.primaryColor, std::nullopt);
  EXPECT_EQ(gone.primaryColors.size(), primary.primaryColors.size() - 1);
  // Another colour leaves the primary one alone.
  EXPECT_EQ(withoutThemeColor(primary, 0xFF795548).primaryColor, Int{0xFF1976D2});
  EXPECT_EQ(textScaleLabel(0.8), "80%");
  EXPECT_EQ(textScaleLabel(1.15), "115%");
}

class ThemePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.set(themeSettingProvider, defaultThemeProps());
    page = std::make_unique<ThemePage>(c);
    page->resize(350, 700);
    page->show();
    QCoreApplication::processEvents();
  }
  QWidget* cellOf(std::optional<Int> colour) {
    for (auto* w : page->findChildren<QWidget*>())
      if (w->accessibleName() == (colour ? QStringLiteral("#%1").arg(static_cast<quint32>(*colour),
                                                                     8, 16, QLatin1Char('0'))
                                         : QStringLiteral("Default")) &&
          w->isVisible())
        return w;
    return nullptr;
  }
  QToolButton* reset() { return page->findChild<QToolButton*>(QStringLiteral("reset")); }
  state::Container c{{}, eventLoopPost()};
  std::unique_ptr<ThemePage> page;
};

TEST_F(ThemePageTest, ATapChoosesALongPressMarksAndBackLeavesDeleteMode) {
  EXPECT_EQ(reset(), nullptr);
  if (const QString dir = qEnvironmentVariable("TESSIK_SCREENSHOT_DIR"); !dir.isEmpty())
    page->grab().save(dir + QStringLiteral("/theme_page.png"));
  QWidget* brown = cellOf(0xFF795548);
  ASSERT_NE(brown, nullptr);
  QTest::mouseClick(brown, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return c.read(themeSettingProvider).primaryColor == Int{0xFF795548}; }));
  // Off the defaults: the reset is offered.
  ASSERT_TRUE(QTest::qWaitFor([&] { return reset() != nullptr; }));
  QTest::mousePress(cellOf(0xFF665390), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->markedForDeletion() == Int{0xFF665390}; }));
  EXPECT_EQ(page->findChild<QToolButton*>(QStringLiteral("reset")), nullptr);
  // The no-colour cell marks nothing.
  page->markColor(std::nullopt);
  EXPECT_EQ(page->markedForDeletion(), Int{0xFF665390});
  EXPECT_FALSE(page->back());
  EXPECT_EQ(page->markedForDeletion(), std::nullopt);
  EXPECT_TRUE(page->back());
}

TEST_F(ThemePageTest, TheSliderFollowsTheStoredScaleOnlyWhileScalingIsOn) {
  c.update(themeSettingProvider, [](ThemeProps t) {
    t.textScale = {false, 1.15};
    return t;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->scaleLabel()->text() == "115%"; }));
  EXPECT_FALSE(page->scaleSlider()->isEnabled());
  c.update(themeSettingProvider, [](ThemeProps t) {
    t.textScale.enable = true;
    return t;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->scaleSlider()->isEnabled(); }));
  page->scaleSlider()->setValue(80);
  EXPECT_DOUBLE_EQ(c.read(themeSettingProvider).textScale.scale, 0.8);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->scaleLabel()->text() == "80%"; }));
}

TEST(ColorControls, TheWheelPicksByAngleAndDistanceAndTheDialogKeepsItsBounds) {
  controls::ColorWheelPicker wheel(nullptr);
  wheel.resize(250, 250);
  // The right edge is red at full saturation; the centre is white.
  EXPECT_EQ(QColor::fromRgba(static_cast<QRgb>(wheel.colourAt({250, 125}))).name(), "#ff0000");
  EXPECT_EQ(QColor::fromRgba(static_cast<QRgb>(wheel.colourAt({125, 125}))).name(), "#ffffff");
  EXPECT_EQ(controls::commonDialogContentSize({1000, 1000}), QSize(300, 500));
  EXPECT_EQ(controls::commonDialogContentSize({300, 400}), QSize(260, 360));
}

TEST(PreReleaseBand, OnlyAPreReleaseHasTheLayerAndItTakesNoClick) {
  QWidget window;
  window.resize(400, 300);
  window.show();
  EXPECT_EQ(installPreReleaseBanner(&window, false), nullptr);
  EXPECT_EQ(window.findChild<PreReleaseBanner*>(), nullptr);
  auto* band = installPreReleaseBanner(&window, true);
  ASSERT_NE(band, nullptr);
  EXPECT_TRUE(band->testAttribute(Qt::WA_TransparentForMouseEvents));
  window.resize(500, 350);
  QCoreApplication::processEvents();
  EXPECT_EQ(band->geometry(), window.rect());
  const QImage shot = window.grab().toImage();
  // Its red lies in the top-right corner, nothing of it elsewhere.
  const QColor corner = shot.pixelColor(shot.width() - 28, 28);
  EXPECT_GT(corner.red(), corner.blue() + 40) << corner.name().toStdString();
  const QColor middle = shot.pixelColor(shot.width() / 2, shot.height() / 2);
  EXPECT_LT(std::abs(middle.red() - middle.blue()), 20);
}

}  // namespace
}  // namespace tessik::app::account
