#include <gtest/gtest.h>

#include <QListView>
#include <QScrollBar>
#include <QTest>

#include "controls/message_layer.h"
#include "home/connections_page.h"
#include "home/dashboard_page.h"
#include "home/logs_page.h"
#include "home/proxies_page.h"
#include "model/app_log.h"
#include "model/providers.h"
#include "ui/app_messages.h"
#include "ui/screenshot_testing.h"

namespace tessik::app::home {
namespace {

using namespace providers;
namespace msg = ui::messages;

Group group(std::string name, GroupType type, std::vector<std::string> members,
            std::optional<std::string> now) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  for (auto& m : members) g.all.push_back(Proxy{m, "Shadowsocks", std::nullopt});
  g.now = std::move(now);
  return g;
}

TrackerInfo connection(std::string id, std::string host) {
  TrackerInfo t;
  t.id = std::move(id);
  t.metadata.network = "tcp";
  t.metadata.host = std::move(host);
  t.metadata.destinationPort = "443";
  t.chains = {"S", "PROXY"};
  t.rule = "Match";
  t.download = 10 << 20;
  return t;
}

struct Home {
  state::Container c;
  AppController controller;
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  Debouncer debouncer{timers};
  std::vector<ChangeProxyParams> changes;
  std::vector<bool> starts;
  int connectionReads = 0;
  std::vector<std::string> closed;
  int closeAlls = 0;
  std::vector<TrackerInfo> live{connection("c1", "a.test"), connection("c2", "b.test")};
  CoreCalls core;
  QWidget window;
  controls::MessageLayer messages{timers, {}, &window};

  explicit Home(int width) {
    controller.attach(c);
    core.changeProxy = [this](ChangeProxyParams p) {
      changes.push_back(p);
      return async::Future<std::string>::ready("");
    };
    core.closeConnections = [this] {
      ++closeAlls;
      return async::Future<bool>::ready(true);
    };
    core.resetConnections = [] { return async::Future<bool>::ready(true); };
    core.getConnections = [this] {
      ++connectionReads;
      return async::Future<std::vector<TrackerInfo>>::ready(live);
    };
    core.closeConnection = [this](std::string id) {
      closed.push_back(id);
      return async::Future<bool>::ready(true);
    };
    core.setStarted = [this](bool on) { starts.push_back(on); };
    core.scheduleUpdateGroups = [] {};
    Profile p;
    p.id = 1;
    p.label = "été";
    p.subscriptionInfo = SubscriptionInfo{0, 10LL << 20, 10LL << 30, 1893456000};
    putProfile(c, p);
    c.set(currentProfileIdProvider, std::optional<Int>(1));
    c.set(groupsProvider,
          std::vector<Group>{group("PROXY", GroupType::Selector, {"SS", "S", "DEAD"}, "SS"),
                             group("AUTO", GroupType::URLTest, {"SS", "S"}, "S")});
    c.set(viewSizeProvider, Size{double(width), 640});
    window.resize(width, 640);
  }
  ChangeProxyContext change() {
    return {&c, &controller, &debouncer, &core,
            [this](const std::string& t) { messages.showMessage(QString::fromStdString(t)); }};
  }
  template <class W>
  W* place(W* page) {
    page->setParent(&window);
    page->resize(window.size());
    window.show();
    page->show();
    QCoreApplication::processEvents();
    return page;
  }
};

TEST(ProxiesPage, CardsPickAndShowDelays) {
  for (const int width : {900, 500}) {
    Home h(width);
    auto* page = h.place(new ProxiesPage(h.c, {h.change(), &h.core}));
    ASSERT_EQ(page->tabs()->count(), 2);
    ASSERT_EQ(page->model()->rowCount(), 3);
    EXPECT_TRUE(page->model()->card(0).selected) << "the group's now";
    applyDelay(h.c, Delay{"SS", h.c.read(appSettingProvider).testUrl, Int(400)});
    applyDelay(h.c, Delay{"DEAD", h.c.read(appSettingProvider).testUrl, Int(-1)});
    EXPECT_EQ(page->model()->card(2).delay, std::optional<Int>(-1));
    // A tap on a card: shown at once, one change after the debounce.
    const QRect second = page->view()->visualRect(page->model()->index(1));
    QTest::mouseClick(page->view()->viewport(), Qt::LeftButton, {}, second.center());
    EXPECT_TRUE(page->model()->card(1).selected);
    h.timers->advance(kDefaultDebounceMs);
    ASSERT_EQ(h.changes.size(), 1u);
    EXPECT_EQ(h.changes[0].proxyName, "S");
    ui::testing::screenshot(h.window, width == 900 ? "proxies_900" : "proxies_500");
    // An automatic group: the pinned choice shows the fixed mark.
    page->tabs()->setCurrentIndex(1);
    EXPECT_FALSE(page->model()->card(0).fixed);
    page->selectCard(0);
    EXPECT_TRUE(page->model()->card(0).fixed);
  }
}

TEST(ProxiesPage, FiveThousandNodesMakeNoWidgets) {
  Home h(900);
  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) many.push_back("node-" + std::to_string(i));
  h.c.set(groupsProvider, std::vector<Group>{group("BIG", GroupType::Selector, many, "node-0")});
  auto* page = h.place(new ProxiesPage(h.c, {h.change(), &h.core}));
  EXPECT_EQ(page->model()->rowCount(), 5000);
  EXPECT_LT(page->findChildren<QWidget*>().size(), 40u);
}

