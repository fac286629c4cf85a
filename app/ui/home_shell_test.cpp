#include "ui/home_shell.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QTextLayout>
#include <QToolButton>

#include "model/providers.h"
#include "shell/navigation.h"
#include "ui/main_window.h"
#include "ui/pages.h"
#include "ui/screenshot_testing.h"

namespace tessik::app::ui {
namespace {

using namespace providers;
using L = PageLabel;

using testing::screenshot;

struct Shell {
  state::Container c{{shell::currentNavigationItemsOverride()}};
  int closeRequests = 0;
  std::map<L, int> made;
  MainWindow window{{[this] { ++closeRequests; }, {}, {}, {}}};
  HomeShell* home = nullptr;

  explicit Shell(double width, bool openLogs = false) {
    c.update(appSettingProvider, [&](AppSettingProps a) {
      a.openLogs = openLogs;
      return a;
    });
    resize(width);
    home = new HomeShell(c, {[this](L label, QWidget* parent) -> QWidget* {
                               ++made[label];
                               return new PlaceholderPage(std::to_string(int(label)), parent);
                             },
                             {},
                             [this] { ++closeRequests; },
                             {}});
    window.setContent(home);
    window.show();
    settle();
  }
  // The app writes the view size from the window's resize; here the test does both.
  void resize(double width) {
    c.set(viewSizeProvider, Size{width, 600});
    window.resize(static_cast<int>(width), 600);
    settle();
  }
  void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }
  void press(const QString& title) {
    for (auto* b : home->findChildren<QToolButton*>()) {
      if (b->text() == title && b->isVisibleTo(home)) {
        b->click();
        settle();
        return;
      }
    }
    ADD_FAILURE() << "no destination " << title.toStdString();
  }
};

TEST(HomeShell, LayoutFollowsTheWidthAndKeepsTheCurrentPage) {
  Shell s(800);
  EXPECT_TRUE(s.home->railShown());
  EXPECT_FALSE(s.home->bottomBarShown());
  EXPECT_EQ(s.home->destinations(), (QStringList{"Home", "Plans", "My Profile"}));
  EXPECT_EQ(s.home->currentPageLabel(), L::dashboard);
  QWidget* dashboard = s.home->currentPage();
  screenshot(s.window, "shell-900");

  s.resize(500);
  EXPECT_FALSE(s.home->railShown());
  EXPECT_TRUE(s.home->bottomBarShown());
  EXPECT_EQ(s.home->currentPageLabel(), L::dashboard);
  EXPECT_EQ(s.home->currentPage(), dashboard);  // the same page container and page
  screenshot(s.window, "shell-500");

  // A destination switches through the page label; visited pages stay alive.
  s.press("My Profile");
  EXPECT_EQ(s.c.read(currentPageLabelProvider), L::profile);
  EXPECT_EQ(s.home->currentPageLabel(), L::profile);
  s.press("Home");
  s.press("My Profile");
  EXPECT_EQ(s.made[L::profile], 1);
  EXPECT_EQ(s.made[L::dashboard], 1);
  EXPECT_EQ(s.made.count(L::plans), 0u);  // never visited, never made
}

TEST(HomeShell, ALabelMissingFromTheLayoutLeavesThePageWhereItIs) {
  Shell s(900, true);
  EXPECT_EQ(s.home->destinations(), (QStringList{"Home", "Logs", "Plans", "My Profile"}));
  s.press("Logs");
  EXPECT_EQ(s.home->currentPageLabel(), L::logs);
  screenshot(s.window, "logs");

  s.resize(500);  // logs are not in the bottom bar
  EXPECT_EQ(s.home->destinations(), (QStringList{"Home", "Plans", "My Profile"}));
  EXPECT_EQ(s.c.read(currentPageLabelProvider), L::logs);
  EXPECT_EQ(s.c.read(navigationStateProvider).currentIndex, 0);
  EXPECT_EQ(s.home->currentPageLabel(), L::logs);

  // Hidden plans: choosing them by label elsewhere does not move the page.
  s.c.set(currentPageLabelProvider, L::more);
  EXPECT_EQ(s.home->currentPageLabel(), L::logs);
  s.resize(900);
  s.c.set(currentPageLabelProvider, L::logs);
  EXPECT_EQ(s.home->currentPageLabel(), L::logs);
}

TEST(HomeShell, SideWidthIsTheRailsWidthAndFollowsDistinctContentWidths) {
  Shell s(900);
  int changes = 0;
  auto sub = s.c.listen<double>(sideWidthProvider,
                                [&](const std::optional<double>&, const double&) { ++changes; });
  s.resize(1000);
  const double rail = s.c.read(sideWidthProvider);
  EXPECT_GT(rail, 0);
  EXPECT_LT(rail, 300);
  const int afterResize = changes;
  s.resize(1000);  // same width: no new value
  EXPECT_EQ(changes, afterResize);
  s.resize(500);  // the narrow layout keeps the last rail width
  EXPECT_EQ(s.c.read(sideWidthProvider), rail);
}

TEST(HomeShell, BackPopsASubPageFirstThenAsksToClose) {
  Shell s(900);
  QWidget* page = s.home->currentPage();
  auto* inner = new QStackedWidget(page);
  inner->addWidget(new QLabel("main"));
  inner->addWidget(new QLabel("sub-page"));
  s.home->backRequest();
  EXPECT_EQ(inner->count(), 1);
  EXPECT_EQ(s.closeRequests, 0);
  s.home->backRequest();
  EXPECT_EQ(s.closeRequests, 1);
}

// Rows (or columns) of `image` inside [from, to) that hold anything besides the colour at `bg`.
int markedLines(const QImage& image, int from, int to, bool rows, QPoint bg) {
  const QRgb background = image.pixel(bg);
  int marked = 0;
  for (int a = from; a < to; ++a) {
    const int len = rows ? image.width() : image.height();
    for (int b = 0; b < len; ++b) {
      if (image.pixel(rows ? b : a, rows ? a : b) != background) {
        ++marked;
        break;
      }
    }
  }
  return marked;
}

TEST(HomeShell, DrawnShellShowsItsBarsAndTheWholeTitle) {
  Shell s(900);
  const QImage wide = s.window.grab().toImage();
  // The rail: marks in the leftmost 100 columns below the title bar; none in the bottom bar's
  // rows left of the page.
  EXPECT_GT(markedLines(wide.copy(0, 40, 100, 560), 0, 100, false, QPoint(2, 555)), 20);
  s.resize(500);
  const QImage narrow = s.window.grab().toImage();
  const QImage bottom = narrow.copy(0, narrow.height() - 65, narrow.width(), 65);
  EXPECT_GT(markedLines(bottom, 0, 65, true, QPoint(1, 1)), 10);
  // Between the dashboard's cards and the bottom bar the page is empty.
  const QImage middle = narrow.copy(0, 400, narrow.width(), 100);
  EXPECT_EQ(markedLines(middle, 0, 100, true, QPoint(1, 1)), 0);
  // The title bar has its text.
  EXPECT_GT(markedLines(narrow.copy(0, 0, 300, 40), 0, 40, true, QPoint(1, 1)), 5);

  // Every character of the title has a glyph in the fonts the title is drawn with.
  auto* title = s.window.findChild<QLabel*>("windowTitle");
  ASSERT_NE(title, nullptr);
  QTextLayout layout(title->text(), title->font());
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  int glyphs = 0;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    for (quint32 index : run.glyphIndexes()) {
      EXPECT_NE(index, 0u) << "a missing glyph in " << run.rawFont().familyName().toStdString();
      ++glyphs;
    }
  }
  EXPECT_EQ(glyphs, title->text().size());
}

