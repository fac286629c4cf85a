// The settings screens: the input checks and the ports dialog's rules, the masked hosts, the
// developer page's test lines and clean-ups (links never followed), the About badge's gesture,
// and the pages as a user works them (one write per change, the DNS reset, the guard interval
// shown only with the guard, the ports dialog validating hidden fields).
#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "controls/app_modal.h"
#include "controls/list_editor.h"
#include "model/providers.h"
#include "settings/settings_logic.h"
#include "settings/settings_pages.h"
#include "ui/app_messages.h"

namespace tessik::app::settings {
namespace {

namespace fs = std::filesystem;
namespace msg = ui::messages;
using namespace providers;

TEST(SettingsChecks, PortFieldsInOrder) {
  const QString label = msg::text("socksPort");
  const QString range = controls::textWith("portTip", label);
  const QStringList others{"7892", "0", "0", "0"};
  struct Case {
    QString text;
    bool optional;
    QString want;
  };
  for (const Case& c : std::vector<Case>{
           {"1023", true, range},
           {"1024", true, ""},
           {"49151", true, ""},
           {"49152", true, range},
           {"abc", true, controls::textWith("numberTip", label)},
           {"", true, controls::textWith("emptyTip", label)},
           {"7892", true, msg::text("portConflictTip")},
           {" 7892 ", true, msg::text("portConflictTip")},
           // Off for an optional listener: no range, no clash with the other zeros.
           {"0", true, ""},
           {"0", false, range},
       }) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(validatePortField(label, c.text, others, c.optional), c.want);
  }
  EXPECT_EQ(msg::text("portConflictTip"), "Please enter a different port");
  // A duplicate fails both fields.
  const std::vector<QString> labels{"m", "p", "s", "r", "t"};
  const auto tips = validatePorts(labels, {"7892", "0", "7892", "0", "0"});
  EXPECT_FALSE(tips[0].isEmpty());
  EXPECT_FALSE(tips[2].isEmpty());
  EXPECT_TRUE(tips[1].isEmpty() && tips[3].isEmpty() && tips[4].isEmpty());
}

TEST(SettingsChecks, KeepAliveTestUrlAndGuardInterval) {
  EXPECT_EQ(validateKeepAliveInterval(""), controls::textWith("emptyTip", msg::text("interval")));
  EXPECT_EQ(validateKeepAliveInterval("abc"),
            controls::textWith("numberTip", msg::text("interval")));
  EXPECT_EQ(validateKeepAliveInterval("0"), "");
  EXPECT_EQ(validateKeepAliveInterval("-5"), "");
  const QString urlTip = controls::textWith("urlTip", msg::text("testUrl"));
  for (const char* ok : {"https://a.b/generate_204", "ftp://x", "http://x"})
    EXPECT_EQ(validateTestUrl(ok), "") << ok;
  for (const char* bad : {"HTTP://x", " http://x", "example.com"})
    EXPECT_EQ(validateTestUrl(bad), urlTip) << bad;
  const QString guard = QString::fromUtf8("Seconds between checks (5\u2013600). Default 30.");
  EXPECT_EQ(validateGuardInterval("4"), guard);
  EXPECT_EQ(validateGuardInterval("601"), guard);
  EXPECT_EQ(validateGuardInterval("5"), "");
  EXPECT_EQ(validateGuardInterval("600"), "");
  EXPECT_EQ(clampGuardInterval(2), 5);
  EXPECT_EQ(clampGuardInterval(9000), 600);
}

TEST(SettingsChecks, PortsOrderMaskingAndSeparators) {
  KorvexConfig k;
  k.mixedPort = 7892;
  k.socksPort = 7891;
  k.port = 7890;
  EXPECT_EQ(selectPorts(k), (PortValues{7892, 7890, 7891, 0, 0}));
  EXPECT_EQ(selectPorts(withPorts(k, kResetPortValues)), (PortValues{7892, 0, 0, 0, 0}));
  EXPECT_EQ(maskHostKey("a.b.com"), "****.****.****");
  EXPECT_EQ(maskHostKey(""), "****");
  EXPECT_EQ(maskHostValue("1.2.3.4"), "***.***.***.***");
  EXPECT_EQ(maskHostValue("::1"), "****:****:****:****");
  EXPECT_EQ(maskHostValue(""), "***");
  EXPECT_EQ(separatedBy<int>({1, 2, 3}, 0), (std::vector<int>{1, 0, 2, 0, 3}));
  EXPECT_TRUE(separatedBy<int>({}, 0).empty());
}

TEST(SettingsChecks, TestLinesAreNumberedLettersDigitsAndIdeographs) {
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    const QString line = QString::fromStdString(testLogLine(i, random));
    const QString head = QStringLiteral("[%1]").arg(i);
    ASSERT_TRUE(line.startsWith(head));
    const auto text = line.mid(head.size()).toUcs4();
    ASSERT_GE(text.size(), 20);
    ASSERT_LE(text.size(), 200);
    for (char32_t ch : text) {
      const bool alnum = (ch < 128 && std::isalnum(static_cast<int>(ch)));
      ASSERT_TRUE(alnum || (ch >= 0x4E00 && ch <= 0x9FA5)) << static_cast<int>(ch);
    }
  }
}