TEST(ConnectionsPage, PollsOnlyWhileShownAndCloses) {
  Home h(900);
  auto* page = new ConnectionsPage(h.c, &h.core);
  EXPECT_EQ(h.connectionReads, 0);
  h.place(page);
  EXPECT_TRUE(page->polling());
  EXPECT_EQ(h.connectionReads, 1);
  ASSERT_EQ(page->model()->rowCount(), 2);
  EXPECT_EQ(page->model()
                ->data(page->model()->index(0, ConnectionsModel::chains), Qt::DisplayRole)
                .toString(),
            "S → PROXY");
  ui::testing::screenshot(h.window, "connections_900");
  page->view()->selectionModel()->select(page->model()->index(1, 0),
                                         QItemSelectionModel::Select | QItemSelectionModel::Rows);
  page->closeSelected();
  EXPECT_EQ(h.closed, std::vector<std::string>{"c2"});
  page->closeAll();
  EXPECT_EQ(h.closeAlls, 1);
  page->hide();
  EXPECT_FALSE(page->polling()) << "nothing asked while nobody looks";
}

TEST(ConnectionsPage, TheSelectionOutlivesAConnectionOpening) {
  Home h(900);
  auto* page = h.place(new ConnectionsPage(h.c, &h.core));
  page->view()->selectionModel()->select(page->model()->index(1, 0),
                                         QItemSelectionModel::Select | QItemSelectionModel::Rows);
  h.live.insert(h.live.begin(), connection("c0", "new.test"));
  page->poll();
  ASSERT_EQ(page->model()->rowCount(), 3);
  page->closeSelected();
  EXPECT_EQ(h.closed, std::vector<std::string>{"c2"});
}

TEST(DashboardPage, ProfileSlotStartAndCards) {
  for (const int width : {900, 500}) {
    Home h(width);
    int profilesOpened = 0;
    auto* page = h.place(new DashboardPage(
        h.c, {h.change(), &h.core, h.timers, [&](QWidget*) { ++profilesOpened; }, {}, {}}));
    EXPECT_EQ(page->profileLabel()->text(), "été");
    EXPECT_TRUE(page->usageLabel()->text().contains("2030-01-01"));
    h.c.set(localIpProvider, std::optional<std::string>(""));
    EXPECT_EQ(page->localIpLabel()->text(), msg::text("noNetwork"));
    h.c.set(localIpProvider, std::optional<std::string>("192.168.1.20"));
    // The node list comes right after the first frame.
    auto* nodes = page->findChild<NodeListHost*>();
    ASSERT_TRUE(QTest::qWaitFor([&] { return nodes->ready(); }, 5000));
    ui::testing::screenshot(h.window, width == 900 ? "dashboard_900" : "dashboard_500");

    // Busy until the initialisation has decided the start.
    EXPECT_FALSE(page->startButton()->isEnabled());
    page->startButton()->tap();
    h.timers->advance(StartButton::kDebounceMs);
    EXPECT_TRUE(h.starts.empty());
    h.c.set(initProvider, true);
    EXPECT_TRUE(page->startButton()->isEnabled());
    // Two quick taps are one burst: nothing changes.
    page->startButton()->tap();
    page->startButton()->tap();
    h.timers->advance(StartButton::kDebounceMs);
    EXPECT_TRUE(h.starts.empty());
    // One tap starts after 300 ms, turning the system proxy on.
    page->startButton()->tap();
    EXPECT_TRUE(h.c.read(networkSettingProvider).systemProxy);
    h.timers->advance(StartButton::kDebounceMs - 1);
    EXPECT_TRUE(h.starts.empty());
    h.timers->advance(1);
    EXPECT_EQ(h.starts, std::vector<bool>{true});
    // No valid plan: refused with its warning.
    h.c.set(planStatusProvider, PlanStatus{false, "plan expired"});
    h.c.set(runTimeProvider, std::optional<Int>());
    page->startButton()->tap();
    h.timers->advance(StartButton::kDebounceMs);
    EXPECT_EQ(h.starts.size(), 1u);
    EXPECT_EQ(h.messages.shown()->text, "plan expired");
    // The profile slot opens the profiles; no profile reads as such.
    QTest::mouseClick(page->profileLabel()->parentWidget(), Qt::LeftButton);
    EXPECT_EQ(profilesOpened, 1);
    h.c.set(currentProfileIdProvider, std::optional<Int>());
    EXPECT_EQ(page->profileLabel()->text(), msg::text("nullProfileDesc"));
  }
}