TEST(HomeShell, TheLineCheckOverlayShowsUntilTheFirstCheckDecides) {
  struct Case {
    const char* what;
    std::string profileUrl;
    bool shownWhileChecking;
  };
  const Case cases[] = {
      {"no subscription profile", "", true},
      {"a subscription profile exists", "https://panel.example/sub", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state::Container container{{shell::currentNavigationItemsOverride()}};
    Profile p;
    p.id = 1;
    p.url = c.profileUrl;
    container.set(profilesProvider, std::vector<Profile>{p});
    container.set(viewSizeProvider, Size{900, 600});
    std::vector<std::function<void()>> pending;
    std::vector<bool> forced;
    HomeShell home(container, {[](L, QWidget* parent) { return new QWidget(parent); },
                               {},
                               {},
                               [&](bool force, std::function<void()> done) {
                                 forced.push_back(force);
                                 pending.push_back(std::move(done));
                               }});
    home.resize(900, 560);
    home.show();
    EXPECT_TRUE(home.checkingOverlayShown());  // from the first frame
    QApplication::processEvents();
    ASSERT_EQ(forced, std::vector<bool>{true});
    EXPECT_EQ(home.checkingOverlayShown(), c.shownWhileChecking);
    if (c.shownWhileChecking) screenshot(home, "overlay");
    pending.back()();
    EXPECT_FALSE(home.checkingOverlayShown());

    // The account refresh runs a check that is not forced; a tap beside the card hides the
    // overlay while that check still runs.
    toggleAccountRefresh(container);
    ASSERT_EQ(forced, (std::vector<bool>{true, false}));
    EXPECT_EQ(home.checkingOverlayShown(), c.shownWhileChecking);
    if (auto* overlay = home.findChild<QWidget*>("lineCheckOverlay"); c.shownWhileChecking) {
      QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                        Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(overlay, &press);
      EXPECT_FALSE(home.checkingOverlayShown());
    }
    pending.back()();
  }
}

TEST(MainWindow, CloseIsARequestAndTheBarsButtonsWork) {
  int closeRequests = 0;
  std::vector<shell::Rect> resized;
  std::vector<std::string> events;
  MainWindow w({[&] { ++closeRequests; },
                [&](const shell::Rect& r) { resized.push_back(r); },
                {},
                [&](const char* e) { events.push_back(e); }});
  w.resize(700, 500);
  w.show();
  QApplication::processEvents();
  EXPECT_FALSE(w.close());  // the window manager's close does not close
  EXPECT_TRUE(w.isVisible());
  w.findChild<QToolButton*>("closeButton")->click();
  EXPECT_EQ(closeRequests, 2);
  ASSERT_FALSE(resized.empty());
  EXPECT_EQ(resized.back().width, 700);
  EXPECT_EQ(resized.back().height, 500);
  EXPECT_EQ(w.titleBar()->height(), 40);
  EXPECT_GE(w.minimumWidth(), 380);
  EXPECT_GE(w.minimumHeight(), 400);

  // Minimise and restore reach the shell by name (render pause, saving the settings).
  w.showMinimized();
  QApplication::processEvents();
  w.showNormal();
  QApplication::processEvents();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(std::count(events.begin(), events.end(), "minimize"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "restore"), 1);
}

}  // namespace
}  // namespace tessik::app::ui