TEST(VersionTapCounterTest, LongPressThenSixQuickTapsOnly) {
  std::int64_t now = 0;
  VersionTapCounter counter([&now] { return now; });
  // Six taps without the long press.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(counter.tap());
  // A long press, then six taps 500 ms apart.
  counter.longPress();
  bool unlocked = false;
  for (int i = 0; i < 6; ++i) {
    now += 500;
    unlocked = counter.tap();
  }
  EXPECT_TRUE(unlocked);
  EXPECT_FALSE(counter.armed());
  // Five quick taps, a pause of more than 1.3 s, then a sixth.
  counter.longPress();
  for (int i = 0; i < 5; ++i) {
    now += 100;
    EXPECT_FALSE(counter.tap());
  }
  now += 1400;
  EXPECT_FALSE(counter.tap());
  // Taps 1.2 s apart: the sixth would come after the 4 s window.
  counter.longPress();
  for (int i = 0; i < 6; ++i) {
    now += 1200;
    EXPECT_FALSE(counter.tap());
  }
}

TEST(SettingsChecks, ManualCheckNeverReportsAFailureAsLatest) {
  EXPECT_EQ(manualCheckOutcome(false, false), ManualCheckOutcome::error);
  EXPECT_EQ(manualCheckOutcome(true, false), ManualCheckOutcome::latest);
  EXPECT_EQ(manualCheckOutcome(true, true), ManualCheckOutcome::offer);
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(SettingsCleanUp, OrphansAndClearingNeverFollowLinks) {
  QTemporaryDir tmp;
  const fs::path home = tmp.path().toStdString() + "/home";
  const fs::path outside = tmp.path().toStdString() + "/outside";
  touch(outside / "keep.txt");
  const fs::path profiles = home / "profiles";
  touch(profiles / "1.yaml");
  touch(profiles / "99.yaml");
  touch(profiles / "abc.yaml");
  touch(profiles / "other" / "5.yaml");
  touch(profiles / "providers" / "1" / "p.yaml");
  touch(profiles / "providers" / "7.yaml");
  touch(home / "scripts" / "3.js");
  touch(home / "scripts" / "4.js");
  fs::create_directory_symlink(outside, profiles / "link");
  fs::create_symlink(outside / "keep.txt", profiles / "8.yaml");

  auto orphans = findOrphanedFiles(profiles.string(), (home / "scripts").string(), {1}, {3});
  std::sort(orphans.begin(), orphans.end());
  EXPECT_EQ(orphans, (std::vector<std::string>{(profiles / "99.yaml").string(),
                                               (profiles / "abc.yaml").string(),
                                               (profiles / "providers" / "7.yaml").string(),
                                               (home / "scripts" / "4.js").string()}));
  // Nothing outside the home directory is cleared.
  EXPECT_FALSE(clearDirectoryContents(outside.string(), home.string()).empty());
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(clearDirectoryContents(profiles.string(), home.string()).empty());
  EXPECT_TRUE(fs::exists(profiles));
  EXPECT_TRUE(fs::is_empty(profiles));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

// A window with the pages' stores in a fresh container.
struct Pages : ::testing::Test {
  state::Container c;
  QWidget window;
  void SetUp() override {
    c.set(patchKorvexConfigProvider, KorvexConfig{});
    c.set(appSettingProvider, AppSettingProps{});
    c.set(networkSettingProvider, NetworkProps{});
    c.set(overrideDnsProvider, false);
    window.resize(900, 700);
    window.show();
  }
  void show(QWidget* page) {
    page->setParent(&window);
    page->resize(400, 700);
    page->show();
    QCoreApplication::processEvents();
  }
  controls::SettingItem* item(QWidget* page, const QString& title) {
    for (auto* it : page->findChildren<controls::SettingItem*>())
      if (it->title() == title) return it;
    return nullptr;
  }
  QPushButton* overlayButton(const QString& key) {
    auto* o = controls::ModalOverlay::topmost(&window);
    if (!o) return nullptr;
    for (auto* b : o->findChildren<QPushButton*>())
      if (b->text() == msg::text(key.toStdString()) && b->isVisibleTo(o)) return b;
    return nullptr;
  }
};

TEST_F(Pages, ASwitchWritesItsFieldOnceAndRepaintsOnlyItsTile) {
  QWidget* page = makeBasicConfigPage(c);
  show(page);
  int writes = 0;
  auto sub = c.listen<KorvexConfig>(patchKorvexConfigProvider,
                                    [&](const auto&, const auto&) { ++writes; });
  auto* ipv6 = item(page, "IPv6");
  auto* lan = item(page, msg::text("allowLan"));
  ASSERT_TRUE(ipv6 && lan);
  ipv6->activate();
  EXPECT_EQ(writes, 1);
  EXPECT_FALSE(c.read(patchKorvexConfigProvider).ipv6);
  EXPECT_FALSE(ipv6->switchButton()->isChecked());
  // The other tiles kept their state: only the changed field's tile was rebuilt.
  EXPECT_FALSE(lan->switchButton()->isChecked());
  lan->activate();
  EXPECT_TRUE(c.read(patchKorvexConfigProvider).allowLan);
  auto* find = item(page, msg::text("findProcessMode"));
  find->activate();
  EXPECT_EQ(c.read(patchKorvexConfigProvider).findProcessMode, FindProcessMode::off);
  find->activate();
  EXPECT_EQ(c.read(patchKorvexConfigProvider).findProcessMode, FindProcessMode::always);
  EXPECT_TRUE(item(page, msg::text("geodataLoader"))->switchButton()->isChecked());
  delete page;
}

TEST_F(Pages, HostsAreMaskedAndReadOnlyWhileTheDnsOverrideUsesThem) {
  c.update(patchKorvexConfigProvider, [](KorvexConfig k) {
    k.hosts = {};
    k.hosts.insertOrAssign("a.b.com", "1.2.3.4");
    k.hosts.insertOrAssign("v6.test", "::1");
    return k;
  });
  QWidget* page = makeBasicConfigPage(c);
  show(page);
  auto editor = [this] {
    auto* o = controls::ModalOverlay::topmost(&window);
    return o ? o->findChild<controls::ItemsEditorPage*>() : nullptr;
  };
  auto shown = [&](bool overrideDns) {
    c.set(overrideDnsProvider, overrideDns);
    item(page, "Hosts")->activate();
    auto* e = editor();
    EXPECT_NE(e, nullptr);
    const auto items = e ? e->items() : std::vector<controls::KeyValue>{};
    controls::ModalOverlay::topmost(&window)->requestBack();
    QCoreApplication::processEvents();
    return items;
  };
  EXPECT_EQ(shown(true), (std::vector<controls::KeyValue>{{"****.****.****", "***.***.***.***"},
                                                          {"****.****", "****:****:****:****"}}));
  EXPECT_EQ(shown(false),
            (std::vector<controls::KeyValue>{{"a.b.com", "1.2.3.4"}, {"v6.test", "::1"}}));
  // The masked view wrote nothing back.
  EXPECT_EQ(c.read(patchKorvexConfigProvider).hosts.size(), 2u);
  delete page;
}

TEST_F(Pages, GuardIntervalShowsOnlyWithTheGuard) {
  QWidget* page = makeNetworkPage(c);
  show(page);
  auto* interval = item(page, msg::text("proxyGuardInterval"));
  ASSERT_NE(interval, nullptr);
  EXPECT_FALSE(interval->isVisible());
  item(page, msg::text("proxyGuard"))->activate();
  EXPECT_TRUE(interval->isVisible());
  EXPECT_TRUE(c.read(networkSettingProvider).enableProxyGuard);
  delete page;
}

TEST_F(Pages, GuardIntervalRefusesOutOfRangeWithTheWholeText) {
  c.update(networkSettingProvider, [](NetworkProps n) {
    n.enableProxyGuard = true;
    return n;
  });
  QWidget* page = makeNetworkPage(c);
  show(page);
  auto* interval = item(page, msg::text("proxyGuardInterval"));
  ASSERT_TRUE(interval && interval->isVisible());
  for (const auto& [text, accepted] :
       std::vector<std::pair<QString, bool>>{{"4", false}, {"601", false}, {"600", true}}) {
    SCOPED_TRACE(text.toStdString());
    interval->activate();
    auto* o = controls::ModalOverlay::topmost(&window);
    ASSERT_NE(o, nullptr);
    auto* dialog = o->findChild<controls::InputDialog*>();
    ASSERT_NE(dialog, nullptr);
    dialog->field()->selectAll();
    QTest::keyClicks(dialog->field(), text);
    if (!accepted) {
      EXPECT_EQ(dialog->errorText(),
                QString::fromUtf8("Seconds between checks (5\u2013600). Default 30."));
    }
    dialog->submit();
    QCoreApplication::processEvents();
    if (!accepted) {
      EXPECT_EQ(controls::ModalOverlay::topmost(&window), o);
      o->requestBack();
      QCoreApplication::processEvents();
    }
  }
  EXPECT_EQ(c.read(networkSettingProvider).proxyGuardDuration, 600);
  delete page;
}

TEST_F(Pages, DashboardSheetsHoldTheirTiles) {
  auto titles = [this](DashboardSheet sheet) {
    QWidget* page = makeDashboardSheet(c, sheet);
    show(page);
    QStringList out;
    for (auto* it : page->findChildren<controls::SettingItem*>()) out << it->title();
    delete page;
    return out;
  };
  EXPECT_EQ(titles(DashboardSheet::tun), (QStringList{"TUN", msg::text("stackMode")}));
  EXPECT_EQ(titles(DashboardSheet::systemProxy),
            (QStringList{msg::text("systemProxy"), msg::text("bypassDomain")}));
  EXPECT_EQ(titles(DashboardSheet::vpn),
            (QStringList{"VPN", msg::text("systemProxy"), msg::text("stackMode")}));
}

TEST_F(Pages, DnsResetRestoresEveryFieldAndKeepsTheOverride) {
  c.update(patchKorvexConfigProvider, [](KorvexConfig k) {
    k.dns.listen = "127.0.0.1:5353";
    k.dns.enhancedMode = DnsMode::redirHost;
    k.dns.nameserverPolicy = {};
    k.dns.fallbackFilter.geoipCode = "US";
    k.mixedPort = 9000;
    return k;
  });
  c.set(overrideDnsProvider, true);
  QWidget* page = makeDnsPage(c);
  show(page);
  auto actions = dnsPageActions(c, page);
  ASSERT_EQ(actions.size(), 1);
  auto* reset = static_cast<QToolButton*>(actions[0]);
  reset->setParent(page);
  // Declined: nothing changes.
  reset->click();
  ASSERT_NE(overlayButton("cancel"), nullptr);
  overlayButton("cancel")->click();
  EXPECT_EQ(c.read(patchKorvexConfigProvider).dns.listen, "127.0.0.1:5353");
  reset->click();
  ASSERT_NE(overlayButton("confirm"), nullptr);
  overlayButton("confirm")->click();
  const KorvexConfig k = c.read(patchKorvexConfigProvider);
  EXPECT_TRUE(valueEquals(k.dns, Dns{}));
  EXPECT_EQ(k.mixedPort, 9000);
  EXPECT_TRUE(c.read(overrideDnsProvider));
  delete page;
}

TEST_F(Pages, PortsDialogValidatesHiddenFieldsAndWritesOnce) {
  int closed = 0;
  auto* dialog = new PortsDialog(c, [&closed] { ++closed; });
  show(dialog);
  EXPECT_EQ(dialog->field(0)->text(), "7892");
  EXPECT_FALSE(dialog->field(1)->isVisible());
  // Submit without expanding: the four zeros stay off and are written back.
  EXPECT_TRUE(dialog->submitPorts());
  EXPECT_EQ(closed, 1);
  // A hidden field holding text that is no number refuses the submit and shows itself.
  dialog->field(2)->setText("abc");
  EXPECT_FALSE(dialog->submitPorts());
  EXPECT_TRUE(dialog->expanded());
  EXPECT_EQ(dialog->error(2), controls::textWith("numberTip", msg::text("socksPort")));
  // A duplicate fails both fields.
  dialog->field(2)->setText("7892");
  EXPECT_FALSE(dialog->submitPorts());
  EXPECT_EQ(dialog->error(0), msg::text("portConflictTip"));
  EXPECT_EQ(dialog->error(2), msg::text("portConflictTip"));
  dialog->field(0)->setText("20000");
  dialog->field(2)->setText("20001");
  EXPECT_TRUE(dialog->submitPorts());
  EXPECT_EQ(selectPorts(c.read(patchKorvexConfigProvider)), (PortValues{20000, 0, 20001, 0, 0}));
  // Reset, confirmed, writes 7892 and four zeros whatever the fields hold.
  dialog->field(1)->setText("1");
  dialog->confirmResetPorts();
  ASSERT_NE(overlayButton("confirm"), nullptr);
  overlayButton("confirm")->click();
  EXPECT_EQ(selectPorts(c.read(patchKorvexConfigProvider)), kResetPortValues);
  EXPECT_EQ(closed, 3);
  delete dialog;
}

// Expanding grows the dialog to its new height over the animation, fields fixed at the top;
// folding keeps the four rows until it has shrunk, then hides them.
TEST_F(Pages, PortsDialogGrowsAndShrinksOverItsAnimation) {
  auto* dialog = new PortsDialog(c, {});
  show(dialog);
  const int folded = dialog->sizeHint().height();
  const QPoint top = dialog->field(0)->mapTo(dialog, QPoint());
  dialog->togglePortsExpanded();
  EXPECT_TRUE(dialog->resizing());
  EXPECT_TRUE(dialog->field(4)->isVisibleTo(dialog));
  std::vector<int> heights;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    heights.push_back(dialog->sizeHint().height());
    EXPECT_EQ(dialog->field(0)->mapTo(dialog, QPoint()), top);
    return !dialog->resizing();
  }));
  const int open = dialog->sizeHint().height();
  EXPECT_GT(open, folded);
  EXPECT_TRUE(
      std::any_of(heights.begin(), heights.end(), [&](int h) { return h > folded && h < open; }));
  EXPECT_TRUE(std::is_sorted(heights.begin(), heights.end()));
  dialog->togglePortsExpanded();
  EXPECT_TRUE(dialog->field(4)->isVisibleTo(dialog));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->resizing(); }));
  EXPECT_FALSE(dialog->field(4)->isVisibleTo(dialog));
  EXPECT_EQ(dialog->sizeHint().height(), folded);
  delete dialog;
}