// The node list is never built in the frame of the card that opens it: that frame shows the
// host's spinner; right after it the group's members are listed with its choice, and picking
// one goes through the debounced change.
TEST(DashboardPage, NodeListAfterTheCardsFirstFrame) {
  Home h(900);
  auto* card = new NodeSelectionCard(h.c, h.change());
  EXPECT_FALSE(card->host()->ready());
  EXPECT_EQ(card->nodes(), nullptr);
  EXPECT_EQ(card->groupLabel()->text(), "PROXY");
  h.place(card);
  ui::testing::screenshot(h.window, "dashboard_node_list_first_frame_900");
  ASSERT_TRUE(QTest::qWaitFor([&] { return card->host()->ready(); }, 5000));
  QComboBox* nodes = card->nodes();
  ASSERT_NE(nodes, nullptr);
  EXPECT_EQ(card->host()->currentWidget(), nodes->parentWidget());
  ASSERT_EQ(nodes->count(), 3);
  EXPECT_EQ(nodes->currentText(), "SS");
  // A change of the groups refills the list in place.
  h.c.set(groupsProvider,
          std::vector<Group>{group("PROXY", GroupType::Selector, {"SS", "S"}, "S")});
  EXPECT_EQ(nodes->count(), 2);
  EXPECT_EQ(nodes->currentText(), "S");
  emit nodes->activated(0);
  h.timers->advance(1000);
  ASSERT_EQ(h.changes.size(), 1u);
  EXPECT_EQ(h.changes[0].proxyName, "SS");
}

// The profile slot's usage line follows the current profile: a server that reported nothing
// hides it, an unlimited expiry and an expired one read as such; the traffic card shows the
// totals of the running proxy.
TEST(DashboardPage, UsageOfTheCurrentProfileAndTheTrafficTotals) {
  Home h(900);
  Profile silent;
  silent.id = 2;
  silent.subscriptionInfo = SubscriptionInfo{0, 0, 0, 0};
  Profile unlimited;
  unlimited.id = 3;
  unlimited.subscriptionInfo = SubscriptionInfo{10, 20, 100, 0};
  Profile expired;
  expired.id = 4;
  expired.subscriptionInfo = SubscriptionInfo{0, 1024, 2048, 1700000000};
  for (const auto& p : {silent, unlimited, expired}) putProfile(h.c, p);
  auto* page = h.place(new DashboardPage(h.c, {h.change(), &h.core, h.timers, {}, {}, {}}));
  QLabel* usage = page->usageLabel();
  const struct {
    std::optional<Int> id;
    bool shown;
    QString contains;
  } cases[] = {
      {2, false, {}},
      {3, true, msg::text("noExpired")},
      {4, true, msg::text("expired")},
      {std::nullopt, false, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id ? *k.id : -1);
    h.c.set(currentProfileIdProvider, k.id);
    EXPECT_EQ(usage->isVisible(), k.shown) << usage->text().toStdString();
    if (k.shown) {
      EXPECT_TRUE(usage->text().contains(k.contains)) << usage->text().toStdString();
    }
  }
  h.c.set(currentProfileIdProvider, std::optional<Int>(3));
  EXPECT_TRUE(usage->text().contains(QStringLiteral("30 B/100 B"))) << usage->text().toStdString();

  h.c.set(totalTrafficProvider, Traffic{Num(40960), Num(std::int64_t{10} << 20)});
  EXPECT_EQ(page->trafficLabel()->text(), QStringLiteral("↑ 40 KB   ↓ 10 MB"));
}

// The grid shows the setting's cards in order; the picker offers the others and adds one at
// the end; with nothing left to add it goes.
TEST(DashboardPage, CardPickerAddsTheCardsNotShown) {
  Home h(900);
  auto* page = h.place(new DashboardPage(h.c, {h.change(), &h.core, h.timers, {}, {}, {}}));
  EXPECT_EQ(page->addableWidgets(), (std::vector<DashboardWidget>{DashboardWidget::vpnButton,
                                                                  DashboardWidget::intranetIp}));
  EXPECT_FALSE(page->localIpLabel()->isVisibleTo(page));
  EXPECT_TRUE(page->featureButton()->isVisibleTo(page));
  page->addWidget(DashboardWidget::intranetIp);
  EXPECT_TRUE(page->localIpLabel()->isVisibleTo(page));
  EXPECT_EQ(h.c.read(appSettingProvider).dashboardWidgets.back(), DashboardWidget::intranetIp);
  EXPECT_TRUE(page->featureButton()->isVisibleTo(page));
  page->addWidget(DashboardWidget::vpnButton);
  EXPECT_FALSE(page->featureButton()->isVisibleTo(page));
  ui::testing::screenshot(h.window, "dashboard_all_cards_900");
}

TEST(DashboardPage, ModeSwitchChangesOnlyAnotherMode) {
  Home h(900);
  auto* card = h.place(new OutboundModeCard(h.c, h.controller));
  EXPECT_TRUE(card->button(Mode::rule)->isChecked());
  QTest::mouseClick(card->button(Mode::global), Qt::LeftButton);
  EXPECT_EQ(h.c.read(patchKorvexConfigProvider).mode, Mode::global);
  EXPECT_EQ(h.c.read(currentProfileProvider)->currentGroupName,
            std::optional<std::string>("GLOBAL"));
  QTest::mouseClick(card->button(Mode::direct), Qt::LeftButton);
  EXPECT_EQ(h.c.read(patchKorvexConfigProvider).mode, Mode::direct);
}

TEST(LogsPage, MaskedAppLinesWhileLogsAreOpen) {
  Home h(900);
  h.c.update(appSettingProvider, [](AppSettingProps a) {
    a.openLogs = true;
    return a;
  });
  auto* page = h.place(new LogsPage(h.c));
  AppLogSinkGuard sink(h.c, h.controller);
  logApp("profile from https://sub.example/x saved");
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->shownLines() == 1; }, 2000));
  EXPECT_TRUE(page->line(0).contains("[APP] profile from *** saved"))
      << page->line(0).toStdString();
  QTest::keyClicks(page->filter(), "nothing like it");
  EXPECT_EQ(page->shownLines(), 0);
  ASSERT_TRUE(page->appBar().searchState);
  EXPECT_EQ(page->appBar().searchState->query, std::optional<std::string>("nothing like it"));
  // The search of the app bar is what the field drives.
  page->appBar().searchState->search("PROFILE FROM");
  EXPECT_EQ(page->shownLines(), 1);
  ui::testing::screenshot(h.window, "logs_900");
}

// A thousand long lines are laid out in batches; the list follows its end while they come,
// and a user who scrolled up stays where they are as lines arrive.
TEST(LogsPage, ThousandLinesFollowTheEndUnlessScrolledAway) {
  Home h(900);
  auto* page = h.place(new LogsPage(h.c));
  auto* list = page->findChild<QListView*>();
  ASSERT_NE(list, nullptr);
  QScrollBar* bar = list->verticalScrollBar();
  const std::string text(180, 'x');
  BoundedList<Log> logs(1000);
  for (int i = 0; i < 1000; ++i)
    logs = logs.added(Log{LogLevel::info, "[" + std::to_string(i) + "]" + text, "now"});
  h.c.set(logsProvider, logs);
  const auto lastShown = [&] {
    const QRect last = list->visualRect(list->model()->index(999, 0));
    return last.isValid() && list->viewport()->rect().contains(last.bottomLeft());
  };
  ASSERT_TRUE(QTest::qWaitFor(lastShown, 10000)) << bar->value() << " of " << bar->maximum();
  EXPECT_TRUE(page->followsEnd());
  bar->setValue(0);
  EXPECT_FALSE(page->followsEnd());
  h.c.update(logsProvider, [](const BoundedList<Log>& l) {
    return l.added(Log{LogLevel::info, "[new]", "now"});
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->line(999).contains("[new]"); }, 2000));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), 0);
  EXPECT_FALSE(page->followsEnd());
}

}  // namespace
}  // namespace tessik::app::home