TEST_F(Pages, AboutBadgeAndDeveloperLogs) {
  SettingsServices s;
  s.container = &c;
  s.version = "1.2.3";
  std::vector<QString> toasts;
  s.toast = [&toasts](const QString& t) { toasts.push_back(t); };
  auto* about = new AboutPage(s);
  show(about);
  auto* badge = qobject_cast<QLabel*>(about->badge());
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->text(), "V1.2.3");
  about->enableDeveloperMode();
  EXPECT_TRUE(c.read(appSettingProvider).developerMode);
  EXPECT_EQ(toasts, std::vector<QString>{"Developer mode is enabled."});
  delete about;

  auto* developer = new DeveloperPage(s);
  show(developer);
  c.set(logsProvider, BoundedList<Log>(1000).added(Log{LogLevel::info, "old", ""}));
  developer->fillTestLogs();
  const auto logs = c.read(logsProvider);
  ASSERT_EQ(logs.size(), 1000u);
  int i = 0;
  for (const Log& log : logs) {
    ASSERT_EQ(log.payload.rfind("[" + std::to_string(i) + "]", 0), 0u) << log.payload;
    ++i;
  }
  delete developer;
}

TEST_F(Pages, AManualCheckThatNoSourceAnsweredIsAnError) {
  SettingsServices s;
  s.container = &c;
  std::vector<QString> toasts;
  int latest = 0;
  s.toast = [&toasts](const QString& t) { toasts.push_back(t); };
  s.showLatest = [&latest] { ++latest; };
  ManualCheckResult next;
  s.checkForUpdates = [&next] {
    async::Promise<ManualCheckResult> done;
    done.set(next);
    return done.future();
  };
  auto* about = new AboutPage(s);
  show(about);
  next = {false, false, "no update source answered"};
  about->checkForUpdatesFromAbout();
  EXPECT_EQ(toasts, std::vector<QString>{"Check error: no update source answered"});
  EXPECT_EQ(latest, 0);
  next = {true, false, ""};
  about->checkForUpdatesFromAbout();
  EXPECT_EQ(latest, 1);
  EXPECT_EQ(toasts.size(), 1u);
  // A newer version: its dialog is the check's own; nothing more here.
  next = {true, true, ""};
  about->checkForUpdatesFromAbout();
  EXPECT_EQ(latest, 1);
  EXPECT_EQ(toasts.size(), 1u);
  delete about;
}

TEST_F(Pages, TheOtherSectionFollowsDeveloperMode) {
  SettingsServices s;
  s.container = &c;
  QWidget* section = makeOtherSection(s, &window);
  section->show();
  QCoreApplication::processEvents();
  auto* developer = item(section, msg::text("developerMode"));
  ASSERT_NE(developer, nullptr);
  EXPECT_FALSE(developer->isVisible());
  EXPECT_TRUE(item(section, msg::text("about"))->isVisible());
  c.update(appSettingProvider, [](AppSettingProps a) {
    a.developerMode = true;
    return a;
  });
  EXPECT_TRUE(developer->isVisible());
  delete section;
}

}  // namespace
}  // namespace tessik::app::settings
